// The handler pool: a thread pool that grows while every thread is busy (handlers may block
// for seconds) up to a bound, and whose threads end after staying idle. Tasks run elsewhere
// can be counted against the bound (Claim).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::httpserver {

class ElasticPool {
 public:
  ElasticPool(size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~ElasticPool();
  void Submit(std::function<void()> task);
  // Runs the queued tasks, then joins every thread. Submit after Stop runs nothing.
  void Stop();
  // Waits until no task is queued or running (tasks submitted meanwhile are waited for too).
  void Drain();
  size_t Threads() const;

  // Counts a task that runs on a thread outside the pool against the bound; false when the
  // bound is reached (the task should be submitted instead).
  bool Claim();
  // Ends a Claim; a queued task may get a thread now.
  void Release();
  size_t Claimed() const;

 private:
  void Worker(std::list<std::thread>::iterator self);
  void ReapLocked(std::vector<std::thread>& out);
  // Starts a thread when tasks wait, none is idle and the bound allows; true when it did.
  bool GrowLocked();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  size_t idle_ = 0;
  size_t claimed_ = 0;
  size_t running_ = 0;
  // Drain's waiters; the workers signal only while there are some.
  size_t drainers_ = 0;
  std::condition_variable drained_;
  bool stop_ = false;
};

}  // namespace platform::httpserver
