/*
 * Carries out the operations on one queue's tasks, each stored under a key that holds its state,
 * priority and id, so changing a task's state means moving it to another key. HTTPQueue is a thin
 * front over a shared QueueCore; where the core answers through a callback, the front's blocking
 * methods wait for it with awaitResult. A posted task enters the core's index once its write is
 * known, ahead of the watch. mu_ guards the index, the timers and the list of open calls, and Stop
 * runs the callbacks it gathers there only after releasing it.
 */
#include "kovaqueue/queue_core.hpp"

#include <chrono>

#include "kovaqueue/encoding.hpp"
#include "kovaqueue/queue_wait.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Sprintf;
using platform::Status;

namespace {

int64_t system_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

using detail::awaitResult;
using detail::nothing;

// ---------------------------------------------------------------------------------------------
// QueueCore

QueueCore::QueueCore(std::string name, std::shared_ptr<QueueEtcdBackend> b, std::shared_ptr<Runtime> runtime,
                     QueueTimings timings)
    : name_(std::move(name)),
      backend(std::move(b)),
      runtime_(std::move(runtime)),
      timings_(std::move(timings)),
      index_(timings_.index) {
  // A caller may supply its own clock in the timings; the system clock, in whole seconds, fills in
  // when there is none.
  if (!timings_.now_unix) timings_.now_unix = system_unix;
}

// Cancels the timers and the open calls, then waits for a running sweep without limit and for the
// calls with a limit. It must not be called with mu_ held or from the sweep itself, which it would
// wait for.
void QueueCore::Stop() {
  std::vector<std::function<void()>> cancels;
  std::vector<std::function<void()>> checks;
  {
    std::lock_guard lk(mu_);
    // exchange gives the earlier value, so the first call always goes on. A repeated call returns
    // here only when no sweep runs and no call is open; otherwise it goes through the same waiting
    // again.
    if (stop_.exchange(true) && !sweeping_ && cancels_.empty()) return;
    // Copied, to be run with mu_ free: the wait below needs cancels_ to empty, which cannot happen
    // while this lock is held.
    for (auto& [id, c] : cancels_) cancels.push_back(c);
    if (sweep_rt_ && sweep_timer_) sweep_rt_->Cancel(sweep_timer_);
    if (check_timer_) runtime_->Cancel(check_timer_);
    check_timer_ = 0;
    // Reserves that moved their task keep it: the watch that would check their order stops.
    settleChecksLocked(0, true, checks);
  }
  for (auto& f : checks) f();
  // Wakes WaitWatchersReady too, whose condition includes stop_.
  cv_.notify_all();
  for (auto& c : cancels) c();
  {
    std::unique_lock lk(mu_);
    // Cancelling the timer does not end a sweep that is already running, hence this wait.
    cv_.wait(lk, [&] { return !sweeping_; });
  }
  // Wait for the calls in flight to end (they finish with nothing once parked).
  for (int i = 0; i < 2000; ++i) {
    {
      // 2000 rounds of 5 ms limit this wait to about ten seconds, plus the time the cancels take.
      // The list is copied afresh in each round to reach calls that were entered after the first
      // copy.
      std::lock_guard lk(mu_);
      if (cancels_.empty()) break;
      for (auto& [id, c] : cancels_) cancels.push_back(c);
    }
    for (auto& c : cancels) c();
    cancels.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool QueueCore::WaitWatchersReady(Duration timeout) {
  std::unique_lock lk(mu_);
  // False on a time-out and also when the queue stops, even if the watch was ready by then.
  return cv_.wait_for(lk, timeout.chrono(), [&] { return watch_ready_ || stop_; }) && !stop_;
}

// Failures before the write call done directly, on the caller's thread and before this method
// returns; later outcomes arrive through the back end's callback.
void QueueCore::PostAsync(const cent_common::PostRequest& req, std::function<void(Result<std::string>)> done) {
  if (!req.Task) return done(platform::fail("no task to post"));
  auto job = createJobID();
  if (!job) return done(std::unexpected(job.error()));
  uint64_t priority = req.Task->GetPriority();
  // Zero counts as not set. For queue "n1" it gives the store key queue/n1/ready/1000/<job>, and
  // the client gets ready/1000/<job>.
  if (priority == 0) priority = kDefaultPriority;
  // Changes the caller's task, and must come before Encode so that the stored payload carries the
  // time.
  req.Task->CreateTimestamp();
  auto payload = Encode(req.Task);
  if (!payload) return done(std::unexpected(payload.error()));
  QueueKey k{name_, std::string(kStateReady), priority, *job};
  // self keeps the core alive until the store has answered, even if its HTTPQueue is gone by then.
  backend->PutKeyValueAsync(k.StoreKey(), *payload, req.TTL,
                            [self = shared_from_this(), id = k.ClientID(), done = std::move(done)](
                                Result<KeyValue> written) {
                              if (!written) return done(std::unexpected(written.error()));
                              // The index learns the key now (the watch reports it later).
                              WatchedChange c{written->key, true, written->mod_revision, written->value,
                                              written->lease};
                              self->applyChanges({&c}, /*from_watch=*/false);
                              // Comes after applyChanges, so the index has been told of the key
                              // before the caller learns the id.
                              done(id);
                            });
}

// The steps of PostAsync without the write: the caller writes Key and Value to the store itself
// and then reports the revision through Posted.
Result<cent_common::PreparedPost> QueueCore::PreparePost(const cent_common::PostRequest& req) {
  if (!req.Task) return platform::fail("no task to post");
  // A time to live needs a lease, and PreparedPost has no place for one.
  if (req.TTL.ns != 0) return platform::fail("a post with a time to live is written by Post");
  auto job = createJobID();
  if (!job) return std::unexpected(job.error());
  uint64_t priority = req.Task->GetPriority();
  if (priority == 0) priority = kDefaultPriority;
  req.Task->CreateTimestamp();
  auto payload = Encode(req.Task);
  if (!payload) return std::unexpected(payload.error());
  QueueKey k{name_, std::string(kStateReady), priority, *job};
  return cent_common::PreparedPost{k.StoreKey(), std::move(*payload), k.ClientID()};
}

void QueueCore::Posted(const cent_common::PreparedPost& post, int64_t revision) {
  // As after Post: the index learns the key now (the watch reports it later).
  if (revision <= 0) return;
  // The lease is 0 because PreparePost refuses posts with a time to live.
  WatchedChange c{post.Key, true, revision, post.Value, 0};
  applyChanges({&c}, /*from_watch=*/false);
}

// The id names the state as well, so the delete reaches only the key in that state. Once a task
// has moved from reserved to ready, its old reserved id no longer points at it.
void QueueCore::DoneAsync(std::string_view id, std::function<void(Status)> done) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) {
    if (sevlog::V(9)) sevlog::Infof("key error: %s", sevlog::Untrusted(key.error().text()));
    return done(std::unexpected(key.error()));
  }
  auto k = key->StoreKey();
  if (sevlog::V(9)) sevlog::Infof("Deleting queue key %s", sevlog::Untrusted(k));
  backend->DeleteAsync(k, [done = std::move(done)](Status st) { done(std::move(st)); });
}

// Reads the first ready task without reserving it: the key stays as it is, so two calls can return
// the same task.
AnswerResult QueueCore::Get() {
  auto first = backend->FirstUnder(StatePrefix(name_, kStateReady));
  if (!first) return std::unexpected(first.error());
  // Two levels: the check above is for a failed read, this one for a queue with no ready key,
  // which is not an error.
  if (!*first) return nothing();
  auto task = Decode((*first)->value);
  if (!task) {
    if (sevlog::V(9)) sevlog::Info("decode err!!");
    return std::unexpected(task.error());
  }
  auto key = queueKeyfromString((*first)->key);
  if (!key) return std::unexpected(key.error());
  return TaskAndID{{*task, key->ClientID()}, std::move((*first)->value)};
}

// Like Get but without decoding, so a payload that Decode would refuse is still returned. With no
// ready task both strings are empty.
Result<std::pair<std::string, std::string>> QueueCore::GetString() {
  auto first = backend->FirstUnder(StatePrefix(name_, kStateReady));
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::pair<std::string, std::string>{};
  auto key = queueKeyfromString((*first)->key);
  if (!key) return std::unexpected(key.error());
  return std::pair<std::string, std::string>{(*first)->value, key->ClientID()};
}

// Unlike DoneAsync, this passes on the bool of DeleteExisting besides a failure.
Result<bool> QueueCore::DoneDeleting(std::string_view id) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) return std::unexpected(key.error());
  return backend->DeleteExisting(key->StoreKey());
}

