#include "kovaqueue/queue_core.hpp"

#include "kovaqueue/encoding.hpp"
#include "kovaqueue/queue_wait.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

using platform::Duration;
using platform::Result;
using platform::Status;
using detail::nothing;

// ---------------------------------------------------------------------------------------------
// Reserve: up to 10 attempts within one 10-second timer. An attempt takes the first key of
// the queue's index of ready keys that no other call of this process is moving, and moves it
// in one transaction that checks that the key is unchanged. So the store is asked nothing but
// the move, and local reservers do not race for one key. A move that fails tells what changed
// (the key is gone or rewritten): the index learns it and the next attempt takes the next key.
// A move that commits is answered once the watch has shown that no ready key unknown to the
// index sorted before the index's first key at the move's revision (posted or put back
// elsewhere meanwhile); if one did, the move is taken back and the next attempt takes that
// key.

namespace {
// Keys whose values one window read brings in.
constexpr size_t kWindow = 128;
}  // namespace

class ReserveOp : public WaitOp {
 public:
  // Without `wait`, the call ends with nothing where it would park for a new key.
  ReserveOp(std::shared_ptr<QueueCore> q, Duration timeout, bool wait, TaskCallback done)
      : WaitOp(std::move(q), std::move(done)), timeout_(timeout), wait_(wait) {}

  bool IsReserve() const override { return true; }

 protected:
  void Begin() override {
    if (sevlog::V(10)) sevlog::Infof("Starting reserve for %s", sevlog::Untrusted(id_));
    StartTimer(q_->timings_.waitTime);
    Attempts();
  }
  void OnWake() override { Attempts(); }
  void OnTimer() override { Finish(nothing()); }

 private:
  std::shared_ptr<ReserveOp> self() { return std::static_pointer_cast<ReserveOp>(shared_from_this()); }

  // Goes on with an attempt once the index can be used (after its load or a window read);
  // a store failure there ends the call with it, as a failed read of the first key would.
  std::function<void(Status)> Resume() {
    return [s = self()](Status st) {
      if (!st) {
        sevlog::Errorf("%s GetFirstByPrefix error: %v", sevlog::Untrusted(s->id_), st.error());
        s->Finish(std::unexpected(st.error()));
        return;
      }
      s->Next(/*new_attempt=*/false);
    };
  }

  void Attempts() { Next(true); }

  // The next attempt (or the same one again, after the index was read).
  void Next(bool new_attempt) {
    if (new_attempt) {
      if (attempt_ >= q_->timings_.reserveAttempts || Cancelled()) {
        Finish(nothing());
        return;
      }
      ++attempt_;
      Rearm();
    } else if (Cancelled()) {
      Finish(nothing());
      return;
    }
    const std::string prefix = StatePrefix(q_->name_, kStateReady);
    KeyValue kv;
    std::string bound;
    {
      std::unique_lock lk(q_->mu_);
      auto& ix = q_->index_;
      if (!ix.live()) return q_->whenIndexReadyLocked(Resume());
      auto& entries = ix.entries();
      auto it = entries.begin();
      while (it != entries.end() && (q_->inflight_.count(it->first) || bad_.count(it->first))) ++it;
      if (it == entries.end()) {
        if (ix.truncated()) {
          // Keys further back exist but are not in the index: read it again.
          if (!ix.loading()) q_->startLoadLocked();
          return q_->whenIndexReadyLocked(Resume());
        }
        if (!confirmed_ && !q_->confirmedRecentlyLocked() && !(wait_ && q_->storeAnsweredRecently())) {
          // Before its first wait the call asks the store whether a ready key that the index
          // does not know of is there (the read covers only keys being moved, so it stays
          // cheap), unless such a read answered within the last second; a store that does not
          // answer ends the call with its error. A call that may wait does not ask while the
          // store answers this process's other calls: the live index then misses only keys
          // whose watch event is on its way, and that event wakes the call. With a queue per
          // node and each node's agent waiting on its own, the read before every wait was
          // most of what the waiting agents cost the store.
          lk.unlock();
          return Confirm(prefix);
        }
        if (!wait_) {
          lk.unlock();
          Finish(nothing());
          return;
        }
        // Nothing ready: wait for a new key (or the timer) on the queue's list.
        ListLocked(q_->parked_reserves_);
        lk.unlock();
        if (sevlog::V(10)) sevlog::Info("No task for now");
        Park();
        return;
      }
      if (!it->second.has_value) return q_->readWindowLocked(it->first, kWindow, Resume());
      kv = it->second.kv;
      bound = entries.begin()->first;
      q_->inflight_.insert(kv.key);
      q_->prefetchLocked(it, kWindow);
    }
    Move(kv, bound);
  }

