// A terminate racing a start in range mode: every instance is terminated as soon as its record
// appears, often before the start has recorded its queue key. Whichever side wins, no node
// took the request, so every address must come back to the pool and no reservation stay.
#include <atomic>
#include <set>
#include <thread>

#include "controller/start_request.hpp"
#include "mac_support.hpp"
#include "rest_fixture.hpp"

namespace resttest {
namespace {

class MacReleaseRaceTest : public RestTest {};

TEST_F(MacReleaseRaceTest, TerminateRacingStartGivesEveryAddressBack) {
  constexpr int kStarts = 40;
  StopServing();
  controller::Config cfg;
  cfg.ManageMacAddresses = true;
  cfg.UseMacAddrRange = true;
  Serve(cfg);
  auto poolClient = mactest::PoolClient(endpoint_);
  ASSERT_TRUE(poolClient);
  ctl_->MacProvider = mactest::Pool(poolClient, "02:00:00:00:01:00-02:00:00:00:01:3f");  // 64 addresses
  ctl_->MacManager = mactest::MacManagerOver(dao_);
  ASSERT_EQ(Do("PUT", "/v1/macaddr").code, 200);
  ASSERT_EQ(Do("GET", "/v1/macaddr?count=1").j["body"]["available"], 64);

  // Terminates each new instance the moment its record is seen.
  std::atomic<bool> stop{false};
  std::atomic<int> terminated{0};
  std::thread killer([&] {
    std::set<std::string> done;
    while (!stop) {
      auto keys = dao_->GetKeysWithPrefix("instances/");
      if (!keys) continue;
      for (auto& k : *keys) {
        std::string id = k.substr(std::string("instances/").size());
        if (!done.insert(id).second) continue;
        if (ctl_->TerminateVM(id)) ++terminated;
      }
    }
  });
  controller::StartVMRequest req;
  req.VmID = "tmpl";
  int started = 0;
  for (int i = 0; i < kStarts; ++i)
    if (ctl_->StartVM(req)) ++started;
  // Every start has been seen and terminated.
  EXPECT_TRUE(controllertest::Eventually([&] { return terminated.load() == started; }));
  stop = true;
  killer.join();
  EXPECT_EQ(started, kStarts);

  EXPECT_TRUE(controllertest::Eventually(
      [&] { return Do("GET", "/v1/macaddr?count=1").j["body"]["available"] == 64; }))
      << Do("GET", "/v1/macaddr?count=1").body;
  EXPECT_TRUE(controllertest::Eventually([&] { return KeysUnder("/MAC_ADDR/") == 0; }));
}

}  // namespace
}  // namespace resttest
