// Node groups against a real etcd: one table of the edge cases, each on a clean store, and the
// lost-update test with two controller processes and a third writer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <set>
#include <random>

#include "controller/group_counts.hpp"
#include "controller_fixture.hpp"

namespace {

using namespace controllertest;
using cent_common::Instance;
using cent_common::NodeGroup;
using controller::Controller;
using controller::Node;
using platform::Time;

// Builds a node record with a fresh timestamp and config version 1, the base the version checks
// count from. Tests that need an offline node overwrite Timestamp afterwards and leave State
// alone.
Node ActiveNode(uint64_t capacity, std::vector<NodeGroup> groups = {}, std::string state = "Active") {
  Node n;
  n.State = std::move(state);
  n.Timestamp = Time::Now();
  n.VMCount = 1;
  n.CPUUtilization = 0.5f;
  n.Config.MaxVMCount = capacity;
  n.Config.Version = 1;
  n.Config.Membership = std::move(groups);
  return n;
}

class GroupsTest : public ControllerTest {
 public:
  // Writes straight to the store and not through the controller, so a test can plant states such
  // as an hour-old report. The ASSERT leaves this helper, not the calling test.
  void PutNode(const std::string& id, const Node& n) { ASSERT_TRUE(dao_->Set("nodes/" + id, n)); }
  // Reads the raw record. Controller::GetNode would show "Offline" for an old report, which would
  // hide what is really stored.
  Node Stored(const std::string& id) {
    Node n;
    EXPECT_EQ(dao_->Get("nodes/" + id, n), true) << id;
    return n;
  }
  // etcd gives a key a new mod_revision on each write, even when the value is the same, so an
  // equal revision before and after a call shows that the key was not written. A missing key gives
  // 0.
  int64_t Revision(const std::string& key) {
    auto r = dao_->db::etcd::BaseClient::Get(key);
    EXPECT_TRUE(r);
    return r && !r->kvs.empty() ? r->kvs[0].mod_revision : 0;
  }
  // Creates a group and, when a fallback is given, adds it with a second call. The update replaces
  // the whole group, so it gets the created record back with just the fallback changed.
  NodeGroup Group(Controller& c, const std::string& name, std::optional<std::string> fallback = std::nullopt) {
    auto g = c.CreateNodeGroup(NodeGroup{"", name, "", std::nullopt});
    EXPECT_TRUE(g);
    if (fallback) {
      g->FallbackGroupId = fallback;
      EXPECT_TRUE(c.UpdateNodeGroup(g->GroupId, *g));
    }
    return *g;
  }
  // The id is the key, so putting the same id again replaces the record. The capacity case uses
  // this to move i2 from Terminating to Terminated.
  void PutInstance(const std::string& id, const std::string& group, const std::string& state) {
    Instance i;
    i.InstanceID = id;
    i.GroupId = group;
    i.State = state;
    i.Ts = Time::Now();
    ASSERT_TRUE(dao_->Set("instances/" + id, i));
  }
};

TEST_F(GroupsTest, EdgeCases) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and are not fixture members, so the fixture and the controller
    // are handed in. An ASSERT inside returns from the lambda alone.
    std::function<void(GroupsTest&, Controller&)> run;
  };
  const Case cases[] = {
      {"create replaces the caller's id; names may repeat",
       [](GroupsTest& t, Controller& c) {
         auto a = c.CreateNodeGroup(NodeGroup{"mine", "same", "d", std::nullopt});
         auto b = c.CreateNodeGroup(NodeGroup{"mine", "same", "d", std::nullopt});
         ASSERT_TRUE(a && b);
         EXPECT_NE(a->GroupId, "mine");
         EXPECT_EQ(a->GroupId.size(), 36u);
         EXPECT_NE(a->GroupId, b->GroupId);
         auto got = c.GetNodeGroup(a->GroupId);
         ASSERT_TRUE(got && got->has_value());
         EXPECT_EQ((*got)->GroupName, "same");
         EXPECT_EQ(c.ListNodeGroups().size(), 2u);
         // The result has two layers: the outer one tells whether the call worked, the inner one
         // whether the group exists. An unknown id is therefore a success without a value.
         auto none = c.GetNodeGroup("nothing");
         ASSERT_TRUE(none);
         EXPECT_FALSE(none->has_value());
       }},
      {"update: self-fallback refused, unknown group, whole replacement",
       [](GroupsTest& t, Controller& c) {
         // No group has the id "elsewhere", yet the update inside Group is expected to succeed: a
         // fallback is not checked for existence when it is set.
         auto g = t.Group(c, "g", std::string("elsewhere"));
         // The first argument picks the group, not the "x" in the body, and it is what the
         // fallback is compared with. The name is still "g" afterwards, so a refused update leaves
         // the record as it was.
         auto self = c.UpdateNodeGroup(g.GroupId, NodeGroup{"x", "renamed", "", g.GroupId});
         ASSERT_FALSE(self);
         EXPECT_TRUE(self.error().is(controller::kBadFallbackError));
         EXPECT_EQ(self.error().text(), "Can't fallback to the same group");
         EXPECT_EQ((*c.GetNodeGroup(g.GroupId))->GroupName, "g");
         auto unknown = c.UpdateNodeGroup("nope", NodeGroup{"", "n", "", std::nullopt});
         ASSERT_FALSE(unknown);
         EXPECT_TRUE(unknown.error().is(controller::kNoSuchGroupError));
         EXPECT_EQ(unknown.error().text(), "No such group nope");
         // The caller's id is replaced by the stored one; an absent fallback removes it.
         ASSERT_TRUE(c.UpdateNodeGroup(g.GroupId, NodeGroup{"other", "renamed", "desc", std::nullopt}));
         auto got = *c.GetNodeGroup(g.GroupId);
         EXPECT_EQ(got->GroupId, g.GroupId);
         EXPECT_EQ(got->GroupName, "renamed");
         EXPECT_FALSE(got->FallbackGroupId.has_value());
       }},
      {"delete is blocked by an Active member only",
       [](GroupsTest& t, Controller& c) {
         auto g = t.Group(c, "g");
         Node offline = ActiveNode(2, {g});
         // The stored state still says Active, but the report is an hour old, so this member must
         // not block the delete. The error text below has to name "active" instead.
         offline.Timestamp = Time::Now().Add(Seconds(-3600));
         t.PutNode("offline", offline);
         t.PutNode("unhealthy", ActiveNode(2, {g}, "Unhealthy"));
         t.PutNode("active", ActiveNode(2, {g}));
         auto s = c.DeleteNodeGroup(g.GroupId);
         ASSERT_FALSE(s);
         EXPECT_TRUE(s.error().is(controller::kOccupiedGroupError));
         EXPECT_EQ(s.error().text(), "This group is attached to an active node active");
         // Removing the one live member is enough: the offline and unhealthy nodes still list the
         // group when the delete goes through.
         ASSERT_TRUE(c.RemoveNodeFromGroup({"active"}, {g.GroupId}));
         ASSERT_TRUE(c.DeleteNodeGroup(g.GroupId));
         EXPECT_FALSE(c.GetNodeGroup(g.GroupId)->has_value());
         EXPECT_TRUE(t.Stored("offline").IsInGroup(g.GroupId));  // memberships stay
         // Deleting a group that does not exist counts as success.
         EXPECT_TRUE(c.DeleteNodeGroup("never-there"));
       }},
      {"add: appends in order, raises each changed node's version once, writes nothing else",
       [](GroupsTest& t, Controller& c) {
         auto g1 = t.Group(c, "g1"), g2 = t.Group(c, "g2");
         t.PutNode("empty", ActiveNode(2));
         t.PutNode("has1", ActiveNode(2, {g1}));
         // Holds both groups in the opposite order to the call. Membership is judged by group, not
         // by position, so this node needs no write and keeps its order.
         t.PutNode("hasboth", ActiveNode(2, {g2, g1}));
         int64_t untouched = t.Revision("nodes/hasboth");
         // "empty" gains two groups and "has1" gains one, yet both go from version 1 to 2: the
         // version counts changed records per call, not added groups.
         ASSERT_TRUE(c.AddNodesToGroups({"empty", "has1", "hasboth"}, {g1.GroupId, g2.GroupId}));
         auto ids = [](const Node& n) {
           std::vector<std::string> v;
           for (const auto& g : n.Config.Membership) v.push_back(g.GroupName);
           return v;
         };
         EXPECT_EQ(ids(t.Stored("empty")), (std::vector<std::string>{"g1", "g2"}));
         EXPECT_EQ(ids(t.Stored("has1")), (std::vector<std::string>{"g1", "g2"}));
         EXPECT_EQ(t.Stored("empty").Config.Version, 2);
         EXPECT_EQ(t.Stored("has1").Config.Version, 2);
         EXPECT_EQ(t.Stored("hasboth").Config.Version, 1);
         EXPECT_EQ(t.Revision("nodes/hasboth"), untouched);
         // A removal of a group the node is not in writes nothing either.
         int64_t rev = t.Revision("nodes/has1");
         // Creating g3 writes another key. The revision compared below belongs to nodes/has1
         // alone, so the creation does not disturb it.
         auto g3 = t.Group(c, "g3");
         ASSERT_TRUE(c.RemoveNodeFromGroup({"has1"}, {g3.GroupId}));
         EXPECT_EQ(t.Revision("nodes/has1"), rev);
         ASSERT_TRUE(c.RemoveNodeFromGroup({"has1"}, {g1.GroupId}));
         EXPECT_EQ(ids(t.Stored("has1")), (std::vector<std::string>{"g2"}));
         // Version history of has1: 1 as planted, 2 after the add, still 2 after the removal of g3
         // that changed nothing, 3 after g1 was taken out.
         EXPECT_EQ(t.Stored("has1").Config.Version, 3);
         // ActiveNode leaves NodeID unset, so the id expected here was not planted by the test.
         EXPECT_EQ(t.Stored("has1").NodeID, "has1");
       }},
      {"one unknown group among known ones: nothing written",
       [](GroupsTest& t, Controller& c) {
         auto g1 = t.Group(c, "g1");
         t.PutNode("n", ActiveNode(2));
         int64_t rev = t.Revision("nodes/n");
         // Both methods share a signature, so one loop covers them. The known group stands first
         // in the list, which would expose code that writes group by group before it has checked
         // them all.
         for (auto op : {&Controller::AddNodesToGroups, &Controller::RemoveNodeFromGroup}) {
           auto s = (c.*op)({"n"}, {g1.GroupId, "ghost"});
           ASSERT_FALSE(s);
           EXPECT_TRUE(s.error().is(controller::kNoSuchGroupError));
           EXPECT_EQ(s.error().text(), "No such group ghost");
         }
         EXPECT_EQ(t.Revision("nodes/n"), rev);
       }},
      {"an unknown node fails after the nodes before it were written",
       [](GroupsTest& t, Controller& c) {
         auto g1 = t.Group(c, "g1");
         t.PutNode("first", ActiveNode(2));
         // Nodes are handled in list order and there is no rollback: "first" keeps its new group
         // although the call reports a failure. A caller that retries relies on the add skipping
         // groups a node already has.
         auto s = c.AddNodesToGroups({"first", "ghost", "never"}, {g1.GroupId});
         ASSERT_FALSE(s);
         EXPECT_EQ(s.error().text(), "Node not found");
         EXPECT_TRUE(t.Stored("first").IsInGroup(g1.GroupId));
       }},
      {"a membership change keeps an offline node's stored state and figures",
       [](GroupsTest& t, Controller& c) {
         auto g1 = t.Group(c, "g1");
         Node n = ActiveNode(2);
         n.Timestamp = Time::Now().Add(Seconds(-3600));
         t.PutNode("old", n);
         ASSERT_TRUE(c.AddNodesToGroups({"old"}, {g1.GroupId}));
         Node s = t.Stored("old");
         EXPECT_EQ(s.State, "Active");
         EXPECT_EQ(s.VMCount, 1u);
         EXPECT_EQ(s.CPUUtilization, 0.5f);
         // A membership edit must not refresh the report time, or a dead node would look alive
         // again.
         EXPECT_EQ(s.Timestamp, n.Timestamp);
         Node shown;
         ASSERT_TRUE(c.GetNode("old", shown));
         // "Offline" is worked out on reading from the old timestamp; the stored state checked
         // above is still "Active".
         EXPECT_EQ(shown.State, "Offline");
       }},
      {"capacity: Terminating counts, Terminated does not; only Active members give room",
       [](GroupsTest& t, Controller& c) {
         auto g = t.Group(c, "g");
         t.PutNode("active", ActiveNode(2, {g}));
         t.PutNode("unhealthy", ActiveNode(5, {g}, "Unhealthy"));
         t.PutInstance("i1", g.GroupId, "Started");
         t.PutInstance("i2", g.GroupId, "Terminating");
         t.PutInstance("other", "another-group", "Started");
         // The unhealthy member's 5 is left out, so the capacity is 2 and not 7.
         EXPECT_EQ(c.GetGroupCapactiy(g.GroupId), 2u);
         EXPECT_EQ(*c.GetNumInstanceForGroup(g.GroupId), 2u);
         // i1 and i2 make 2 instances against a capacity of 2, which is full. Once i2 is
         // Terminated the count is 1 and there is room again.
         EXPECT_EQ(*c.IsGroupAtFullCapacity(g.GroupId), true);
         t.PutInstance("i2", g.GroupId, "Terminated");
         EXPECT_EQ(*c.IsGroupAtFullCapacity(g.GroupId), false);
         auto empty = t.Group(c, "empty");  // no active member: capacity 0, always full
         EXPECT_EQ(*c.IsGroupAtFullCapacity(empty.GroupId), true);
         auto map = c.MapNodeGroups();
         // One entry means that "empty", which has no members, gets no key. The single node listed
         // under g shows that the unhealthy member is left out here as well.
         ASSERT_EQ(map.size(), 1u);
         EXPECT_EQ(map[g.GroupId].size(), 1u);
       }},
      {"fallback chains",
       [](GroupsTest& t, Controller& c) {
         // Full groups have no active member; "room" has one with capacity.
         auto C = t.Group(c, "C");
         // Capacity 1, so the single instance put below is enough to fill C.
         t.PutNode("room", ActiveNode(1, {C}));
         auto B = t.Group(c, "B", C.GroupId);
         auto A = t.Group(c, "A", B.GroupId);
         auto name = [&](const std::string& id) {
           auto g = c.getFallbackGroup(id);
           EXPECT_TRUE(g);
           return g && g->has_value() ? (*g)->GroupName : std::string("<none>");
         };
         EXPECT_EQ(name(A.GroupId), "C");  // A full, B full, C has room
         // The search starts with the group itself: C has room and is its own answer.
         EXPECT_EQ(name(C.GroupId), "C");
         t.PutInstance("fill", C.GroupId, "Started");
         EXPECT_EQ(name(A.GroupId), "C");  // C full but the chain ends there
         auto D = t.Group(c, "D");
         auto E = t.Group(c, "E", D.GroupId);
         // Being another group's fallback does not block a delete. E keeps the dead id, and
         // following it must end in no group rather than in an error.
         ASSERT_TRUE(c.DeleteNodeGroup(D.GroupId));
         EXPECT_EQ(name(E.GroupId), "<none>");  // a deleted fallback
         EXPECT_EQ(name("unknown"), "<none>");
         // A cycle of full groups: X -> Y -> X ends after each was visited once, on Y.
         auto X = t.Group(c, "X");
         auto Y = t.Group(c, "Y", X.GroupId);
         // X has to exist before Y can point at it, so the cycle can be closed only by a later
         // update of X.
         X.FallbackGroupId = Y.GroupId;
         ASSERT_TRUE(c.UpdateNodeGroup(X.GroupId, X));
         EXPECT_EQ(name(X.GroupId), "Y");
         EXPECT_EQ(name(Y.GroupId), "X");
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The wipe comes before Make, so each controller starts on a clean store. Checks such as the
    // list size of 2 or the map size of 1 depend on that.
    ASSERT_TRUE(dao_->DeleteFromPrefix(""));
    auto c = Make();
    ASSERT_TRUE(c);
    k.run(*this, *c);
    // A fatal failure inside run ends just that lambda. Without this line the loop would go on to
    // the next case.
    if (HasFatalFailure()) return;
  }
}

// ---- lost updates

const int kNodes = 5, kGroupsPerProcess = 20;

// "a,b" gives two parts, and an empty string gives an empty list rather than one empty part.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ',')) out.push_back(part);
  return out;
}

