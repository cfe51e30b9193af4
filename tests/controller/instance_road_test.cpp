// The instance road end to end: the controller harness with its queue API, simulated node
// agents polling it over HTTP, a test registry and an event receiver, over a real etcd.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "road_support.hpp"

namespace controllertest {
namespace {

using nlohmann::json;

class InstanceRoadTest : public RoadTest {};

TEST_F(InstanceRoadTest, StartPullStartedTerminateTerminatedGone) {
  auto& h = Harness({"--instance-time-out", "2", "--v", "5"});
  // The node holds its response until told, so its progress is applied first.
  auto& agent = Agent("node-a", {"-pull-steps", "3", "-hold"});
  std::string id = Start(h, {{"vmid", "tmpl"}, {"tag", "stable"}, {"name", "box"}});
  ASSERT_FALSE(id.empty());
  // Read from the store's history: the node's periodic reports rewrite the "Started" record
  // (progress 0) soon after it is written.
  ASSERT_TRUE(Eventually([&] { return history_->Passed(id, {"Scheduling", "Pulling"}); })) << history_->Text(id);
  agent.Send("release");
  ASSERT_TRUE(Eventually([&] { return history_->Passed(id, {"Started"}); })) << history_->Text(id);
  auto started = agent.Where("event", "started");
  ASSERT_EQ(started.size(), 1u);
  auto inst = history_->First(id, "Started");
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->VMInfo);
  EXPECT_EQ(inst->VMInfo->Id, started[0]["vm"]);
  EXPECT_EQ(inst->NodeId, "node-a");
  EXPECT_EQ(inst->Tag, "stable");
  EXPECT_EQ(inst->Name, "box");
  EXPECT_EQ(inst->Progress, 1.0f);
  EXPECT_FALSE(inst->InFlightReqID);
  EXPECT_EQ(LeaseTTL(controller::InstanceKey(id)), 0);
  EXPECT_FALSE(Exists(controller::RequestKey(started[0]["request"].get<std::string>())));

  auto t = Command(h, {{"op", "terminate"}, {"id", id}});
  EXPECT_FALSE(t.contains("error")) << t.dump();
  ASSERT_TRUE(Eventually([&] { return !agent.Where("event", "ended").empty(); }));
  EXPECT_TRUE(Eventually([&] { return history_->Passed(id, {"gone"}); }, Seconds(15))) << history_->Text(id);
  EXPECT_EQ(history_->States(id),
            (std::vector<std::string>{"Scheduling", "Pulling", "Started", "Terminating", "Terminated", "gone"}))
      << history_->Text(id);
  EXPECT_FALSE(Exists(controller::InstanceKey(id)));

  for (const char* name : {"StartVM", "VMStarted", "TerminateVM", "VMTerminated"})
    EXPECT_TRUE(Eventually([&] { return EventCount(name, id) == 1; }, Seconds(10))) << name;
  for (auto& e : events_->Accepted()) {
    auto j = json::parse(e.body);
    if (j["name"] == "StartVM" && j["instance_id"] == id) {
      EXPECT_EQ(j["type"], "apiAction");
      EXPECT_EQ(j["template_id"], "tmpl");
      EXPECT_EQ(j["tag"], "stable");
      EXPECT_EQ(j["priority"], 0);
      EXPECT_TRUE(j["group_id"].is_null());
      EXPECT_TRUE(j["node_id"].is_null());
      EXPECT_EQ(j["sub_type"], "vmAction");
    }
    if (j["name"] == "VMStarted" && j["instance_id"] == id) {
      EXPECT_EQ(j["state"], "Started");
    }
    if (j["name"] == "TerminateVM" && j["instance_id"] == id) {
      EXPECT_EQ(j["instance_state"], "Terminating");
    }
    if (j["name"] == "VMTerminated" && j["instance_id"] == id) {
      EXPECT_EQ(j["state"], "Terminated");
    }
  }

