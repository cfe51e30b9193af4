// The instance road under races and faults, end to end: two controllers sharing one store,
// a controller killed while it starts and terminates, and a store paused under load.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "road_support.hpp"

namespace controllertest {
namespace {

using nlohmann::json;

class InstanceRacesTest : public RoadTest {
 protected:
  // Sends `n` starts, spread over the harnesses, and waits for every answer; the ids.
  std::vector<std::string> StartMany(const std::vector<Proc*>& hs, int n) {
    std::vector<std::string> tags;
    for (int i = 0; i < n; ++i) {
      std::string tag = "s" + std::to_string(++tags_);
      tags.push_back(tag);
      hs[i % hs.size()]->Send(json{{"op", "start"}, {"tag", tag}, {"request", {{"vmid", "tmpl"}}}}.dump());
    }
    std::vector<std::string> ids;
    EXPECT_TRUE(Eventually(
        [&] {
          ids.clear();
          for (Proc* h : hs)
            for (auto& l : h->Lines())
              if (l.contains("id")) ids.push_back(l["id"]);
          return int(ids.size()) >= n;
        },
        Seconds(240)));
    return ids;
  }

  // Machines the agents run now: vm -> instance.
  static std::map<std::string, std::string> Alive(const std::vector<Proc*>& agents) {
    std::map<std::string, std::string> alive;
    for (Proc* a : agents) {
      for (auto& l : a->Where("event", "started")) alive[l["vm"]] = l["instance"];
      for (auto& l : a->Where("event", "ended")) alive.erase(l["vm"].get<std::string>());
    }
    return alive;
  }

  // Every stored instance by identifier.
  std::map<std::string, cent_common::Instance> Instances() {
    std::map<std::string, std::string> raw;
    EXPECT_TRUE(dao_->GetManyByPrefix("instances/", raw, 0));
    std::map<std::string, cent_common::Instance> out;
    for (auto& [k, v] : raw) {
      cent_common::Instance i;
      EXPECT_TRUE(dao_->Decode(v, i));
      out[k.substr(10)] = i;
    }
    return out;
  }

