/*
 * Runs reports on the threads of a runtime and makes submitters wait once too many are pending.
 * The pending count covers queued and running reports alike: Submit raises it, and each finished
 * job lowers it and wakes both waiting submitters and Stop.
 */
#include "controller/vm_report_pool.hpp"

#include <algorithm>
#include <thread>

#include "kovaqueue/runtime.hpp"

namespace controller {

// The standard lets hardware_concurrency return 0 when the number is unknown; the result is then
// 2.
size_t VMReportPool::DefaultThreads() { return std::max<size_t>(2, std::thread::hardware_concurrency()); }

VMReportPool::VMReportPool(size_t threads, size_t capacity)
    : rt_(std::make_shared<kovaqueue::Runtime>(std::max<size_t>(1, threads))),
      capacity_(std::max<size_t>(1, capacity)) {}

VMReportPool::~VMReportPool() { Stop(); }

void VMReportPool::Submit(std::function<void()> report) {
  {
    std::unique_lock lk(mu_);
    if (!stopped_ && pending_ >= capacity_) {
      ++waits_;
      cv_.wait(lk, [&] { return stopped_ || pending_ < capacity_; });
    }
    if (!stopped_) {
      ++pending_;
      max_pending_ = std::max(max_pending_, pending_);
      rt_->Post([this, report = std::move(report)] {
        report();
        {
          std::lock_guard l(mu_);
          --pending_;
        }
        cv_.notify_all();
      });
      return;
    }
  }
  // Once the pool is stopped, the report runs on the caller's thread, outside the lock, instead of
  // being lost.
  report();
}

void VMReportPool::Stop() {
  {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    // Every report handed in runs to its end before the threads go.
    cv_.wait(lk, [&] { return pending_ == 0; });
    stopped_ = true;
  }
  cv_.notify_all();
  rt_->Stop();
}

size_t VMReportPool::max_pending() {
  std::lock_guard lk(mu_);
  return max_pending_;
}

size_t VMReportPool::waits() {
  std::lock_guard lk(mu_);
  return waits_;
}

}  // namespace controller
