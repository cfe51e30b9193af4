// QueueCore: the state of one queue that its operations share, and the operations themselves.
// HTTPQueue fronts it; the waiting calls (ReserveOp, QueryOp: queue_wait.hpp) are given a
// reference to it and keep it alive while they run, so a call that outlives its queue's front
// still finds everything it touches. Internal to the queue's sources.
//
// Locking: `mu_` guards the index of ready keys, the keys being moved, the order checks, the
// lists of parked calls and the calls in flight. Work that a change or an answer starts is
// collected under it and run after it is released (wake-ups, order check continuations).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kovaqueue/queue.hpp"
#include "kovaqueue/ready_index.hpp"

namespace kovaqueue {

class WaitOp;

class QueueCore : public std::enable_shared_from_this<QueueCore> {
 public:
  QueueCore(std::string name, std::shared_ptr<QueueEtcdBackend> backend, std::shared_ptr<Runtime> runtime,
            QueueTimings timings);

  // ---- the operations HTTPQueue fronts (see queue.hpp)
  platform::Status AddTimeout(const cent_common::TimoutExtensionRequst& req);
  platform::Result<bool> DoneDeleting(std::string_view id);
  AnswerResult Get();
  platform::Result<std::pair<std::string, std::string>> GetString();
  platform::Status Purge();
  platform::Status Release(std::string_view id);
  // Without `wait` the reserve ends with nothing where it would park.
  HTTPQueue::CancelCall ReserveAsync(const cent_common::ReserveRequest& req, bool wait, TaskCallback done);
  HTTPQueue::CancelCall QueryAsync(const cent_common::QueueQuery& q, TaskCallback done);
  void PostAsync(const cent_common::PostRequest& req, std::function<void(platform::Result<std::string>)> done);
  platform::Result<cent_common::PreparedPost> PreparePost(const cent_common::PostRequest& req);
  void Posted(const cent_common::PreparedPost& post, int64_t revision);
  void DoneAsync(std::string_view id, std::function<void(platform::Status)> done);
  platform::Result<std::map<std::string, TaskPtr>> GetAll();
  platform::Status Clean();
  platform::Result<std::map<std::string, HTTPQueue::Inspected>> Inspect();
  platform::Status InspectEach(
      const std::function<platform::Status(const std::string& key, const HTTPQueue::Inspected&)>& fn);
  platform::Status CheckReservedAndKick();
  // Whether a reserved key holds a reservation that has run out (read without the sweep lock).
  platform::Result<bool> AnyReservationRunOut();
  void RunAdminTasks(std::shared_ptr<Runtime> on);
  void OnReadyChanges(const std::vector<const WatchedChange*>& changes) { applyChanges(changes, true); }
  void MarkWatchReady();
  void WatchLost();
  void Stop();
  bool WaitWatchersReady(platform::Duration timeout);
  bool watchers_ready() {
    std::lock_guard lk(mu_);
    return watch_ready_;
  }
  size_t waiting() {
    std::lock_guard lk(mu_);
    return cancels_.size();
  }
  size_t index_keys();
  size_t index_values();
  uint64_t page_decodes();
  bool idle();

  // ---- the index of ready keys (under mu). The index is usable once loaded and while the
  // watch runs; `then` runs on the work pool when a load or a window read it waits for ends.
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
  int64_t nowUnix() const { return timings_.now_unix(); }
  // When a reserve last found, by asking the store, that no ready key was left to take.
  bool confirmedRecentlyLocked() const {
    return std::chrono::steady_clock::now() - confirmed_at_ < std::chrono::seconds(1);
  }
  // The store answered a call of this process's back end within the last second.
  bool storeAnsweredRecently() const {
    return std::chrono::steady_clock::now() - backend->LastAnswer() < std::chrono::seconds(1);
  }

  // ---- state
  const std::string name_;
  const std::shared_ptr<QueueEtcdBackend> backend;
  const std::shared_ptr<Runtime> runtime_;
  QueueTimings timings_;

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool watch_ready_ = false;  // the owner's watch has been in place once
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
  std::chrono::steady_clock::time_point confirmed_at_{};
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
