// The queue engine against a real etcd: serving order, reserve waits and wake-ups, done,
// release, timeout extension, purge, clean, the sweep with its grace and lock, and the
// watchers across a store restart.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <future>
#include <mutex>
#include <set>

#include "queue_support.hpp"

namespace kovaqueue::testing {
namespace {

using cent_common::ReserveRequest;
namespace pe = platform::etcd;

class QueueEngine : public QueueTest {};

TEST_F(QueueEngine, ServesByPriorityTextThenPostOrder) {
  auto& m = Manager();
  auto q = Queue(m, "node-a");
  // Posted out of order; 0 is filed under 1000 and, within 1000, post order decides.
  const std::pair<std::string, uint64_t> posts[] = {{"p200", 200}, {"p2", 2},   {"p1000", 1000},
                                                    {"p0", 0},     {"p1", 1},   {"p1000b", 1000}};
  std::map<std::string, std::string> ids;
  for (auto& [name, prio] : posts) ids[name] = MustPost(*q, Report(name, prio));
  EXPECT_TRUE(ids["p0"].starts_with("ready/1000/")) << ids["p0"];
  EXPECT_TRUE(ids["p1"].starts_with("ready/1/"));

  // Get shows the head without taking it; the header keeps priority 0.
  auto head = q->Get();
  ASSERT_TRUE(head && head->task);
  EXPECT_EQ(head->task->GetRequestId(), "p1");
  EXPECT_EQ(head->id, ids["p1"]);

  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    auto r = q->Reserve(ReserveRequest{});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->task);
    order.push_back(r->task->GetRequestId());
    EXPECT_TRUE(r->id.starts_with("reserved/")) << r->id;
    if (order.back() == "p0") { EXPECT_EQ(r->task->GetPriority(), 0u); }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p1000", "p0", "p1000b", "p2", "p200"}));
  EXPECT_EQ(Keys("queue/node-a/reserved").size(), 6u);
}

TEST_F(QueueEngine, ReserveWaitsForAPostAndSetsItsExpiry) {
  auto& m = Manager();  // the real 10-second wait
  auto q = Queue(m, "node-b");
  auto fut = std::async(std::launch::async, [&] { return q->Reserve(ReserveRequest{Seconds(15)}); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  int64_t before = NowUnix();
  MustPost(*q, Report("woken"));
  auto r = fut.get();
  // Had the post not woken it, the call would have ended with nothing when its timer ran out.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(RequestIdOf(r), "woken");
  EXPECT_GE(r->task->GetReserveExpiry(), before + 15);
  EXPECT_LE(r->task->GetReserveExpiry(), NowUnix() + 15);
  // The stored reserved value carries the same expiry.
  auto stored = Keys("queue/node-b/reserved");
  ASSERT_EQ(stored.size(), 1u);
  auto dec = Decode(stored[0].value);
  ASSERT_TRUE(dec && *dec);
  EXPECT_EQ((*dec)->GetReserveExpiry(), r->task->GetReserveExpiry());
  EXPECT_EQ(q->waiting(), 0u);
}

TEST_F(QueueEngine, ReserveOnAnEmptyQueueEndsWithNothing) {
  QueueTimings t;
  // The wait's timer runs from the call's start, through the read that asks the store for a
  // key before the call parks: it must outlast that read on a loaded machine.
  t.waitTime = Seconds(3);
  auto& m = Manager(t);
  auto q = Queue(m, "empty");
  auto r = q->Reserve(ReserveRequest{Seconds(5)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->task, nullptr);
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(q->parks(), 1u);
  EXPECT_EQ(q->waiting(), 0u);
}

TEST_F(QueueEngine, ReservePassesOverAValueThatDoesNotDecode) {
  auto& m = Manager();
  auto q = Queue(m, "poisoned");
  ASSERT_TRUE(backend_->Put("queue/poisoned/ready/1/0_bad", "not a payload"));
  MustPost(*q, Report("good"));
  auto r = q->Reserve(ReserveRequest{});
  ASSERT_TRUE(r);
  EXPECT_EQ(RequestIdOf(r), "good");
  // The bad value stays where it was; Get reports its decoding error.
  EXPECT_EQ(Keys("queue/poisoned/ready").size(), 1u);
  EXPECT_FALSE(q->Get());
}

TEST_F(QueueEngine, DoneReleaseAndExtend) {
  auto& m = Manager();
  auto q = Queue(m, "node-c");
  MustPost(*q, Report("t1"));
  auto r = q->Reserve(ReserveRequest{Seconds(30)});
  ASSERT_TRUE(r && r->task);
  int64_t expiry = r->task->GetReserveExpiry();

  // Extend: the new expiry counts from now.
  ASSERT_TRUE(q->AddTimeout({r->id, Seconds(600)}));
  auto stored = Keys("queue/node-c/reserved");
  ASSERT_EQ(stored.size(), 1u);
  auto dec = Decode(stored[0].value);
  ASSERT_TRUE(dec && *dec);
  EXPECT_GE((*dec)->GetReserveExpiry(), expiry + 500);

  // Release: back to ready with the recorded expiry; releasing a ready id changes nothing.
  auto rel = q->Release(r->id);
  ASSERT_TRUE(rel) << rel.error().text();
  auto ready = Keys("queue/node-c/ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].value, stored[0].value);
  std::string ready_id = "ready" + r->id.substr(std::string("reserved").size());
  ASSERT_TRUE(q->Release(ready_id));
  EXPECT_EQ(Keys("queue/node-c/ready").size(), 1u);

  // Missing tasks: release, extend and done all report success and create nothing.
  ASSERT_TRUE(q->Release(r->id));
  ASSERT_TRUE(q->AddTimeout({r->id, Seconds(60)}));
  ASSERT_TRUE(q->Done(r->id));
  EXPECT_TRUE(Keys("queue/node-c/reserved").empty());

  // Done of a ready id deletes the pending task (how a pending start is cancelled).
  ASSERT_TRUE(q->Done(ready_id));
  EXPECT_TRUE(Keys("queue/node-c/").empty());

  // Malformed ids.
  for (auto& bad : {"reserved/1000", "reserved/x/t", ""}) {
    auto d = q->Done(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().is(kMalformedKeyError));
    EXPECT_FALSE(q->Release(bad));
    EXPECT_FALSE(q->AddTimeout({bad, Seconds(1)}));
  }
}

TEST_F(QueueEngine, ExtendingAFinishedTaskDoesNotBringItBack) {
  auto& m = Manager();
  auto q = Queue(m, "node-d");
  MustPost(*q, Report("t1"));
  auto r = q->Reserve(ReserveRequest{Seconds(30)});
  ASSERT_TRUE(r && r->task);
  auto key = "queue/node-d/" + r->id;
  auto read = backend_->GetKey(key);
  ASSERT_TRUE(read && *read);
  // Another party completes the task between the extension's read and its write.
  ASSERT_TRUE(q->Done(r->id));
  auto written = backend_->PutIf(key, (*read)->value, (*read)->mod_revision);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_TRUE(Keys("queue/node-d/").empty());
  // A sweep's release with a stale read loses the same way.
  MustPost(*q, Report("t2"));
  auto r2 = q->Reserve(ReserveRequest{Seconds(30)});
  ASSERT_TRUE(r2 && r2->task);
  auto read2 = backend_->GetKey("queue/node-d/" + r2->id);
  ASSERT_TRUE(read2 && *read2);
  ASSERT_TRUE(q->AddTimeout({r2->id, Seconds(120)}));  // the reservation is extended meanwhile
  auto moved = backend_->MoveIf(**read2, "queue/node-d/ready/1000/x", "", {});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  EXPECT_EQ(Keys("queue/node-d/reserved").size(), 1u);
  EXPECT_TRUE(Keys("queue/node-d/ready").empty());
}

TEST_F(QueueEngine, TimeToLiveIsALeaseThatAnExtensionDrops) {
  auto& m = Manager();
  auto q = Queue(m, "ttl");
  MustPost(*q, Report("none"), Duration(1));
  MustPost(*q, Report("leased"), Seconds(30));
  auto keys = Keys("queue/ttl/ready");
  ASSERT_EQ(keys.size(), 2u);
  std::map<std::string, int64_t> lease;
  for (auto& kv : keys) lease[(*Decode(kv.value))->GetRequestId()] = kv.lease;
  EXPECT_EQ(lease["none"], 0);
  EXPECT_GT(lease["leased"], 0);
  auto ttl = backend_->client()->LeaseTimeToLive(lease["leased"], false);
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->grantedTTL, 30);

  // Reserving moves the task to a key without lease, and the old lease is revoked.
  auto r1 = q->Reserve(ReserveRequest{});
  auto r2 = q->Reserve(ReserveRequest{});
  ASSERT_TRUE(r1 && r2 && r1->task && r2->task);
  for (auto& kv : Keys("queue/ttl/reserved")) EXPECT_EQ(kv.lease, 0);
  EXPECT_TRUE(Eventually([&] {
    auto t = backend_->client()->LeaseTimeToLive(lease["leased"], false);
    return t && t->TTL == -1;
  }));

  // An extension of a task that still has a lease writes it back without one.
  MustPost(*q, Report("again"), Seconds(30));
  auto g = q->Get();
  ASSERT_TRUE(g && g->task);
  ASSERT_TRUE(q->AddTimeout({g->id, Seconds(5)}));
  auto after = Keys("queue/ttl/ready");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].lease, 0);
}

// One store watch serves every queue of a manager: a write wakes the queue it concerns only.
TEST_F(QueueEngine, AWriteWakesOnlyItsOwnQueue) {
  auto& m = Manager();
  auto a = Queue(m, "a");
  auto ab = Queue(m, "ab");
  auto fa = std::async(std::launch::async, [&] { return a->Reserve(ReserveRequest{}); });
  auto fab = std::async(std::launch::async, [&] { return ab->Reserve(ReserveRequest{}); });
  ASSERT_TRUE(Eventually([&] { return a->parked() == 1 && ab->parked() == 1; }));
  MustPost(*ab, Report("for-ab"));
  EXPECT_EQ(RequestIdOf(fab.get()), "for-ab");
  EXPECT_EQ(a->parks(), 1u);  // not woken: a wake-up would have made it read and park again
  EXPECT_EQ(a->parked(), 1);
  MustPost(*a, Report("for-a"));
  EXPECT_EQ(RequestIdOf(fa.get()), "for-a");
}

TEST_F(QueueEngine, ConcurrentFirstUseMakesOneQueue) {
  auto& m = Manager();
  std::vector<std::future<std::shared_ptr<cent_common::KovaQueue>>> fs;
  for (int i = 0; i < 8; ++i) fs.push_back(std::async(std::launch::async, [&] { return m.GetQueue("cmd"); }));
  std::set<cent_common::KovaQueue*> got;
  for (auto& f : fs) got.insert(f.get().get());
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(m.queue_count(), 1u);
  EXPECT_EQ(m.GetQueue(""), nullptr);
  EXPECT_EQ(m.GetQueue("a/b"), nullptr);
}

// After a read has shown the queue empty, a reserver moves the first key this process knows
// of without reading, in a transaction that checks only that key. Its answer waits until the
// watch has passed the move: a key that another process wrote before it, unseen when the
// reserver chose, is then served first (the move is taken back), and a key that another
// process took is not delivered twice. The watch here is held back to make the other
// process's writes unseen.
TEST_F(QueueEngine, ReserveWithoutAReadKeepsOrderAndDeliversOnce) {
  QueueTimings t;
  t.waitTime = Seconds(0.3);
  t.orderCheckRead = Seconds(60);  // the watch decides, however slow the machine
  auto rt = std::make_shared<Runtime>(2);
  TwoProcesses processes(backend_, NewBackend(), "hinted", rt, t);
  ASSERT_TRUE(processes.started());
  auto& [q, watch, other_backend, other, other_watch] = processes;
  auto& c = backend_->counters;

  auto none = q->Reserve(ReserveRequest{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->task, nullptr);

  // Its own post: no read.
  MustPost(*q, Report("own", 200));
  uint64_t ranges = c.ranges, lost = c.lost;
  auto r = q->Reserve(ReserveRequest{});
  EXPECT_EQ(RequestIdOf(r), "own");
  EXPECT_EQ(c.ranges, ranges);
  EXPECT_EQ(c.lost, lost);

  // A task of a higher priority that another process wrote, unseen when the reserver moves
  // the key it knows, comes first once the watch shows it.
  MustPost(*q, Report("late", 200));
  watch.Hold();
  MustPost(*other, Report("urgent", 2));
  auto first = std::async(std::launch::async, [&] { return q->Reserve(ReserveRequest{}); });
  // Read with the other back end, whose reads are not counted.
  ASSERT_TRUE(Eventually([&] {
    auto moved = other_backend->Page("queue/hinted/reserved", "", 0);
    return moved && moved->size() == 2;
  }));  // "late" was moved and waits for the watch
  watch.Release();
  EXPECT_EQ(RequestIdOf(first.get()), "urgent");
  r = q->Reserve(ReserveRequest{});
  EXPECT_EQ(RequestIdOf(r), "late");
  EXPECT_EQ(c.ranges, ranges);  // the watch told, not a read

  // A known task that another process took is not delivered a second time.
  MustPost(*q, Report("taken", 200));
  watch.Hold();
  auto o = other->Reserve(ReserveRequest{});
  EXPECT_EQ(RequestIdOf(o), "taken");
  r = q->Reserve(ReserveRequest{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->task, nullptr);
  EXPECT_EQ(c.lost, lost + 1);
  watch.Release();
  EXPECT_EQ(Keys("queue/hinted/reserved").size(), 4u);
  EXPECT_TRUE(Keys("queue/hinted/ready").empty());
  other->Stop();
  q->Stop();
  rt->Stop();
}

// Without any watch, a committed move is checked by one read of the keys before it once the
// watch is late: the order holds, the read teaches the index the earlier key, and nothing
// waits for ever.
TEST_F(QueueEngine, ReserveWithoutAWatchChecksItsOrderByAReadInstead) {
  QueueTimings t;
  t.waitTime = Seconds(0.3);
  t.orderCheckRead = Seconds(0.2);
  auto rt = std::make_shared<Runtime>(2);
  auto q = HTTPQueue::NewHTTPQueue("unwatched", backend_, rt, t);
  q->MarkWatchReady();
  ASSERT_EQ(q->Reserve(ReserveRequest{})->task, nullptr);  // loads the (empty) index
  MustPost(*q, Report("known", 200));
  ASSERT_TRUE(backend_->PutKeyValue("queue/unwatched/ready/2/0_elsewhere",
                                    *Encode(std::shared_ptr<cent_common::Task>(Report("elsewhere", 2))), Duration{}));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) got.push_back(RequestIdOf(q->Reserve(ReserveRequest{})));
  EXPECT_EQ(got, (std::vector<std::string>{"elsewhere", "known"}));
  EXPECT_EQ(Keys("queue/unwatched/reserved").size(), 2u);
  EXPECT_TRUE(Keys("queue/unwatched/ready").empty());
  q->Stop();
  rt->Stop();
}

// The watch brought the post (by hand here: the queue has no watch of its own). A move made at
// the next revision is answered at once, without waiting for the watch to bring the move back
// and without a read: it is the only change at its revision. With a change between the two (a
// ready key put elsewhere, sorting first, that the watch has not brought), the move still waits
// for the watch or, failing it, the read, and that key is served first.
TEST_F(QueueEngine, MoveAtTheRevisionAfterTheWatchedOneNeedsNoWait) {
  struct Case {
    const char* name;
    bool put_elsewhere;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"next revision", false, {"known"}}, {"a change between", true, {"elsewhere", "known"}}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_->DeleteFromPrefix(""));
    QueueTimings t;
    t.waitTime = Seconds(0.3);
    t.orderCheckRead = Seconds(1);
    auto rt = std::make_shared<Runtime>(2);
    auto q = HTTPQueue::NewHTTPQueue("adjacent", backend_, rt, t);
    q->MarkWatchReady();
    ASSERT_EQ(q->Reserve(ReserveRequest{})->task, nullptr);  // loads the (empty) index
    MustPost(*q, Report("known", 200));
    auto posted = Keys("queue/adjacent/ready");
    ASSERT_EQ(posted.size(), 1u);
    WatchedChange seen{posted[0].key, true, posted[0].mod_revision, posted[0].value, posted[0].lease};
    q->OnReadyChanges({&seen});
    if (c.put_elsewhere) {
      ASSERT_TRUE(backend_->PutKeyValue("queue/adjacent/ready/2/0_elsewhere",
                                        *Encode(std::shared_ptr<cent_common::Task>(Report("elsewhere", 2))), Duration{}));
    }
    uint64_t reads = q->page_reads();  // the index's load
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(RequestIdOf(q->Reserve(ReserveRequest{})));
    EXPECT_EQ(got, c.want);
    if (c.put_elsewhere)
      EXPECT_GT(q->page_reads(), reads);  // the watch never brought the move: decided by a read
    else
      EXPECT_EQ(q->page_reads(), reads);
    EXPECT_EQ(Keys("queue/adjacent/reserved").size(), c.want.size());
    EXPECT_TRUE(Keys("queue/adjacent/ready").empty());
    q->Stop();
    rt->Stop();
  }
}

// The process keeps only the first ready keys it knows of; the rest are found by reading once
// those are taken, in order.
TEST_F(QueueEngine, ReserveWithoutAReadBeyondTheKeysItKeeps) {
  QueueTimings t;
  t.waitTime = Seconds(0.3);
  auto& m = Manager(t);
  auto q = Queue(m, "long");
  ASSERT_EQ(q->Reserve(ReserveRequest{})->task, nullptr);  // an empty read
  const int n = 150;
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%03d", i);
    want.push_back(name);
    MustPost(*q, Report(name, 5));
  }
  uint64_t ranges = backend_->counters.ranges;
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(RequestIdOf(q->Reserve(ReserveRequest{})));
  EXPECT_EQ(got, want);
  // Reads only for the keys past the kept ones.
  EXPECT_GT(backend_->counters.ranges - ranges, 0u);
  EXPECT_LT(backend_->counters.ranges - ranges, uint64_t(n - 60));
  EXPECT_EQ(q->Reserve(ReserveRequest{})->task, nullptr);
}

