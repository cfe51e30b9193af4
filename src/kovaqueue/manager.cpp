/*
 * Keeps one HTTPQueue per name and runs the background work around them: a watcher thread that
 * hands store changes to the queues, sweeps on a timer pool, and a janitor that drops unused
 * queues. queueLock guards the map and the last-use times, dispatchLock_ the weak list that the
 * watcher walks. Making a queue through GetHTTPQueue takes queueLock first and dispatchLock_
 * inside it, so code under dispatchLock_ must not ask for queueLock. Change and readiness calls
 * into the queues are made after dispatchLock_ is released.
 */
#include "kovaqueue/manager.hpp"

#include <malloc.h>

#include <vector>

#include "kovaqueue/backend_etcd.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

namespace {
// Threads of the sweeps' timer pool. A sweep may wait for the store's sweep lock, which
// another process can hold; a second thread keeps the other queues' sweeps running meanwhile.
constexpr size_t kSweepThreads = 2;
}  // namespace

HTTPQueueManager::HTTPQueueManager(std::shared_ptr<QueueEtcdBackend> backend, QueueTimings timings, size_t threads)
    : etcdBackend(std::move(backend)),
      timings_(std::move(timings)),
      runtime_(std::make_shared<Runtime>(threads)),
      maint_(std::make_shared<Runtime>(kSweepThreads)),
      janitorRt_(std::make_shared<Runtime>(1)) {
  // Started in the body because the thread uses members declared after watcher_, such as
  // dispatchLock_ and watched_, which must be constructed first.
  watcher_ = std::thread([this] { runWatcher(); });
  std::lock_guard lk(queueLock);
  scheduleJanitor();
}

// Call with queueLock held. A pass arms the next one only when it has ended, so timer passes do
// not overlap. With idleAfter at 600 s a pass comes about every 300 s, so an unused queue goes
// roughly 600 to 900 s after its last use. Zero or less turns the forgetting off.
void HTTPQueueManager::scheduleJanitor() {
  if (stopped_ || timings_.idleAfter.ns <= 0) return;
  janitor_ = janitorRt_->After(platform::Duration(timings_.idleAfter.ns / 2), [this] {
    ForgetIdleQueues();
    std::lock_guard lk(queueLock);
    scheduleJanitor();
  });
}

// Works in two steps so that the store is read without queueLock: candidates are collected under
// the lock, and each is checked again under it before it is dropped, since it may have been used
// in the meantime.
size_t HTTPQueueManager::ForgetIdleQueues() {
  auto now = std::chrono::steady_clock::now();
  struct Candidate {
    std::string name;
    std::shared_ptr<HTTPQueue> q;
    std::chrono::steady_clock::time_point used;
  };
  std::vector<Candidate> idle;
  {
    std::lock_guard lk(queueLock);
    if (stopped_) return 0;
    for (auto& [name, q] : queues) {
      auto used = lastUse_[name];
      if (now - used >= timings_.idleAfter.chrono() && q->idle()) idle.push_back({name, q, used});
    }
  }
  size_t forgotten = 0;
  for (auto& c : idle) {
    if (stop_) break;
    // A queue that still has keys (ready or reserved) is kept, so that its sweep goes on.
    auto any = etcdBackend->Page(QueuePrefix(c.name), "", 1);
    // A failed read counts like a queue with keys: the queue stays and a later pass tries again.
    if (!any || !any->empty()) continue;
    {
      std::lock_guard lk(queueLock);
      // Comparing lastUse_ with the time noted earlier catches a queue that was handed out during
      // the store read, even if its caller has already let go of it.
      auto it = queues.find(c.name);
      // Held by nobody but the map and this list: no call can reach it any more once it
      // leaves the map.
      if (stopped_ || it == queues.end() || it->second != c.q || lastUse_[c.name] != c.used || !c.q->idle() ||
          c.q.use_count() > 2)
        continue;
      queues.erase(it);
      lastUse_.erase(c.name);
    }
    {
      std::lock_guard lk(dispatchLock_);
      // One name can have several entries: a queue made anew since the erase above, or the "admin"
      // of CleanQueues beside an ordinary queue of that name. Only this queue's entry and expired
      // ones are removed.
      auto [lo, hi] = watched_.equal_range(c.name);
      for (auto it = lo; it != hi;) {
        auto q = it->second.lock();
        it = (!q || q == c.q) ? watched_.erase(it) : std::next(it);
      }
    }
    // Called with no lock held, as it waits for a running sweep and for open calls.
    c.q->Stop();
    ++forgotten;
  }
  if (forgotten > 0) {
    if (sevlog::V(2)) sevlog::Infof("Forgot %d idle queues", forgotten);
    malloc_trim(0);  // hand the freed memory back
  }
  return forgotten;
}

