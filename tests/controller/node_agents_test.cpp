// Distribution and save image end to end: the controller's worker loops and the queue API on a
// loopback server over a real etcd, simulated node agents (Go) taking their requests from
// their queues over HTTP and downloading from and pushing to the Go test registry.
#include <gtest/gtest.h>

#include "controller_fixture.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/api.hpp"
#include "peers/go_peer.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "registry_client/registry_client.hpp"
#include "sim_agent.hpp"
#include "support/child_process.hpp"
#include "support/test_registry.hpp"

namespace {

using namespace controllertest;
using controller::DistributeTemplateNodeStatus;
using controller::Node;

class NodeAgentsTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    http_clients::SetClientConfiguration({});
    agentBin_ = peers::BuildGoPeer("nodeagent");
    registry_ = new testsupport::TestRegistry();
    // Four files: configuration, NVRAM and two images, so a pull reports progress between them.
    auto [code, body] = registry_->PushSimple("base", "Base image", "v1",
                                              {{"disk.img", std::string(300000, 'd')}, {"aux.img", std::string(100000, 'a')}});
    ASSERT_EQ(code, 200) << body;
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
    ControllerTest::TearDownTestSuite();
  }

  void SetUp() override {
    ControllerTest::SetUp();
    // A sweep every second whose clock runs 32 s ahead: a pull request (30 s of grace) whose
    // 1-second reservation lapsed is back on its queue about a second later.
    manager_ = Manager(SweepAhead(32));
    controller::Config cfg;
    cfg.RemoteRegistryAddress = registry_->Address();
    cfg.LocalRegistryAddress = registry_->Address();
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
    queueURL_ = "http://127.0.0.1:" + std::to_string(*port) + "/queue";
    ctl_->Listen();
  }
  void TearDown() override {
    for (auto& a : agents_) a->Kill();
    if (server_) server_->Stop();
    ControllerTest::TearDown();
  }

  void StoreNode(const std::string& id, const std::string& state, bool member) {
    cent_common::NodeGroup g;
    g.GroupId = "g";
    g.GroupName = "group g";
    ASSERT_TRUE(dao_->Set("groups/g", g));
    Node n;
    n.NodeID = id;
    n.State = state;
    n.Timestamp = platform::Time::Now().Add(Seconds(3600));  // active for the whole test
    if (member) n.Config.Membership.push_back(g);
    ASSERT_TRUE(dao_->Set("nodes/" + id, n));
  }

  Agent& StartAgent(const std::string& node, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-queue", queueURL_, "-node", node, "-no-status", "-reserve", "60s"};
    args.insert(args.end(), extra.begin(), extra.end());
    agents_.push_back(std::make_unique<Agent>());
    agents_.back()->Start(agentBin_, dir_.path, args, int(agents_.size()));
    return *agents_.back();
  }

  static inline std::string agentBin_;
  static inline testsupport::TestRegistry* registry_ = nullptr;
  testproc::TempDir dir_;
  std::shared_ptr<kovaqueue::HTTPQueueManager> manager_;
  std::shared_ptr<controller::Controller> ctl_;
  platform::router::Router router_;
  std::unique_ptr<kovaqueue::QueueAPI> api_;
  std::unique_ptr<platform::httpserver::Server> server_;
  std::string queueURL_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(NodeAgentsTest, AgentsPullAndOneKilledMidPullCompletesAfterRestart) {
  // a, b, c: active members of g; d: an inactive member; e: active outside the group.
  StoreNode("a", "Active", true);
  StoreNode("b", "Active", true);
  StoreNode("c", "Active", true);
  StoreNode("d", "Unhealthy", true);
  StoreNode("e", "Active", false);
  StartAgent("a");
  StartAgent("b");
  StartAgent("e");
  // c dies after its second file, before any reply; its reservation is short so that the
  // request comes back soon.
  Agent& dying = StartAgent("c", {"-pull-exit-after", "2", "-reserve", "1s"});

  auto r = ctl_->DistributeTemplateToNodes("base", std::string("v1"), std::nullopt, std::string("g"), std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(Eventually([&] { return DistFinished(*r, "a") && DistFinished(*r, "b"); }, Seconds(60)));
  for (const char* n : {"a", "b"}) {
    auto e = DistEntry(*r, n);
    EXPECT_TRUE(e->Status) << n;
    EXPECT_EQ(e->Progress, 1.0f) << n;
    EXPECT_EQ(e->Error, "") << n;
  }
  EXPECT_FALSE(DistEntry(*r, "d"));
  EXPECT_FALSE(DistEntry(*r, "e"));

  // The killed agent's entry keeps the progress of its first file (the configuration's share
  // of the bytes), with no outcome.
  ASSERT_EQ(dying.WaitExit(Seconds(60)), 4) << testproc::ReadFile(dying.out);
  ASSERT_TRUE(Eventually([&] {
    auto e = DistEntry(*r, "c");
    return e && e->Progress > 0;
  }));
  auto mid = DistEntry(*r, "c");
  EXPECT_FALSE(mid->HasOutcome());
  EXPECT_LT(mid->Progress, 0.01f);

  // Restarted, it takes the request once the sweep has released it, and completes.
  StartAgent("c");
  ASSERT_TRUE(Eventually([&] { return DistFinished(*r, "c"); }, Seconds(60)));
  EXPECT_TRUE(DistEntry(*r, "c")->Status);
  EXPECT_EQ(DistEntry(*r, "c")->Progress, 1.0f);

  auto view = ctl_->GetDistributeStatus(*r);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->DistributeNodeStatus.size(), 3u);

  // A template the registry does not hold: the node's failure text reaches the entry.
  auto missing = ctl_->DistributeTemplateToNodes("missing", std::nullopt, std::nullopt, std::nullopt,
                                                 std::vector<std::string>{"a"});
  ASSERT_TRUE(missing);
  ASSERT_TRUE(Eventually([&] { return DistFinished(*missing, "a"); }, Seconds(60)));
  auto failed = DistEntry(*missing, "a");
  EXPECT_FALSE(failed->Status);
  EXPECT_NE(failed->Error.find("pull of missing refused"), std::string::npos) << failed->Error;
  EXPECT_EQ(failed->Progress, 0.0f);
}

