#include "kovaqueue/manager.hpp"

#include <vector>

#include "kovaqueue/backend_etcd.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

HTTPQueueManager::HTTPQueueManager(std::shared_ptr<QueueEtcdBackend> backend, QueueTimings timings, size_t threads)
    : etcdBackend(std::move(backend)),
      timings_(std::move(timings)),
      runtime_(std::make_shared<Runtime>(threads)),
      maint_(std::make_shared<Runtime>(2)) {
  watcher_ = std::thread([this] { runWatcher(); });
}

void HTTPQueueManager::runWatcher() {
  if (sevlog::V(5)) sevlog::Info("Starting reserve watcher");
  for (int i = 0; i < timings_.watcherRestarts && !stop_; ++i) {
    auto st = etcdBackend->RunWatcherForPrefix(
        "queue/", [this](const std::vector<WatchedChange>& changes) { dispatch(changes); }, stop_,
        [this] { markWatchReady(); });
    if (stop_) return;
    if (!st) sevlog::Errorf("%v", st.error());
    sevlog::Info("RunWatcherForPrefix returned ");
  }
  if (stop_) return;
  sevlog::Fatal("Can't watch reserve requests");
}

void HTTPQueueManager::markWatchReady() {
  std::vector<std::shared_ptr<HTTPQueue>> all;
  {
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
    bool put = false;  // any write
    std::vector<const WatchedChange*> changes;
  };
  std::map<std::string, Touched> touched;  // by queue name
  for (auto& c : changes) {
    std::string_view k = c.key;
    if (!k.starts_with("queue/")) continue;
    size_t slash = k.find('/', 6);
    if (slash == std::string_view::npos) continue;
    if (!k.substr(slash + 1).starts_with(kStateReady)) continue;
    auto& t = touched[std::string(k.substr(6, slash - 6))];
    t.put |= c.put;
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
    for (auto& q : qs) {
      for (auto* c : t.changes) q->NoteReadyChange(*c);
      q->OnReadyChanges(t.put);
    }
  }
}

std::shared_ptr<HTTPQueue> HTTPQueueManager::makeWatched(const std::string& name) {
  auto q = HTTPQueue::NewHTTPQueue(name, etcdBackend, runtime_, timings_, /*own_watchers=*/false);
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
    stopped_ = true;
    for (auto& [n, q] : queues) all.push_back(q);
    if (admin_) all.push_back(admin_);
  }
  stop_ = true;
  etcdBackend->InterruptWatchers();
  if (watcher_.joinable()) watcher_.join();
  for (auto& q : all) q->Stop();
  maint_->Stop();
  runtime_->Stop();
}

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
  std::call_once(adminPurged_, [&] {
    auto admin = makeWatched("admin");
    {
      std::lock_guard lk(queueLock);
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
    if (!st) return st;
  }
  return {};
}

platform::Result<std::shared_ptr<HTTPQueueManager>> NewHTTPQueueManager(db::etcd::Config config,
                                                                        QueueTimings timings) {
  if (config.Client.dial_timeout.ns == 0) config.Client.dial_timeout = platform::Duration(2 * platform::Duration::Second);
  auto backend = std::make_shared<EtcdQueueBackend>(std::move(config));
  auto st = backend->Connect();
  if (!st) return std::unexpected(st.error());
  return std::make_shared<HTTPQueueManager>(std::move(backend), std::move(timings));
}

}  // namespace kovaqueue
