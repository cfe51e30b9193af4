// Faults around the REST API: two controllers on one store, the store paused and resumed, and a
// client that goes in the middle of a long instance list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rest_fixture.hpp"

namespace resttest {
namespace {

class FaultsTest : public RestTest {
 protected:
  // etcd's count of Range calls started so far.
  double RangeCalls() {
    platform::httpclient::Request r;
    r.Method = "GET";
    r.URL = "http://" + endpoint_ + "/metrics";
    auto a = client_.Do(r);
    if (!a) return -1;
    double n = 0;
    std::istringstream ss(a->Body);
    for (std::string l; std::getline(ss, l);)
      if (l.rfind("grpc_server_started_total{", 0) == 0 && l.find("grpc_method=\"Range\"") != std::string::npos)
        n += std::atof(l.substr(l.rfind(' ') + 1).c_str());
    return n;
  }
};

TEST_F(FaultsTest, TwoControllersOnOneStore) {
  // A second controller process-alike: its own queue manager, controller and server.
  auto otherManager = Manager();
  controller::Config cfg;
  cfg.LocalRegistryAddress = registry_->Address();
  cfg.RemoteRegistryAddress = registry_->Address();
  auto other = Make(cfg, otherManager);
  ASSERT_TRUE(other);
  platform::router::Router router;
  auto& sub = router.PathPrefix("/api").Subrouter();
  sub.Use(middleware::jsonHandler);
  api::ControllerApiV1 otherApi(other, "9.9.9", 0);
  otherApi.RegisterRoutes(sub);
  platform::httpserver::Server server(router.AsHandler(), {});
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  ASSERT_TRUE(server.Start());
  const std::string mine = url_;
  const std::string theirs = "http://127.0.0.1:" + std::to_string(*port);

  auto start = Do("POST", "/v1/vm", R"({"vmid":"tmpl","count":2})");
  ASSERT_EQ(start.code, 200) << start.body;
  auto ids = Ids(start);
  ASSERT_EQ(ids.size(), 2u);
  url_ = theirs;
  auto list = Do("GET", "/v1/vm");
  std::set<std::string> listed;
  for (auto& e : list.j["body"]) listed.insert(e["instance_id"].get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(Do("DELETE", "/v1/vm", "{\"id\":\"" + ids[0] + "\"}").body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  url_ = mine;
  auto seen = Do("GET", "/v1/vm?id=" + ids[0]);
  EXPECT_EQ(seen.j["body"]["instance_state"], "Terminating") << seen.body;
  server.Stop();
}

TEST_F(FaultsTest, StorePausedFailsInTimeThenRecovers) {
  StopServing();
  // Store calls of this controller give up after 1 second (and their one retry).
  dao_ = NewDAO(Seconds(1));
  Serve();
  Put("kept", "Started");
  ASSERT_EQ(Do("GET", "/v1/vm").j["body"].size(), 1u);
  etcd_->Pause();
  struct Resume {
    ~Resume() { controllertest::ControllerTest::etcd_->Resume(); }
  } resume;
  const std::pair<std::string, std::string> calls[] = {
      {"GET", "/v1/vm"}, {"GET", "/v1/vm?id=kept"}, {"GET", "/v1/config"}, {"GET", "/v1/node?id=n"}};
  for (auto& [method, path] : calls) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = Do(method, path);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(a.j["status"], "FAIL") << path << " " << a.body;
    EXPECT_LT(took, std::chrono::seconds(10)) << path;
  }
  etcd_->Resume();
  EXPECT_TRUE(controllertest::Eventually([&] { return Do("GET", "/v1/vm").j["body"].size() == 1; }));
  EXPECT_EQ(Do("GET", "/v1/vm?id=kept").j["status"], "OK");
}

TEST_F(FaultsTest, ClientGoneMidListStopsTheStoreReads) {
  constexpr int kInstances = 10000;
  // Records of about 1.5 KB, so the list is far larger than the sockets' buffers.
  std::atomic<int> next{0};
  std::vector<std::thread> writers;
  const std::string filler(1200, 'x');
  for (int t = 0; t < 16; ++t)
    writers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kInstances;) {
        cent_common::Instance inst;
        inst.InstanceID = "i-" + std::to_string(i);
        inst.State = "Started";
        inst.Ts = platform::Time::Now();
        inst.Metadata = {{"filler", filler}};
        (void)dao_->Set("instances/" + inst.InstanceID, inst);
      }
    });
  for (auto& t : writers) t.join();
  ASSERT_EQ(KeysUnder("instances/"), kInstances);

  double before = RangeCalls();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::stoi(url_.substr(url_.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET /api/v1/vm HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
  char buf[1024];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the handler blocks on a full socket
  close(fd);
  // The store reads stop once the client has gone, well before the 50 pages of the list.
  double settled = -1;
  EXPECT_TRUE(controllertest::Eventually([&] {
    double a = RangeCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    double b = RangeCalls();
    settled = b;
    return a == b;
  }));
  EXPECT_LT(settled - before, 40) << "pages read after the client went";
  // The server still answers a whole list.
  auto whole = Do("GET", "/v1/vm");
  EXPECT_EQ(whole.j["body"].size(), size_t(kInstances));
}

}  // namespace
}  // namespace resttest
