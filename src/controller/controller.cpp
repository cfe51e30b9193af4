/*
 * Builds the controller and manages the life of its threads. NewController copies the settings and
 * imports the persisted ones, Listen starts the node listener and the workers, and Stop ends them
 * before the two pools they hand work to. The stop_ flag and the condition variable, both under
 * mu_, let waiting threads end early.
 */
#include "controller/controller.hpp"

#include "config/config.hpp"
#include "controller/group_counts.hpp"
#include "controller/task_stats.hpp"
#include "controller/vm_report_pool.hpp"
#include "kovaqueue/runtime.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

namespace {
// Threads of the shared work pool: its steps are short (statistics, event stamping).
constexpr size_t kPoolThreads = 2;
}  // namespace

Controller::Controller()
    : pool_(std::make_shared<kovaqueue::Runtime>(kPoolThreads)),
      vmReports_(std::make_shared<VMReportPool>(VMReportPool::DefaultThreads(),
                                                VMReportPool::DefaultCapacity(VMReportPool::DefaultThreads()))) {}

Controller::~Controller() { Stop(); }

Result<std::shared_ptr<Controller>> NewController(std::shared_ptr<cent_common::KovaQueueManager> queueManager,
                                                  std::shared_ptr<cent_common::DAO> dao, Config config) {
  std::shared_ptr<Controller> c(new Controller());
  c->setLocalRegAddr(config.LocalRegistryAddress);
  c->setRemoteRegAddr(config.RemoteRegistryAddress);
  c->queueManager = std::move(queueManager);
  c->dao = std::move(dao);
  c->numWorkers = config.NumWorkers;
  c->instanceExpirationTimeout = config.InstanceExpirationTimeout;
  c->Version = config.Version;
  c->AgentPath = config.AgentPath;
  c->PushRegistries = config.PushRegistries;
  // Moved last because the assignments above still read from it.
  c->config = std::move(config);
  auto n = c->ImportPersistedConfig();
  if (!n) return std::unexpected(n.error());
  sevlog::Info(*n, " Keys changed after config import");
  // Task times are recorded on the shared pool rather than on the worker's thread.
  std::weak_ptr<kovaqueue::Runtime> pool = c->pool_;
  // The executor holds only a weak pointer, so it does not keep the pool alive. Once the pool is
  // gone, the function runs on the calling thread.
  counter().SetExecutor([pool](std::function<void()> fn) {
    if (auto p = pool.lock())
      p->Post(std::move(fn));
    else
      fn();
  });
  return c;
}

void Controller::Initialize(std::shared_ptr<cent_common::KovaQueueManager> qm, std::shared_ptr<cent_common::DAO> d) {
  queueManager = std::move(qm);
  dao = std::move(d);
}

void Controller::Listen() {
  std::lock_guard lock(mu_);
  // A repeated call does nothing while threads exist, and after Stop they cannot be started again.
  if (stop_ || !workers_.empty() || unregisterListener_.joinable()) return;
  unregisterListener_ = std::thread([this] { ListenForNodeUnregister(); });
  for (int64_t i = 0; i < numWorkers; ++i) workers_.emplace_back([this, i] { workerLoop(int(i)); });
}

void Controller::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // The threads are taken out under the lock but joined outside it, because a worker in pause
    // needs mu_ to wake up and finish.
    workers.swap(workers_);
    if (unregisterListener_.joinable()) workers.push_back(std::move(unregisterListener_));
    cv_.notify_all();
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
  std::shared_ptr<GroupCounts> counts;
  {
    std::lock_guard lock(mu_);
    counts = groupCounts_;
  }
  if (counts) counts->Stop();
  // The VM reports handed in by the workers run to their end.
  vmReports_->Stop();
  // Stopped last, since workers, group counts and reports may still post to it.
  pool_->Stop();
}

bool Controller::pause(Duration d) {
  std::unique_lock lock(mu_);
  // Testing stop_ ignores spurious wake-ups and returns at once if Stop came first. A result of
  // false tells the caller to quit.
  cv_.wait_for(lock, d.chrono(), [&] { return stop_; });
  return !stop_;
}

void Controller::Go(std::function<void()> fn) { pool_->Post(std::move(fn)); }

void Controller::SetTaskHandler(std::string_view recordName, TaskHandler handler) {
  std::lock_guard lock(mu_);
  // An empty handler removes the override for that record name.
  if (handler)
    overrides_[std::string(recordName)] = std::move(handler);
  else
    overrides_.erase(std::string(recordName));
}

}  // namespace controller