TEST_F(NodeAgentsTest, SaveThroughAnAgentAndAnUploadCutMidPart) {
  // Two running instances, each on its own node; n2's agent loses its upload after 200 bytes
  // (inside its first part: the image is held by the registry after the first save).
  for (const char* id : {"i1", "i2"}) {
    cent_common::Instance i;
    i.InstanceID = id;
    i.State = "Started";
    i.SourceVMID = "base";
    cent_common::VmInfo vm;
    vm.Id = std::string("vm-") + id;
    vm.NodeId = std::string("n") + (id + 1);
    vm.Status = "running";
    i.VMInfo = vm;
    i.NodeId = vm.NodeId;
    ASSERT_TRUE(dao_->Set(std::string("instances/") + id, i));
  }
  StartAgent("n1");
  StartAgent("n2", {"-save-cut-after", "200"});
  auto statusOf = [&](const std::string& r) {
    auto s = ctl_->GetSaveImageStatus(r);
    return s ? s->Status : std::string("<absent>");
  };
  auto instance = [&](const std::string& id) {
    cent_common::Instance i;
    EXPECT_EQ(dao_->Get("instances/" + id, i), true);
    return i;
  };

  controller::SaveImageRequest ok;
  ok.InstanceID = "i1";
  ok.TargetVMID = "base";
  ok.Tag = "v2";
  ok.Description = "saved by a node";
  auto r1 = ctl_->SaveImage(ok);
  ASSERT_TRUE(r1) << r1.error().text();
  ASSERT_TRUE(Eventually([&] { return statusOf(*r1) != "pending"; }, Seconds(60)));
  EXPECT_EQ(statusOf(*r1), "done");
  ASSERT_TRUE(Eventually([&] { return instance("i1").State == "Terminated"; }));
  // The push became the template's next version.
  auto vm = registry_client::GetRegistryVm(registry_->Address(), "base");
  ASSERT_TRUE(vm);
  EXPECT_TRUE(vm->HasTag("v2"));

  controller::SaveImageRequest cut = ok;
  cut.InstanceID = "i2";
  cut.Tag = "v3";
  auto r2 = ctl_->SaveImage(cut);
  ASSERT_TRUE(r2) << r2.error().text();
  ASSERT_TRUE(Eventually([&] { return statusOf(*r2) != "pending"; }, Seconds(60)));
  EXPECT_EQ(statusOf(*r2), "error");
  auto st = ctl_->GetSaveImageStatus(*r2);
  ASSERT_TRUE(st && st->Error);
  EXPECT_NE(st->Error->Error().find("upload cut"), std::string::npos) << st->Error->Error();
  ASSERT_TRUE(Eventually([&] { return instance("i2").State == "Error"; }));
  EXPECT_NE(instance("i2").Message.find("upload cut"), std::string::npos);
  // The registry kept nothing of the cut upload.
  vm = registry_client::GetRegistryVm(registry_->Address(), "base");
  ASSERT_TRUE(vm);
  EXPECT_FALSE(vm->HasTag("v3"));
  EXPECT_TRUE(vm->HasTag("v2"));
}

}  // namespace
