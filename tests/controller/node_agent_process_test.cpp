// Node status processing with the simulated node agent (Go) as a process of its own: it
// reports over the queue HTTP API of a loopback server, applies and answers its configuration,
// downloads the agent package from the server's /pkg for an upgrade, and is switched to
// answer failures, to stay silent, to stop reporting, or is killed.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>

#include "controller/node_requests.hpp"
#include "controller_fixture.hpp"
#include "http_clients/http_clients.hpp"
#include "node_agent_support.hpp"
#include "peers/go_peer.hpp"
#include "proc_support.hpp"
#include "support/child_process.hpp"

namespace {

using namespace controllertest;
using nodetest::Proc;
using controller::Node;

constexpr const char* kVersion = "1.2.3-b";

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string PackageBytes() {
  auto f = agentpackages::Pkgs().Open("/KovaAgent.pkg");
  EXPECT_TRUE(f);
  std::string out;
  if (!f) return out;
  char buf[65536];
  while (true) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class NodeAgentProcessTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    http_clients::SetClientConfiguration({});
    agentBin_ = peers::BuildGoPeer("nodeagent");
  }

  void SetUp() override {
    ControllerTest::SetUp();
    kovaqueue::QueueTimings t;
    t.waitTime = Seconds(1);
    manager_ = Manager(t);
    front_ = std::make_unique<QueueFront>(manager_);
  }
  void TearDown() override {
    procs_.clear();
    ControllerTest::TearDown();
    front_.reset();
  }

  // One worker loop: the reports and replies of one agent are handled in the order posted.
  std::shared_ptr<controller::Controller> Start(controller::Config cfg = {}) {
    cfg.Version = kVersion;
    cfg.AgentPath = "/pkg/KovaAgent.pkg";
    cfg.NumWorkers = 1;
    auto c = Make(cfg, manager_);
    if (!c) return nullptr;
    c->ReserveTimeout = Seconds(5);
    c->NodeRequestMarkerTTL = Seconds(2);
    c->Listen();
    return c;
  }

  Proc& Agent(const std::string& node, std::vector<std::string> extra = {}) {
    int n = int(procs_.size());
    std::vector<std::string> argv = {agentBin_, "-queue", front_->base() + "/queue", "-node", node,
                                     "-interval", "300ms", "-no-starts", "-reserve", "30s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto& p = *procs_.emplace_back(std::make_unique<Proc>(argv, dir_ / ("a" + std::to_string(n) + ".out"),
                                                          dir_ / ("a" + std::to_string(n) + ".err")));
    EXPECT_TRUE(Eventually([&] { return !p.Where("event", "ready").empty(); }, Seconds(30)));
    return p;
  }

  std::optional<Node> Stored(const std::string& id) {
    Node n;
    auto found = dao_->Get("nodes/" + id, n);
    if (!found || !*found) return std::nullopt;
    return n;
  }
  size_t Keys(const std::string& prefix) {
    auto keys = dao_->GetKeysWithPrefix(prefix);
    EXPECT_TRUE(keys);
    return keys ? keys->size() : 0;
  }
  // The node's record is on `version`, in `state`, with no request outstanding.
  bool Settled(const std::string& id, int64_t version, const std::string& state = "Active") {
    auto n = Stored(id);
    return n && n->Config.Version == version && n->State == state &&
           Keys(controller::NodeConfigMarkerPrefix(id)) == 0 && Keys(controller::NodeUpgradeMarkerPrefix(id)) == 0;
  }
  // Waits until the record has taken `reports` more reports (its time stamp moved on).
  bool MoreReports(const std::string& id, int reports) {
    for (int i = 0; i < reports; ++i) {
      auto before = Stored(id);
      if (!before) return false;
      if (!Eventually([&] {
            auto now = Stored(id);
            return now && !(now->Timestamp == before->Timestamp);
          }))
        return false;
    }
    return true;
  }

  static inline std::string agentBin_;
  testproc::TempDir dir_;
  std::shared_ptr<kovaqueue::HTTPQueueManager> manager_;
  std::unique_ptr<QueueFront> front_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

TEST_F(NodeAgentProcessTest, ConfigurationAndUpgradeReachTheAgent) {
  auto c = Start();
  ASSERT_TRUE(c);
  auto& a = Agent("n1", {"-agent-version", "1.2.3-a"});
  ASSERT_TRUE(Eventually([&] { return Settled("n1", 1) && !a.Where("event", "upgrade").empty(); }, Seconds(30)));

  // The first configuration as the controller made it; the agent's next reports carried it.
  auto configs = a.Where("event", "config");
  ASSERT_FALSE(configs.empty());
  for (const auto& j : configs) {
    EXPECT_EQ(j["version"], 1) << j.dump();
    EXPECT_EQ(j["max_vm_count"], 2) << j.dump();
  }
  // One upgrade, downloaded byte for byte, with the request's fields as sent.
  ASSERT_TRUE(MoreReports("n1", 3));
  auto upgrades = a.Where("event", "upgrade");
  ASSERT_EQ(upgrades.size(), 1u) << "the upgraded agent was asked again";
  const auto& u = upgrades[0];
  std::string pkg = PackageBytes();
  EXPECT_EQ(u["path"], "/pkg/KovaAgent.pkg");
  EXPECT_EQ(u["version"], kVersion);
  EXPECT_EQ(u["force"], false);
  EXPECT_EQ(u["stop_agent"], true);
  EXPECT_EQ(u["error"], "");
  EXPECT_EQ(u["size"], pkg.size());
  EXPECT_EQ(u["sha256"], Sha256Hex(pkg));
  EXPECT_TRUE(Settled("n1", 1));

  // A user's change reaches the agent and becomes the node's version.
  cent_common::ConfigNodeRequest req;
  req.MaxVMCount = 5;
  ASSERT_TRUE(c->ConfigNode("n1", req));
  ASSERT_TRUE(Eventually(
      [&] {
        auto applied = a.Where("event", "config");
        return applied.back()["version"] == 2 && Settled("n1", 2);
      },
      Seconds(30)));
  ASSERT_TRUE(MoreReports("n1", 2));
  EXPECT_TRUE(Settled("n1", 2));
  auto last = a.Where("event", "config").back();
  EXPECT_EQ(last["version"], 2);
  EXPECT_EQ(last["max_vm_count"], 5);
  EXPECT_EQ(Stored("n1")->Config.MaxVMCount, 5u);
}

