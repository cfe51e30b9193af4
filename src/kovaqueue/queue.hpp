// HTTPQueue: one named task queue kept in the store. Every task is a store key whose value is
// the task's payload text; every move between "ready" and "reserved" is an optimistic store
// transaction, so a task goes to exactly one taker, also across controller processes that share
// the store. Waiting reservers and queries park a continuation (no thread) until a write under
// the ready range wakes them or their 10-second timer runs out. The queue's owner (the
// manager) watches the ready range and hands the changes in; the state the operations share
// lives in one internal type, QueueCore (queue_core.hpp), that HTTPQueue fronts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "cent_common/interfaces.hpp"
#include "kovaqueue/backend.hpp"
#include "kovaqueue/keys.hpp"
#include "kovaqueue/ready_index.hpp"
#include "kovaqueue/runtime.hpp"

namespace kovaqueue {

class QueueCore;

using TaskPtr = std::shared_ptr<cent_common::Task>;
using TaskResult = platform::Result<cent_common::QueuedTask>;
// The answer of an asynchronous reserve or query: the task with its client id and its payload
// text as the queue stored it, so that an HTTP answer sends that text on instead of encoding
// the task again.
struct TaskAndID : cent_common::QueuedTask {
  std::string payload;
};
using AnswerResult = platform::Result<TaskAndID>;
using TaskCallback = std::function<void(AnswerResult)>;

// A queue that can reserve without waiting. A ready task is taken as Reserve takes it (a move
// lost to another process goes on with the next ready task); where Reserve would wait for a
// new task, nothing (no task) is answered at once.
class ReservesNow {
 public:
  virtual ~ReservesNow() = default;
  virtual TaskResult ReserveNow(const cent_common::ReserveRequest& req) = 0;
  // ReserveNow without holding the caller: `done` runs once with the result, on a pool thread
  // (or on the caller's, when the call ends before returning). A caller can so move its next
  // task while it still works on the one before.
  virtual void ReserveNowAsync(const cent_common::ReserveRequest& req, std::function<void(TaskResult)> done) = 0;
  // Ready tasks this process knows of that none of its calls is moving (0 while it cannot
  // tell): how many a ReserveNow would find at once, about.
  virtual size_t ReadyUntaken() = 0;
};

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

class HTTPQueue : public cent_common::KovaQueue, public ReservesNow {
 public:
  // Makes the queue (not its sweep loop: the manager starts that). The queue is woken by its
  // owner through OnReadyChanges: the manager watches the ready ranges of all its queues with
  // one store watch, and calls MarkWatchReady once that watch covers every later change.
  static std::shared_ptr<HTTPQueue> NewHTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> backend,
                                                 std::shared_ptr<Runtime> runtime, QueueTimings timings = {});
  ~HTTPQueue() override;

  // ---- KovaQueue
  platform::Status AddTimeout(const cent_common::TimoutExtensionRequst& req) override;
  platform::Status Done(std::string_view id) override;
  platform::Result<bool> DoneDeleting(std::string_view id) override;
  platform::Result<std::string> DoneKey(std::string_view id) override;
  TaskResult Get() override;
  std::string Name() const override;
  platform::Result<std::string> Post(const cent_common::PostRequest& req) override;
  platform::Result<cent_common::PreparedPost> PreparePost(const cent_common::PostRequest& req) override;
  void Posted(const cent_common::PreparedPost& post, int64_t revision) override;
  platform::Status Purge() override;
  TaskResult Query(const cent_common::QueueQuery& q) override;
  platform::Status Release(std::string_view id) override;
  TaskResult Reserve(const cent_common::ReserveRequest& req) override;
  // ---- ReservesNow
  TaskResult ReserveNow(const cent_common::ReserveRequest& req) override;
  void ReserveNowAsync(const cent_common::ReserveRequest& req, std::function<void(TaskResult)> done) override;
  size_t ReadyUntaken() override;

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

  // Ends every waiting call with nothing, stops the sweep loop, and waits for the calls in
  // flight.
  void Stop();

  // Waits until the owner's watch is in place (tests and start-up).
  bool WaitWatchersReady(platform::Duration timeout);
  bool watchers_ready();
  // Calls (reserves and queries) that have started and not ended.
  size_t waiting();
  // Calls parked right now, and how often any call has parked (a call that answers at once
  // never parks).
  int parked() const;
  uint64_t parks() const;

  // Store reads of query pages and payload decodes made for them (the benchmarks report them).
  uint64_t page_reads() const;
  uint64_t page_decodes();
  // Keys in the index of ready keys, and their values held (tests and benchmarks).
  size_t index_keys();
  size_t index_values();
  // No waiting call, no call in flight (the manager forgets such a queue when it is idle).
  bool idle();

 private:
  explicit HTTPQueue(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<QueueCore> core_;
};

}  // namespace kovaqueue
