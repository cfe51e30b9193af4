// The work pool and the timers that the queues of one manager share. Waiting reservers and
// queries hold no thread while they wait: they park a continuation that a wake-up event or a
// timer hands to this pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gotime/gotime.hpp"

namespace kovaqueue {

class Runtime {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  // `threads` workers run posted work; one more thread keeps the timers.
  explicit Runtime(size_t threads);
  ~Runtime();  // drops pending timers, runs what was already posted, joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on a worker. After Stop() the work is dropped.
  void Post(std::function<void()> fn);

  // Posts fn to the workers once d has passed, unless Cancel(id) comes first.
  TimerId After(platform::Duration d, std::function<void()> fn);
  // True when the timer was still pending (fn will not run).
  bool Cancel(TimerId id);

  // Stops accepting work and joins the threads. Idempotent.
  void Stop();

  size_t pending_timers() const;

 private:
  void WorkLoop();
  void TimerLoop();

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable timer_cv_;
  std::deque<std::function<void()>> work_;
  std::multimap<Clock::time_point, TimerId> deadlines_;
  std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
  TimerId next_timer_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_thread_;
};

}  // namespace kovaqueue
