// HTTPQueue: one named task queue kept in the store. Every task is a store key whose value is
// the task's payload text; every move between "ready" and "reserved" is an optimistic store
// transaction, so a task goes to exactly one taker, also across controller processes that share
// the store. Waiting reservers and queries park a continuation (no thread) until a write under
// the ready range wakes them or their 10-second timer runs out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/interfaces.hpp"
#include "kovaqueue/backend.hpp"
#include "kovaqueue/events.hpp"
#include "kovaqueue/keys.hpp"
#include "kovaqueue/ready_index.hpp"
#include "kovaqueue/runtime.hpp"

namespace kovaqueue {

class WaitOp;

using TaskPtr = std::shared_ptr<cent_common::Task>;
using TaskAndID = cent_common::QueuedTask;
using TaskResult = platform::Result<TaskAndID>;
using TaskCallback = std::function<void(TaskResult)>;

// Settings that tests shorten.
struct QueueTimings {
  platform::Duration tickTime = platform::Duration(60 * platform::Duration::Second);  // sweep period
  platform::Duration waitTime = platform::Duration(10 * platform::Duration::Second);  // reserve/query wait
  int reserveAttempts = 10;
  // A reserve's order check that the watch has not decided for this long is decided by a
  // store read.
  platform::Duration orderCheckRead = platform::Duration(platform::Duration::Second);
  int queryPageSize = 40;
  int watcherRestarts = 100;  // returns of a watch before the process gives up
  // A queue without keys in the store, waiting calls or calls for this long is forgotten by
  // its manager (with its sweep); it comes back on its next use.
  platform::Duration idleAfter = platform::Duration(10 * 60 * platform::Duration::Second);
  ReadyIndexLimits index;  // bounds of each queue's index of ready keys
  // Current Unix second, for the sweep's expiry arithmetic and Clean.
  std::function<int64_t()> now_unix;
};

// Grace after a reservation's expiry before the sweep releases the task, by record type.
int64_t SweepGraceSeconds(const cent_common::Task& task);
// The name under which the task's record is registered with the record encoding.
std::string RegisteredName(const cent_common::Task& task);

// One ready key of a query page with its decoded task (null, with the error, when the value
// does not decode). Decoded tasks are shared between queries and never changed.
struct PageEntry {
  KeyValue kv;
  std::shared_ptr<const cent_common::Task> task;
  std::optional<platform::Error> error;
};
using Page = std::vector<PageEntry>;

// One query candidate.
struct ScoredTask {
  int64_t score = 0;
  std::string key;
  std::shared_ptr<const cent_common::Task> task;
  KeyValue kv;
};

// Scores a page of ready keys against a query; the candidates come in no particular order.
std::vector<ScoredTask> scoreTasks(const Page& page, const cent_common::QueueQuery& q);
// The same over raw keys and values (decodes each).
std::vector<ScoredTask> scoreTasks(const std::vector<KeyValue>& page, const cent_common::QueueQuery& q);

class HTTPQueue : public cent_common::KovaQueue, public std::enable_shared_from_this<HTTPQueue> {
 public:
  // Makes the queue and starts its two watchers (not the sweep loop: the manager does that).
  // Without own watchers the queue is woken by its owner through OnReadyChanges (the manager
  // watches the ready ranges of all its queues with one store watch).
  static std::shared_ptr<HTTPQueue> NewHTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> backend,
                                                 std::shared_ptr<Runtime> runtime, QueueTimings timings = {},
                                                 bool own_watchers = true);
  ~HTTPQueue() override;

  // ---- KovaQueue
  platform::Status AddTimeout(const cent_common::TimoutExtensionRequst& req) override;
  platform::Status Done(std::string_view id) override;
  platform::Result<bool> DoneDeleting(std::string_view id) override;
  TaskResult Get() override;
  std::string Name() const override { return name_; }
  platform::Result<std::string> Post(const cent_common::PostRequest& req) override;
  platform::Status Purge() override;
  TaskResult Query(const cent_common::QueueQuery& q) override;
  platform::Status Release(std::string_view id) override;
  TaskResult Reserve(const cent_common::ReserveRequest& req) override;

