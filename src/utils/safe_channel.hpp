// A signal that can be closed once, safely from several tasks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/chan/chan.hpp"

namespace utils {

// The value a signal carries: nothing.
struct Signal {};

class SafeChannel {
 public:
  SafeChannel() : channel_(std::make_shared<platform::Channel<Signal>>(0)) {}
  explicit SafeChannel(std::shared_ptr<platform::Channel<Signal>> ch) : channel_(std::move(ch)) {}

  // Closes the signal the first time; later calls do nothing.
  void Close() {
    std::lock_guard lk(mlock_);
    if (!closed_) {
      channel_->Close();
      closed_ = true;
    }
  }

  // Hands one signal to a receiver, holding the lock until it is taken, so that a Close issued
  // meanwhile takes effect after the hand-over. Does nothing once closed.
  void Send() {
    std::lock_guard lk(mlock_);
    if (!closed_) channel_->Send(Signal{});
  }

  // Waits for a signal or the close; returns at once when already closed.
  void Recv() { channel_->Recv(); }

  // As Recv with a deadline; true when a signal came or the signal is closed.
  template <class Clock, class Dur>
  bool RecvUntil(std::chrono::time_point<Clock, Dur> deadline) {
    if (channel_->RecvUntil(deadline)) return true;
    return channel_->Closed();
  }

  bool IsClosed() const {
    std::lock_guard lk(mlock_);
    return closed_;
  }

  // The underlying channel, to wait on it beside other events; once closed it is always ready.
  const std::shared_ptr<platform::Channel<Signal>>& Chan() const { return channel_; }

 private:
  std::shared_ptr<platform::Channel<Signal>> channel_;
  bool closed_ = false;
  mutable std::mutex mlock_;
};

}  // namespace utils