// The reply switch of a running agent: silent (requests taken, never answered), fail (answered
// with a failure), ok. Each row starts a fresh node whose agent answers that way.
TEST_F(NodeAgentProcessTest, AnswersWithheldOrFailedAreAskedAgain) {
  auto c = Start();
  ASSERT_TRUE(c);
  struct Row {
    const char* reply;
    const char* agentVersion;
    const char* event;
  };
  const Row rows[] = {
      {"silent", kVersion, "config"},
      {"fail", kVersion, "config"},
      {"silent", "1.2.3-a", "upgrade"},
      {"fail", "1.2.3-a", "upgrade"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.event) + " answered " + row.reply);
    std::string id = "sw" + std::to_string(n++);
    // An upgrade row starts on the current configuration, so its requests are upgrades only.
    std::vector<std::string> extra = {"-reply", row.reply, "-agent-version", row.agentVersion};
    if (std::string(row.event) == "upgrade") {
      extra.push_back("-config-version");
      extra.push_back("1");
    }
    auto& a = Agent(id, extra);
    // Asked again and again, each time a new request; never two at once.
    size_t maxMarkers = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          std::string prefix = std::string(row.event) == "config" ? controller::NodeConfigMarkerPrefix(id)
                                                                  : controller::NodeUpgradeMarkerPrefix(id);
          maxMarkers = std::max(maxMarkers, Keys(prefix));
          return a.Where("event", row.event).size() >= 3;
        },
        Seconds(40)));
    EXPECT_LE(maxMarkers, 1u);
    std::set<std::string> ids;
    for (const auto& j : a.Where("event", row.event)) ids.insert(j["request"].get<std::string>());
    EXPECT_EQ(ids.size(), a.Where("event", row.event).size()) << "a request id came twice";
    auto st = Stored(id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Config.Version, 1);
    // Switched to answer, the node settles on the current version and agent.
    a.Send("reply ok");
    ASSERT_TRUE(Eventually([&] { return Settled(id, 1); }, Seconds(30)));
    a.Kill(SIGKILL);
  }
}

TEST_F(NodeAgentProcessTest, KilledAgentGoesOfflineAndComesBackWhenRestarted) {
  controller::Config cfg;
  cfg.NodeActiveTimeout = Seconds(2);
  auto c = Start(cfg);
  ASSERT_TRUE(c);
  auto& a = Agent("lost", {"-agent-version", kVersion});
  ASSERT_TRUE(Eventually([&] { return Settled("lost", 1); }, Seconds(30)));
  ASSERT_TRUE(MoreReports("lost", 1));
  Node shown;
  ASSERT_TRUE(c->GetNode("lost", shown));
  EXPECT_EQ(shown.State, "Active");
  EXPECT_EQ(shown.CPUCount, 8u);

  a.Kill(SIGKILL);
  Node kept = *Stored("lost");
  ASSERT_TRUE(Eventually([&] { return c->GetNode("lost", shown) && shown.State == "Offline"; }, Seconds(20)))
      << "shown " << shown.State << ", reported " << platform::Time::Now().Sub(shown.Timestamp).ns / 1000000
      << " ms ago, reports queued " << Keys("queue/controller/");
  EXPECT_EQ(shown.VMCount, 0u);
  EXPECT_EQ(shown.CPUCount, 8u);
  // The record itself is what the last report wrote.
  auto stored = Stored("lost");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "Active");
  EXPECT_EQ(stored->Timestamp, kept.Timestamp);

  // Restarted (it has kept its configuration), the node is active again, asked nothing.
  auto& again = Agent("lost", {"-agent-version", kVersion, "-config-version", "1"});
  ASSERT_TRUE(Eventually([&] { return c->GetNode("lost", shown) && shown.State == "Active"; }, Seconds(20)));
  ASSERT_TRUE(MoreReports("lost", 2));
  EXPECT_TRUE(again.Where("event", "config").empty());
  EXPECT_TRUE(Settled("lost", 1));

  // A muted agent goes offline as a killed one does; unmuted it is back.
  again.Send("mute");
  ASSERT_TRUE(Eventually([&] { return c->GetNode("lost", shown) && shown.State == "Offline"; }, Seconds(20)));
  again.Send("unmute");
  ASSERT_TRUE(Eventually([&] { return c->GetNode("lost", shown) && shown.State == "Active"; }, Seconds(20)));

  // "crash" ends the process at once, with no unregistering: the record stays.
  again.Send("crash");
  ASSERT_TRUE(Eventually([&] { return !again.Running(); }, Seconds(10)));
  EXPECT_TRUE(Stored("lost"));
}

}  // namespace
