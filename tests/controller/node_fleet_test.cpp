// A fleet of nodes reporting every second to two controllers (two worker loops each, a queue
// manager and a store client each) on one real etcd, while users change the nodes'
// configuration and groups through both: no change is lost, no node ever has two
// configuration requests outstanding, each old agent is asked to upgrade once, and every node
// ends on the final configuration version. Each node is a thread speaking the queue HTTP
// protocol through a real HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "controller/node_requests.hpp"
#include "controller_fixture.hpp"
#include "node_agent_support.hpp"

namespace {

using namespace controllertest;
using controller::Node;

constexpr const char* kOld = "1.0.0";
constexpr const char* kNew = "2.0.0";
// 100 nodes sending three reports at once every 6 s: 50 reports a second over the two
// controllers, and several workers handling one node's reports at the same moment.
constexpr auto kReportInterval = std::chrono::seconds(6);
constexpr int kBurst = 3;

// One simulated node: reports every kReportInterval (taking its own queue's requests in
// between), applies configuration requests at once, and answers an
// upgrade request after a while, reporting the new version from the request on.
struct SimNode {
  std::string id;
  std::atomic<int64_t> version{0};
  std::atomic<int> configRequests{0};
  std::atomic<int> upgradeRequests{0};
  std::string agentVersion = kOld;
  std::mutex mu;

  void Run(const std::string& base, const std::atomic<bool>& stop, std::atomic<int>& failures) {
    AgentClient client(base);
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> pendingUpgrade;
    auto nextReport = std::chrono::steady_clock::now();
    while (!stop) {
      if (std::chrono::steady_clock::now() < nextReport) {
        if (auto t = client.Reserve(id, Seconds(60))) handle(client, *t, pendingUpgrade, failures);
        continue;
      }
      nextReport += kReportInterval;
      auto r = std::make_shared<cent_common::NodeStatusUpdate>();
      r->NodeId = id;
      r->NodeName = id;
      r->IpAddress = "10.1.0.1";
      r->CpuCount = 4;
      r->Ram = 16;
      r->ConfigVersion = version;
      {
        std::lock_guard l(mu);
        r->AgentVersion = agentVersion;
      }
      for (int i = 0; i < kBurst; ++i)
        if (client.Post("controller", r) != "OK") ++failures;
      if (pendingUpgrade && std::chrono::steady_clock::now() >= pendingUpgrade->second) {
        auto reply = std::make_shared<cent_common::PKGInstallResponse>();
        reply->RequestId = pendingUpgrade->first;
        reply->NodeID = id;
        if (client.Post("controller", reply) != "OK") ++failures;
        pendingUpgrade.reset();
      }
      if (auto t = client.Reserve(id, Seconds(60))) handle(client, *t, pendingUpgrade, failures);
    }
  }

