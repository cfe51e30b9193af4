#include "kovaqueue/queue.hpp"

#include "kovaqueue/encoding.hpp"
#include "kovaqueue/queue_wait.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Sprintf;
using platform::Status;
using detail::nothing;

// ---------------------------------------------------------------------------------------------
// Reserve: up to 10 attempts within one 10-second timer.

class ReserveOp : public WaitOp {
 public:
  ReserveOp(std::shared_ptr<HTTPQueue> q, Duration timeout, TaskCallback done)
      : WaitOp(q, q->reserveEventKey, std::move(done)), timeout_(timeout) {}

 protected:
  void Begin() override {
    if (sevlog::V(10)) sevlog::Infof("Starting reserve for %s", id_);
    StartTimer(q_->timings_.waitTime);
    Attempts();
  }
  void OnWake() override { Attempts(); }
  void OnTimer() override { Finish(nothing()); }

 private:
  // The next attempt: a move of the first hinted key, or a read of the first ready key and
  // its move. The store calls are asynchronous: an attempt goes on, and the next one starts,
  // on the store client's thread when the answer is in; no thread waits meanwhile.
  void Attempts() {
    const std::string prefix = StatePrefix(q_->name_, kStateReady);
    if (attempt_ >= q_->timings_.reserveAttempts || Cancelled()) {
      Finish(nothing());
      return;
    }
    ++attempt_;
    Arm();
    if (FromHint(prefix)) return;
    // Keys that another reserver of this process is moving right now are passed over, so
    // local reservers do not all race for the same head key.
    std::set<std::string> skip = bad_;
    {
      std::lock_guard lk(q_->mu_);
      skip.insert(q_->inflight_.begin(), q_->inflight_.end());
    }
    // With nothing passed over, the read also tells whether the key is the only one: then,
    // once it is moved, this process knows every ready key again.
    const bool ask_alone = skip.empty();
    auto self = std::static_pointer_cast<ReserveOp>(shared_from_this());
    q_->backend->FirstUnderAsync(prefix, std::move(skip), ask_alone,
                                 [self, ask_alone](Result<std::optional<KeyValue>> first, bool alone) {
                                   self->Read(std::move(first), ask_alone, alone);
                                 });
  }

  void Read(Result<std::optional<KeyValue>> first, bool ask_alone, bool alone) {
    if (!first) {
      sevlog::Errorf("%s GetFirstByPrefix error: %v", id_, first.error());
      Finish(std::unexpected(first.error()));
      return;
    }
    if (!*first) {
      if (ask_alone) {
        std::lock_guard lk(q_->mu_);
        q_->ready_hint_complete_ = true;
      }
      if (sevlog::V(10)) sevlog::Info("No task for now");
      Park();
      return;
    }
    KeyValue kv = std::move(**first);
    auto key = queueKeyfromString(kv.key);
    if (!key) {
      Finish(std::unexpected(key.error()));
      return;
    }
    auto reserved = key->WithState(kStateReserved);
    auto task = Decode(kv.value);
    if (!task || !*task) {
      // A value that does not decode would otherwise stay at the head for ever: pass over it.
      bad_.insert(kv.key);
      Attempts();
      return;
    }
    std::string new_value;
    if (timeout_.ns > 0) {
      (*task)->SetReserveExpiry(timeout_);
      auto enc = Encode(*task);
      if (!enc) {
        Attempts();
        return;
      }
      new_value = std::move(*enc);
    }
    {
      // A key that a local peer is moving, or has just moved (this read started before
      // that move), is not worth a transaction: read again, without using up an attempt
      // (a read that starts now no longer returns the key).
      std::lock_guard lk(q_->mu_);
      if (q_->movedAlready(kv) || !q_->inflight_.insert(kv.key).second) {
        if (free_rereads_-- > 0) --attempt_;
        // Off this thread: a run of rereads must not nest on the stack.
        Post([](WaitOp& s) { static_cast<ReserveOp&>(s).Attempts(); });
        return;
      }
    }
    auto self = std::static_pointer_cast<ReserveOp>(shared_from_this());
    TaskPtr t = *task;
    std::string cid = reserved.ClientID();
    q_->backend->MoveIfAsync(kv, reserved.StoreKey(), new_value,
                             [self, kv, t, cid, alone](Result<bool> moved) { self->Moved(kv, moved && *moved, t, cid, alone); });
  }

  void Moved(const KeyValue& kv, bool ok, const TaskPtr& task, const std::string& cid, bool alone) {
    {
      std::lock_guard lk(q_->mu_);
      q_->inflight_.erase(kv.key);
      if (ok) {
        q_->noteMoved(kv);
        if (alone) q_->ready_hint_complete_ = true;
      }
    }
    if (!ok) {
      Attempts();
      return;
    }
    Reserved(task, cid);
  }

