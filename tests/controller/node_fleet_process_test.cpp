// A fleet of 200 simulated nodes (two Go agent processes of 100 nodes each) reporting every
// 4 seconds (50 reports a second, what four workers sustain on one etcd while the machine
// also runs every other test) to two controller processes with two worker loops each on one real etcd, while users
// change the nodes' configuration and groups through both. One controller is killed with
// SIGKILL while it handles reports: the other goes on, and the reports the killed one held
// come back to the queue with its sweep. No change is lost, no node ever has two
// configuration requests outstanding, and every node ends on its final version.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "controller/node_requests.hpp"
#include "controller_fixture.hpp"
#include "peers/go_peer.hpp"
#include "proc_support.hpp"
#include "support/child_process.hpp"

namespace {

using namespace controllertest;
using nodetest::Proc;
using controller::Node;

constexpr int kPerAgent = 100;
constexpr const char* kVersion = "1.0.0";
constexpr const char* kInterval = "4s";

class NodeFleetProcessTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    agentBin_ = peers::BuildGoPeer("nodeagent");
  }
  void TearDown() override {
    procs_.clear();
    ControllerTest::TearDown();
  }

  Proc& Spawn(std::vector<std::string> argv) {
    int n = int(procs_.size());
    return *procs_.emplace_back(std::make_unique<Proc>(argv, dir_ / ("p" + std::to_string(n) + ".out"),
                                                       dir_ / ("p" + std::to_string(n) + ".err")));
  }

  // A controller process with two workers; its queue API's base URL in `base`. The workers'
  // reservation is short and the sweep runs every second, so that what a killed controller
  // held is back within seconds; configuration markers live 5 s, so a request lost with its
  // controller is asked again soon.
  Proc& Controller(std::string& base, const std::string& listen = "127.0.0.1:0") {
    auto& p = Spawn({std::string(KOVA_BINARY_DIR) + "/tests/controller/instance_harness", "--etcd", endpoint_,
                     "--log-dir", dir_.path, "--workers", "2", "--version", kVersion, "--marker-ttl", "5",
                     "--sweep-ms", "1000", "--reserve-ms", "4000", "--parallel", "8", "--listen", listen});
    EXPECT_TRUE(Eventually([&] { return !p.Lines().empty(); }, Seconds(30)));
    auto lines = p.Lines();
    if (!lines.empty() && lines[0].contains("port"))
      base = "http://127.0.0.1:" + std::to_string(int(lines[0]["port"])) + "/queue";
    return p;
  }

  // Sends every command, then waits for all answers; returns the answers with an error.
  std::vector<nlohmann::json> Commands(Proc& h, std::vector<nlohmann::json> cmds) {
    std::set<std::string> tags;
    for (auto& c : cmds) {
      std::string tag = "t" + std::to_string(++tags_);
      c["tag"] = tag;
      tags.insert(tag);
      h.Send(c.dump());
    }
    std::vector<nlohmann::json> failed;
    bool all = Eventually(
        [&] {
          size_t answered = 0;
          failed.clear();
          for (auto& j : h.Lines())
            if (j.contains("tag") && tags.count(j["tag"].get<std::string>())) {
              ++answered;
              if (j.contains("error")) failed.push_back(j);
            }
          return answered == tags.size();
        },
        Seconds(120));
    EXPECT_TRUE(all) << "commands unanswered";
    return failed;
  }

  int64_t Keys(const std::string& prefix) {
    auto keys = dao_->GetKeysWithPrefix(prefix);
    return keys ? int64_t(keys->size()) : -1;
  }

  static inline std::string agentBin_;
  testproc::TempDir dir_;
  std::vector<std::unique_ptr<Proc>> procs_;
  int tags_ = 0;
};

