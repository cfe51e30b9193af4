// HTTPQueueManager: hands out the named queues of one store back end, making each on first use
// with its sweep loop, and removes stale tasks on request. One store watch over the ready
// ranges of all queues keeps each queue's index of ready keys and wakes the waiting calls of
// the queue that a change concerns, so a queue costs neither a thread nor a watch of its own
// (there is one queue per node). A queue without keys in the store, waiting calls or calls
// for QueueTimings::idleAfter is forgotten with its sweep, and made anew on its next use.
#pragma once

#include <map>
#include <memory>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>

#include "cent_common/interfaces.hpp"
#include "db/etcd/base_client.hpp"
#include "kovaqueue/backend.hpp"
#include "kovaqueue/queue.hpp"
#include "kovaqueue/runtime.hpp"

namespace kovaqueue {

class HTTPQueueManager : public cent_common::KovaQueueManager {
 public:
  HTTPQueueManager(std::shared_ptr<QueueEtcdBackend> backend, QueueTimings timings = {}, size_t threads = 16);
  ~HTTPQueueManager() override;

  // The queue of that name, made on first use. Names that cannot come from one URL path
  // segment (empty, "/", control characters, over 256 bytes) give no queue.
  std::shared_ptr<cent_common::KovaQueue> GetQueue(std::string_view name) override;
  std::shared_ptr<HTTPQueue> GetHTTPQueue(std::string_view name);

  // Purges "admin" on the first call, then cleans every queue made so far.
  platform::Status CleanQueues();

  // Stops every queue (watchers, sweeps, waiting calls) and the work pool.
  void Stop();

  std::shared_ptr<QueueEtcdBackend> backend() const { return etcdBackend; }
  std::shared_ptr<Runtime> runtime() const { return runtime_; }
  size_t queue_count();
  // One pass of the forgetting of idle queues (the manager runs it every idleAfter / 2);
  // returns how many were forgotten.
  size_t ForgetIdleQueues();

 private:
  std::shared_ptr<HTTPQueue> makeNewQueue(const std::string& name);
  // Makes a queue woken by the manager's watch.
  std::shared_ptr<HTTPQueue> makeWatched(const std::string& name);
  void runWatcher();
  void dispatch(const std::vector<WatchedChange>& changes);
  void markWatchReady();
  void scheduleJanitor();

  std::shared_ptr<QueueEtcdBackend> etcdBackend;
  QueueTimings timings_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Runtime> maint_;  // the sweeps: they may wait for a store lock
  std::shared_ptr<Runtime> janitorRt_;  // the forgetting of idle queues, apart from the sweeps
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  std::mutex dispatchLock_;
  std::multimap<std::string, std::weak_ptr<HTTPQueue>> watched_;  // every queue made, admin too
  bool watch_ready_ = false;
  std::mutex queueLock;
  std::map<std::string, std::shared_ptr<HTTPQueue>> queues;
  // When each queue of the map was last handed out.
  std::map<std::string, std::chrono::steady_clock::time_point> lastUse_;
  Runtime::TimerId janitor_ = 0;
  std::once_flag adminPurged_;
  std::shared_ptr<HTTPQueue> admin_;  // the queue of the once-only purge (not in the map)
  bool stopped_ = false;
};

// Makes the back end on a copy of the settings (a dial time-out of 0 becomes 2 seconds),
// connects it (its failure is returned) and returns the manager.
platform::Result<std::shared_ptr<HTTPQueueManager>> NewHTTPQueueManager(db::etcd::Config config,
                                                                        QueueTimings timings = {});

}  // namespace kovaqueue