TEST_F(QueueEngine, PurgeOfAQueueLeavesALongerNameAlone) {
  auto& m = Manager();
  auto a = Queue(m, "a");
  auto ab = Queue(m, "ab");
  MustPost(*a, Report("in-a"));
  MustPost(*ab, Report("in-ab"));
  ASSERT_TRUE(a->Purge());
  EXPECT_TRUE(Keys("queue/a/").empty());
  EXPECT_EQ(Keys("queue/ab/").size(), 1u);
}

TEST_F(QueueEngine, CleanDeletesDayOldTasksOfKnownQueuesOnly) {
  const int64_t now = NowUnix();
  QueueTimings t;
  t.now_unix = [now] { return now; };
  auto& m = Manager(t);
  auto q = Queue(m, "controller");
  auto put_raw = [&](const std::string& key, std::shared_ptr<cent_common::Task> task) {
    auto enc = Encode(task);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(backend_->Put(key, *enc));
  };
  auto with_ts = [](const std::string& id, int64_t ts) {
    auto r = Report(id);
    r->Timestamp = ts;
    return r;
  };
  put_raw("queue/controller/ready/1000/1_old", with_ts("old", now - 86401));
  put_raw("queue/controller/reserved/1000/2_oldres", with_ts("oldres", now - 90000));
  put_raw("queue/controller/ready/1000/3_edge", with_ts("edge", now - 86400));
  put_raw("queue/controller/ready/1000/4_zero", with_ts("zero", 0));
  ASSERT_TRUE(backend_->Put("queue/controller/ready/1000/5_raw", "undecodable"));
  put_raw("queue/untouched/ready/1000/6_old", with_ts("elsewhere", now - 200000));
  // "admin" is purged on the first call only.
  put_raw("queue/admin/ready/1000/7_admin", with_ts("admin1", now));

  ASSERT_TRUE(m.CleanQueues());
  std::set<std::string> left;
  for (auto& kv : Keys("queue/")) left.insert(kv.key);
  EXPECT_EQ(left, (std::set<std::string>{"queue/controller/ready/1000/3_edge", "queue/controller/ready/1000/4_zero",
                                         "queue/controller/ready/1000/5_raw", "queue/untouched/ready/1000/6_old"}));

  put_raw("queue/admin/ready/1000/8_admin", with_ts("admin2", now));
  ASSERT_TRUE(m.CleanQueues());
  EXPECT_EQ(Keys("queue/admin/").size(), 1u);
  EXPECT_EQ(m.queue_count(), 1u);  // the admin queue is not entered in the map
}