  void handle(AgentClient& client, const AgentClient::Taken& t,
              std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>& pendingUpgrade,
              std::atomic<int>& failures) {
      if (auto c = std::dynamic_pointer_cast<cent_common::NodeConfigRequest>(t.task)) {
        ++configRequests;
        version = c->Config.Version;
        auto reply = std::make_shared<cent_common::NodeConfigResponse>();
        reply->RequestId = c->RequestId;
        reply->NodeId = id;
        if (client.Post("controller", reply) != "OK") ++failures;
      } else if (auto u = std::dynamic_pointer_cast<cent_common::PKGInstallRequest>(t.task)) {
        ++upgradeRequests;
        {
          std::lock_guard l(mu);
          agentVersion = u->ControllerVersion;
        }
        // Installing takes a while; reports queued before it drain meanwhile.
        pendingUpgrade.emplace(u->RequestId, std::chrono::steady_clock::now() + std::chrono::seconds(3));
      }
    client.Done(id, t.id);
  }
};

class NodeFleetTest : public ControllerTest {};

TEST_F(NodeFleetTest, TwoControllersManyNodesNoLostChangeNoDuplicateRequest) {
  constexpr int kNodes = 100;
  kovaqueue::QueueTimings t;
  t.waitTime = Seconds(1);
  controller::Config cfg;
  cfg.Version = kNew;
  cfg.AgentPath = "/pkg/KovaAgent.pkg";
  cfg.NumWorkers = 2;
  auto m1 = Manager(t);
  auto m2 = Manager(t);
  auto c1 = Make(cfg, m1, NewDAO());
  auto c2 = Make(cfg, m2, NewDAO());
  ASSERT_TRUE(c1 && c2);
  auto group = c1->CreateNodeGroup({"", "fleet", "", std::nullopt});
  ASSERT_TRUE(group);

  // Outstanding configuration markers per node, followed through a store watch.
  auto watch = dao_->Watch(controller::kNodeConfigPrefix);
  std::map<std::string, int> outstanding;
  std::atomic<int> maxOutstanding{0};
  std::thread watcher([&] {
    while (auto ev = watch->Recv()) {
      std::string rest = ev->Key.substr(controller::kNodeConfigPrefix.size());
      std::string node = rest.substr(0, rest.find('/'));
      int& n = outstanding[node];
      n += ev->Type == "PUT" ? 1 : -1;
      if (n > maxOutstanding) maxOutstanding = n;
    }
  });

  c1->Listen();
  c2->Listen();
  QueueFront f1(m1), f2(m2);
  std::vector<std::unique_ptr<SimNode>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<SimNode>());
    nodes.back()->id = "fleet-" + std::to_string(i);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i)
    threads.emplace_back([&, i] { nodes[i]->Run(i % 2 ? f1.base() : f2.base(), stop, failures); });

  // Every node registered.
  ASSERT_TRUE(Eventually(
      [&] {
        auto keys = dao_->GetKeysWithPrefix("nodes/");
        return keys && keys->size() == size_t(kNodes);
      },
      Seconds(60)));

  // Users' changes through both controllers while the reports flow: three rounds of
  // ConfigNode per node and one membership change each.
  std::map<std::string, uint64_t> lastMax;
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < kNodes; ++i) {
      auto& c = (i + round) % 2 ? c1 : c2;
      cent_common::ConfigNodeRequest req;
      req.MaxVMCount = uint64_t(10 * round + i % 7);
      ASSERT_TRUE(c->ConfigNode(nodes[i]->id, req)) << nodes[i]->id;
      lastMax[nodes[i]->id] = req.MaxVMCount;
      if (round == 2) {
        auto& other = (i % 2) ? c2 : c1;
        ASSERT_TRUE(other->AddNodesToGroups({nodes[i]->id}, {group->GroupId}));
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  // Every node ends on its stored configuration version, active, with nothing pending.
  bool settled = Eventually(
      [&] {
        for (const auto& n : nodes) {
          Node stored;
          auto found = dao_->Get("nodes/" + n->id, stored);
          if (!found || !*found) return false;
          if (stored.Config.Version != n->version || stored.State != "Active") return false;
        }
        auto markers = dao_->GetKeysWithPrefix(std::string(controller::kNodeConfigPrefix));
        auto upgrades = dao_->GetKeysWithPrefix(std::string(controller::kNodeAgentUpgradePrefix));
        return markers && markers->empty() && upgrades && upgrades->empty();
      },
      Seconds(150));
  if (!settled) {
    std::map<std::string, int> states;
    int behind = 0;
    for (const auto& n : nodes) {
      Node stored;
      if (dao_->Get("nodes/" + n->id, stored).value_or(false)) {
        ++states[stored.State];
        behind += stored.Config.Version != n->version;
      }
    }
    for (const auto& [s, k] : states) std::cout << "state '" << s << "': " << k << "\n";
    auto backlog = dao_->GetKeysWithPrefix("queue/controller/");
    std::cout << "nodes behind their version: " << behind << ", reports queued: " << (backlog ? backlog->size() : 0)
              << "\n";
  }
  stop = true;
  for (auto& th : threads) th.join();
  watch->Close();
  watcher.join();
  ASSERT_TRUE(settled) << "the fleet did not settle";

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(maxOutstanding.load(), 1) << "two configuration requests outstanding for one node";
  int configs = 0;
  for (const auto& n : nodes) {
    Node stored;
    ASSERT_TRUE(*dao_->Get("nodes/" + n->id, stored));
    EXPECT_EQ(stored.Config.MaxVMCount, lastMax[n->id]) << n->id << ": a configuration change was lost";
    EXPECT_TRUE(stored.IsInGroup(group->GroupId)) << n->id << ": the membership change was lost";
    EXPECT_EQ(n->upgradeRequests.load(), 1) << n->id << ": upgrade requests";
    configs += n->configRequests;
  }
  std::cout << "configuration requests over the fleet: " << configs << "\n";
}

}  // namespace