// The instance counts that two controllers keep from their store watches agree with a scan of
// the records after every round of random starts, state changes, terminations and removals,
// also after the watches were ended and came back.
TEST_F(GroupsTest, KeptInstanceCountsAgreeWithAScan) {
  auto one = Make();
  // The second controller gets a newly made DAO, so its counts come in over a store client of its
  // own.
  auto two = Make({}, nullptr, NewDAO());
  ASSERT_TRUE(one && two);
  const std::vector<std::string> groups = {"g-a", "g-b", "g-c"};
  const std::vector<std::string> states = {"Scheduling", "Started", "Terminating", "Terminated", "Error"};
  std::vector<std::shared_ptr<controller::GroupCounts>> counts;
  // Waits until each counter can give a count. What matters is that there is a value, not its
  // size: on the first call this test has stored no instances yet.
  auto live = [&] {
    for (auto& k : counts)
      if (!Eventually([&] { return k->Count("g-a").has_value(); })) return false;
    return true;
  };
  for (auto& c : {one, two}) {
    counts.push_back(c->groupCounts());
    ASSERT_TRUE(counts.back());
  }
  ASSERT_TRUE(live());
  // A fixed seed, so a failing sequence can be run again.
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  std::set<std::string> present;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 40; ++i) {
      char id[16];
      // With 60 possible ids and 40 steps a round, ids soon repeat, and many puts replace a
      // record. Such a put may change group and state at once, so the old group's count has to
      // drop as well.
      std::snprintf(id, sizeof id, "i-%03zu", pick(60));
      if (present.count(id) && pick(5) == 0) {
        // The prefix is a whole key. Ids are padded to three digits, so i-005 cannot also match a
        // longer id, as i-5 would match i-50.
        ASSERT_TRUE(dao_->DeleteFromPrefix(std::string("instances/") + id));
        present.erase(id);
      } else {
        PutInstance(id, groups[pick(groups.size())], states[pick(states.size())]);
        present.insert(id);
      }
    }
    if (round == 2) {
      // The watches end; the records are read again and the watches come back.
      for (auto& k : counts) k->Restart();
      ASSERT_TRUE(live());
    }
    for (size_t k = 0; k < counts.size(); ++k) {
      for (const auto& g : groups) {
        // This thread is the one writer and has finished its round, so the scan is a steady truth
        // that both controllers' counts can be held against.
        auto scanned = one->ScanNumInstanceForGroup(g);
        ASSERT_TRUE(scanned);
        // On a loaded machine the watch may take longer than one check waits for it.
        std::optional<uint64_t> counted;
        ASSERT_TRUE(Eventually([&] { return (counted = counts[k]->FreshCount(g)).has_value(); }))
            << "controller " << k << " " << g;
        EXPECT_EQ(*counted, *scanned) << "controller " << k << " " << g;
      }
    }
  }
  // The capacity check takes the kept count.
  auto scanned = one->ScanNumInstanceForGroup("g-b");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*two->GetNumInstanceForGroup("g-b"), *scanned);
}