  // The same waits without a thread: `done` runs on a pool thread when the call ends (or on
  // the caller's, when the call ends before returning). The returned function ends the call
  // early, for a caller whose client went: with nothing at once when the call is parked, else
  // before its next store move or wait. It may be called from any thread, more than once, and
  // after the call ended (then it does nothing); it does not block.
  using CancelCall = std::function<void()>;
  CancelCall ReserveAsync(const cent_common::ReserveRequest& req, TaskCallback done);
  CancelCall QueryAsync(const cent_common::QueueQuery& q, TaskCallback done);

  // Post and Done without waiting for the store: `done` runs once with the result, on the
  // store client's completion thread (or on the caller's, before returning, when the call
  // ends early or the back end cannot wait apart). It must not block nor make a blocking
  // store call.
  void PostAsync(const cent_common::PostRequest& req, std::function<void(platform::Result<std::string>)> done);
  void DoneAsync(std::string_view id, std::function<void(platform::Status)> done);

  // ---- further operations
  // Like Get, but the raw payload text: {payload, client id}.
  platform::Result<std::pair<std::string, std::string>> GetString();
  // Every key of the queue (both states) to its task; absent where the value does not decode.
  platform::Result<std::map<std::string, TaskPtr>> GetAll();
  // Deletes tasks whose header timestamp is set and more than a day old.
  platform::Status Clean();
  // Every task of every queue: store key to the decoded task, or to the stored text.
  struct Inspected {
    TaskPtr task;
    std::string raw;  // when the value does not decode
  };
  platform::Result<std::map<std::string, Inspected>> Inspect();
  // The same, one task at a time in key order, without holding them all: the range is read in
  // pages of about 2 MB of values. Stops at the first error of fn or of a read.
  platform::Status InspectEach(const std::function<platform::Status(const std::string& key, const Inspected&)>& fn);
  // One sweep pass: releases reservations expired for longer than their grace.
  platform::Status CheckReservedAndKick();
  // Starts the sweep loop: every tickTime, under the queue's store lock, as a timer task on
  // `on` (the queue's work pool when null).
  void RunAdminTasks(std::shared_ptr<Runtime> on = nullptr);

  // Changes under the ready range seen by the owner's watch (one batch, in revision order):
  // they keep the queue's index of ready keys up to date, and a new ready key wakes as many
  // waiting reservers as can use it and the waiting queries it concerns.
  void OnReadyChanges(const std::vector<const WatchedChange*>& changes);
  // The owner's watch covers every later change (after a gap too: the index is read again).
  void MarkWatchReady();
  // The owner's watch ended: until it is back the index cannot be trusted, and the waiting
  // calls look again (reading the store).
  void WatchLost();

  // Stops the watchers and the sweep loop, ends every waiting call with nothing, and joins.
  void Stop();

  // Wait until both watchers have their store watch in place (tests and start-up).
  bool WaitWatchersReady(platform::Duration timeout);
  bool watchers_ready() {
    std::lock_guard lk(mu_);
    return watchers_ready_ >= 2;
  }
  size_t waiting() const { return dbEvents->Listeners(reserveEventKey) + dbEvents->Listeners(queryEventKey); }
  // Calls parked right now, and how often any call has parked (a call that answers at once
  // never parks).
  int parked() const { return parked_; }
  uint64_t parks() const { return parks_; }

  // Store reads of query pages and payload decodes made for them (the benchmarks report them).
  uint64_t page_reads() const { return page_reads_; }
  uint64_t page_decodes();
  // Keys in the index of ready keys, and their values held (tests and benchmarks).
  size_t index_keys();
  size_t index_values();
  // No waiting call, no call in flight (the manager forgets such a queue when it is idle).
  bool idle();

  const std::string& reserve_event() const { return reserveEventKey; }
  const std::string& query_event() const { return queryEventKey; }
  std::shared_ptr<DBEvents> events() const { return dbEvents; }