// The sweep's grace by record type, at the boundaries, with a fixed clock.
TEST_F(QueueEngine, SweepReleasesAfterTheGraceOfTheRecordType) {
  const int64_t now = NowUnix();
  QueueTimings t;
  t.now_unix = [now] { return now; };
  auto& m = Manager(t);
  auto q = Queue(m, "sweep");
  struct Case {
    std::string id;
    std::shared_ptr<cent_common::Task> task;
    int64_t expired_for;  // seconds since expiry; < 0: not expired; nullopt-like 1e9: never reserved
    bool released;
  };
  auto pull = [] { return std::make_shared<cent_common::PullTemplateRequest>(); };
  auto save = [] { return std::make_shared<cent_common::SaveImageRequest>(); };
  auto start = [] { return std::make_shared<cent_common::StartVmRequest>(); };
  std::vector<Case> cases = {
      {"pull25", pull(), 25, false}, {"pull30", pull(), 30, false}, {"pull31", pull(), 31, true},
      {"save60", save(), 60, false}, {"save61", save(), 61, true},  {"start10", start(), 10, false},
      {"start11", start(), 11, true}, {"report11", Report("x"), 11, true}, {"future", start(), -100, false},
      {"never", start(), 0, false},
  };
  int n = 0;
  for (auto& c : cases) {
    auto& h = dynamic_cast<cent_common::HasRequestId&>(*c.task);
    h.RequestId = c.id;
    h.ReserveExpiryTimestamp = c.id == "never" ? 0 : now - c.expired_for;
    auto enc = Encode(c.task);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(backend_->Put("queue/sweep/reserved/1000/" + std::to_string(++n) + "_" + c.id, *enc));
  }
  ASSERT_TRUE(q->CheckReservedAndKick());
  std::set<std::string> ready;
  for (auto& kv : Keys("queue/sweep/ready")) ready.insert(kv.key.substr(kv.key.find('_') + 1));
  for (auto& c : cases) EXPECT_EQ(ready.count(c.id) == 1, c.released) << c.id;
  // A released task keeps its expiry; reserved again with timeout 0 it is released again.
  auto r = q->Reserve(ReserveRequest{});
  ASSERT_TRUE(r && r->task);
  ASSERT_TRUE(q->CheckReservedAndKick());
  EXPECT_EQ(Keys("queue/sweep/ready").size(), ready.size());
}