  // At verbosity 5 the controller's log never holds the agent's VNC password.
  h.Finish();
  std::string password = started[0]["vnc_password"];
  ASSERT_FALSE(password.empty());
  int logs = 0;
  for (auto& f : std::filesystem::directory_iterator(dir_)) {
    std::string name = f.path().filename();
    if (name.rfind("a", 0) == 0) continue;  // the agents' own output
    ++logs;
    std::string text = ReadText(f.path());
    EXPECT_EQ(text.find(password), std::string::npos) << name;
  }
  EXPECT_GT(logs, 2);
}

TEST_F(InstanceRoadTest, FailedStartsGiveErrorWithTheNodesText) {
  auto& h = Harness();
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const Case cases[] = {{{"-fail-start", "-fail-text", "disk full"}, "disk full"},
                        {{"-fail-start", "-fail-text", ""}, "Instance failed to start"}};
  int n = 0;
  for (const auto& c : cases) {
    auto& agent = Agent("node-f" + std::to_string(n++), c.flags);
    std::string id = Start(h, {{"vmid", "tmpl"}});
    ASSERT_TRUE(Eventually([&] { return State(id) == "Error"; }));
    EXPECT_EQ(Read(id).Message, c.message);
    EXPECT_TRUE(Eventually([&] { return EventCount("VMFailedToStart", id) == 1; }, Seconds(10)));
    for (auto& e : events_->Accepted()) {
      auto j = json::parse(e.body);
      if (j["name"] == "VMFailedToStart" && j["instance_id"] == id) {
        EXPECT_EQ(j["error"], c.message);
      }
    }
    agent.Kill(SIGKILL);
  }
}

TEST_F(InstanceRoadTest, StartsGoOnlyToTheMatchingAgent) {
  auto& h = Harness();
  PutNode("node-b", {}, {"g1"});
  PutNode("node-c", {"dev1"});
  cent_common::NodeGroup g1{"g1", "group one", "", std::nullopt};
  ASSERT_TRUE(dao_->Set("groups/g1", g1));
  auto& a = Agent("node-a");
  auto& b = Agent("node-b", {"-groups", "g1"});
  auto& c = Agent("node-c", {"-usb", "dev1"});
  std::vector<std::pair<json, Proc*>> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back({{{"vmid", "tmpl"}, {"node_id", "node-b"}}, &b});
    starts.push_back({{{"vmid", "tmpl"}, {"group_id", "g1"}}, &b});
    starts.push_back({{{"vmid", "tmpl"}, {"usb_device", "dev1"}}, &c});
  }
  std::vector<std::pair<std::string, Proc*>> ids;
  for (auto& [req, want] : starts) ids.push_back({Start(h, req), want});
  for (auto& [id, want] : ids) {
    ASSERT_TRUE(Eventually([&] { return State(id) == "Started"; })) << id;
    EXPECT_EQ(want->Where("instance", id).size(), 1u) << id;
    for (Proc* other : {&a, &b, &c}) {
      if (other != want) {
        EXPECT_TRUE(other->Where("instance", id).empty()) << id;
      }
    }
  }
  EXPECT_EQ(Read(ids[1].first).GroupId, "g1");
}

