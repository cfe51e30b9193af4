// MAC addresses under concurrency: two test processes, each with its own store clients, on
// one real etcd.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "controller_fixture.hpp"
#include "mac_support.hpp"

namespace {

using controllertest::ControllerTest;
using controllertest::Seconds;
using namespace mactest;

// Starts this same binary as two worker processes that pop, reserve and start instances at the
// same time on one store, while the parent waits, refills or cleans beside them. Spawn hands role,
// tag and output path to the disabled worker test through the environment; the worker builds its
// own clients, spreads its calls over kThreads threads and appends its success count to the file.
// The parent adds the counts with Total and compares them with the reservations and instance
// records. The tag is part of each instance id, which keeps the ids of the two workers apart.
constexpr int kThreads = 16;
// 0x03e7 is 999, and both ends belong to the range.
const std::string kRange = "02:00:00:00:00:00-02:00:00:00:03:e7";  // 1,000 addresses

std::string Env(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs fn(i) for i in [0, n) on kThreads threads.
void Parallel(int n, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      // One atomic step claims an index, so each index runs exactly once. Every thread ends on one
      // claim of n or more; with n = 500 the counter stops at 516.
      for (int i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  // The threads use next and fn by reference, so they must end before this function returns.
  for (auto& t : ts) t.join();
}

class MacRaceTest : public ControllerTest {
 protected:
  // Starts this binary as a second process running the worker test named by role.
  pid_t Spawn(const std::string& role, const std::string& tag, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
      // Set after the fork, so only the child sees these values and each worker can have its own
      // tag.
      setenv("KOVA_TEST_ETCD_ENDPOINT", endpoint_.c_str(), 1);
      setenv("KOVA_MAC_ROLE", role.c_str(), 1);
      setenv("KOVA_MAC_TAG", tag.c_str(), 1);
      setenv("KOVA_MAC_OUT", out.c_str(), 1);
      // Running the binary afresh gives the worker its own store connections instead of copies of
      // the parent's. The worker's name begins with DISABLED_, so it runs only with the extra
      // flag.
      execl("/proc/self/exe", "controller_mac_race_test", "--gtest_also_run_disabled_tests",
            "--gtest_filter=MacRaceTest.DISABLED_Worker", nullptr);
      // Reached only when execl fails. _exit skips the exit handlers copied from the parent, and
      // the code 127 makes Succeeded false.
      _exit(127);
    }
    return pid;
  }
  static bool Succeeded(pid_t pid) {
    int status = 0;
    // A child ended by a signal counts as failed too. Waiting reaps the process, so a pid can give
    // true only once.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::map<std::string, std::string> Reservations() {
    std::map<std::string, std::string> out;
    std::string last = dao_->GetManyByPrefix("/MAC_ADDR/", out, 0).value_or("");
    return out;
  }
  // The MAC addresses held by stored instances, by instance id.
  std::map<std::string, std::string> HeldByInstances() {
    std::map<std::string, std::string> raw, out;
    EXPECT_TRUE(dao_->GetManyByPrefix("instances/", raw, 0));
    for (auto& [k, v] : raw) {
      cent_common::Instance inst;
      EXPECT_TRUE(dao_->Decode(v, inst));
      // Instances without an address are left out, so the size of the map counts addresses in use.
      if (inst.MacAddress) out[inst.InstanceID] = *inst.MacAddress;
    }
    return out;
  }
  std::string TempFile(const std::string& name) {
    // Meant for one call per test, since dir_ remembers a single directory for TearDown to remove.
    dir_ = testsupport::MakeTempDir("mac-race");
    return dir_ + "/" + name;
  }
  void TearDown() override {
    if (!dir_.empty()) testsupport::RemoveTree(dir_);
    ControllerTest::TearDown();
  }
  std::string dir_;
};

// One instance start in range mode: pop, reserve, write the instance record.
bool StartFromPool(macaddressprovider::Provider& pool, macAddressManager::MacAddressManager& m, db::EtcdClient& dao,
                   const std::string& id, std::string* address) {
  // The address leaves the pool before it is reserved, and the record is written last, so a record
  // names only an address that was reserved for its id. The output is set only when all three
  // steps succeed.
  auto hw = pool.Pop();
  if (!hw) return false;
  auto reserved = m.ReserveAddress(utils::MacToString(*hw), id);
  if (!reserved) return false;
  if (!PutInstance(dao, id, *reserved)) return false;
  *address = *reserved;
  return true;
}

// The second process: what it does is chosen by KOVA_MAC_ROLE; it exits non-zero on failure.
TEST_F(MacRaceTest, DISABLED_Worker) {
  const std::string role = Env("KOVA_MAC_ROLE"), tag = Env("KOVA_MAC_TAG");
  auto m = MacManagerOver(dao_);
  m->StaleGrace = Seconds(2);
  auto pool = Pool(PoolClient(endpoint_), kRange);
  ASSERT_TRUE(pool);
  // Both workers write to the same file, so each appends; truncating would lose the other's count.
  std::ofstream out(Env("KOVA_MAC_OUT"), std::ios::app);
  std::mutex outMu;
  std::atomic<int> ok{0};
  if (role == "pop") {
    // Two workers with 500 starts each use up the 1,000 addresses exactly, so every start must
    // succeed.
    Parallel(500, [&](int i) {
      std::string a;
      if (StartFromPool(*pool, *m, *dao_, tag + "-" + std::to_string(i), &a)) ok++;
    });
    EXPECT_EQ(ok.load(), 500);
  } else if (role == "given") {
    Parallel(500, [&](int i) {
      char mac[32];
      // i % 100 makes each worker ask for each of 100 addresses five times. How the wins fall
      // between the workers is open, so only the parent checks the sum.
      std::snprintf(mac, sizeof mac, "0A:00:00:00:00:%02X", i % 100);
      if (m->ReserveAddress(std::string(mac), tag + "-" + std::to_string(i))) ok++;
    });
  } else if (role == "refill-pop") {
    // Two workers make 1,400 attempts on 1,000 addresses, so some pops can find the pool empty and
    // no fixed count is expected here.
    Parallel(700, [&](int i) {
      std::string a;
      if (StartFromPool(*pool, *m, *dao_, tag + "-" + std::to_string(i), &a)) ok++;
    });
  } else if (role == "start") {
    Parallel(250, [&](int i) {
      std::string id = tag + "-" + std::to_string(i);
      auto a = m->ReserveAddress(std::nullopt, id);
      if (a && PutInstance(*dao_, id, *a)) ok++;
    });
    EXPECT_EQ(ok.load(), 250);
  } else {
    FAIL() << "unknown role " << role;
  }
  std::lock_guard lk(outMu);
  out << ok.load() << "\n";
}

int Total(const std::string& path) {
  std::ifstream in(path);
  int total = 0;
  // Two lines of 500 give 1000; a file that cannot be opened gives 0.
  for (int n; in >> n;) total += n;
  return total;
}

TEST_F(MacRaceTest, TwoProcessesPopAndReserveDistinctAddresses) {
  auto pool = Pool(PoolClient(endpoint_), kRange);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Fill({}));
  ASSERT_EQ(pool->Count().value_or(-1), 1000);
  std::string out = TempFile("pop");
  // Both workers are started before either is waited for, so that their work overlaps.
  pid_t a = Spawn("pop", "a", out), b = Spawn("pop", "b", out);
  EXPECT_TRUE(Succeeded(a));
  EXPECT_TRUE(Succeeded(b));
  EXPECT_EQ(Total(out), 1000);
  auto held = Reservations();
  ASSERT_EQ(held.size(), 1000u);
  std::set<std::string> ids;
  for (auto& [k, id] : held) ids.insert(id);
  // 1,000 keys with 1,000 different ids means one address for each instance.
  EXPECT_EQ(ids.size(), 1000u);
  // Each key holds the instance whose record holds that address.
  for (auto& [id, mac] : HeldByInstances()) EXPECT_EQ(held["/MAC_ADDR/" + mac], id);
  EXPECT_EQ(pool->Count().value_or(-1), 0);
  auto data = std::static_pointer_cast<macaddressprovider::EtcdDataProvider>(pool->dao);
  int64_t reads = data->client->PopReads.load();
  auto none = pool->Pop();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Mac addresses exhausted");
  EXPECT_EQ(data->client->PopReads.load() - reads, 1);
}

TEST_F(MacRaceTest, GivenAddressesAreReservedExactlyOnce) {
  std::string out = TempFile("given");
  pid_t a = Spawn("given", "a", out), b = Spawn("given", "b", out);
  EXPECT_TRUE(Succeeded(a));
  EXPECT_TRUE(Succeeded(b));
  // The workers make 1,000 attempts on 100 addresses between them, and exactly one attempt per
  // address may win.
  EXPECT_EQ(Total(out), 100);
  EXPECT_EQ(Reservations().size(), 100u);
}

TEST_F(MacRaceTest, RefillsRacingPopsNeverHandOutAnAddressTwice) {
  auto pool = Pool(PoolClient(endpoint_), kRange);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Fill({}));
  std::string out = TempFile("refill");
  pid_t a = Spawn("refill-pop", "a", out), b = Spawn("refill-pop", "b", out);
  // Refills as fast as they go while both processes pop, each with the instances it sees.
  std::atomic<bool> stop{false};
  std::thread refiller([&] {
    controller::Config cfg;
    cfg.ManageMacAddresses = cfg.UseMacAddrRange = true;
    auto ctl = Make(cfg);
    ctl->MacManager = MacManagerOver(dao_);
    ctl->MacManager->StaleGrace = Seconds(2);
    ctl->MacProvider = pool;
    while (!stop) ctl->FillMacAddressRangeIfDefined();
  });
  EXPECT_TRUE(Succeeded(a));
  EXPECT_TRUE(Succeeded(b));
  // Refilling goes on until both workers have ended, so it runs beside all their pops. The join
  // must come before the checks, which need a store at rest.
  stop = true;
  refiller.join();
  auto byInstance = HeldByInstances();
  EXPECT_EQ(int(byInstance.size()), Total(out));
  // Keeps the test from passing on a run in which hardly any start succeeded.
  EXPECT_GT(byInstance.size(), 500u);
  std::map<std::string, std::string> holder;
  auto held = Reservations();
  for (auto& [id, mac] : byInstance) {
    // emplace gives false when the address already has a holder, which would mean it was handed
    // out twice.
    EXPECT_TRUE(holder.emplace(mac, id).second) << mac << " held by " << holder[mac] << " and " << id;
    EXPECT_EQ(held["/MAC_ADDR/" + mac], id);
  }
}

TEST_F(MacRaceTest, CleaningBesideStartsRemovesNoLiveReservation) {
  std::string out = TempFile("start");
  pid_t a = Spawn("start", "a", out), b = Spawn("start", "b", out);
  auto m = MacManagerOver(dao_);
  // A start reserves first and writes its record afterwards; the grace allows two seconds for that
  // gap.
  m->StaleGrace = Seconds(2);
  int cleanings = 0;
  while (true) {
    EXPECT_TRUE(m->CleanStaleAddresses());
    ++cleanings;
    // Cleaning repeats until the 2 * 250 records are there, so it runs while reservations are
    // still being made.
    if (HeldByInstances().size() >= 500) break;
    if (waitpid(a, nullptr, WNOHANG) == a && waitpid(b, nullptr, WNOHANG) == b) break;
  }
  Succeeded(a);
  Succeeded(b);
  EXPECT_EQ(Total(out), 500);
  auto held = Reservations();
  auto byInstance = HeldByInstances();
  ASSERT_EQ(byInstance.size(), 500u);
  for (auto& [id, mac] : byInstance) EXPECT_EQ(held["/MAC_ADDR/" + mac], id) << mac;
  EXPECT_GE(cleanings, 1);
}

}  // namespace