TEST_F(QueueEngine, SweepLoopRunsUnderTheLockWithAShortTick) {
  QueueTimings t;
  t.tickTime = Seconds(0.2);
  auto& m = Manager(t);
  auto q = Queue(m, "swept");
  auto task = Report("stuck");
  task->ReserveExpiryTimestamp = NowUnix() - 100;
  ASSERT_TRUE(backend_->Put("queue/swept/reserved/1000/1_stuck", *Encode(task)));
  EXPECT_TRUE(Eventually([&] { return Keys("queue/swept/ready").size() == 1; }));
  // The lock lives under its own prefix and is gone between sweeps.
  EXPECT_TRUE(Eventually([&] { return Keys("sweeplocks/").empty(); }));
  EXPECT_TRUE(Keys("swept/").empty());
}

// The sweep takes the store's lock only for a queue holding a reservation that ran out: the
// lock keys written under "sweeplocks/" (seen through a watch) name the queue that had one
// every time it had one, and never the queues with nothing reserved or a reservation still
// running, which keep their keys. Sweeps of all three queues run on the same tick, so by the
// time the first queue has been swept several times the others have been swept too.
TEST_F(QueueEngine, SweepTakesTheLockOnlyWhereAReservationRanOut) {
  std::mutex mu;
  std::multiset<std::string> locked;  // queue names of the lock keys written
  pe::WatchOptions wo;
  wo.range_end = pe::PrefixRangeEnd("sweeplocks/");
  auto r0 = backend_->Client->Range(pe::RangeRequest::Prefix("sweeplocks/"), pe::CallOptions::WithTimeout(Seconds(5)));
  ASSERT_TRUE(r0);
  wo.start_revision = r0->header.revision + 1;  // every lock key written from now on
  wo.on_response = [&](pe::WatchResponse& r) {
    std::lock_guard lk(mu);
    for (const auto& ev : r.events)
      if (ev.type == pe::Event::Type::kPut) {
        std::string rest = ev.kv.key.substr(std::string("sweeplocks/queue/").size());
        locked.insert(rest.substr(0, rest.find('/')));
      }
  };
  auto watch = backend_->Client->Watch("sweeplocks/", wo);
  ASSERT_TRUE(watch);
  const int64_t now = NowUnix();
  auto running = Report("running");
  running->ReserveExpiryTimestamp = now + 3600;
  ASSERT_TRUE(backend_->Put("queue/held/reserved/1000/1_running", *Encode(running)));

  QueueTimings t;
  t.tickTime = Seconds(0.2);
  auto& m = Manager(t);
  auto ranOut = Queue(m, "ranout");
  auto idle = Queue(m, "idle");
  auto held = Queue(m, "held");
  constexpr int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    auto stuck = Report("stuck" + std::to_string(i));
    stuck->ReserveExpiryTimestamp = now - 100;
    ASSERT_TRUE(backend_->Put("queue/ranout/reserved/1000/" + std::to_string(i) + "_stuck", *Encode(stuck)));
    ASSERT_TRUE(Eventually([&] { return Keys("queue/ranout/reserved/").empty(); })) << "round " << i;
  }
  EXPECT_EQ(Keys("queue/ranout/ready/").size(), size_t(kRounds));
  watch->Cancel();
  std::lock_guard lk(mu);
  EXPECT_GE(locked.count("ranout"), size_t(kRounds));
  EXPECT_EQ(locked.count("idle"), 0u);
  EXPECT_EQ(locked.count("held"), 0u);
  EXPECT_EQ(Keys("queue/held/reserved/").size(), 1u);
  EXPECT_TRUE(Keys("queue/held/ready/").empty());
}

