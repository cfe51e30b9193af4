#include "kovaqueue/queue.hpp"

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
// HTTPQueue

HTTPQueue::HTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> b, std::shared_ptr<Runtime> runtime,
                     QueueTimings timings)
    : name_(std::move(name)),
      backend(std::move(b)),
      runtime_(std::move(runtime)),
      timings_(std::move(timings)),
      dbEvents(std::make_shared<DBEvents>()),
      reserveEventKey(name_ + "/reserve"),
      queryEventKey(name_ + "/query"),
      index_(timings_.index) {
  if (!timings_.now_unix) timings_.now_unix = system_unix;
}

std::shared_ptr<HTTPQueue> HTTPQueue::NewHTTPQueue(std::string name, std::shared_ptr<QueueEtcdBackend> backend,
                                                   std::shared_ptr<Runtime> runtime, QueueTimings timings,
                                                   bool own_watchers) {
  std::shared_ptr<HTTPQueue> q(new HTTPQueue(std::move(name), std::move(backend), std::move(runtime), std::move(timings)));
  // The events exist before any call can register on them.
  q->dbEvents->NewEvent(q->reserveEventKey);
  q->dbEvents->NewEvent(q->queryEventKey);
  if (own_watchers) {
    q->threads_.emplace_back([q = q.get()] { q->runWatcher(q->reserveEventKey, true); });
    q->threads_.emplace_back([q = q.get()] { q->runWatcher(q->queryEventKey, false); });
  }
  return q;
}

HTTPQueue::~HTTPQueue() { Stop(); }

void HTTPQueue::Stop() {
  std::vector<std::function<void()>> cancels;
  std::vector<std::function<void()>> checks;
  {
    std::lock_guard lk(mu_);
    if (stop_.exchange(true) && threads_.empty() && !sweeping_ && cancels_.empty()) return;
    for (auto& [id, c] : cancels_) cancels.push_back(c);
    if (sweep_rt_ && sweep_timer_) sweep_rt_->Cancel(sweep_timer_);
    if (check_timer_) runtime_->Cancel(check_timer_);
    check_timer_ = 0;
    // Reserves that moved their task keep it: the watch that would check their order stops.
    settleChecksLocked(0, true, checks);
  }
  for (auto& f : checks) f();
  cv_.notify_all();
  backend->InterruptWatchers();
  for (auto& c : cancels) c();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !sweeping_; });
  }
  // Wait for the calls in flight to end (they finish with nothing once parked).
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(mu_);
      if (cancels_.empty()) break;
      for (auto& [id, c] : cancels_) cancels.push_back(c);
    }
    for (auto& c : cancels) c();
    cancels.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int64_t HTTPQueue::nowUnix() const { return timings_.now_unix(); }

bool HTTPQueue::WaitWatchersReady(Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout.chrono(), [&] { return watchers_ready_ >= 2 || stop_; }) && !stop_;
}

void HTTPQueue::runWatcher(const std::string& eventKey, bool reserve) {
  if (reserve && sevlog::V(5)) sevlog::Info("Starting reserve watcher");
  const std::string prefix = StatePrefix(name_, kStateReady);
  bool counted = false;
  for (int i = 0; i < timings_.watcherRestarts && !stop_; ++i) {
    auto st = backend->RunWatcherForPrefix(
        prefix,
        [this, reserve](const std::vector<WatchedChange>& changes) {
          // One watcher keeps the index (and wakes the waiting calls of both kinds).
          if (!reserve) return;
          std::vector<const WatchedChange*> batch;
          for (auto& c : changes) batch.push_back(&c);
          OnReadyChanges(batch);
        },
        stop_,
        [this, &counted, reserve] {
          if (counted) {
            // Back after a gap: what the watch missed is read again.
            if (reserve) MarkWatchReady();
            return;
          }
          counted = true;
          {
            std::lock_guard lk(mu_);
            ++watchers_ready_;
          }
          cv_.notify_all();
        });
    if (stop_) return;
    if (reserve) WatchLost();
    if (!st) sevlog::Errorf("%v", st.error());
    sevlog::Info(reserve ? "RunWatcherForPrefix returned " : "RunWatcherForPrefix query returned ");
  }
  if (stop_) return;
  sevlog::Fatal(reserve ? "Can't watch reserve requests" : "Can't watch query requests");
}

Result<std::string> HTTPQueue::Post(const cent_common::PostRequest& req) {
  return awaitResult<Result<std::string>>(
      [&](std::function<void(Result<std::string>)> done) { PostAsync(req, std::move(done)); });
}