// One of the two controller processes of NoMembershipIsLost: adds its groups to every node,
// one group per call.
TEST_F(GroupsTest, DISABLED_MembershipWriterProcess) {
  // The DISABLED_ prefix keeps this out of normal runs, because it needs KOVA_TEST_GROUPS in its
  // environment. RunWriter sets that and starts it by name.
  auto c = Make();
  ASSERT_TRUE(c);
  std::vector<std::string> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back("node-" + std::to_string(i));
  for (const auto& g : Split(std::getenv("KOVA_TEST_GROUPS"))) ASSERT_TRUE(c->AddNodesToGroups(nodes, {g}));
}

// Returns as soon as the child is forked, so two writers can run side by side. The caller collects
// each one with Succeeded.
pid_t RunWriter(const std::string& endpoint, const std::string& groups) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KOVA_TEST_ETCD_ENDPOINT", endpoint.c_str(), 1);
    setenv("KOVA_TEST_GROUPS", groups.c_str(), 1);
    // Starts this same test binary afresh, narrowed to the writer test. A real second process
    // shares no memory or locks with the other writers, so just the store can keep their edits
    // apart.
    execl("/proc/self/exe", "controller_groups_test", "--gtest_also_run_disabled_tests",
          "--gtest_filter=GroupsTest.DISABLED_MembershipWriterProcess", nullptr);
    // Reached only when execl fails. The non-zero status makes Succeeded report it, and _exit
    // keeps the child from running the parent's exit handlers.
    _exit(127);
  }
  return pid;
}