// The other controller process of SweepLockIsHeldByOneProcessAtATime: holds the lock of
// "cmd" until the parent says so.
TEST_F(QueueEngine, DISABLED_SweepLockHolderProcess) {
  auto b = NewBackend(Seconds(1));
  auto lock = b->ReserveLock(SweepLockPrefix("cmd"));
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(b->Put("test/lock-held", "1"));
  ASSERT_TRUE(Eventually([&] { return !Keys("test/lock-release").empty(); }, Seconds(60)));
  ASSERT_TRUE(b->ReserveUnLock(std::move(*lock)));
}

pid_t RunChildTest(const std::string& name, const std::string& endpoint) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KOVA_TEST_ETCD_ENDPOINT", endpoint.c_str(), 1);
    execl("/proc/self/exe", "queue_engine_test", "--gtest_also_run_disabled_tests",
          ("--gtest_filter=QueueEngine." + name).c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

bool ChildSucceeded(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(QueueEngine, SweepLockIsHeldByOneProcessAtATime) {
  pid_t holder = RunChildTest("DISABLED_SweepLockHolderProcess", endpoint_);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(Eventually([&] { return !Keys("test/lock-held").empty(); }));
  auto b = NewBackend(Seconds(1));
  auto lb = b->ReserveLock(SweepLockPrefix("cmd"));
  EXPECT_FALSE(lb);
  // The loser leaves neither a key nor a lease behind: only the holder's key is there.
  auto keys = Keys("sweeplocks/queue/cmd/");
  ASSERT_EQ(keys.size(), 1u);
  int64_t holder_lease = keys[0].lease;
  ASSERT_TRUE(backend_->Put("test/lock-release", "1"));
  ASSERT_TRUE(ChildSucceeded(holder));
  // Unlocking revoked the holder's lease and removed its key.
  EXPECT_TRUE(Keys("sweeplocks/").empty());
  auto ttl = backend_->client()->LeaseTimeToLive(holder_lease, false);
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->TTL, -1);
  auto lb2 = b->ReserveLock(SweepLockPrefix("cmd"));
  ASSERT_TRUE(lb2);
  ASSERT_TRUE(b->ReserveUnLock(std::move(*lb2)));
  EXPECT_TRUE(Keys("sweeplocks/").empty());
}

// Reservers of one process: take tasks until the queue stays empty, complete each, and
// write the request ids they got, one a line.
void RunReservers(HTTPQueue& q, QueueEtcdBackend& backend, int reservers, const std::atomic<bool>& posting_done,
                  std::vector<std::string>& got) {
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < reservers; ++i)
    threads.emplace_back([&] {
      for (;;) {
        auto r = q.Reserve(ReserveRequest{Seconds(120)});
        ASSERT_TRUE(r) << r.error().text();
        if (r->task) {
          ASSERT_TRUE(q.Done(r->id));
          std::lock_guard lk(mu);
          got.push_back(r->task->GetRequestId());
          continue;
        }
        if (posting_done) {
          auto left = backend.FirstUnder(StatePrefix(q.Name(), kStateReady));
          if (left && !*left) return;
        }
      }
    });
  for (auto& t : threads) t.join();
}