void HTTPQueue::PostAsync(const cent_common::PostRequest& req, std::function<void(Result<std::string>)> done) {
  if (!req.Task) return done(platform::fail("no task to post"));
  auto job = createJobID();
  if (!job) return done(std::unexpected(job.error()));
  uint64_t priority = req.Task->GetPriority();
  if (priority == 0) priority = kDefaultPriority;
  req.Task->CreateTimestamp();
  auto payload = Encode(req.Task);
  if (!payload) return done(std::unexpected(payload.error()));
  QueueKey k{name_, std::string(kStateReady), priority, *job};
  backend->PutKeyValueAsync(k.StoreKey(), *payload, req.TTL,
                            [self = shared_from_this(), id = k.ClientID(), done = std::move(done)](
                                Result<KeyValue> written) {
                              if (!written) return done(std::unexpected(written.error()));
                              // The index learns the key now (the watch reports it later).
                              WatchedChange c{written->key, true, written->mod_revision, written->value,
                                              written->lease};
                              self->applyChanges({&c}, /*from_watch=*/false);
                              done(id);
                            });
}

void HTTPQueue::DoneAsync(std::string_view id, std::function<void(Status)> done) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) {
    if (sevlog::V(9)) sevlog::Infof("key error: %s", sevlog::Untrusted(key.error().text()));
    return done(std::unexpected(key.error()));
  }
  auto k = key->StoreKey();
  if (sevlog::V(9)) sevlog::Infof("Deleting queue key %s", sevlog::Untrusted(k));
  backend->DeleteAsync(k, [done = std::move(done)](Status st) { done(std::move(st)); });
}

TaskResult HTTPQueue::wait(const std::function<void(TaskCallback)>& start) {
  return awaitResult<TaskResult>(start);
}

TaskResult HTTPQueue::Get() {
  auto first = backend->FirstUnder(StatePrefix(name_, kStateReady));
  if (!first) return std::unexpected(first.error());
  if (!*first) return nothing();
  auto task = Decode((*first)->value);
  if (!task) {
    if (sevlog::V(9)) sevlog::Info("decode err!!");
    return std::unexpected(task.error());
  }
  auto key = queueKeyfromString((*first)->key);
  if (!key) return std::unexpected(key.error());
  return TaskAndID{*task, key->ClientID()};
}

Result<std::pair<std::string, std::string>> HTTPQueue::GetString() {
  auto first = backend->FirstUnder(StatePrefix(name_, kStateReady));
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::pair<std::string, std::string>{};
  auto key = queueKeyfromString((*first)->key);
  if (!key) return std::unexpected(key.error());
  return std::pair<std::string, std::string>{(*first)->value, key->ClientID()};
}

Status HTTPQueue::Done(std::string_view id) {
  return awaitResult<Status>([&](std::function<void(Status)> done) { DoneAsync(id, std::move(done)); });
}

Result<bool> HTTPQueue::DoneDeleting(std::string_view id) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) return std::unexpected(key.error());
  return backend->DeleteExisting(key->StoreKey());
}

Status HTTPQueue::Release(std::string_view id) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key) {
    sevlog::Errorf("Error getting %s %s", sevlog::Untrusted(id), sevlog::Untrusted(key.error().text()));
    return std::unexpected(key.error());
  }
  auto from = key->StoreKey();
  auto to = key->WithState(kStateReady).StoreKey();
  if (from == to) return {};
  auto st = backend->MoveAndDelete(from, to);
  if (!st) {
    sevlog::Errorf("Could not release %s", sevlog::Untrusted(id));
    return st;
  }
  return {};
}

Status HTTPQueue::AddTimeout(const cent_common::TimoutExtensionRequst& req) {
  if (sevlog::V(1)) sevlog::Infof("Adding %v timeout to %s %s", req.Timeout, name_, sevlog::Untrusted(req.ID));
  auto key = queueKeyFromQueueID(name_, req.ID);
  if (!key) {
    if (sevlog::V(9)) sevlog::Infof("key error: %s", sevlog::Untrusted(key.error().text()));
    return std::unexpected(key.error());
  }
  auto k = key->StoreKey();
  auto cur = backend->GetKey(k);
  if (!cur) return std::unexpected(cur.error());
  auto missing = [&]() -> Status {
    sevlog::Errorf("Could not add timeout for %s %s key not found", name_, sevlog::Untrusted(req.ID));
    return {};
  };
  if (!*cur) return missing();
  auto task = Decode((*cur)->value);
  if (!task) return std::unexpected(task.error());
  if (!*task) return platform::fail("no task stored under " + k);
  if (sevlog::V(1)) sevlog::Infof("%s %s Current expiry: %d", name_, sevlog::Untrusted(req.ID), (*task)->GetReserveExpiry());
  (*task)->SetReserveExpiry(req.Timeout);
  auto enc = Encode(*task);
  if (!enc) return std::unexpected(enc.error());
  // Written only if nobody completed, released or swept the task since it was read: a plain
  // write would bring a finished task back.
  auto written = backend->PutIf(k, *enc, (*cur)->mod_revision);
  if (!written) return std::unexpected(written.error());
  if (!*written) return missing();
  if (sevlog::V(1))
    sevlog::Infof("Timeout added succesfully %s %s New expiry: %d", name_, sevlog::Untrusted(req.ID), (*task)->GetReserveExpiry());
  return {};
}

}  // namespace kovaqueue