// Waits for the child. Death by a signal counts as failure, just like a non-zero exit status.
bool Succeeded(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three writers edit the same five records at once. An edit built on a stale read would drop a
// group, a version step or a figure, and the final counts would show it.
TEST_F(GroupsTest, NoMembershipIsLost) {
  auto c = Make();
  ASSERT_TRUE(c);
  // Odd nodes are offline (last report an hour ago): their stored state and figures must stay.
  for (int i = 0; i < kNodes; ++i) {
    Node n = ActiveNode(4);
    if (i % 2) n.Timestamp = Time::Now().Add(Seconds(-3600));
    PutNode("node-" + std::to_string(i), n);
  }
  std::string groups[2];
  for (int p = 0; p < 2; ++p)
    for (int g = 0; g < kGroupsPerProcess; ++g)
      groups[p] += (g ? "," : "") + Group(*c, "p" + std::to_string(p) + "-" + std::to_string(g)).GroupId;

  // The third writer: status figures through the node edit, as fast as it can.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> figureWrites{0};
  // Started before the two processes, so its edits overlap theirs from the beginning.
  std::thread figures([&] {
    uint64_t k = 0;
    while (!stop) {
      std::string id = "node-" + std::to_string(k++ % kNodes);
      auto r = c->EditNode(id, [&](Node& n, bool found) -> platform::Result<bool> {
        if (!found) return platform::fail("node vanished");
        // k was already raised when the id was built, so the first write stores 101. Values from
        // 100 up cannot be confused with the planted count of 1.
        n.VMCount = 100 + k;
        n.CPUUtilization = 0.75f;
        return true;
      });
      if (r && *r) ++figureWrites;
    }
  });
  pid_t a = RunWriter(endpoint_, groups[0]), b = RunWriter(endpoint_, groups[1]);
  // The outcomes are kept and asserted after the join. An ASSERT here could return while the
  // thread is still joinable, and destroying it then would end the whole process.
  bool okA = Succeeded(a), okB = Succeeded(b);
  stop = true;
  figures.join();
  ASSERT_TRUE(okA && okB);
  EXPECT_GT(figureWrites.load(), 0u);

  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(i);
    Node n = Stored("node-" + std::to_string(i));
    // 2 processes with 20 groups each make 40. This size together with the presence of each id
    // rules out both losses and duplicates.
    EXPECT_EQ(n.Config.Membership.size(), size_t(2 * kGroupsPerProcess));
    for (int p = 0; p < 2; ++p)
      for (const auto& g : Split(groups[p])) EXPECT_TRUE(n.IsInGroup(g)) << g;
    // 1 + 40 = 41: one step for each added group and none for the figure writes, which leave the
    // configuration alone.
    EXPECT_EQ(n.Config.Version, 1 + 2 * kGroupsPerProcess);
    EXPECT_EQ(n.State, "Active");
    // Still at the planted 1 would mean that a membership edit wrote old figures back, or that the
    // third writer never reached this node.
    EXPECT_GE(n.VMCount, 100u);
    EXPECT_EQ(n.CPUUtilization, 0.75f);
  }
}

}  // namespace