constexpr int kTasks = 2000;
constexpr int kReservers = 16;

// The second controller process of ExactlyOnceAcrossTwoProcesses.
TEST_F(QueueEngine, DISABLED_ReserverProcess) {
  const char* out = std::getenv("KOVA_QUEUE_RESERVER_OUT");
  ASSERT_NE(out, nullptr);
  QueueTimings t;
  t.waitTime = Seconds(0.5);
  auto& m = Manager(t);
  auto q = Queue(m, "shared");
  std::atomic<bool> done{false};
  std::thread flag([&] {
    // The parent posts for a while; this process stops once the marker key is there.
    while (!Keys("test/posting-done").size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
  });
  std::vector<std::string> got;
  RunReservers(*q, *backend_, kReservers, done, got);
  flag.join();
  std::ofstream f(out);
  for (auto& id : got) f << id << "\n";
}

TEST_F(QueueEngine, ExactlyOnceAcrossTwoProcesses) {
  auto dir = testsupport::MakeTempDir("queue-once");
  std::string out = dir + "/child.txt";
  // The child is this test binary running the disabled reserver test against the same etcd.
  setenv("KOVA_QUEUE_RESERVER_OUT", out.c_str(), 1);
  pid_t pid = RunChildTest("DISABLED_ReserverProcess", endpoint_);
  ASSERT_GT(pid, 0);
  QueueTimings t;
  t.waitTime = Seconds(0.5);
  auto& m = Manager(t);
  auto q = Queue(m, "shared");
  std::atomic<bool> posting_done{false};
  std::vector<std::string> got;
  std::thread reservers([&] { RunReservers(*q, *backend_, kReservers, posting_done, got); });
  // Four posters while both processes reserve.
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&, p] {
      for (int i = p; i < kTasks; i += 4) MustPost(*q, Report("t" + std::to_string(i)));
    });
  for (auto& th : posters) th.join();
  posting_done = true;
  ASSERT_TRUE(backend_->Put("test/posting-done", "1"));
  reservers.join();
  ASSERT_TRUE(ChildSucceeded(pid));

  std::map<std::string, int> seen;
  for (auto& id : got) ++seen[id];
  std::ifstream f(out);
  std::string line;
  size_t child = 0;
  while (std::getline(f, line)) {
    ++seen[line];
    ++child;
  }
  EXPECT_GT(child, 0u);
  EXPECT_GT(got.size(), 0u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTasks));
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(Keys("queue/shared/").empty());
  std::cerr << "store requests of this process: ranges " << backend_->counters.ranges << " txns "
            << backend_->counters.txns << " puts " << backend_->counters.puts << " deletes "
            << backend_->counters.deletes << " lost moves " << backend_->counters.lost << " parks " << q->parks() << "\n";
  testsupport::RemoveTree(dir);
}

TEST_F(QueueEngine, WatchersSurviveAStoreRestart) {
  auto& m = Manager();
  auto q = Queue(m, "node-r");
  std::string err;
  ASSERT_TRUE(etcd_->Restart(&err)) << err;
  // A waiting reserver is still woken by a post: the watch came back with the store.
  auto fut = std::async(std::launch::async, [&] { return q->Reserve(ReserveRequest{Seconds(5)}); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  // The client reconnects by itself; the first writes may fail while it does.
  ASSERT_TRUE(Eventually([&] { return q->Post({Report("after-restart"), {}}).has_value(); }));
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(RequestIdOf(r), "after-restart");
}

}  // namespace
}  // namespace kovaqueue::testing

namespace kovaqueue::testing {
namespace {

}  // namespace
}  // namespace kovaqueue::testing
