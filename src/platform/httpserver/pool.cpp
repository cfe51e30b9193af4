/*
 * Runs submitted tasks on threads started on demand, with mu_ guarding the queue, the thread list
 * and the counters. Submit queues a task and then either starts a thread or wakes an idle one; a
 * worker takes tasks from the front until it idles too long or the pool stops. Claimed outside
 * work uses up the same bound as live threads.
 */
#include "platform/httpserver/pool.hpp"

namespace platform::httpserver {

ElasticPool::ElasticPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads ? max_threads : 1), idle_timeout_(idle_timeout) {}

ElasticPool::~ElasticPool() { Stop(); }

void ElasticPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto it : finished_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
}

void ElasticPool::Submit(std::function<void()> task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    ReapLocked(reaped);
    tasks_.push_back(std::move(task));
    if (!GrowLocked()) cv_.notify_one();
  }
  // Joined after mu_ is released, so waiting for a thread to exit doesn't hold up workers or other
  // callers.
  for (auto& t : reaped) t.join();
}

bool ElasticPool::GrowLocked() {
  size_t live = threads_.size() - finished_.size();
  // A woken worker counts as idle until it runs again, so the queue length is compared with idle_:
  // with one idle thread, a second quick Submit sees 2 > 1 and starts another.
  if (tasks_.size() <= idle_ || live + claimed_ >= max_threads_) return false;
  threads_.emplace_back();
  // The new worker first locks mu_, which the caller holds, so it can't use its list entry before
  // the thread is assigned.
  auto it = std::prev(threads_.end());
  *it = std::thread([this, it] { Worker(it); });
  return true;
}

bool ElasticPool::Claim() {
  std::lock_guard lk(mu_);
  if (stop_ || threads_.size() - finished_.size() + claimed_ >= max_threads_) return false;
  ++claimed_;
  return true;
}

void ElasticPool::Release() {
  std::lock_guard lk(mu_);
  --claimed_;
  // With a bound of 4 and 4 claims, a submitted task has no thread to run it; this starts one.
  if (!stop_) GrowLocked();
}

size_t ElasticPool::Claimed() const {
  std::lock_guard lk(mu_);
  return claimed_;
}

void ElasticPool::Worker(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    while (tasks_.empty() && !stop_) {
      ++idle_;
      bool woke = cv_.wait_for(lk, idle_timeout_, [&] { return !tasks_.empty() || stop_; });
      --idle_;
      if (!woke) {
        // A thread can't join itself, so it leaves its iterator for a later Submit or Stop and no
        // longer counts as live.
        finished_.push_back(self);
        return;
      }
    }
    if (tasks_.empty()) return;  // stopping and drained
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lk.unlock();
    task();
    // Destroys what the task captured while mu_ is free, so a destructor there may call the pool
    // without deadlock.
    task = nullptr;
    lk.lock();
    --running_;
    if (drainers_ && running_ == 0 && tasks_.empty()) drained_.notify_all();
  }
}

void ElasticPool::Stop() {
  std::list<std::thread> all;
  {
    std::lock_guard lk(mu_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
    cv_.notify_all();
    all.swap(threads_);
    finished_.clear();
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
  std::lock_guard lk(mu_);
  drained_.notify_all();
}

void ElasticPool::Drain() {
  std::unique_lock lk(mu_);
  ++drainers_;
  // Once stopped, nothing queued will run any more: wait only for what runs.
  drained_.wait(lk, [&] { return (tasks_.empty() || stop_) && running_ == 0; });
  --drainers_;
}

size_t ElasticPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size() - finished_.size();
}

}  // namespace platform::httpserver