Status QueueCore::Release(std::string_view id) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) {
    sevlog::Errorf("Error getting %s %s", sevlog::Untrusted(id), sevlog::Untrusted(key.error().text()));
    return std::unexpected(key.error());
  }
  auto from = key->StoreKey();
  // Only the state changes: in queue "n1", reserved/1000/x moves from queue/n1/reserved/1000/x to
  // queue/n1/ready/1000/x. Priority and task id stay, so the task returns to its old place in the
  // order.
  auto to = key->WithState(kStateReady).StoreKey();
  // An id that is already ready would be moved onto its own key; it counts as released and the
  // store is not asked.
  if (from == to) return {};
  auto st = backend->MoveAndDelete(from, to);
  if (!st) {
    sevlog::Errorf("Could not release %s", sevlog::Untrusted(id));
    return st;
  }
  return {};
}

// Reads the stored task, sets the new expiry in it and writes it back only if the key is unchanged
// since the read.
Status QueueCore::AddTimeout(const cent_common::TimoutExtensionRequst& req) {
  if (sevlog::V(1)) sevlog::Infof("Adding %v timeout to %s %s", req.Timeout, name_, sevlog::Untrusted(req.ID));
  auto key = queueKeyFromQueueID(name_, req.ID);
  if (!key) {
    if (sevlog::V(9)) sevlog::Infof("key error: %s", sevlog::Untrusted(key.error().text()));
    return std::unexpected(key.error());
  }
  auto k = key->StoreKey();
  auto cur = backend->GetKey(k);
  if (!cur) return std::unexpected(cur.error());
  // A task that is gone is logged but answered with success; only a bad id, a store failure or an
  // unusable payload is an error to the caller.
  auto missing = [&]() -> Status {
    sevlog::Errorf("Could not add timeout for %s %s key not found", name_, sevlog::Untrusted(req.ID));
    return {};
  };
  if (!*cur) return missing();
  auto task = Decode((*cur)->value);
  if (!task) return std::unexpected(task.error());
  // Decoding can succeed and still give no task; the pointer is checked before its use below.
  if (!*task) return platform::fail("no task stored under " + k);
  if (sevlog::V(1)) sevlog::Infof("%s %s Current expiry: %d", name_, sevlog::Untrusted(req.ID), (*task)->GetReserveExpiry());
  (*task)->SetReserveExpiry(req.Timeout);
  // The expiry is part of the payload, so the whole task is encoded again.
  auto enc = Encode(*task);
  if (!enc) return std::unexpected(enc.error());
  // Written only if nobody completed, released or swept the task since it was read: a plain
  // write would bring a finished task back.
  auto written = backend->PutIf(k, *enc, (*cur)->mod_revision);
  if (!written) return std::unexpected(written.error());
  // False means that the key's revision is no longer the one read above, so nothing was written.
  if (!*written) return missing();
  if (sevlog::V(1))
    sevlog::Infof("Timeout added succesfully %s %s New expiry: %d", name_, sevlog::Untrusted(req.ID), (*task)->GetReserveExpiry());
  return {};
}