  // Every instance "Started" with exactly one running machine, and no machine without one.
  bool Settled(const std::vector<Proc*>& agents, std::string* why) {
    auto alive = Alive(agents);
    auto insts = Instances();
    std::map<std::string, int> perInstance;
    for (auto& [vm, inst] : alive) {
      auto it = insts.find(inst);
      if (it == insts.end() || !it->second.VMInfo || it->second.VMInfo->Id != vm) {
        *why = "machine " + vm + " without instance " + inst;
        if (it != insts.end())
          *why += " (it is " + it->second.State + " with machine " +
                  (it->second.VMInfo ? it->second.VMInfo->Id : std::string("none")) + ")";
        std::string owner;
        auto idx = dao_->Get(controller::VMIndexKey(vm), owner);
        *why += idx && *idx ? "; index names " + owner : "; no index";
        int64_t count = -1;
        auto c = dao_->Get(controller::UnknownVMKey(vm), count);
        *why += "; unknown count " + std::to_string(c && *c ? count : -1);
        return false;
      }
      ++perInstance[inst];
    }
    for (auto& [id, inst] : insts) {
      if (inst.State != "Started") {
        *why = "instance " + id + " is " + inst.State;
        return false;
      }
      if (perInstance[id] != 1) {
        *why = "instance " + id + " has " + std::to_string(perInstance[id]) + " machines (VM " +
               (inst.VMInfo ? inst.VMInfo->Id : std::string("none")) + ", node " + inst.NodeId + ")";
        return false;
      }
    }
    return true;
  }
};

TEST_F(InstanceRacesTest, TwoControllersStartEachInstanceOnce) {
  auto& h1 = Harness({"--parallel", "8", "--workers", "4"});
  std::string base1 = base_;
  auto& h2 = Harness({"--parallel", "8", "--workers", "4"});
  std::string base2 = base_;
  std::vector<Proc*> agents;
  for (int i = 0; i < 4; ++i)
    agents.push_back(&Agent("node-" + std::to_string(i), {"-interval", "30s"}, i % 2 ? base2 : base1));
  auto ids = StartMany({&h1, &h2}, 300);
  ASSERT_EQ(ids.size(), 300u);
  for (auto& id : ids) ASSERT_TRUE(Eventually([&] { return State(id) == "Started"; }, Seconds(120))) << id;
  std::map<std::string, int> machines;
  for (auto& [vm, inst] : Alive(agents)) ++machines[inst];
  for (auto& id : ids) EXPECT_EQ(machines[id], 1) << id;
  EXPECT_EQ(machines.size(), 300u);
  for (auto& id : ids) EXPECT_TRUE(Eventually([&] { return EventCount("VMStarted", id) == 1; }, Seconds(30))) << id;
  EXPECT_EQ(KeysUnder("requests/"), 0);
}

TEST_F(InstanceRacesTest, KilledControllerLeavesNothingBehindAfterRestart) {
  std::vector<std::string> opts = {"--parallel", "8", "--workers", "4", "--sweep-ms", "1000", "--reserve-ms", "2000",
                                   "--scheduling-lease", "3", "--instance-time-out", "2", "--look-pause-ms", "200"};
  auto& h1 = Harness(opts);
  std::string base = base_;
  std::string listen = base.substr(7, base.size() - 7 - 6);  // host:port of http://host:port/queue
  std::vector<Proc*> agents;
  // A machine is reported twice every 12 seconds (the node's report and its own), so a stray one
  // is terminated (after 30 reports) about three minutes after the restart. Not sooner: a
  // killed controller that held the "controller" queue's sweep lock keeps it until its
  // 120-second lease ends, and a start response it had reserved comes back only then; a
  // machine terminated as unknown before its response is applied would leave its instance
  // "Started" with no machine.
  for (const char* node : {"node-k1", "node-k2", "node-k3"}) agents.push_back(&Agent(node, {"-interval", "12s"}));
  // 500 starts, and a terminate of every second instance as soon as its start is answered;
  // the controller is killed when half the starts are answered.
  const int n = 500;
  for (int i = 0; i < n; ++i)
    h1.Send(json{{"op", "start"}, {"tag", "k" + std::to_string(i)}, {"request", {{"vmid", "tmpl"}}}}.dump());
  std::set<std::string> terminated;
  ASSERT_TRUE(Eventually(
      [&] {
        int answered = 0;
        for (auto& l : h1.Lines())
          if (l.contains("id") && l["op"] == "start") {
            ++answered;
            if (answered % 2 == 0 && terminated.insert(l["id"]).second)
              h1.Send(json{{"op", "terminate"}, {"id", l["id"]}}.dump());
          }
        return answered >= n / 2;
      },
      Seconds(240)));
  h1.Kill(SIGKILL);
  // A new controller on the same port; the agents keep posting to it.
  std::vector<std::string> again = opts;
  again.insert(again.end(), {"--listen", listen});
  Harness(again);
  std::string why;
  EXPECT_TRUE(Eventually([&] { return Settled(agents, &why); }, Seconds(420))) << why;
  // Request records left are leased (they go when the queue's clean would drop them). A record
  // whose lease ends between the listing and the look at it is gone by then: that is the lease
  // at work, so only a record still there is looked at, and it must name a lease.
  std::map<std::string, std::string> reqs;
  ASSERT_TRUE(dao_->GetManyByPrefix("requests/", reqs, 0));
  for (auto& [k, v] : reqs) {
    auto r = dao_->db::etcd::BaseClient::Get(k);
    ASSERT_TRUE(r) << k;
    if (!r->kvs.empty()) { EXPECT_NE(r->kvs[0].lease, 0) << k << " has no lease"; }
  }
}

// Two controllers drawing from one MAC range: every instance gets an address of its own.
TEST_F(InstanceRacesTest, TwoControllersInRangeModeNeverShareAnAddress) {
  std::vector<std::string> opts = {"--parallel", "8", "--mac-range", "02:00:00:00:01:01-02:00:00:00:01:50"};
  auto& h1 = Harness(opts);
  std::string base1 = base_;
  auto& h2 = Harness(opts);
  std::vector<Proc*> agents = {&Agent("node-m1", {"-interval", "30s"}, base1), &Agent("node-m2", {"-interval", "30s"})};
  auto ids = StartMany({&h1, &h2}, 60);
  ASSERT_EQ(ids.size(), 60u);
  std::set<std::string> macs;
  for (auto& id : ids) {
    ASSERT_TRUE(Eventually([&] { return State(id) == "Started"; }, Seconds(60))) << id;
    auto inst = Read(id);
    ASSERT_TRUE(inst.MacAddress) << id;
    EXPECT_EQ(inst.MacAddress->rfind("02:00:00:00:01:", 0), 0u) << *inst.MacAddress;
    EXPECT_TRUE(macs.insert(*inst.MacAddress).second) << *inst.MacAddress;
  }
  std::set<std::string> used;
  for (Proc* a : agents)
    for (auto& l : a->Where("event", "started")) EXPECT_TRUE(used.insert(l["mac"]).second) << l.dump();
  EXPECT_EQ(used, macs);
}

// The store stops answering for 5 seconds while 100 starts and their terminates run: every
// command completes without error and nothing happens twice.
TEST_F(InstanceRacesTest, StorePausedUnderLoad) {
  ASSERT_NE(etcd_, nullptr);
  auto& h = Harness({"--parallel", "8", "--instance-time-out", "2"});
  std::vector<Proc*> agents = {&Agent("node-p1", {"-interval", "30s"}), &Agent("node-p2", {"-interval", "30s"})};
  const int n = 100;
  for (int i = 0; i < n; ++i)
    h.Send(json{{"op", "start"}, {"tag", "p" + std::to_string(i)}, {"request", {{"vmid", "tmpl"}}}}.dump());
  ASSERT_TRUE(Eventually([&] { return h.Where("op", "start").size() >= 20; }, Seconds(60)));
  etcd_->Pause();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  etcd_->Resume();
  std::set<std::string> ids, terminating;
  // One read of the answers per check: a second read could count an answer the first missed.
  ASSERT_TRUE(Eventually(
      [&] {
        auto answers = h.Where("op", "start");
        for (auto& l : answers) {
          EXPECT_FALSE(l.contains("error")) << l.dump();
          if (l.contains("id")) ids.insert(l["id"]);
        }
        return answers.size() >= size_t(n);
      },
      Seconds(120)));
  ASSERT_EQ(ids.size(), size_t(n));
  for (auto& id : ids) ASSERT_TRUE(Eventually([&] { return State(id) == "Started"; }, Seconds(120))) << id;
  for (auto& id : ids) h.Send(json{{"op", "terminate"}, {"id", id}}.dump());
  ASSERT_TRUE(Eventually([&] { return h.Where("op", "terminate").size() >= size_t(n); }, Seconds(120)));
  for (auto& l : h.Where("op", "terminate")) EXPECT_FALSE(l.contains("error")) << l.dump();
  for (auto& id : ids) EXPECT_TRUE(Eventually([&] { return !Exists(controller::InstanceKey(id)); }, Seconds(60))) << id;
  std::map<std::string, int> started, ended;
  for (Proc* a : agents) {
    for (auto& l : a->Where("event", "started")) ++started[l["instance"]];
    for (auto& l : a->Where("event", "ended")) ++ended[l["instance"]];
  }
  for (auto& id : ids) {
    EXPECT_EQ(started[id], 1) << id;
    EXPECT_EQ(ended[id], 1) << id;
    // Events reach the receiver in the background.
    EXPECT_TRUE(Eventually([&] { return EventCount("VMStarted", id) == 1; }, Seconds(30))) << id;
  }
  EXPECT_TRUE(Alive(agents).empty());
}

}  // namespace
}  // namespace controllertest
