// The end-to-end world of the template tests: the built-in registry in a process of its own
// (registry_server_main, free loopback ports, access log on) holding one template, a real
// etcd, the controller's worker loops, the queue API on a loopback server, and simulated node
// agents (Go) that take their requests over HTTP and pull from and push to that registry.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/api.hpp"
#include "kovaqueue/encoding.hpp"
#include "peers/go_peer.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "registry/http_interface/registry_http_fixture.hpp"
#include "sim_agent.hpp"
#include "support/child_process.hpp"

namespace controllertest {

// The built-in registry as a child process: registry_server_main over a base directory, the
// internal listener on a free port, the public one on a free port or a given address (a
// restart keeps its address, as a node's requests name it).
class RegistryChild {
 public:
  void Start(const std::string& base, const std::string& publicAddress = "127.0.0.1:0") {
    base_ = base;
    std::string run = base + "-run";
    std::filesystem::create_directories(run);
    std::filesystem::remove(run + "/registry.stdout");  // a restart must not read the last ports
    testproc::Start(child_, registryhttp::ServerBin(), {base, publicAddress, "127.0.0.1:0", "access-logs=1"}, run, {},
                    "registry");
    port_ = 0;
    ASSERT_TRUE(Eventually([&] {
      unsigned p = 0, i = 0;
      if (std::sscanf(child_.Stdout().c_str(), "ports %u %u", &p, &i) != 2) return false;
      port_ = static_cast<uint16_t>(p);
      return true;
    })) << "registry did not start: " << child_.Stderr();
    up_ = true;
  }
  void Signal(int sig) {
    if (!up_) return;
    child_.Signal(sig);
    if (sig == SIGTERM || sig == SIGKILL) {
      child_.Wait();
      up_ = false;
    }
  }
  bool up() const { return up_; }
  uint16_t Port() const { return port_; }
  std::string Log() const { return child_.Stderr(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  testproc::Child child_;
  std::string base_;
  uint16_t port_ = 0;
  bool up_ = false;
};

class BuiltinRegistryFleet : public ControllerTest {
 protected:
  // The template every test starts with: configuration, NVRAM and two images, so that a pull
  // reports progress between its files.
  static constexpr const char* kBase = "base";
  static inline const std::string kConfig = "name: Base image\ndescription: the base\n";
  static inline const std::string kNvram = std::string(5000, 'n');
  static inline const std::string kAux = std::string(100000, 'a');
  static inline const std::string kDisk = std::string(300000, 'd');

  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    http_clients::SetClientConfiguration({});
    agentBin_ = peers::BuildGoPeer("nodeagent");
  }

  void SetUp() override {
    ControllerTest::SetUp();
    std::filesystem::create_directories(dir_ / "work");
    registry_.Start(dir_ / "registry");
    registryPort_ = registry_.Port();
    registryURL_ = "http://127.0.0.1:" + std::to_string(registryPort_);
    auto pushed = Push(kBase, "v1",
                       {{"vm_files", "config.yaml", kConfig},
                        {"vm_files", "nvram", kNvram},
                        {"image_files", "aux.img", kAux},
                        {"image_files", "disk.img", kDisk}});
    ASSERT_EQ(pushed.code, 200) << pushed.body;

    // A sweep every second whose clock runs 62 s ahead: a request whose 1-second reservation
    // lapsed (pull: 30 s of grace, save: 60 s) is back on its queue about a second later, while
    // the 120-second reservations of the other agents hold for the whole test.
    manager_ = Manager(SweepAhead(62));
    controller::Config cfg;
    cfg.RemoteRegistryAddress = registryURL_;
    cfg.LocalRegistryAddress = registryURL_;
    cfg.PushRegistries = {registryURL_};
    cfg.InstanceExpirationTimeout = Seconds(90);
    ctl_ = Make(cfg, manager_);
    ASSERT_TRUE(ctl_);
    ctl_->ReserveTimeout = Seconds(60);
    api_ = std::make_unique<kovaqueue::QueueAPI>(manager_);
    api_->RegisterRoutes(router_.PathPrefix("/queue").Subrouter());
    server_ = std::make_unique<platform::httpserver::Server>(router_.AsHandler());
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port);
    ASSERT_TRUE(server_->Start());
    queueBase_ = "http://127.0.0.1:" + std::to_string(*port);
    ctl_->Listen();
  }