// ---------------------------------------------------------------------------------------------
// HTTPQueue: the front of one QueueCore.

std::shared_ptr<HTTPQueue> HTTPQueue::NewHTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> backend,
                                                   std::shared_ptr<Runtime> runtime, QueueTimings timings) {
  auto core = std::make_shared<QueueCore>(std::move(name), std::move(backend), std::move(runtime), std::move(timings));
  return std::shared_ptr<HTTPQueue>(new HTTPQueue(std::move(core)));
}

// Callbacks can share ownership of the core, so dropping the pointer alone would not end its calls
// and its sweep.
HTTPQueue::~HTTPQueue() { core_->Stop(); }

Status HTTPQueue::AddTimeout(const cent_common::TimoutExtensionRequst& req) { return core_->AddTimeout(req); }
Status HTTPQueue::Done(std::string_view id) {
  // Capturing by reference works because awaitResult returns only once it has the answer, so id
  // and the lambda outlive the call.
  return awaitResult<Status>([&](std::function<void(Status)> done) { core_->DoneAsync(id, std::move(done)); });
}
Result<bool> HTTPQueue::DoneDeleting(std::string_view id) { return core_->DoneDeleting(id); }
Result<std::string> HTTPQueue::DoneKey(std::string_view id) {
  // Only works out the store key; the task is neither looked up nor deleted.
  auto key = queueKeyFromQueueID(core_->name_, id);
  if (!key) return std::unexpected(key.error());
  return key->StoreKey();
}
namespace {
// Moves out just the QueuedTask part of the answer; the raw stored value that Get keeps beside it
// is dropped.
TaskResult plain(AnswerResult r) {
  if (!r) return std::unexpected(r.error());
  return std::move(static_cast<cent_common::QueuedTask&>(*r));
}
}  // namespace

