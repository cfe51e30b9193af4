// A closeable bounded channel in the manner of Go's chan T: senders block while the buffer is
// full, receivers block while it is empty, and closing wakes everyone. A capacity of 0 makes a
// rendezvous channel: Send returns only once a receiver has taken the value.
//
// Unlike Go, sending on a closed channel does not crash: Send returns false. That lets a
// consumer close a stream (a watch, a prefix stream) to tell its producer to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is buffered (or, unbuffered, taken by a receiver). False when the
  // channel is or becomes closed before that; the value is then dropped.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    size_t room = cap_ == 0 ? 1 : cap_;
    not_full_.wait(lk, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    uint64_t my = ++pushed_;
    not_empty_.notify_one();
    if (cap_ == 0) {
      taken_cv_.wait(lk, [&] { return taken_ >= my || closed_; });
      if (taken_ < my) {  // closed while waiting: withdraw the value if it is still there
        return false;
      }
    }
    return true;
  }

  // Non-blocking send: false when the buffer is full, nobody waits (unbuffered) or closed.
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
    } else if (items_.size() >= cap_) {
      return false;
    }
    items_.push_back(std::move(v));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return take(lk);
  }

  // As Recv, but gives up at the deadline (nullopt; check Closed() to tell the two apart).
  template <class Clock, class Dur>
  std::optional<T> RecvUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    not_empty_.wait_until(lk, deadline, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return take(lk);
  }
  template <class Rep, class Per>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Per> d) {
    return RecvUntil(std::chrono::steady_clock::now() + d);
  }

  // A buffered value if there is one, without waiting.
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return take(lk);
  }

  // Closes the channel: pending and later sends fail, receivers drain what is buffered and
  // then get nullopt. Closing twice is harmless (Close reports whether this call closed it).
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    // Values of unbuffered senders that nobody took are withdrawn: their Send reports false.
    if (cap_ == 0) {
      items_.clear();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (cap_ == 0) taken_cv_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<T> items_;
  uint64_t pushed_ = 0, taken_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace platform
