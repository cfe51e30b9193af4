// The process's pool for short background tasks (fire-and-forget work and helpers that a
// caller waits for): threads are started while every one is busy, up to a bound, and end
// after staying idle. A task must not wait for another task of the pool (the pool may be full);
// callers that wait run the work themselves when no thread took it yet (see Task).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::workpool {

// Runs the task on a pool thread.
void Submit(std::function<void()> task);

// A piece of work that the pool may run, or the caller when it gets there first. Run() and
// Wait() never deadlock on a full pool: whoever claims it first runs it.
class Task {
 public:
  explicit Task(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Runs the work unless someone already claimed it.
  void Run();
  // Runs the work here when nobody claimed it yet, else waits for it to end.
  void Wait();

 private:
  std::function<void()> fn_;
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Makes a task and hands it to the pool; the caller keeps it to Wait() (or drops it).
std::shared_ptr<Task> Start(std::function<void()> fn);

}  // namespace platform::workpool
