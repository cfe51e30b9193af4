// Node status reports, node configuration, agent upgrades and unregistering against a real
// etcd: the controller's worker loops and unregister listener run, and the node's side posts
// and takes its records over the queue HTTP API of a real server with a real HTTP client.
// Events go to the Go event receiver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/node_requests.hpp"
#include "controller_fixture.hpp"
#include "eventLog/eventLog.hpp"
#include "http_clients/http_clients.hpp"
#include "node_agent_support.hpp"
#include "support/event_receiver.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace controllertest;
using cent_common::NodeConfigRequest;
using cent_common::NodeStatusUpdate;
using cent_common::PKGInstallRequest;
using controller::Node;
using testsupport::LogCapture;

constexpr const char* kVersion = "1.2.3-b";

std::shared_ptr<NodeStatusUpdate> Report(const std::string& id, int64_t configVersion,
                                         std::string agentVersion = kVersion) {
  auto r = std::make_shared<NodeStatusUpdate>();
  r->NodeId = id;
  r->NodeName = "name-" + id;
  r->IpAddress = "10.0.0.7";
  r->CpuCount = 8;
  r->Ram = 32;
  r->VmCount = 1;
  r->ConfigVersion = configVersion;
  r->AgentVersion = std::move(agentVersion);
  r->CapacityMode = "cores";
  r->TotalDiskSize = 500;
  return r;
}

class NodeStatusTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    http_clients::SetClientConfiguration({});
    rx_ = new testsupport::EventReceiver();
    std::string url = rx_->url() + "/log/event";
    eventLog::MakeAgent([url] { return url; });
  }
  static void TearDownTestSuite() {
    delete rx_;
    ControllerTest::TearDownTestSuite();
  }

  void SetUp() override {
    ControllerTest::SetUp();
    kovaqueue::QueueTimings t;
    t.waitTime = Seconds(1);
    manager_ = Manager(t);
    front_ = std::make_unique<QueueFront>(manager_);
    agent_ = std::make_unique<AgentClient>(front_->base());
    seenEvents_ = rx_->Accepted().size();
  }
  void TearDown() override {
    ControllerTest::TearDown();
    front_.reset();
  }

  // A controller with worker loops (and the unregister listener) running, unless told not to.
  std::shared_ptr<controller::Controller> Start(bool listen = true, controller::Config cfg = {},
                                                Duration markerTTL = Seconds(2)) {
    cfg.Version = kVersion;
    cfg.AgentPath = "/pkg/KovaAgent.pkg";
    auto c = Make(cfg, manager_);
    if (!c) return nullptr;
    c->ReserveTimeout = Seconds(5);
    c->NodeRequestMarkerTTL = markerTTL;
    if (listen) c->Listen();
    return c;
  }

  Node Stored(const std::string& id) {
    Node n;
    auto found = dao_->Get("nodes/" + id, n);
    EXPECT_TRUE(found && *found) << "no record of " << id;
    return n;
  }
  bool Exists(const std::string& id) {
    auto found = dao_->Get("nodes/" + id, platform::reflect::Ref(platform::reflect::type_of<Node>(), nullptr));
    return found && *found;
  }
  size_t Markers(const std::string& prefix) {
    auto keys = dao_->GetKeysWithPrefix(prefix);
    EXPECT_TRUE(keys);
    return keys ? keys->size() : 0;
  }
  // Everything now ready on the node's queue, taken and marked done.
  std::vector<std::shared_ptr<cent_common::Task>> Drain(const std::string& queue) {
    std::vector<std::shared_ptr<cent_common::Task>> out;
    while (auto t = agent_->Reserve(queue, Seconds(30))) {
      EXPECT_TRUE(agent_->Done(queue, t->id));
      out.push_back(t->task);
    }
    return out;
  }
  template <class T>
  std::vector<std::shared_ptr<T>> Only(const std::vector<std::shared_ptr<cent_common::Task>>& tasks) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& t : tasks)
      if (auto p = std::dynamic_pointer_cast<T>(t)) out.push_back(p);
    EXPECT_EQ(out.size(), tasks.size()) << "other records on the queue";
    return out;
  }
  // Posts the report over HTTP and waits until a worker has handled it (the queue is empty
  // and nothing of it is reserved).
  void Send(std::shared_ptr<cent_common::Task> report) {
    ASSERT_EQ(agent_->Post("controller", report), "OK");
    ASSERT_TRUE(Eventually([&] { return Markers("queue/controller/") == 0; })) << "report not handled";
  }
  std::vector<nlohmann::json> NewEvents() {
    std::vector<nlohmann::json> out;
    auto all = rx_->Accepted();
    for (size_t i = seenEvents_; i < all.size(); ++i) out.push_back(nlohmann::json::parse(all[i].body));
    seenEvents_ = all.size();
    return out;
  }

  static inline testsupport::EventReceiver* rx_ = nullptr;
  std::shared_ptr<kovaqueue::HTTPQueueManager> manager_;
  std::unique_ptr<QueueFront> front_;
  std::unique_ptr<AgentClient> agent_;
  size_t seenEvents_ = 0;
};