TEST_F(NodeFleetProcessTest, TwoControllersTwoHundredNodesOneKilled) {
  cent_common::NodeGroup g;
  g.GroupId = "fleet";
  g.GroupName = "fleet";
  ASSERT_TRUE(dao_->Set("groups/fleet", g));

  // Outstanding configuration markers per node, followed through a store watch from the start.
  auto watch = dao_->Watch(controller::kNodeConfigPrefix);
  std::map<std::string, int> outstanding;
  std::atomic<int> maxOutstanding{0};
  std::thread watcher([&] {
    while (auto ev = watch->Recv()) {
      std::string rest = ev->Key.substr(controller::kNodeConfigPrefix.size());
      int& n = outstanding[rest.substr(0, rest.find('/'))];
      n += ev->Type == "PUT" ? 1 : -1;
      if (n > maxOutstanding) maxOutstanding = n;
    }
  });
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stopWatch{[&] {
    watch->Close();
    watcher.join();
  }};

  std::string base1, base2;
  Proc* h1 = &Controller(base1);
  Proc& h2 = Controller(base2);
  ASSERT_FALSE(base1.empty());
  ASSERT_FALSE(base2.empty());
  std::string listen1 = base1.substr(std::string("http://").size());
  listen1 = listen1.substr(0, listen1.find('/'));
  auto agentArgs = [&](const std::string& base, const std::string& prefix) {
    return std::vector<std::string>{agentBin_,  "-queue",   base,      "-node",          prefix,
                                    "-nodes",   "100",      "-interval", kInterval,           "-no-starts",
                                    "-agent-version", kVersion, "-reserve", "30s"};
  };
  auto& a1 = Spawn(agentArgs(base1, "fa"));
  auto& a2 = Spawn(agentArgs(base2, "fb"));
  ASSERT_TRUE(Eventually([&] { return a1.Where("event", "ready").size() == kPerAgent; }, Seconds(30)));
  ASSERT_TRUE(Eventually([&] { return a2.Where("event", "ready").size() == kPerAgent; }, Seconds(30)));
  std::vector<std::string> ids;
  for (const char* p : {"fa", "fb"})
    for (int i = 0; i < kPerAgent; ++i) ids.push_back(std::string(p) + "-" + std::to_string(i));

  // The node's record, decoded; nullopt when absent.
  auto stored = [&](const std::string& id) -> std::optional<Node> {
    Node n;
    auto f = dao_->Get("nodes/" + id, n);
    if (!f || !*f) return std::nullopt;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return Keys("nodes/") == int64_t(ids.size()); }, Seconds(60)));

  // Users' changes through both controllers while the reports flow: three rounds of ConfigNode
  // per node and one membership change each. After the second round, controller 1 is killed
  // while it handles reports, and started again on its address once the survivor has taken
  // back what it held.
  std::map<std::string, uint64_t> lastMax;
  std::string base1again;
  for (int round = 1; round <= 3; ++round) {
    std::vector<nlohmann::json> via1, via2;
    for (size_t i = 0; i < ids.size(); ++i) {
      uint64_t max = 10 * round + i % 7;
      nlohmann::json c = {{"op", "confignode"}, {"node", ids[i]}, {"request", {{"max_vm_count", max}}}};
      ((i + round) % 2 ? via1 : via2).push_back(c);
      lastMax[ids[i]] = max;
      if (round == 2)
        ((i % 2) ? via2 : via1).push_back({{"op", "addtogroups"}, {"nodes", {ids[i]}}, {"groups", {"fleet"}}});
    }
    std::vector<nlohmann::json> failed1, failed2;
    std::thread t1([&] { failed1 = Commands(*h1, via1); });
    failed2 = Commands(h2, via2);
    t1.join();
    EXPECT_TRUE(failed1.empty()) << failed1.front().dump();
    EXPECT_TRUE(failed2.empty()) << failed2.front().dump();

    if (round == 2) {
      // Reports held at the kill: they come back and are handled by the survivor.
      h1->Kill(SIGKILL);
      auto held = dao_->GetKeysWithPrefix("queue/controller/reserved/");
      ASSERT_TRUE(held);
      std::cout << "reports reserved when controller 1 was killed: " << held->size() << "\n";
      ASSERT_TRUE(Eventually(
          [&] {
            auto left = dao_->GetKeysWithPrefix("queue/controller/");
            if (!left) return false;
            std::set<std::string> ids;
            for (const auto& l : *left) ids.insert(l.substr(l.rfind('/') + 1));
            for (const auto& k : *held)
              if (ids.count(k.substr(k.rfind('/') + 1))) return false;
            return true;
          },
          Seconds(90)))
          << "reports held by the killed controller did not come back";
      // Controller 2 went on: fleet-b nodes, all on its queue, took reports meanwhile.
      ASSERT_TRUE(h2.Running());
      h1 = &Controller(base1again, listen1);
      ASSERT_EQ(base1again, base1);
    }
  }

  // Every node ends active on its stored version, the one its agent last applied (from the
  // agent's own output), with nothing outstanding.
  std::map<std::string, int64_t> applied;
  std::map<std::string, uint64_t> appliedMax;
  auto readApplied = [&] {
    applied.clear();
    appliedMax.clear();
    for (Proc* a : {&a1, &a2})
      for (const auto& j : a->Where("event", "config")) {
        std::string node = j["node"].get<std::string>();
        if (j.value("reply", "") == "ok" && j["version"].get<int64_t>() >= applied[node]) {
          applied[node] = j["version"].get<int64_t>();
          appliedMax[node] = j["max_vm_count"].get<uint64_t>();
        }
      }
  };
  int behind = 0, inactive = 0;
  bool settled = Eventually(
      [&] {
        readApplied();
        behind = inactive = 0;
        for (const auto& id : ids) {
          auto n = stored(id);
          if (!n) return false;
          inactive += n->State != "Active";
          behind += n->Config.Version != applied[id];
        }
        return behind == 0 && inactive == 0 && Keys(std::string(controller::kNodeConfigPrefix)) == 0;
      },
      Seconds(120));
  EXPECT_TRUE(settled) << "the fleet did not settle: " << behind << " nodes behind, " << inactive
                       << " not active, reports queued: " << Keys("queue/controller/");
  for (const auto& id : ids) {
    auto n = stored(id);
    ASSERT_TRUE(n) << id;
    EXPECT_EQ(n->Config.MaxVMCount, lastMax[id]) << id << ": a configuration change was lost";
    EXPECT_EQ(appliedMax[id], lastMax[id]) << id << ": the agent did not get the last change";
    EXPECT_TRUE(n->IsInGroup("fleet")) << id << ": the membership change was lost";
  }
  EXPECT_EQ(maxOutstanding.load(), 1) << "two configuration requests outstanding for one node";
}

}  // namespace