  void Confirm(const std::string& prefix) {
    std::set<std::string> skip = bad_;
    {
      std::lock_guard lk(q_->mu_);
      skip.insert(q_->inflight_.begin(), q_->inflight_.end());
    }
    auto asked = std::chrono::steady_clock::now();
    q_->backend->FirstUnderAsync(prefix, std::move(skip), false,
                                 [s = self(), asked](Result<std::optional<KeyValue>> first, bool) {
                                   if (!first) {
                                     sevlog::Errorf("%s GetFirstByPrefix error: %v", sevlog::Untrusted(s->id_), first.error());
                                     s->Finish(std::unexpected(first.error()));
                                     return;
                                   }
                                   {
                                     std::lock_guard lk(s->q_->mu_);
                                     s->confirmed_ = true;
                                     s->q_->confirmed_at_ = asked;
                                     if (*first) s->q_->index_.Put(**first);
                                   }
                                   // On a pool thread: the answer may come on the caller's.
                                   s->Post([](WaitOp& w) { static_cast<ReserveOp&>(w).Next(false); });
                                 });
  }

  void Move(const KeyValue& kv, const std::string& bound) {
    auto key = queueKeyfromString(kv.key);
    if (!key) {
      Done(kv.key);
      Finish(std::unexpected(key.error()));
      return;
    }
    auto reserved = key->WithState(kStateReserved);
    auto task = Decode(kv.value);
    if (!task || !*task) {
      // A value that does not decode would otherwise stay at the head for ever: pass over it.
      bad_.insert(kv.key);
      Done(kv.key);
      Attempts();
      return;
    }
    std::string new_value;
    if (timeout_.ns > 0) {
      (*task)->SetReserveExpiry(timeout_);
      auto enc = Encode(*task);
      if (!enc) {
        Done(kv.key);
        Attempts();
        return;
      }
      new_value = std::move(*enc);
    }
    TaskPtr t = *task;
    std::string cid = reserved.ClientID();
    const std::string to = reserved.StoreKey();
    // The answer carries the text as stored under the reserved key: the new value, or the
    // ready key's value moved unchanged.
    std::string payload = new_value.empty() ? kv.value : new_value;
    q_->backend->MoveOrReadAsync(kv, to, new_value,
                                 [s = self(), m = Moving{kv, to, t, cid, bound, std::move(payload)}](
                                     Result<MoveOutcome> out) { s->Moved(m, out); });
  }

  // The key is no longer being moved by this call.
  void Done(const std::string& key) {
    std::lock_guard lk(q_->mu_);
    q_->inflight_.erase(key);
  }

  // One move: the ready key as chosen, where it goes, its task and client id, the first key
  // of the index when it was chosen, and the payload text written under `to`.
  struct Moving {
    KeyValue kv;
    std::string to;
    TaskPtr task;
    std::string cid;
    std::string bound;
    std::string payload;
  };

  void Moved(const Moving& m, const Result<MoveOutcome>& out) {
    // The move's transaction failed without an answer (the connection went, the member lost
    // its leadership, the time ran out): it may have committed all the same. Taken as lost,
    // a committed move would leave the task reserved by nobody until the sweep returns it,
    // a minute or more later and behind newer tasks. So the store is asked first.
    if (!out) return Resolve(m, out.error(), 0);
    Apply(m, out);
  }