TEST_F(NodeStatusTest, NewNodeGetsItsConfigurationThenBecomesActive) {
  auto c = Start();
  auto g1 = c->CreateNodeGroup({"", "one", "", std::nullopt});
  auto g2 = c->CreateNodeGroup({"", "two", "", std::nullopt});
  ASSERT_TRUE(g1 && g2);
  auto r = Report("mac-1", 0);
  r->VmLimit = 0;
  r->UseLogServer = true;
  r->Membership = {*g2, cent_common::NodeGroup{"no-such-group", "gone", "", std::nullopt}, *g1};
  Send(r);

  Node n = Stored("mac-1");
  EXPECT_EQ(n.Config.Version, 1);
  EXPECT_EQ(n.Config.MaxVMCount, 2u);
  EXPECT_EQ(n.Config.HostName, std::optional<std::string>("10.0.0.7"));
  EXPECT_EQ(n.Config.Name, std::optional<std::string>("name-mac-1"));
  EXPECT_TRUE(n.Config.UseLogServer);
  EXPECT_EQ(n.Config.CapacityMode, "cores");
  ASSERT_EQ(n.Config.Membership.size(), 2u);  // the unknown group dropped, report order kept
  EXPECT_EQ(n.Config.Membership[0].GroupId, g2->GroupId);
  EXPECT_EQ(n.Config.Membership[1].GroupId, g1->GroupId);
  EXPECT_EQ(n.State, "");
  EXPECT_EQ(n.NodeName, "");  // no figures until it runs the configuration
  Node shown;
  ASSERT_TRUE(c->GetNode("mac-1", shown));
  EXPECT_EQ(shown.State, "Offline");

  // A second report with the old version while the request is on its way sends nothing.
  Send(Report("mac-1", 0));
  auto requests = Only<NodeConfigRequest>(Drain("mac-1"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->Priority, 1u);
  EXPECT_EQ(requests[0]->Config.Version, 1);
  EXPECT_EQ(requests[0]->Config.MaxVMCount, 2u);
  std::string marker = "/nodeConfig/mac-1/" + requests[0]->RequestId;
  NodeConfigRequest stored;
  ASSERT_TRUE(*dao_->Get(marker, stored));
  EXPECT_EQ(stored.Config.Version, 1);

  // The reply ends the wait; the report of the new version makes the node active.
  auto reply = std::make_shared<cent_common::NodeConfigResponse>();
  reply->RequestId = requests[0]->RequestId;
  reply->NodeId = "mac-1";
  Send(reply);
  EXPECT_EQ(Markers("/nodeConfig/mac-1/"), 0u);
  Send(Report("mac-1", 1));
  n = Stored("mac-1");
  EXPECT_EQ(n.State, "Active");
  EXPECT_EQ(n.NodeName, "name-mac-1");
  EXPECT_EQ(n.NodeID, "mac-1");
  EXPECT_EQ(n.CPUCount, 8u);
  EXPECT_EQ(n.DiskSize, 500u);
  EXPECT_EQ(n.Config.Version, 1);
  EXPECT_TRUE(Drain("mac-1").empty());
}

TEST_F(NodeStatusTest, UnhealthyRuleCountsAgainstThePreviousReport) {
  auto c = Start(false);
  struct Case {
    const char* name;
    uint64_t storedVMCount;
    std::vector<std::string> statuses;
    const char* want;
  } cases[] = {
      {"full-none-running", 2, {"stopped", "paused"}, "Unhealthy"},
      {"full-one-running", 2, {"running", "stopped"}, "Active"},
      {"full-status-not-exact", 2, {"Running", "running "}, "Unhealthy"},
      {"below-limit", 1, {"stopped", "stopped"}, "Active"},
      {"full-no-vms-listed", 2, {}, "Active"},
  };
  for (const auto& k : cases) {
    Node stored;
    stored.State = "Active";
    stored.VMCount = k.storedVMCount;
    stored.Config.Version = 4;
    stored.Config.MaxVMCount = 2;
    ASSERT_TRUE(dao_->Set(std::string("nodes/") + k.name, stored));
    auto r = Report(k.name, 4);
    for (size_t i = 0; i < k.statuses.size(); ++i) {
      cent_common::VmInfo vm;
      vm.Id = "vm" + std::to_string(i);
      vm.Status = k.statuses[i];
      r->VMs.push_back(vm);
    }
    c->processNodeStatus(*r);
    EXPECT_EQ(Stored(k.name).State, k.want) << k.name;
  }
}

TEST_F(NodeStatusTest, ConfigNodeReachesTheAgentAndKeepsLoggingWhenNotGiven) {
  auto c = Start();
  Send(Report("n1", 1));  // new record of version 1: active at once
  ASSERT_EQ(Stored("n1").State, "Active");
  Node before = Stored("n1");

  cent_common::ConfigNodeRequest req;
  req.NodeID = "n1";
  req.MaxVMCount = 5;
  req.Name = "renamed";
  ASSERT_TRUE(c->ConfigNode("n1", req));
  Node after = Stored("n1");
  EXPECT_EQ(after.Config.Version, 2);
  EXPECT_EQ(after.Config.MaxVMCount, 5u);
  EXPECT_EQ(after.Config.Name, std::optional<std::string>("renamed"));
  EXPECT_EQ(after.Config.HostName, before.Config.HostName);
  EXPECT_EQ(after.Config.UseLogServer, before.Config.UseLogServer);  // flag left out: unchanged
  auto ev = NewEvents();
  ASSERT_TRUE(Eventually([&] {
    auto more = NewEvents();
    ev.insert(ev.end(), more.begin(), more.end());
    return !ev.empty();
  }));
  EXPECT_EQ(ev.back()["name"], "ConfigNode");
  EXPECT_EQ(ev.back()["sub_type"], "nodeAction");
  EXPECT_EQ(ev.back()["max_vm_count"], 5);
  EXPECT_EQ(ev.back()["node_name"], "renamed");
  EXPECT_TRUE(ev.back()["host"].is_null());

  Send(Report("n1", 1));
  auto requests = Only<NodeConfigRequest>(Drain("n1"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->Config.Version, 2);
  EXPECT_EQ(requests[0]->Config.MaxVMCount, 5u);

  // Central logging: off and on as asked; the version rises with every change.
  req = {};
  req.DisableCentralLogging = true;
  ASSERT_TRUE(c->ConfigNode("n1", req));
  EXPECT_FALSE(Stored("n1").Config.UseLogServer);
  req.DisableCentralLogging = false;
  ASSERT_TRUE(c->ConfigNode("n1", req));
  EXPECT_TRUE(Stored("n1").Config.UseLogServer);
  EXPECT_EQ(Stored("n1").Config.Version, 4);
  EXPECT_EQ(Stored("n1").Config.MaxVMCount, 5u);  // 0 leaves it

  auto missing = c->ConfigNode("nobody", req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such node");
  EXPECT_FALSE(Exists("nobody"));

  ASSERT_TRUE(c->SetNodeLogging(false, "n1"));
  EXPECT_FALSE(Stored("n1").Config.UseLogServer);
  EXPECT_EQ(Stored("n1").Config.Version, 5);
  EXPECT_EQ(c->SetNodeLogging(true, "nobody").error().text(), "No such node");
}

TEST_F(NodeStatusTest, SilentAgentGetsANewRequestWhenTheMarkerRunsOut) {
  auto c = Start();
  Send(Report("quiet", 0));
  auto first = Only<NodeConfigRequest>(Drain("quiet"));
  ASSERT_EQ(first.size(), 1u);
  // No reply: the marker's lease (2 s here) ends, and the next report sends again.
  ASSERT_TRUE(Eventually([&] { return Markers("/nodeConfig/quiet/") == 0; }, Seconds(15)));
  Send(Report("quiet", 0));
  auto second = Only<NodeConfigRequest>(Drain("quiet"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0]->RequestId, first[0]->RequestId);
  EXPECT_EQ(Markers("/nodeConfig/quiet/"), 1u);
}

TEST_F(NodeStatusTest, MarkersOfOneNodeNeverCountForAnother) {
  auto c = Start(false);
  // A pending request of node "abc" (and of "ab-x"), none of node "ab".
  NodeConfigRequest other;
  other.RequestId = "r1";
  ASSERT_TRUE(dao_->SetWithTTL("/nodeConfig/abc/r1", other, Seconds(60)));
  ASSERT_TRUE(dao_->SetWithTTL("/nodeConfig/ab-x/r1", other, Seconds(60)));
  EXPECT_FALSE(*c->nodeConfigPending("ab"));
  EXPECT_TRUE(*c->nodeConfigPending("abc"));
  c->processNodeStatus(*Report("ab", 0));
  EXPECT_EQ(Only<NodeConfigRequest>(Drain("ab")).size(), 1u);
}

TEST_F(NodeStatusTest, RegistryAddressChangeRaisesTheVersionAndSendsTheNewAddress) {
  auto c = Start(false);
  config::GetConfigInstance().Set(controller::kRemoteRegistryAddressKey, "http://reg-a:8089");
  c->processNodeStatus(*Report("r1", 1));
  EXPECT_EQ(Stored("r1").Config.LogServerAddr, "http://reg-a:8089");
  EXPECT_EQ(Stored("r1").Config.Version, 1);
  c->processNodeStatus(*Report("r1", 1));
  EXPECT_TRUE(Drain("r1").empty());

  config::GetConfigInstance().Set(controller::kRemoteRegistryAddressKey, "http://reg-b:8089");
  c->processNodeStatus(*Report("r1", 1));
  EXPECT_EQ(Stored("r1").Config.Version, 2);
  auto requests = Only<NodeConfigRequest>(Drain("r1"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->Config.LogServerAddr, "http://reg-b:8089");
  EXPECT_EQ(requests[0]->Config.Version, 2);

  // With a push registry, that address goes to the nodes instead.
  c->PushRegistries = {"http://push:8089", "http://push2:8089"};
  c->processNodeStatus(*Report("r1", 2));
  EXPECT_EQ(Stored("r1").Config.LogServerAddr, "http://push:8089");
}

TEST_F(NodeStatusTest, OlderAgentsUpgradeOnce) {
  auto c = Start(false);
  struct Case {
    const char* agent;
    const char* controller;
    bool upgrade;
  } cases[] = {
      {"1.2.3-a", "1.2.3-b", true},
      {"1.2.9", "1.3.0", true},
      {"1.3.0", "1.2.9", false},
      {"1.2.3-b", "1.2.3-b", false},
  };
  int i = 0;
  for (const auto& k : cases) {
    std::string id = "up" + std::to_string(i++);
    c->Version = k.controller;
    c->processNodeStatus(*Report(id, 1, k.agent));
    auto got = Drain(id);
    EXPECT_EQ(got.size(), k.upgrade ? 1u : 0u) << k.agent << " under " << k.controller;
    EXPECT_EQ(Stored(id).State, k.upgrade ? "Updating" : "Active") << k.agent;
    if (!k.upgrade || got.empty()) continue;
    auto req = std::dynamic_pointer_cast<PKGInstallRequest>(got[0]);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->PKGPath, "/pkg/KovaAgent.pkg");
    EXPECT_EQ(req->ControllerVersion, k.controller);
    EXPECT_FALSE(req->Force);
    EXPECT_TRUE(req->StopAgent);
    EXPECT_EQ(Markers("/nodeAgentUpgrade/" + id + "/"), 1u);
  }
}

TEST_F(NodeStatusTest, UpgradeRoundTrip) {
  // Markers outlive the test: a report under the marker must find it, however long the
  // download and compare take on a busy machine.
  auto c = Start(true, {}, Seconds(120));
  Send(Report("u1", 1, "1.0.0"));
  auto got = Only<PKGInstallRequest>(Drain("u1"));
  ASSERT_EQ(got.size(), 1u);
  Node updating = Stored("u1");
  EXPECT_EQ(updating.State, "Updating");

  // The package the request names, as the agent downloads it, is the table's file.
  auto body = agent_->Download(got[0]->PKGPath);
  ASSERT_TRUE(body);
  auto f = agentpackages::Pkgs().Open("/KovaAgent.pkg");
  ASSERT_TRUE(f);
  std::string want;
  char buf[65536];
  while (true) {
    auto n = (*f)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    want.append(buf, *n);
  }
  EXPECT_FALSE(want.empty());
  EXPECT_TRUE(*body == want) << "download differs from the package table";

  // Reports under the marker change nothing.
  auto busy = Report("u1", 1, "1.0.0");
  busy->CpuCount = 99;
  Send(busy);
  Node still = Stored("u1");
  EXPECT_EQ(still.State, "Updating");
  EXPECT_EQ(still.CPUCount, updating.CPUCount);
  EXPECT_EQ(still.Timestamp, updating.Timestamp);
  EXPECT_TRUE(Drain("u1").empty());

  // The reply makes it active and removes the marker; the new version's report sends nothing.
  auto reply = std::make_shared<cent_common::PKGInstallResponse>();
  reply->RequestId = got[0]->RequestId;
  reply->NodeID = "u1";
  Send(reply);
  EXPECT_EQ(Stored("u1").State, "Active");
  EXPECT_EQ(Markers("/nodeAgentUpgrade/u1/"), 0u);
  Send(Report("u1", 1, kVersion));
  EXPECT_TRUE(Drain("u1").empty());
  EXPECT_EQ(Stored("u1").State, "Active");

  // A failed upgrade also ends "Active"; the next old-version report asks again.
  Send(Report("u1", 1, "1.0.0"));
  got = Only<PKGInstallRequest>(Drain("u1"));
  ASSERT_EQ(got.size(), 1u);
  reply = std::make_shared<cent_common::PKGInstallResponse>();
  reply->RequestId = got[0]->RequestId;
  reply->NodeID = "u1";
  reply->RequestStatus = 1;
  reply->Err = std::make_shared<cent_common::AgentError>("install failed");
  Send(reply);
  EXPECT_EQ(Stored("u1").State, "Active");
  Send(Report("u1", 1, "1.0.0"));
  EXPECT_EQ(Only<PKGInstallRequest>(Drain("u1")).size(), 1u);

  // A reply for a node deleted meanwhile is accepted.
  ASSERT_TRUE(c->DeleteNode("u1"));
  reply = std::make_shared<cent_common::PKGInstallResponse>();
  reply->RequestId = "whatever";
  reply->NodeID = "u1";
  EXPECT_TRUE(c->processNodeUpgradeResponse(*reply));
  EXPECT_FALSE(Exists("u1"));
}

TEST_F(NodeStatusTest, ForceUpdateAllAgents) {
  auto c = Start(false);
  ASSERT_TRUE(c->ForceUpdateAllAgents());  // no nodes

  for (const char* id : {"f1", "f2", "f3"}) c->processNodeStatus(*Report(id, 1));
  // f2 was last heard of long ago: its stored figures stay (no Offline zeroing written).
  c->Now = [] { return platform::Time::Now().Add(Seconds(3600)); };
  ASSERT_TRUE(c->ForceUpdateAllAgents());
  for (const char* id : {"f1", "f2", "f3"}) {
    Node n = Stored(id);
    EXPECT_EQ(n.State, "Updating") << id;
    EXPECT_EQ(n.CPUCount, 8u) << id;
    auto got = Only<PKGInstallRequest>(Drain(id));
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_TRUE(got[0]->Force);
    EXPECT_EQ(got[0]->ControllerVersion, kVersion);
  }

  // A stored node whose identifier no queue takes: one numbered failure, the others sent.
  Node bad;
  bad.Config.Version = 1;
  ASSERT_TRUE(dao_->Set("nodes/a/b", bad));
  auto r = c->ForceUpdateAllAgents();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Error 1: ", 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("Error 2"), std::string::npos) << r.error().text();
  EXPECT_EQ(Markers("/nodeAgentUpgrade/a/b/"), 0u);  // removed with the failed post
  for (const char* id : {"f1", "f2", "f3"}) EXPECT_EQ(Only<PKGInstallRequest>(Drain(id)).size(), 1u) << id;
}

TEST_F(NodeStatusTest, ForceUpdateFailsWhenTheStoreCannotBeRead) {
  std::string err;
  auto own = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(own) << err;
  db::etcd::Config cfg;
  auto dao = db::ConnectEtcdClient({own->endpoint()}, Seconds(1), cfg, false);
  ASSERT_TRUE(dao);
  controller::Config ccfg;
  ccfg.Version = kVersion;
  auto c = Make(ccfg, manager_, *dao);
  ASSERT_TRUE(c);
  own->Stop();
  EXPECT_FALSE(c->ForceUpdateAllAgents());
}

TEST_F(NodeStatusTest, UnregisterOnBothQueues) {
  auto c = Start();
  Send(Report("gone-1", 1));
  Send(Report("gone-2", 1));
  NewEvents();
  auto un = [](const std::string& id) {
    auto u = std::make_shared<cent_common::NodeUnregister>();
    u->NodeId = id;
    return u;
  };
  ASSERT_EQ(agent_->Post("node-unregister", un("gone-1")), "OK");
  ASSERT_EQ(agent_->Post("controller", un("gone-2")), "OK");
  ASSERT_EQ(agent_->Post("node-unregister", un("never-seen")), "OK");
  ASSERT_TRUE(Eventually([&] { return !Exists("gone-1") && !Exists("gone-2"); }));
  ASSERT_TRUE(Eventually([&] { return Markers("queue/node-unregister/") == 0 && Markers("queue/controller/") == 0; }));
  std::map<std::string, int> unregistered;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : NewEvents())
      if (e["name"] == "NodeUnregistered") {
        EXPECT_EQ(e["type"], "systemAction");
        ++unregistered[e["node_id"]];
      }
    return unregistered.size() == 3;
  }));

  // A VM report posted to the unregister queue by mistake is dropped.
  LogCapture log;
  auto wrong = std::make_shared<cent_common::StatusUpdate>();
  wrong->RequestId = "wrong-1";
  ASSERT_EQ(agent_->Post("node-unregister", wrong), "OK");
  ASSERT_TRUE(Eventually([&] { return Markers("queue/node-unregister/") == 0; }));
  c->Stop();
  EXPECT_NE(log.Take().find("Unexpected task type in Node unregister queue wrong-1 "), std::string::npos);
}

