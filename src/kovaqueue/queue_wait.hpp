// The waiting calls of a queue (Reserve and Query): the machinery they share to wait for a
// wake-up or a timer without holding a thread. Internal to the queue's sources.
#pragma once

#include <chrono>
#include <future>
#include <list>
#include <optional>

#include "kovaqueue/queue_core.hpp"

namespace kovaqueue {
namespace detail {

inline TaskAndID nothing() { return TaskAndID{}; }

// Starts a call that reports its result to a callback and waits for that result (the
// blocking forms of the asynchronous calls).
template <class R>
R awaitResult(const std::function<void(std::function<void(R)>)>& start) {
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  start([p](R r) { p->set_value(std::move(r)); });
  return f.get();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Waiting calls. Each waiting Reserve or Query is an object that owns a wake-up signal, set
// when a change takes it off the queue's list of parked calls (WakeNow), and a timer. While it
// waits it holds no thread; the signal or the timer posts its continuation to the work pool.
// The call holds the queue's shared state (QueueCore) and works on it under its lock.

class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  WaitOp(std::shared_ptr<QueueCore> q, TaskCallback done) : q_(std::move(q)), done_(std::move(done)) {}
  virtual ~WaitOp() = default;

  void Start() {
    auto id = cent_common::CreateRequestID();
    if (!id) {
      Finish(std::unexpected(id.error()));
      return;
    }
    id_ = *id;
    {
      std::lock_guard lk(q_->mu_);
      call_ = q_->next_call_++;
      // The queue holds the call (strongly) until it finishes: nothing else does while it
      // is parked.
      q_->cancels_[call_] = [self = shared_from_this()] { self->Cancel(); };
    }
    if (q_->stop_) {
      Finish(detail::nothing());
      return;
    }
    // Right after the queue was made its watchers may not cover the store yet; a write that
    // they miss would leave this call waiting for its timer.
    if (!q_->watchers_ready()) q_->WaitWatchersReady(platform::Duration(2 * platform::Duration::Second));
    Begin();
  }

  // Ends the call from outside without keeping it alive.
  static HTTPQueue::CancelCall Canceller(const std::shared_ptr<WaitOp>& op) {
    return [w = std::weak_ptr<WaitOp>(op)] {
      if (auto s = w.lock()) s->Cancel();
    };
  }

  // Stop of the queue, or the caller's client went: end with nothing at once if parked, else
  // before the next store move or wait.
  void Cancel() {
    std::unique_lock lk(m_);
    cancelled_ = true;
    if (waiting_) {
      Unpark();
      lk.unlock();
      Post([](WaitOp& s) { s.Finish(detail::nothing()); });
    }
  }

 protected:
  virtual void Begin() = 0;    // first step, on the caller's thread
  virtual void OnWake() = 0;   // the signal fired while parked
  virtual void OnTimer() = 0;  // the timer ran out while parked

  void Post(void (*fn)(WaitOp&)) {
    auto self = shared_from_this();
    q_->runtime_->Post([self, fn] { fn(*self); });
  }

  // A new attempt: a wake-up that came before it has been used.
  void Rearm() {
    std::lock_guard lk(m_);
    signalled_ = false;
  }

  // Starts the timer. It is put on the timer pool only when the call parks (most calls find
  // their task at once and never need it); the deadline counts from now either way.
  void StartTimer(platform::Duration d) { ResetTimer(platform::AddSat(std::chrono::steady_clock::now(), d)); }
  void StopTimer() { ResetTimer(std::chrono::steady_clock::time_point::max()); }

  // The wait point: continues at once when the signal or the timer already fired, else parks.
  void Park() {
    std::unique_lock lk(m_);
    auto now = std::chrono::steady_clock::now();
    if (cancelled_) {
      lk.unlock();
      Finish(detail::nothing());
    } else if (signalled_) {
      lk.unlock();
      OnWake();
    } else if (timed_out_ || (!timer_ && now >= deadline_)) {
      lk.unlock();
      OnTimer();
    } else {
      waiting_ = true;
      ++q_->parked_;
      ++q_->parks_;
      if (!timer_ && deadline_ != std::chrono::steady_clock::time_point::max()) {
        uint64_t tg = timer_gen_;
        std::weak_ptr<WaitOp> w = shared_from_this();
        timer_ = q_->runtime_->After(platform::Duration(deadline_ - now), [w, tg] {
          if (auto s = w.lock()) s->TimerFired(tg);
        });
      }
    }
  }

  // Whether the call was cancelled: it then ends with nothing instead of moving a task.
  bool Cancelled() {
    std::lock_guard lk(m_);
    return cancelled_;
  }

  void Finish(AnswerResult r) {
    {
      std::lock_guard lk(m_);
      if (finished_) return;
      finished_ = true;
      if (waiting_) Unpark();
    }
    Runtime::TimerId t;
    {
      std::lock_guard lk(m_);
      t = timer_;
      timer_ = 0;
    }
    if (t) q_->runtime_->Cancel(t);
    {
      std::lock_guard lk(q_->mu_);
      q_->cancels_.erase(call_);
      UnlistLocked();
    }
    bool pass;
    {
      std::lock_guard lk(m_);
      pass = woken_for_work_ && !(r && r->task) && !q_->stop_;
    }
    auto done = std::move(done_);
    done(std::move(r));
    // Woken for a ready key that it did not take: another waiting call gets the turn.
    if (pass) q_->passWake(IsReserve());
  }

 public:
  virtual bool IsReserve() const = 0;

  // Parks the call in one of the queue's lists of waiting calls (under the queue's lock): a
  // change that brings a key it can use wakes it with WakeNow. The caller then calls Park().
  void ListLocked(std::list<std::shared_ptr<WaitOp>>& list) {
    UnlistLocked();
    list_ = &list;
    listed_at_ = list.insert(list.end(), shared_from_this());
  }
  void UnlistLocked() {
    if (!list_) return;
    list_->erase(listed_at_);
    list_ = nullptr;
  }
  // Taken off its list by a change that it can use: continues (at once if parked, else at its
  // next wait point). A parked call continues on the work pool, or with `here` on the calling
  // thread: the thread that learnt of a new key starts the call's store move itself, without
  // a hand-over to a pool thread (the caller holds no lock, and what the call does next only
  // starts store requests).
  // False when the call had ended meanwhile: the wake-up is then passed on.
  bool WakeNow(bool here = false) {
    std::unique_lock lk(m_);
    if (finished_ || cancelled_) return false;
    if (signalled_) return true;
    woken_for_work_ = true;
    signalled_ = true;
    if (waiting_) {
      Unpark();
      lk.unlock();
      if (here) {
        auto self = shared_from_this();  // the call may finish (and be released) meanwhile
        self->OnWake();
      } else {
        Post([](WaitOp& s) { s.OnWake(); });
      }
    }
    return true;
  }

 protected:

  std::shared_ptr<QueueCore> q_;
  std::string id_;  // the call's id in log lines

 private:
  void TimerFired(uint64_t tg) {
    std::unique_lock lk(m_);
    if (tg != timer_gen_ || finished_) return;
    timed_out_ = true;
    if (waiting_) {
      Unpark();
      lk.unlock();
      Post([](WaitOp& s) { s.OnTimer(); });
    }
  }

  void ResetTimer(std::chrono::steady_clock::time_point deadline) {
    Runtime::TimerId old;
    {
      std::lock_guard lk(m_);
      ++timer_gen_;
      timed_out_ = false;
      deadline_ = deadline;
      old = timer_;
      timer_ = 0;
    }
    if (old) q_->runtime_->Cancel(old);
  }

  void Unpark() {  // under m_
    waiting_ = false;
    --q_->parked_;
  }

  TaskCallback done_;
  std::mutex m_;
  uint64_t timer_gen_ = 0;
  bool signalled_ = false;
  bool timed_out_ = false;
  bool waiting_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  Runtime::TimerId timer_ = 0;  // armed when the call parks
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  uint64_t call_ = 0;
  bool woken_for_work_ = false;
  // The queue's list that holds the call while it waits for a key (under the queue's lock).
  std::list<std::shared_ptr<WaitOp>>* list_ = nullptr;
  std::list<std::shared_ptr<WaitOp>>::iterator listed_at_;
};

}  // namespace kovaqueue