  // Reads the reserved key of a move whose outcome is unknown: holding this call's value, the
  // move committed and goes on as one that answered; otherwise it did not, and the key counts
  // as unchanged (a later move corrects that). A read that fails is tried again after a pause,
  // up to kResolveTries reads; after that the move counts as failed, as before (a task it did
  // reserve comes back with the sweep).
  static constexpr int kResolveTries = 20;
  static constexpr Duration kResolvePause{250 * Duration::Millisecond};
  void Resolve(const Moving& m, const platform::Error& error, int tries) {
    if (tries == 0 && sevlog::V(2))
      sevlog::Infof("%s: the move of %s had no answer (%v): reading its outcome", sevlog::Untrusted(id_),
                    sevlog::Untrusted(m.kv.key), error);
    q_->backend->ScanAsync(m.to, m.to + std::string(1, '\0'), 1, false, [s = self(), m, error, tries](Result<Scan> read) {
      if (!read && tries + 1 < kResolveTries) {
        s->q_->runtime_->After(kResolvePause, [s, m, error, tries] { s->Resolve(m, error, tries + 1); });
        return;
      }
      Result<MoveOutcome> out = std::unexpected(error);
      if (!read) {
        sevlog::Errorf("%s: the outcome of the move of %s is unknown: %v", sevlog::Untrusted(s->id_),
                       sevlog::Untrusted(m.kv.key), read.error());
      } else if (!read->kvs.empty() && read->kvs.front().value == m.payload) {
        out = MoveOutcome{true, read->kvs.front().mod_revision, std::nullopt};
        if (sevlog::V(2)) sevlog::Infof("%s: the move of %s had committed", sevlog::Untrusted(s->id_), sevlog::Untrusted(m.kv.key));
      } else {
        out = MoveOutcome{false, read->revision, m.kv};
      }
      s->resolving_.emplace(m, std::move(out));
      s->Post([](WaitOp& w) {
        auto& r = static_cast<ReserveOp&>(w);
        auto [mv, res] = std::move(*r.resolving_);
        r.resolving_.reset();
        r.Apply(mv, res);
      });
    });
  }

  void Apply(const Moving& m, const Result<MoveOutcome>& out) {
    std::vector<std::shared_ptr<WaitOp>> wake;
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(q_->mu_);
      q_->inflight_.erase(m.kv.key);
      if (out) q_->learnLocked(m.kv, *out);
      // A lost move may leave keys free (the key itself when it was rewritten): this call
      // takes one; calls that parked meanwhile for want of a key get the others.
      if (!out || !out->moved) {
        size_t free = q_->freeKeysLocked();
        if (free > 1) q_->wakeReservesLocked(free - 1, wake);
        if (out && out->current) q_->wakeQueriesLocked({m.kv.key}, wake);
      } else {
        int64_t at = out->revision;
        q_->checkOrderLocked(at, m.bound, [s = self(), m, at](bool in_order) { s->Checked(m, at, in_order); }, run);
      }
    }
    for (auto& f : run) f();
    for (auto& op : wake)
      if (!op->WakeNow()) q_->passWake(true);
    if (!out || !out->moved) Attempts();  // the next key of the index
  }

  // The order check of a committed move: keep the task, or put the key back and try again.
  void Checked(const Moving& m, int64_t at, bool in_order) {
    if (in_order) return Keep(m);
    if (sevlog::V(9)) sevlog::Infof("A ready key sorted before %s: putting it back", sevlog::Untrusted(m.cid));
    q_->backend->UndoMoveAsync(m.to, at, m.kv, [s = self(), m](Result<int64_t> back) {
      // Not put back (the store failed, or the lease of the key ran out): the call keeps
      // the task it holds. The reserved key changed meanwhile: it is no longer this call's.
      if (!back) return s->Keep(m);
      if (*back > 0) {
        // The index learns the key now (the watch reports it later), as after a post.
        WatchedChange c{m.kv.key, true, *back, m.kv.value, m.kv.lease};
        s->q_->applyChanges({&c}, /*from_watch=*/false);
      }
      s->Post([](WaitOp& w) { static_cast<ReserveOp&>(w).Attempts(); });
    });
  }

  void Keep(const Moving& m) {
    // The old key's lease has nothing left to delete; revoke it so it cannot linger.
    q_->backend->RevokeLeaseAsync(m.kv.lease);
    if (sevlog::V(9)) sevlog::Infof("key %s", sevlog::Untrusted(m.cid));
    if (sevlog::V(10)) sevlog::Infof("task: %v", RegisteredName(*m.task));
    Finish(TaskAndID{{m.task, m.cid}, m.payload});
  }

  Duration timeout_;
  bool wait_ = true;
  int attempt_ = 0;
  bool confirmed_ = false;  // the store was asked before the first wait
  // A move whose outcome was unknown, with what the store said of it.
  std::optional<std::pair<Moving, Result<MoveOutcome>>> resolving_;
  std::set<std::string> bad_;
};

HTTPQueue::CancelCall QueueCore::ReserveAsync(const cent_common::ReserveRequest& req, bool wait,
                                              TaskCallback done) {
  auto op = std::make_shared<ReserveOp>(shared_from_this(), req.Timeout, wait, std::move(done));
  op->Start();
  return WaitOp::Canceller(op);
}


}  // namespace kovaqueue