TEST_F(NodeStatusTest, ReportsWithUnusableNodeIdsAreDropped) {
  auto c = Start(false);
  for (const char* id : {"", "controller", "cmd", "node-unregister", "admin", "a/b", "tab\there"}) {
    LogCapture log;
    c->processNodeStatus(*Report(id, 0));
    EXPECT_NE(log.Take().find("unusable node id"), std::string::npos) << id;
  }
  auto keys = dao_->GetKeysWithPrefix("");
  ASSERT_TRUE(keys);
  for (const auto& k : *keys) {
    EXPECT_NE(k.rfind("nodes/", 0), 0u) << k;
    EXPECT_NE(k.rfind("/nodeConfig/", 0), 0u) << k;
    EXPECT_EQ(k.find("/ready/"), std::string::npos) << "task posted: " << k;
  }
}

TEST_F(NodeStatusTest, RecordsComeBackAfterDeletionOrDamage) {
  controller::Config cfg;
  cfg.NodeActiveTimeout = Seconds(1);
  auto c = Start(true, cfg);
  Send(Report("lost", 1));
  Node shown;
  ASSERT_TRUE(c->GetNode("lost", shown));
  EXPECT_EQ(shown.State, "Active");
  // Silent for longer than the timeout: shown Offline with its figures zeroed, record kept.
  ASSERT_TRUE(Eventually([&] { return c->GetNode("lost", shown) && shown.State == "Offline"; }, Seconds(5)));
  EXPECT_EQ(shown.VMCount, 0u);
  EXPECT_EQ(Stored("lost").State, "Active");
  EXPECT_EQ(Stored("lost").VMCount, 1u);
  Send(Report("lost", 1));
  ASSERT_TRUE(c->GetNode("lost", shown));
  EXPECT_EQ(shown.State, "Active");

  // Deleted: the next report makes it anew.
  ASSERT_TRUE(c->DeleteNode("lost"));
  Send(Report("lost", 1));
  EXPECT_EQ(Stored("lost").State, "Active");

  // Bytes that no longer decode are replaced by the next report.
  ASSERT_TRUE(dao_->Put("nodes/lost", "\x07garbage\xff"));
  LogCapture log;
  Send(Report("lost", 1));
  EXPECT_EQ(Stored("lost").State, "Active");
  EXPECT_EQ(Stored("lost").Config.Version, 1);
  c->Stop();
  EXPECT_NE(log.Take().find("node record lost does not decode"), std::string::npos);
}