void HTTPQueueManager::runWatcher() {
  if (sevlog::V(5)) sevlog::Info("Starting reserve watcher");
  // Each run of the watch uses up one of the watcherRestarts, however long it lasted; the count is
  // not reset. With 3, the third loss of the watch ends the loop and leads to the Fatal below.
  for (int i = 0; i < timings_.watcherRestarts && !stop_; ++i) {
    auto st = etcdBackend->RunWatcherForPrefix(
        "queue/", [this](const std::vector<WatchedChange>& changes) { dispatch(changes); }, stop_,
        [this] { markWatchReady(); });
    if (stop_) return;
    {
      // Changes go unseen until the watch is back: every queue reads the store meanwhile.
      std::vector<std::shared_ptr<HTTPQueue>> all;
      {
        std::lock_guard lk(dispatchLock_);
        for (auto& [n, w] : watched_)
          if (auto q = w.lock()) all.push_back(q);
      }
      for (auto& q : all) q->WatchLost();
    }
    if (!st) sevlog::Errorf("%v", st.error());
    sevlog::Info("RunWatcherForPrefix returned ");
  }
  if (stop_) return;
  sevlog::Fatal("Can't watch reserve requests");
}

void HTTPQueueManager::markWatchReady() {
  std::vector<std::shared_ptr<HTTPQueue>> all;
  {
    // Flag and list are handled in one locked section, as in makeWatched. A queue made at the same
    // time is either in this list or finds the flag set, so it cannot miss the news.
    std::lock_guard lk(dispatchLock_);
    watch_ready_ = true;
    for (auto& [n, w] : watched_)
      if (auto q = w.lock()) all.push_back(q);
  }
  for (auto& q : all) q->MarkWatchReady();
}

// Keys queue/<name>/ready...: each queue concerned is told once per batch.
void HTTPQueueManager::dispatch(const std::vector<WatchedChange>& changes) {
  struct Touched {
    std::vector<const WatchedChange*> changes;
  };
  std::map<std::string, Touched> touched;  // by queue name
  for (auto& c : changes) {
    std::string_view k = c.key;
    if (!k.starts_with("queue/")) continue;
    // 6 is the length of "queue/". In "queue/n1/ready/1000/x" the slash is found at 8, so the name
    // is the 2 bytes from 6, "n1".
    size_t slash = k.find('/', 6);
    if (slash == std::string_view::npos) continue;
    if (!k.substr(slash + 1).starts_with(kStateReady)) continue;
    auto& t = touched[std::string(k.substr(6, slash - 6))];
    // Points into the caller's batch, so it is valid only until dispatch returns.
    t.changes.push_back(&c);
  }
  for (auto& [name, t] : touched) {
    std::vector<std::shared_ptr<HTTPQueue>> qs;
    {
      std::lock_guard lk(dispatchLock_);
      auto [lo, hi] = watched_.equal_range(name);
      for (auto it = lo; it != hi; ++it)
        if (auto q = it->second.lock()) qs.push_back(q);
    }
    for (auto& q : qs) q->OnReadyChanges(t.changes);
  }
}