  // The move of a task committed: the call ends with it.
  void Reserved(const TaskPtr& task, const std::string& cid) {
    q_->changed();
    if (sevlog::V(9)) sevlog::Infof("key %s", cid);
    if (sevlog::V(10)) sevlog::Infof("task: %v", RegisteredName(*task));
    Finish(TaskAndID{task, cid});
  }

  // Starts the move of the first hinted key, without a read; true when it started (the call
  // then goes on when the store answers, on the store client's thread). On a failed check the
  // hint is dropped and the same attempt goes on with a read.
  bool FromHint(const std::string& prefix) {
    auto hint = q_->hintHead(bad_);
    if (!hint) return false;
    KeyValue kv = std::move(*hint);
    TaskPtr task;
    std::string cid;
    std::string to;
    std::string new_value;
    bool ready = false;
    if (auto key = queueKeyfromString(kv.key)) {
      auto reserved = key->WithState(kStateReserved);
      cid = reserved.ClientID();
      to = reserved.StoreKey();
      auto t = Decode(kv.value);
      if (t && *t) {
        task = *t;
        ready = true;
        if (timeout_.ns > 0) {
          task->SetReserveExpiry(timeout_);
          auto enc = Encode(task);
          ready = bool(enc);
          if (enc) new_value = std::move(*enc);
        }
      }
    }
    auto self = std::static_pointer_cast<ReserveOp>(shared_from_this());
    if (!ready) {
      self->HintMoved(kv, false, task, cid);
      return true;
    }
    q_->backend->MoveIfFirstAsync(kv, prefix, to, new_value, [self, kv, task, cid](Result<bool> moved) {
      self->HintMoved(kv, moved && *moved, task, cid);
    });
    return true;
  }

  void HintMoved(const KeyValue& kv, bool ok, const TaskPtr& task, const std::string& cid) {
    {
      std::lock_guard lk(q_->mu_);
      q_->inflight_.erase(kv.key);
      if (ok)
        q_->noteMoved(kv);
      else
        q_->hintMiss();
    }
    if (!ok) {
      // The same attempt again, now with a read (the hint is gone).
      --attempt_;
      Attempts();
      return;
    }
    Reserved(task, cid);
  }

  Duration timeout_;
  int attempt_ = 0;
  int free_rereads_ = 64;
  std::set<std::string> bad_;
};

HTTPQueue::CancelCall HTTPQueue::ReserveAsync(const cent_common::ReserveRequest& req, TaskCallback done) {
  auto op = std::make_shared<ReserveOp>(shared_from_this(), req.Timeout, std::move(done));
  op->Start();
  return WaitOp::Canceller(op);
}

TaskResult HTTPQueue::Reserve(const cent_common::ReserveRequest& req) {
  return wait([&](TaskCallback cb) { ReserveAsync(req, std::move(cb)); });
}

// ---------------------------------------------------------------------------------------------
// The ready keys this process knows of

void HTTPQueue::hintPut(const KeyValue& kv) {
  if (movedAlready(kv)) return;  // a late report of a key this process has moved since
  auto [it, added] = ready_hint_.try_emplace(kv.key, kv);
  if (!added && it->second.mod_revision < kv.mod_revision) it->second = kv;
  // Only the first keys matter: forget the last ones beyond a bound (a later move of a
  // forgotten key's successor fails its check and clears the hint).
  if (ready_hint_.size() > 64) ready_hint_.erase(std::prev(ready_hint_.end()));
}

std::optional<KeyValue> HTTPQueue::hintHead(const std::set<std::string>& skip) {
  std::lock_guard lk(mu_);
  if (!ready_hint_complete_ || ready_hint_.empty() || !inflight_.empty()) return std::nullopt;
  auto& head = ready_hint_.begin()->second;
  if (skip.count(head.key)) return std::nullopt;
  inflight_.insert(head.key);
  return head;
}

void HTTPQueue::hintMiss() {
  ready_hint_.clear();
  ready_hint_complete_ = false;
}

void HTTPQueue::NoteReadyChange(const WatchedChange& c) {
  std::lock_guard lk(mu_);
  if (c.put) {
    hintPut(KeyValue{c.key, c.value, c.mod_revision, c.lease});
  } else if (auto it = ready_hint_.find(c.key); it != ready_hint_.end() && it->second.mod_revision < c.mod_revision) {
    ready_hint_.erase(it);
  }
}

void HTTPQueue::noteMoved(const KeyValue& kv) {
  if (auto it = ready_hint_.find(kv.key); it != ready_hint_.end() && it->second.mod_revision <= kv.mod_revision)
    ready_hint_.erase(it);
  if (recently_moved_rev_.insert_or_assign(kv.key, kv.mod_revision).second) recently_moved_.push_back(kv.key);
  if (recently_moved_.size() > 256) {
    recently_moved_rev_.erase(recently_moved_.front());
    recently_moved_.pop_front();
  }
}

bool HTTPQueue::movedAlready(const KeyValue& kv) const {
  auto it = recently_moved_rev_.find(kv.key);
  return it != recently_moved_rev_.end() && it->second == kv.mod_revision;
}

}  // namespace kovaqueue