// Reports taken from the queue as a worker takes them (with its reservation): one whose
// reservation ran out before it was applied (its worker stalled, or it waited past its
// reservation) does not overwrite the newer report already applied; one still held does, and
// so does one handed in without a reservation.
TEST_F(NodeStatusTest, ReportPastItsReservationDoesNotOverwriteANewerOne) {
  auto c = Start(false);
  std::atomic<int64_t> skew{0};  // seconds added to the controller's clock
  c->Now = [&] { return platform::Time::Now().Add(Seconds(double(skew.load()))); };
  auto queue = manager_->GetQueue("controller");
  ASSERT_TRUE(queue);
  // One report a step, taken with a 5-second reservation; the figure CpuCount tells them apart.
  auto take = [&](uint64_t cpus) {
    auto r = Report("late", 1);
    r->CpuCount = cpus;
    EXPECT_EQ(agent_->Post("controller", r), "OK");
    auto got = queue->Reserve(cent_common::ReserveRequest{Seconds(5)});
    EXPECT_TRUE(got && got->task);
    auto report = std::dynamic_pointer_cast<NodeStatusUpdate>(got->task);
    EXPECT_TRUE(report && report->ReserveExpiryTimestamp > 0);
    if (report) report->Timestamp = 0;  // the order of the reports' times is another rule (below)
    return report;
  };
  auto older = take(4);
  auto newer = take(16);
  c->processNodeStatus(*newer);
  ASSERT_EQ(Stored("late").CPUCount, 16u);

  struct Case {
    const char* name;
    int64_t skew;        // the clock when the older report is applied
    bool reserved;       // handed in with its reservation (or without any)
    uint64_t wantCpus;
  };
  const Case cases[] = {
      {"reservation ran out", 6, true, 16},
      {"at the second it runs out", 5, true, 16},
      {"still held", 0, true, 4},
      {"no reservation", 60, false, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->processNodeStatus(*newer);
    skew = k.skew;
    NodeStatusUpdate report = *older;
    if (!k.reserved) report.ReserveExpiryTimestamp = 0;
    LogCapture log;
    c->processNodeStatus(report);
    skew = 0;
    EXPECT_EQ(Stored("late").CPUCount, k.wantCpus);
    bool refused = log.Take().find("Error updating node late: the report's reservation ran out") != std::string::npos;
    EXPECT_EQ(refused, k.wantCpus == 16);
  }
}

// Reports of one node handled out of order (two workers at once, a report posted again after a
// store failure): one made before the report the record holds is not applied, for a minute
// after that report was accepted; a duplicate of it, a newer one and one without a time are.
TEST_F(NodeStatusTest, OlderReportDoesNotOverwriteANewerOne) {
  auto c = Start(false);
  std::atomic<int64_t> skew{0};  // seconds added to the controller's clock
  c->Now = [&] { return platform::Time::Now().Add(Seconds(double(skew.load()))); };
  auto made = [](const std::string& id, int64_t at, uint64_t cpus) {
    auto r = Report(id, 1);
    r->Timestamp = at;
    r->CpuCount = cpus;
    return r;
  };
  const int64_t t = 1797570000;
  struct Case {
    const char* name;
    int64_t at;     // when the late report was made (the stored one: t)
    int64_t skew;   // seconds since the stored one was accepted
    uint64_t want;  // the record's CpuCount after it (the stored one: 16)
  };
  const Case cases[] = {
      {"older", t - 5, 0, 16},
      {"older, the newer accepted 59 s ago", t - 5, 59, 16},
      {"older, the newer accepted over a minute ago (the node's clock went back)", t - 5, 61, 4},
      {"the same report again", t, 0, 4},
      {"newer", t + 5, 0, 4},
      {"without a time", 0, 0, 4},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string id = "order-" + std::to_string(n++);
    skew = 0;
    c->processNodeStatus(*made(id, t, 16));
    ASSERT_EQ(Stored(id).CPUCount, 16u);
    ASSERT_EQ(Stored(id).ReportTimestamp, t);
    skew = k.skew;
    c->processNodeStatus(*made(id, k.at, 4));
    EXPECT_EQ(Stored(id).CPUCount, k.want);
    if (k.want == 4) { EXPECT_EQ(Stored(id).ReportTimestamp, k.at); }
  }
}

}  // namespace
