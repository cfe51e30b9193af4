/*
 * Runs posted functions on a fixed set of workers and lets one extra thread turn expired timers
 * into posted work. One mutex guards the queue and both timer maps: timers_ finds a timer by id,
 * deadlines_ orders the ids by time, and a pending timer is in both. Callbacks run on the workers
 * without the lock, so they may call Post, After or Cancel.
 */
#include "kovaqueue/runtime.hpp"

namespace kovaqueue {

Runtime::Runtime(size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { WorkLoop(); });
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Runtime::~Runtime() { Stop(); }

// Must not be called from a worker or the timer thread, since a thread cannot join itself.
void Runtime::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && workers_.empty() && !timer_thread_.joinable()) return;
    stopping_ = true;
    timers_.clear();
    deadlines_.clear();
  }
  work_cv_.notify_all();
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

void Runtime::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    work_.push_back(std::move(fn));
  }
  work_cv_.notify_one();
}

Runtime::TimerId Runtime::After(platform::Duration d, std::function<void()> fn) {
  auto when = platform::AddSat(Clock::now(), d);
  TimerId id;
  bool earliest;
  {
    std::lock_guard lk(mu_);
    // Ids start at 1, so 0 tells the caller that no timer was made.
    if (stopping_) return 0;
    id = next_timer_++;
    timers_.emplace(id, std::make_pair(when, std::move(fn)));
    auto it = deadlines_.emplace(when, id);
    earliest = it == deadlines_.begin();
  }
  // A later deadline needs no signal: the timer thread wakes for the earlier one first and then
  // looks again.
  if (earliest) timer_cv_.notify_one();
  return id;
}

bool Runtime::Cancel(TimerId id) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // Several timers can share a deadline, so the id picks the right one.
  auto [lo, hi] = deadlines_.equal_range(it->second.first);
  for (auto d = lo; d != hi; ++d)
    if (d->second == id) {
      deadlines_.erase(d);
      break;
    }
  timers_.erase(it);
  return true;
}

size_t Runtime::pending_timers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

void Runtime::WorkLoop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      work_cv_.wait(lk, [&] { return stopping_ || !work_.empty(); });
      // Stopping alone does not end a worker; it leaves once the queue is empty, so work posted
      // before Stop still runs.
      if (work_.empty()) return;  // stopping and drained
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

void Runtime::TimerLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      timer_cv_.wait(lk);
      continue;
    }
    auto first = deadlines_.begin();
    if (first->first > Clock::now()) {
      timer_cv_.wait_until(lk, first->first);
      continue;
    }
    TimerId id = first->second;
    deadlines_.erase(first);
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    // Queued directly, because mu_ is already held and Post would lock it again. From here on
    // Cancel returns false for this id.
    work_.push_back(std::move(it->second.second));
    timers_.erase(it);
    work_cv_.notify_one();
  }
}

}  // namespace kovaqueue