TaskResult HTTPQueue::Get() { return plain(core_->Get()); }
std::string HTTPQueue::Name() const { return core_->name_; }
Result<std::string> HTTPQueue::Post(const cent_common::PostRequest& req) {
  return awaitResult<Result<std::string>>(
      [&](std::function<void(Result<std::string>)> done) { core_->PostAsync(req, std::move(done)); });
}
Result<cent_common::PreparedPost> HTTPQueue::PreparePost(const cent_common::PostRequest& req) {
  return core_->PreparePost(req);
}
void HTTPQueue::Posted(const cent_common::PreparedPost& post, int64_t revision) { core_->Posted(post, revision); }
Status HTTPQueue::Purge() { return core_->Purge(); }
TaskResult HTTPQueue::Query(const cent_common::QueueQuery& q) {
  return plain(awaitResult<AnswerResult>([&](TaskCallback cb) { core_->QueryAsync(q, std::move(cb)); }));
}
Status HTTPQueue::Release(std::string_view id) { return core_->Release(id); }
TaskResult HTTPQueue::Reserve(const cent_common::ReserveRequest& req) {
  // This flag is all that differs between Reserve, which passes true, and ReserveNow, which passes
  // false.
  return plain(awaitResult<AnswerResult>([&](TaskCallback cb) { core_->ReserveAsync(req, true, std::move(cb)); }));
}
TaskResult HTTPQueue::ReserveNow(const cent_common::ReserveRequest& req) {
  return plain(awaitResult<AnswerResult>([&](TaskCallback cb) { core_->ReserveAsync(req, false, std::move(cb)); }));
}
void HTTPQueue::ReserveNowAsync(const cent_common::ReserveRequest& req, std::function<void(TaskResult)> done) {
  // The cancel handle that the core returns is dropped, so a caller of this method cannot call the
  // reserve off.
  core_->ReserveAsync(req, false, [done = std::move(done)](AnswerResult r) { done(plain(std::move(r))); });
}
size_t HTTPQueue::ReadyUntaken() {
  std::lock_guard lk(core_->mu_);
  // Zero also stands for an index that is not live, so it does not prove that the queue is empty.
  return core_->index_.live() ? core_->freeKeysLocked() : 0;
}
HTTPQueue::CancelCall HTTPQueue::ReserveAsync(const cent_common::ReserveRequest& req, TaskCallback done) {
  return core_->ReserveAsync(req, true, std::move(done));
}
HTTPQueue::CancelCall HTTPQueue::QueryAsync(const cent_common::QueueQuery& q, TaskCallback done) {
  return core_->QueryAsync(q, std::move(done));
}
void HTTPQueue::PostAsync(const cent_common::PostRequest& req, std::function<void(Result<std::string>)> done) {
  core_->PostAsync(req, std::move(done));
}
void HTTPQueue::DoneAsync(std::string_view id, std::function<void(Status)> done) {
  core_->DoneAsync(id, std::move(done));
}
Result<std::pair<std::string, std::string>> HTTPQueue::GetString() { return core_->GetString(); }
Result<std::map<std::string, TaskPtr>> HTTPQueue::GetAll() { return core_->GetAll(); }
Status HTTPQueue::Clean() { return core_->Clean(); }
Result<std::map<std::string, HTTPQueue::Inspected>> HTTPQueue::Inspect() { return core_->Inspect(); }
Status HTTPQueue::InspectEach(const std::function<Status(const std::string& key, const Inspected&)>& fn) {
  return core_->InspectEach(fn);
}
Status HTTPQueue::CheckReservedAndKick() { return core_->CheckReservedAndKick(); }
// The sweep's timer belongs to the pool given here, and Stop cancels it there rather than on
// runtime_.
void HTTPQueue::RunAdminTasks(std::shared_ptr<Runtime> on) { core_->RunAdminTasks(std::move(on)); }
void HTTPQueue::OnReadyChanges(const std::vector<const WatchedChange*>& changes) { core_->OnReadyChanges(changes); }
void HTTPQueue::MarkWatchReady() { core_->MarkWatchReady(); }
void HTTPQueue::WatchLost() { core_->WatchLost(); }
void HTTPQueue::Stop() { core_->Stop(); }
bool HTTPQueue::WaitWatchersReady(Duration timeout) { return core_->WaitWatchersReady(timeout); }
bool HTTPQueue::watchers_ready() { return core_->watchers_ready(); }
size_t HTTPQueue::waiting() { return core_->waiting(); }
int HTTPQueue::parked() const { return core_->parked_; }
uint64_t HTTPQueue::parks() const { return core_->parks_; }
uint64_t HTTPQueue::page_reads() const { return core_->page_reads_; }
uint64_t HTTPQueue::page_decodes() { return core_->page_decodes(); }
size_t HTTPQueue::index_keys() { return core_->index_keys(); }
size_t HTTPQueue::index_values() { return core_->index_values(); }
// ForgetIdleQueues calls this with the manager's queueLock held, so it must not wait for anything
// that needs that lock.
bool HTTPQueue::idle() { return core_->idle(); }

}  // namespace kovaqueue
