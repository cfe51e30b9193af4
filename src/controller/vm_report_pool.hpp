// VMReportPool: runs the VM reports that node status reports bring, on threads of their own and
// a bounded number at a time. Submit waits while `capacity` reports are queued or running, so a
// fleet whose reports bring more virtual machines than the pool keeps up with holds the worker
// that hands them on (and through it the queue's backlog) back, instead of growing a queue in
// memory; nothing is dropped. Stop runs every report handed in before it, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace kovaqueue {
class Runtime;
}

namespace controller {

class VMReportPool {
 public:
  // One thread per core (at least 2), and four reports queued or running per thread.
  static size_t DefaultThreads();
  static size_t DefaultCapacity(size_t threads) { return 4 * threads; }

  VMReportPool(size_t threads, size_t capacity);
  ~VMReportPool();

  // Runs the report on a pool thread, waiting first while the pool is full. After Stop the
  // report runs on the caller's thread.
  void Submit(std::function<void()> report);
  // Waits for every report handed in, then joins the threads. Idempotent.
  void Stop();

  // The most reports queued or running at once so far, and the Submit calls that had to wait.
  size_t max_pending();
  size_t waits();

 private:
  std::shared_ptr<kovaqueue::Runtime> rt_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_ = 0;
  size_t max_pending_ = 0;
  size_t waits_ = 0;
  bool stopped_ = false;
};

}  // namespace controller