TEST_F(InstanceRoadTest, DuplicateResponseStartsOnce) {
  auto& h = Harness();
  Agent("node-d", {"-duplicate"});
  std::string id = Start(h, {{"vmid", "tmpl"}});
  ASSERT_TRUE(Eventually([&] { return State(id) == "Started"; }));
  EXPECT_TRUE(Eventually([&] { return EventCount("VMStarted", id) == 1; }, Seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(EventCount("VMStarted", id), 1);
  EXPECT_EQ(State(id), "Started");
}

// A terminate that races the node: the start was taken and its response held; the response
// that comes after the terminate changes nothing, and the machine it started, which no
// instance owns, is terminated as "DEAD" once its reports pass 30.
TEST_F(InstanceRoadTest, CancelAfterTakeLeavesNoInstanceAndNoMachine) {
  auto& h = Harness({"--instance-time-out", "2"});
  auto& agent = Agent("node-h", {"-hold", "-interval", "100ms"});
  std::string id = Start(h, {{"vmid", "tmpl"}});
  ASSERT_TRUE(Eventually([&] { return !agent.Where("event", "started").empty(); }));
  auto t = Command(h, {{"op", "terminate"}, {"id", id}});
  EXPECT_FALSE(t.contains("error")) << t.dump();
  // Read from the history: the record goes when its lease of two seconds runs out.
  EXPECT_TRUE(Eventually([&] { return history_->Passed(id, {"Terminating"}); })) << history_->Text(id);
  agent.Send("release");
  std::string vm = agent.Where("event", "started")[0]["vm"];
  ASSERT_TRUE(Eventually(
      [&] {
        auto ended = agent.Where("event", "ended");
        return !ended.empty() && ended[0]["vm"] == vm && ended[0]["instance"] == "DEAD";
      },
      Seconds(40)));
  EXPECT_TRUE(Eventually([&] { return !Exists(controller::InstanceKey(id)); }, Seconds(10)));
  EXPECT_EQ(EventCount("VMStarted", id), 0);
  for (auto& s : history_->States(id)) EXPECT_NE(s, "Started") << history_->Text(id);
}

// A terminate before any node took the start: request record and queue entry go, the
// instance is "Terminating" and then gone.
TEST_F(InstanceRoadTest, CancelBeforeTakeRemovesRequestAndQueueEntry) {
  auto& h = Harness({"--instance-time-out", "2"});
  std::string id = Start(h, {{"vmid", "tmpl"}});
  auto inst = Read(id);
  ASSERT_TRUE(inst.InFlightReqID);
  ASSERT_TRUE(inst.InFlightQueueKey);
  EXPECT_TRUE(Exists(controller::RequestKey(*inst.InFlightReqID)));
  EXPECT_EQ(KeysUnder("queue/cmd/"), 1);
  auto t = Command(h, {{"op", "terminate"}, {"id", id}});
  EXPECT_FALSE(t.contains("error")) << t.dump();
  EXPECT_FALSE(Exists(controller::RequestKey(*inst.InFlightReqID)));
  EXPECT_EQ(KeysUnder("queue/cmd/"), 0);
  // "Terminating" lasts the two seconds of its lease: read from the history.
  EXPECT_TRUE(Eventually([&] { return history_->Passed(id, {"gone"}); }, Seconds(10))) << history_->Text(id);
  EXPECT_EQ(history_->States(id), (std::vector<std::string>{"Scheduling", "Terminating", "gone"}))
      << history_->Text(id);
  // A node that asks now finds nothing to start.
  auto& agent = Agent("node-late");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(agent.Where("event", "started").empty());
}

// Responses sent again after "Terminated" never bring the instance back.
TEST_F(InstanceRoadTest, ResponseAfterTerminatedChangesNothing) {
  auto& h = Harness({"--instance-time-out", "3"});
  auto& agent = Agent("node-r");
  std::string id = Start(h, {{"vmid", "tmpl"}});
  ASSERT_TRUE(Eventually([&] { return State(id) == "Started"; }));
  Command(h, {{"op", "terminate"}, {"id", id}});
  ASSERT_TRUE(Eventually([&] { return history_->Passed(id, {"Terminated"}); })) << history_->Text(id);
  agent.Send("resend");
  ASSERT_TRUE(Eventually([&] { return !agent.Where("event", "resent").empty(); }));
  EXPECT_TRUE(Eventually([&] { return history_->Passed(id, {"gone"}); }, Seconds(10))) << history_->Text(id);
  // The resent replies are handled within this second; the history shows any write they made,
  // however short-lived.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto states = history_->States(id);
  auto ended = std::find(states.begin(), states.end(), "Terminated");
  ASSERT_NE(ended, states.end()) << history_->Text(id);
  EXPECT_EQ(std::vector<std::string>(ended, states.end()), (std::vector<std::string>{"Terminated", "gone"}))
      << history_->Text(id);
  EXPECT_EQ(std::count(states.begin(), states.end(), "Started"), 1) << history_->Text(id);
  EXPECT_EQ(EventCount("VMStarted", id), 1);
}

}  // namespace
}  // namespace controllertest
