// Process-level support of the instance road tests: the controller harness and simulated node
// agents as child processes (standard input a pipe, standard output a file read as JSON
// lines), a test registry with one template, and an event receiver.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.hpp"
#include "http_clients/http_clients.hpp"
#include "instance_fixture.hpp"
#include "peers/go_peer.hpp"
#include "proc_support.hpp"
#include "store_history.hpp"
#include "support/event_receiver.hpp"
#include "support/test_registry.hpp"

namespace controllertest {

using nodetest::Proc;

// Runs the controller harness and the node agents as child processes, with one registry and one
// event receiver for the whole suite and a new directory, process list and store history for each
// test. A test starts Harness first, since it sets the queue address that Agent uses by default.
// Commands go to a child's standard input as JSON lines and the answers are polled from its output
// file, while records and events are read straight from the store and the receiver.
class RoadTest : public InstanceTest {
 protected:
  static void SetUpTestSuite() {
    InstanceTest::SetUpTestSuite();
    http_clients::KovaHTTPClientConfig conf;
    conf.RequestTimeout = Seconds(5);
    http_clients::SetClientConfiguration(conf);
    registry_ = new testsupport::TestRegistry();
    // A failed assertion returns from this function only, so the members set further down stay
    // null or empty; TearDownTestSuite still works then, as deleting a null pointer does nothing.
    ASSERT_EQ(registry_->PushSimple("tmpl", "Template", "stable").first, 200);
    ASSERT_EQ(registry_->PushSimple("tmpl", "Template", "beta").first, 200);
    events_ = new testsupport::EventReceiver();
    ASSERT_FALSE(events_->url().empty());
    agentBin_ = peers::BuildGoPeer("nodeagent");
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
    delete registry_;
    registry_ = nullptr;
    InstanceTest::TearDownTestSuite();
  }
  void SetUp() override {
    InstanceTest::SetUp();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kova-road-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    history_ = std::make_unique<StoreHistory>(*dao_->Client);
  }
  void TearDown() override {
    // The children go first: clearing the list runs each Proc's destructor, which kills the child
    // and waits for it, so none still uses the store or writes into dir_ while those are taken
    // down.
    procs_.clear();
    history_.reset();
    InstanceTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Starts the harness; returns it once it serves, with base_ set to its queue API.
  Proc& Harness(std::vector<std::string> extra = {}) {
    // Harnesses and agents share one count, so a harness followed by an agent write to h0.out and
    // a1.out, and a second harness cannot truncate the first one's files.
    int n = int(procs_.size());
    std::vector<std::string> argv = {std::string(KOVA_BINARY_DIR) + "/tests/controller/instance_harness",
                                     "--etcd", endpoint_, "--registry", registry_->Address(),
                                     "--events", events_->url() + "/log/event", "--log-dir", dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Each Proc is held by pointer, so the returned reference stays valid when a later start makes
    // the vector grow. It ends with the clear in TearDown.
    auto& p = *procs_.emplace_back(std::make_unique<Proc>(argv, dir_ + "/h" + std::to_string(n) + ".out",
                                                          dir_ + "/h" + std::to_string(n) + ".err"));
    EXPECT_TRUE(Eventually([&] { return !p.Lines().empty(); }, Seconds(30)));
    auto lines = p.Lines();
    // A second harness replaces base_, so agents started after it without a base of their own go
    // to the new one.
    if (!lines.empty() && lines[0].contains("port"))
      base_ = "http://127.0.0.1:" + std::to_string(int(lines[0]["port"])) + "/queue";
    return p;
  }

  // Starts a simulated agent for the node and returns it once it has printed its "ready" event. An
  // empty base means base_, so a harness must be up by then.
  Proc& Agent(const std::string& node, std::vector<std::string> extra = {}, const std::string& base = "") {
    int n = int(procs_.size());
    std::vector<std::string> argv = {agentBin_, "-queue", base.empty() ? base_ : base, "-node", node,
                                     "-interval", "500ms"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto& p = *procs_.emplace_back(std::make_unique<Proc>(argv, dir_ + "/a" + std::to_string(n) + ".out",
                                                          dir_ + "/a" + std::to_string(n) + ".err"));
    EXPECT_TRUE(Eventually([&] { return !p.Where("event", "ready").empty(); }, Seconds(30)));
    return p;
  }

  // Sends a command to the harness and waits for its answer (matched by tag).
  nlohmann::json Command(Proc& h, nlohmann::json cmd, Duration limit = Seconds(30)) {
    // A new tag for each command (t1, t2 and so on) keeps an earlier answer, still in the output
    // file, from being taken for this one.
    std::string tag = "t" + std::to_string(++tags_);
    cmd["tag"] = tag;
    h.Send(cmd.dump());
    nlohmann::json answer;
    EXPECT_TRUE(Eventually(
        [&] {
          auto got = h.Where("tag", tag);
          if (got.empty()) return false;
          answer = got[0];
          return true;
        },
        limit))
        << cmd.dump();
    return answer;
  }

  std::string Start(Proc& h, nlohmann::json request) {
    auto a = Command(h, {{"op", "start"}, {"request", request}});
    EXPECT_FALSE(a.contains("error")) << a.dump();
    return a.value("id", "");
  }

  // A node record as node status processing writes it, so that starts may name the node.
  void PutNode(const std::string& id, std::vector<std::string> usb = {}, std::vector<std::string> groups = {},
               uint64_t maxVMs = 0) {
    controller::Node n;
    n.Config.MaxVMCount = maxVMs;
    n.NodeID = id;
    n.State = "Active";
    n.Timestamp = platform::Time::Now();
    for (auto& u : usb) n.USBDevices.push_back(cent_common::USBDevice{u, false});
    for (auto& g : groups) n.Config.Membership.push_back(cent_common::NodeGroup{g, g, "", std::nullopt});
    ASSERT_TRUE(dao_->Set(std::string(controller::kNodesPrefix) + id, n));
  }

  // A failed read gives -1, so it cannot pass for an empty prefix.
  int64_t KeysUnder(const std::string& prefix) {
    auto keys = dao_->GetKeysWithPrefix(prefix);
    EXPECT_TRUE(keys);
    return keys ? int64_t(keys->size()) : -1;
  }

  static std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Gives "" both for a missing record and for a failed read, so a caller polling for a state
  // simply tries again.
  std::string State(const std::string& id) {
    cent_common::Instance inst;
    auto f = dao_->Get(controller::InstanceKey(id), inst);
    if (!f || !*f) return "";
    return inst.State;
  }

  // Events at the receiver named `name` for the instance.
  int EventCount(const std::string& name, const std::string& instance) {
    int n = 0;
    for (auto& e : events_->Accepted()) {
      auto j = nlohmann::json::parse(e.body, nullptr, false);
      if (!j.is_discarded() && j.value("name", "") == name && j.value("instance_id", "") == instance) ++n;
    }
    return n;
  }

  static inline testsupport::TestRegistry* registry_ = nullptr;
  static inline testsupport::EventReceiver* events_ = nullptr;
  static inline std::string agentBin_;
  std::string dir_, base_;
  std::vector<std::unique_ptr<Proc>> procs_;
  // Every instance record written since the test began.
  std::unique_ptr<StoreHistory> history_;
  int tags_ = 0;
};

}  // namespace controllertest
