// Instance records against a real etcd: the leases of each state, the single and listed
// reads, and the user's edits, also while other writers change the same record.
#include <gtest/gtest.h>

#include <thread>

#include "instance_fixture.hpp"
#include "platform/gotime/gotime.hpp"

namespace controllertest {
namespace {

using cent_common::Instance;
using controller::InstanceKey;
using controller::VMIndexKey;

// Two controller methods that differ only in the case of their first letter are set against each
// other here. updateInstance stores a whole record, stamps its ID and time, and picks the leases
// of the record and of its machine index from the state. UpdateInstance merges a user's name,
// external ID and metadata into a stored record and must leave state, time and lease alone. The
// tests read the results back from the store, often as the time left on a lease.
class InstancesTest : public InstanceTest {};

TEST_F(InstancesTest, UpdateInstanceWritesTheLeasesOfEachState) {
  controller::Config cfg;
  cfg.InstanceExpirationTimeout = Seconds(60);
  auto c = Make(cfg);
  struct Case {
    std::string_view state;
    bool queueKey;
    int64_t instanceTTL;  // approximate seconds, 0 for none
    int64_t indexTTL;
  };
  // The 60s are the InstanceExpirationTimeout set above, while the 300s do not depend on it.
  // Scheduling appears twice because the queue key decides: without one the record expires after
  // about 300 seconds, with one it has no lease.
  const Case cases[] = {
      {cent_common::kStateScheduling, false, 300, 0}, {cent_common::kStateScheduling, true, 0, 0},
      {cent_common::kStatePulling, false, 0, 0},      {cent_common::kStateStarted, true, 0, 0},
      {cent_common::kStateError, true, 0, 0},         {cent_common::kStatePushing, true, 0, 0},
      {cent_common::kStateTerminating, true, 60, 300}, {cent_common::kStateTerminated, true, 60, 300},
  };
  int n = 0;
  for (const auto& tc : cases) {
    std::string id = "lease-" + std::to_string(n++);
    // A leased index left from before is replaced.
    ASSERT_TRUE(dao_->SetWithTTL(VMIndexKey("vm-" + id), std::string("old"), Seconds(300)));
    Instance inst;
    inst.State = std::string(tc.state);
    if (tc.queueKey) inst.InFlightQueueKey = "ready/1000/k";
    inst.VMInfo = InstanceTest::VM("vm-" + id, "running");
    // The instance is passed without an ID or a time, so the checks below on InstanceID and Ts
    // show that updateInstance fills in both.
    platform::Time before = platform::Time::Now();
    ASSERT_TRUE(c->updateInstance(id, inst));
    SCOPED_TRACE(std::string(tc.state) + (tc.queueKey ? " with queue key" : ""));
    // Time passes between the write and the read, so a wanted 60 accepts 56 to 60. A wanted 0 must
    // match exactly.
    auto check = [](int64_t got, int64_t want) {
      if (want == 0)
        EXPECT_EQ(got, 0);
      else
        EXPECT_TRUE(got > want - 5 && got <= want) << got;
    };
    check(LeaseTTL(InstanceKey(id)), tc.instanceTTL);
    check(LeaseTTL(VMIndexKey("vm-" + id)), tc.indexTTL);
    Instance stored = Read(id);
    EXPECT_EQ(stored.InstanceID, id);
    EXPECT_GE(stored.Ts.UnixNano(), before.UnixNano());
    std::string owner;
    ASSERT_TRUE(dao_->Get(VMIndexKey("vm-" + id), owner));
    EXPECT_EQ(owner, id);
  }
}

TEST_F(InstancesTest, TerminatedRecordAndIndexGoByThemselves) {
  controller::Config cfg;
  cfg.InstanceExpirationTimeout = Seconds(2);
  auto c = Make(cfg);
  Instance inst;
  inst.State = std::string(cent_common::kStateTerminated);
  inst.VMInfo = InstanceTest::VM("vm-t", "stopped");
  ASSERT_TRUE(c->updateInstance("t", inst));
  // Without this check, a record that was never written would pass the wait for its disappearance.
  EXPECT_TRUE(Exists(InstanceKey("t")));
  EXPECT_TRUE(Eventually([&] { return !Exists(InstanceKey("t")); }, Seconds(8)));
  EXPECT_GT(LeaseTTL(VMIndexKey("vm-t")), 200);  // the index has its own, longer lease
}

// With an instance-time-out of 300 seconds the record and its index have the same time to
// live, yet each has a lease of its own: sending the terminate request removes the index,
// which revokes the index's lease, and the record must stay.
TEST_F(InstancesTest, RecordAndIndexOfEqualTimeToLiveHaveLeasesOfTheirOwn) {
  controller::Config cfg;
  cfg.InstanceExpirationTimeout = Seconds(300);
  auto c = Make(cfg);
  Instance inst;
  inst.State = std::string(cent_common::kStateTerminating);
  inst.VMInfo = InstanceTest::VM("vm-same", "running");
  ASSERT_TRUE(c->updateInstance("same", inst));
  // The raw responses carry the lease IDs. The time to live could not tell the leases apart, as
  // both start at 300 seconds.
  auto record = dao_->db::etcd::BaseClient::Get(InstanceKey("same"));
  auto index = dao_->db::etcd::BaseClient::Get(VMIndexKey("vm-same"));
  ASSERT_TRUE(record && !record->kvs.empty() && index && !index->kvs.empty());
  int64_t indexLease = index->kvs[0].lease;
  ASSERT_NE(indexLease, 0);
  EXPECT_NE(record->kvs[0].lease, indexLease);
  ASSERT_TRUE(dao_->Remove(VMIndexKey("vm-same")));
  // Remove revokes the index's lease in the background.
  EXPECT_TRUE(Eventually([&] {
    // etcd answers with a TTL of -1 for a lease that no longer exists.
    auto ttl = dao_->Client->LeaseTimeToLive(indexLease, false);
    return ttl && ttl->TTL < 0;
  }));
  // Revoking a lease deletes every key attached to it, so a shared lease would have taken the
  // record along.
  EXPECT_GT(LeaseTTL(InstanceKey("same")), 290);
}

TEST_F(InstancesTest, SingleReadAndListingView) {
  controller::Config cfg;
  cfg.InstanceActiveTimeout = Seconds(120);
  auto c = Make(cfg);
  platform::Time now = platform::Time::Now();
  // With the clock held still, ages of 119 and 121 seconds stay on their own sides of the
  // 120-second limit however slowly the test runs.
  c->Now = [now] { return now; };
  auto put = [&](const std::string& id, std::string_view state, double ageSeconds) {
    Instance i;
    i.InstanceID = id;
    i.State = std::string(state);
    i.Ts = now.Add(Seconds(-ageSeconds));
    ASSERT_TRUE(dao_->Set(InstanceKey(id), i));
  };
  put("fresh", cent_common::kStateStarted, 119);
  put("silent", cent_common::kStateStarted, 121);
  put("pulling", cent_common::kStatePulling, 600);
  ASSERT_TRUE(dao_->Put("instances/broken", "not a record"));

  // The single read returns the state as stored, so the silent instance is still Started here but
  // shown as Error in the listing.
  auto one = c->GetVMInstance("silent");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->State, "Started");
  auto missing = c->GetVMInstance("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(controller::kNotFoundError));
  EXPECT_EQ(missing.error().text(), "Not found");

  // Four keys are stored and three come back, as the undecodable one is left out. The two vectors
  // run in parallel, so ids[i] belongs to list[i].
  auto [ids, list] = c->ListVMs();
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, Instance> byId;
  for (size_t i = 0; i < ids.size(); ++i) byId[ids[i]] = list[i];
  EXPECT_EQ(byId["fresh"].State, "Started");
  EXPECT_EQ(byId["silent"].State, "Error");
  EXPECT_EQ(byId["silent"].Message, "Instance stopped communicating");
  EXPECT_EQ(byId["pulling"].State, "Pulling");
}

TEST_F(InstancesTest, UserEditMergesMetadataAndKeepsTheRest) {
  auto c = Make();
  Instance inst = Put("u1", cent_common::kStateStarted);
  {
    Instance first;
    first.InstanceID = "u1";
    first.Name = "box";
    first.ExternalID = "ext-1";
    first.Metadata = {{"keep", platform::Any("k")}, {"drop", platform::Any("d")}, {"n", platform::Any(2.5)}};
    ASSERT_TRUE(c->UpdateInstance(first));
  }
  Instance edit;
  edit.InstanceID = "u1";
  // An empty string removes its key. Three entries, less "drop" and plus "flag", make the three
  // expected below.
  edit.Metadata = {{"drop", platform::Any("")}, {"flag", platform::Any(true)}};
  edit.State = "Terminated";  // fields other than name, external id and metadata are not used
  ASSERT_TRUE(c->UpdateInstance(edit));
  Instance got = Read("u1");
  EXPECT_EQ(got.State, "Started");
  // The edit left the name and external ID empty, which means unchanged rather than cleared.
  EXPECT_EQ(got.Name, "box");
  EXPECT_EQ(got.ExternalID, "ext-1");
  // The listing judges silence by Ts, so an edit that renewed it would make a silent instance look
  // alive.
  EXPECT_EQ(got.Ts.UnixNano(), inst.Ts.UnixNano());
  EXPECT_EQ(got.Metadata.size(), 3u);
  EXPECT_FALSE(got.Metadata.contains("drop"));
  EXPECT_TRUE(got.Metadata.contains("keep"));
  EXPECT_TRUE(got.Metadata.contains("flag"));

  Instance ghost;
  ghost.InstanceID = "ghost";
  ghost.Name = "x";
  auto r = c->UpdateInstance(ghost);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Instance not ghost found");
  EXPECT_FALSE(Exists(InstanceKey("ghost")));
}

TEST_F(InstancesTest, UserEditKeepsTheLeaseOfATerminatedInstance) {
  controller::Config cfg;
  cfg.InstanceExpirationTimeout = Seconds(3);
  auto c = Make(cfg);
  Instance inst;
  inst.State = std::string(cent_common::kStateTerminated);
  ASSERT_TRUE(c->updateInstance("gone", inst));
  Instance edit;
  edit.InstanceID = "gone";
  edit.Name = "renamed";
  ASSERT_TRUE(c->UpdateInstance(edit));
  // In etcd a put that names no lease detaches the key from its old one, so an edit that did not
  // carry the lease over would keep the record forever.
  EXPECT_GT(LeaseTTL(InstanceKey("gone")), 0);
  EXPECT_EQ(Read("gone").Name, "renamed");
  EXPECT_TRUE(Eventually([&] { return !Exists(InstanceKey("gone")); }, Seconds(8)));
}

// Edits racing on one record: every user edit and every state change survives.
TEST_F(InstancesTest, ConcurrentEditsAreNotLost) {
  auto c = Make();
  Put("race", cent_common::kStateStarted, false, true);
  std::vector<std::thread> threads;
  // Each thread adds a key of its own, so an edit overwritten by another shows as fewer than 16
  // entries. The counter is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      Instance edit;
      edit.InstanceID = "race";
      edit.Metadata = {{"k" + std::to_string(i), platform::Any(double(i))}};
      EXPECT_TRUE(c->UpdateInstance(edit));
    });
  threads.emplace_back([&] {
    // A report of the machine stopping, applied in its own transaction meanwhile.
    EXPECT_TRUE(c->processVMUpdate(InstanceTest::VM("vm-race", "stopped")));
  });
  for (auto& t : threads) t.join();
  Instance got = Read("race");
  EXPECT_EQ(got.Metadata.size(), 16u);
  // The edits carry an empty state, and one that wrote back an outdated record would restore
  // Started. Error must survive whichever order the threads ran in.
  EXPECT_EQ(got.State, "Error");
  EXPECT_EQ(got.Message, "Instance stopped unexpectedly");
}

}  // namespace
}  // namespace controllertest
