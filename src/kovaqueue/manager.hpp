// HTTPQueueManager: hands out the named queues of one store back end, making each on first use
// with its watchers and sweep loop, and removes stale tasks on request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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

 private:
  std::shared_ptr<HTTPQueue> makeNewQueue(const std::string& name);

  std::shared_ptr<QueueEtcdBackend> etcdBackend;
  QueueTimings timings_;
  std::shared_ptr<Runtime> runtime_;
  std::mutex queueLock;
  std::map<std::string, std::shared_ptr<HTTPQueue>> queues;
  std::once_flag adminPurged_;
  std::shared_ptr<HTTPQueue> admin_;  // the queue of the once-only purge (not in the map)
  bool stopped_ = false;
};

// Makes the back end on a copy of the settings (a dial time-out of 0 becomes 2 seconds),
// connects it (its failure is returned) and returns the manager.
platform::Result<std::shared_ptr<HTTPQueueManager>> NewHTTPQueueManager(db::etcd::Config config,
                                                                        QueueTimings timings = {});

}  // namespace kovaqueue
