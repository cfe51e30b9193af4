/*
 * Runs background work on one shared thread pool and lets a waiting caller do it instead: claimed_
 * picks a single runner, and done_, guarded by mu_, tells waiters that it has ended.
 */
#include "platform/workpool/workpool.hpp"

#include <chrono>

#include "platform/httpserver/pool.hpp"

namespace platform::workpool {

namespace {
httpserver::ElasticPool& Pool() {
  static httpserver::ElasticPool pool(64, std::chrono::seconds(10));
  return pool;
}
}  // namespace

void Submit(std::function<void()> task) { Pool().Submit(std::move(task)); }

void Task::Run() {
  if (claimed_.exchange(true)) return;
  fn_();
  // Releases whatever the function captured before any waiter continues.
  fn_ = nullptr;
  std::lock_guard lk(mu_);
  done_ = true;
  cv_.notify_all();
}

void Task::Wait() {
  Run();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

std::shared_ptr<Task> Start(std::function<void()> fn) {
  auto t = std::make_shared<Task>(std::move(fn));
  Submit([t] { t->Run(); });
  return t;
}

}  // namespace platform::workpool
