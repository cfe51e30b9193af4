// A bounded queue between tasks that keeps wake-ups rare, as central logging moves one small
// message at a time: a waiting consumer is woken only by the push that makes the queue
// non-empty, and can gather what comes in a short moment after that before it takes a batch;
// producers blocked on a full queue are woken only once it has drained to half.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace centralLogging {

template <class T>
class BoundedQueue {
 public:
  // gather: how long a consumer woken from an empty queue lets further items arrive first.
  explicit BoundedQueue(size_t capacity, std::chrono::microseconds gather = std::chrono::microseconds(0))
      : cap_(capacity == 0 ? 1 : capacity), gather_(gather) {}

  // Blocks while the queue is full. False when it is (or becomes) closed.
  bool Push(T v) {
    std::unique_lock lk(mu_);
    if (items_.size() >= cap_ && !closed_) {
      ++waitingProducers_;
      notFull_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
      --waitingProducers_;
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    if (waitingConsumers_ > 0 && items_.size() == 1) notEmpty_.notify_one();
    return true;
  }

  // Takes one item, waiting for it; nullopt once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    if (!waitNonEmpty(lk)) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    wakeProducers();
    return v;
  }

  // Takes up to max items, waiting for the first; false once closed and drained.
  bool PopBatch(std::vector<T>& out, size_t max) {
    std::unique_lock lk(mu_);
    if (!waitNonEmpty(lk)) return false;
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    wakeProducers();
    return true;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  bool waitNonEmpty(std::unique_lock<std::mutex>& lk) {
    // While items keep coming, the consumer looks again after a gather interval instead of
    // waiting to be woken: a steady stream then costs its producers no wake-up at all (a
    // wake-up is a system call on the pushing thread and a switch on the woken one). Only a
    // queue that stayed empty for kLingerRounds intervals is waited on.
    for (int round = 0; items_.empty() && !closed_ && lingering_ && round < kLingerRounds; ++round) {
      lk.unlock();
      std::this_thread::sleep_for(gather_);
      lk.lock();
    }
    lingering_ = gather_.count() > 0;
    if (items_.empty() && !closed_) {
      ++waitingConsumers_;
      notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
      --waitingConsumers_;
      if (gather_.count() > 0 && !closed_ && items_.size() < cap_ / 2) {
        lk.unlock();
        std::this_thread::sleep_for(gather_);
        lk.lock();
      }
    }
    return !items_.empty();
  }
  void wakeProducers() {
    if (waitingProducers_ > 0 && items_.size() <= cap_ / 2) notFull_.notify_all();
  }

  static constexpr int kLingerRounds = 8;
  const size_t cap_;
  const std::chrono::microseconds gather_;
  bool lingering_ = false;  // the consumer took items last time: it polls before it waits
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  size_t waitingProducers_ = 0, waitingConsumers_ = 0;
  bool closed_ = false;
};

}  // namespace centralLogging