std::shared_ptr<HTTPQueue> HTTPQueueManager::makeWatched(const std::string& name) {
  auto q = HTTPQueue::NewHTTPQueue(name, etcdBackend, runtime_, timings_);
  bool ready;
  {
    std::lock_guard lk(dispatchLock_);
    watched_.emplace(name, q);
    ready = watch_ready_;
  }
  if (ready) q->MarkWatchReady();
  return q;
}

HTTPQueueManager::~HTTPQueueManager() { Stop(); }

void HTTPQueueManager::Stop() {
  std::vector<std::shared_ptr<HTTPQueue>> all;
  {
    std::lock_guard lk(queueLock);
    if (stopped_) return;
    // Set under queueLock, so that from here on GetHTTPQueue makes and hands out no queue. A
    // second Stop returns at once, without waiting for the first.
    stopped_ = true;
    for (auto& [n, q] : queues) all.push_back(q);
    if (admin_) all.push_back(admin_);
  }
  // The order matters. stop_ is set before the interrupt, so the watcher loop sees it and does not
  // start another watch. The watcher is joined before the queues stop, so no change reaches them
  // afterwards. The pools go last, because stopping a queue waits for its sweep and its open
  // calls.
  stop_ = true;
  etcdBackend->InterruptWatchers();
  if (watcher_.joinable()) watcher_.join();
  for (auto& q : all) q->Stop();
  janitorRt_->Stop();
  maint_->Stop();
  runtime_->Stop();
}

// Call with queueLock held, as it writes the map.
std::shared_ptr<HTTPQueue> HTTPQueueManager::makeNewQueue(const std::string& name) {
  auto q = makeWatched(name);
  queues[name] = q;
  q->RunAdminTasks(maint_);
  return q;
}

std::shared_ptr<HTTPQueue> HTTPQueueManager::GetHTTPQueue(std::string_view name_view) {
  std::string name(name_view);
  if (!ValidQueueName(name)) return nullptr;
  std::lock_guard lk(queueLock);
  if (stopped_) return nullptr;
  // Stamped before the lookup, so a new queue has its time too and ForgetIdleQueues notices the
  // use.
  lastUse_[name] = std::chrono::steady_clock::now();
  auto it = queues.find(name);
  if (it != queues.end()) return it->second;
  return makeNewQueue(name);
}

std::shared_ptr<cent_common::KovaQueue> HTTPQueueManager::GetQueue(std::string_view name) {
  return GetHTTPQueue(name);
}

size_t HTTPQueueManager::queue_count() {
  std::lock_guard lk(queueLock);
  return queues.size();
}

platform::Status HTTPQueueManager::CleanQueues() {
  // Callers arriving during the purge wait for it. Its result is dropped, so a failed purge
  // neither stops the cleaning nor is tried again.
  std::call_once(adminPurged_, [&] {
    auto admin = makeWatched("admin");
    {
      std::lock_guard lk(queueLock);
      // Kept so that Stop reaches this queue, which is not in the map.
      admin_ = admin;
    }
    (void)admin->Purge();
  });
  std::vector<std::shared_ptr<HTTPQueue>> list;
  {
    std::lock_guard lk(queueLock);
    for (auto& [n, q] : queues) list.push_back(q);
  }
  for (auto& q : list) {
    sevlog::Infof("Cleaning %s", q->Name());
    auto st = q->Clean();
    // The first failure ends the pass; the queues after it in name order wait for another call.
    if (!st) return st;
  }
  return {};
}

platform::Result<std::shared_ptr<HTTPQueueManager>> NewHTTPQueueManager(db::etcd::Config config,
                                                                        QueueTimings timings) {
  if (config.Client.dial_timeout.ns == 0) config.Client.dial_timeout = platform::Duration(2 * platform::Duration::Second);
  auto backend = std::make_shared<EtcdQueueBackend>(std::move(config));
  // Connected first, because the manager's constructor starts the watch at once.
  auto st = backend->Connect();
  if (!st) return std::unexpected(st.error());
  return std::make_shared<HTTPQueueManager>(std::move(backend), std::move(timings));
}

}  // namespace kovaqueue