  void TearDown() override {
    for (auto& a : agents_) a->Kill();
    if (server_) server_->Stop();
    ControllerTest::TearDown();
    registry_.Signal(SIGTERM);
  }

  struct File {
    std::string form, name, content;
  };
  // Pushes a version with curl as one multipart form.
  registryhttp::Curl Push(const std::string& id, const std::string& tag, const std::vector<File>& files) {
    std::string args;
    for (const auto& f : files) {
      std::string path = dir_ / ("work/" + f.name);
      testproc::WriteFile(path, f.content);
      args += " -F " + registryhttp::Q(f.form + "=@" + path);
    }
    return registryhttp::RunCurl(args + " " + registryhttp::Q(registry_.Url("/registry/vm?id=" + id + "&tag=" + tag)),
                                 dir_ / "work");
  }

  void StopRegistry() { registry_.Signal(SIGTERM); }

  // Access-log lines of the registry that contain text.
  size_t Requests(const std::string& text) {
    std::string log = registry_.Log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  void StoreNode(const std::string& id, const std::string& state, bool member) {
    cent_common::NodeGroup g;
    g.GroupId = "g";
    g.GroupName = "group g";
    ASSERT_TRUE(dao_->Set("groups/g", g));
    controller::Node n;
    n.NodeID = id;
    n.State = state;
    n.Timestamp = platform::Time::Now().Add(Seconds(3600));  // active for the whole test
    if (member) n.Config.Membership.push_back(g);
    ASSERT_TRUE(dao_->Set("nodes/" + id, n));
  }

  Agent& StartAgent(const std::string& node, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-queue", queueBase_ + "/queue", "-node", node, "-no-status", "-reserve", "120s"};
    args.insert(args.end(), extra.begin(), extra.end());
    agents_.push_back(std::make_unique<Agent>());
    agents_.back()->Start(agentBin_, dir_.path, args, int(agents_.size()));
    return *agents_.back();
  }

  // The record at key, base64 as the JSON peer reads it ("" when absent).
  std::string RawRecord(const std::string& key) {
    auto g = dao_->db::etcd::BaseClient::Get(key);
    EXPECT_TRUE(g && !g->kvs.empty()) << key;
    return g && !g->kvs.empty() ? kovaqueue::Base64Encode(g->kvs[0].value) : std::string();
  }

  // Remaining seconds of the lease that holds key (0 when none).
  int64_t LeaseTTL(const std::string& key) {
    auto r = dao_->db::etcd::BaseClient::Get(key);
    if (!r || r->kvs.empty() || r->kvs[0].lease == 0) return 0;
    auto ttl = dao_->Client->LeaseTimeToLive(r->kvs[0].lease, false);
    return ttl ? ttl->TTL : 0;
  }

  // Waits until the controller's queue holds nothing (every reply and report handled).
  bool ControllerQueueDrained() {
    auto q = std::dynamic_pointer_cast<kovaqueue::HTTPQueue>(ctl_->queueManager->GetQueue("controller"));
    return q && Eventually([&] {
             auto all = q->GetAll();
             return all && all->empty();
           });
  }

  static inline std::string agentBin_;
  testproc::TempDir dir_;
  RegistryChild registry_;
  uint16_t registryPort_ = 0;
  std::string registryURL_;
  std::shared_ptr<kovaqueue::HTTPQueueManager> manager_;
  std::shared_ptr<controller::Controller> ctl_;
  platform::router::Router router_;
  std::unique_ptr<kovaqueue::QueueAPI> api_;
  std::unique_ptr<platform::httpserver::Server> server_;
  std::string queueBase_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

}  // namespace controllertest
