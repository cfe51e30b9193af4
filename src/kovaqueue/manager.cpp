#include "kovaqueue/manager.hpp"

#include <vector>

#include "kovaqueue/backend_etcd.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

HTTPQueueManager::HTTPQueueManager(std::shared_ptr<QueueEtcdBackend> backend, QueueTimings timings, size_t threads)
    : etcdBackend(std::move(backend)), timings_(std::move(timings)), runtime_(std::make_shared<Runtime>(threads)) {}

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
  for (auto& q : all) q->Stop();
  runtime_->Stop();
}

std::shared_ptr<HTTPQueue> HTTPQueueManager::makeNewQueue(const std::string& name) {
  auto q = HTTPQueue::NewHTTPQueue(name, etcdBackend, runtime_, timings_);
  queues[name] = q;
  q->RunAdminTasks();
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
    auto admin = HTTPQueue::NewHTTPQueue("admin", etcdBackend, runtime_, timings_);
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