 private:
  friend class WaitOp;
  friend class ReserveOp;
  friend class QueryOp;
  HTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> backend, std::shared_ptr<Runtime> runtime,
            QueueTimings timings);
  void runWatcher(const std::string& eventKey, bool reserve);
  // Index plumbing (under mu_). The index is usable once loaded and while the watch runs;
  // `then` runs on the work pool when a load or a window read it waits for ends.
  void whenIndexReadyLocked(std::function<void(platform::Status)> then);
  void startLoadLocked();
  // Reads the values of up to `count` keys from `from` on (with `from`), in one bounded read.
  void readWindowLocked(const std::string& from, size_t count, std::function<void(platform::Status)> then);
  // Starts a window read ahead of `it` when few keys with values are left ahead of it.
  void prefetchLocked(std::map<std::string, ReadyIndex::Entry>::iterator it, size_t count);
  // What a move of `kv` found, written into the index.
  void learnLocked(const KeyValue& kv, const MoveOutcome& out);
  // The order check of a reserve whose move committed at `revision`: once the watch has
  // brought every change of the ready range up to that revision, `then` learns whether a
  // ready key that sorts before `bound` (the first key of the index when the reserve chose)
  // was there at that revision. `then` runs once, outside the lock: at once when the watch
  // is that far already, else on the watch's thread; it is told "in order" without a check
  // when the index cannot tell (not live, a watch gap, the queue stops).
  using OrderCheck = std::function<void(bool in_order)>;
  void checkOrderLocked(int64_t revision, std::string bound, OrderCheck then, std::vector<std::function<void()>>& run);
  bool keyBeforeLocked(const std::string& bound, int64_t revision) const;
  // Pending order checks up to `revision` (all, when `all`) are decided, into `run`.
  void settleChecksLocked(int64_t revision, bool all, std::vector<std::function<void()>>& run);
  // A check that the watch has not decided in time (a change it never brought) is decided by
  // one read of the first key before its bound, so that no reserve waits for ever.
  void armCheckTimerLocked();
  void checkTimerFired();
  // Keys of the index not being moved by a call of this process.
  size_t freeKeysLocked() const;
  // Picks the waiting calls that a change wakes.
  void wakeReservesLocked(size_t n, std::vector<std::shared_ptr<WaitOp>>& out);
  void wakeQueriesLocked(const std::vector<std::string>& fresh, std::vector<std::shared_ptr<WaitOp>>& out);
  // A call that was woken for a ready key ended without it: another waiting call gets the turn.
  void passWake(bool reserve);
  void wakeAll();  // a watch gap: every waiting call looks again
  // Changes under the ready range, from the watch or from this process's own posts.
  void applyChanges(const std::vector<const WatchedChange*>& changes, bool from_watch);
  void scheduleSweepLocked();
  void sweepOnce();
  int64_t nowUnix() const;
  // Runs an async operation and waits for it (the blocking forms of Reserve and Query).
  TaskResult wait(const std::function<void(TaskCallback)>& start);

  std::string name_;
  std::shared_ptr<QueueEtcdBackend> backend;
  std::shared_ptr<Runtime> runtime_;
  QueueTimings timings_;
  std::shared_ptr<DBEvents> dbEvents;
  std::string reserveEventKey;
  std::string queryEventKey;

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int watchers_ready_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<Runtime> sweep_rt_;
  Runtime::TimerId sweep_timer_ = 0;
  bool sweeping_ = false;
  // Calls in flight, so that Stop can end them.
  std::map<uint64_t, std::function<void()>> cancels_;
  uint64_t next_call_ = 1;
  std::atomic<int> parked_{0};
  std::atomic<uint64_t> page_reads_{0};
  std::atomic<uint64_t> parks_{0};
  // The ready keys this process knows of (see ReadyIndex), with the calls waiting for a load
  // or a window read of it to end.
  ReadyIndex index_;
  std::vector<std::function<void(platform::Status)>> index_waiters_;
  bool window_reading_ = false;
  uint64_t watch_epoch_ = 0;  // starts of the watch: a load from before the last one is not used
  // When a reserve last found, by asking the store, that no ready key was left to take.
  std::chrono::steady_clock::time_point confirmed_at_{};
  bool confirmedRecentlyLocked() const {
    return std::chrono::steady_clock::now() - confirmed_at_ < std::chrono::seconds(1);
  }
  // Ready keys that a call of this process is moving right now: the others pass over them.
  std::set<std::string> inflight_;
  // The last revision of the ready range that the watch has brought into the index, and the
  // order checks waiting for the watch to reach theirs (by revision).
  int64_t watched_revision_ = 0;
  struct PendingCheck {
    std::string bound;
    OrderCheck then;
    std::chrono::steady_clock::time_point since;
  };
  std::multimap<int64_t, PendingCheck> order_checks_;
  Runtime::TimerId check_timer_ = 0;
  // Calls parked for a new ready key, oldest first.
  std::list<std::shared_ptr<WaitOp>> parked_reserves_, parked_queries_;
};

}  // namespace kovaqueue
