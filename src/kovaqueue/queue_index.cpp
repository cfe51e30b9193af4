// The queue's index of ready keys: its loads and window reads, the changes that keep it up
// to date, and the wake-ups of waiting calls that those changes bring.
#include "kovaqueue/queue_core.hpp"

#include "kovaqueue/queue_wait.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

using platform::Result;
using platform::Status;

namespace {

// The end of the key range of every key that begins with `prefix`.
std::string RangeEnd(std::string prefix) {
  while (!prefix.empty()) {
    if (static_cast<unsigned char>(prefix.back()) < 0xff) {
      prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');
}

}  // namespace

void QueueCore::whenIndexReadyLocked(std::function<void(Status)> then) {
  index_waiters_.push_back(std::move(then));
  if (!index_.live() && !index_.loading()) startLoadLocked();
}

// One keys-only read of the ready range (its cost grows with the number of keys, so it is
// made once, and again only after a watch gap or when a truncated index runs low).
void QueueCore::startLoadLocked() {
  int64_t limit = index_.BeginLoad();
  ++page_reads_;
  const std::string prefix = StatePrefix(name_, kStateReady);
  // Started from the pool: the back end may answer at once, on this thread, and the answer
  // takes the queue's lock.
  auto self = shared_from_this();
  uint64_t epoch = watch_epoch_;
  runtime_->Post([self, prefix, limit, epoch] {
  self->backend->ScanAsync(prefix, RangeEnd(prefix), limit, /*keys_only=*/true,
                     [self, epoch](Result<Scan> scan) {
                       std::vector<std::function<void(Status)>> waiters;
                       Status st;
                       {
                         std::lock_guard lk(self->mu_);
                         if (epoch != self->watch_epoch_) {
                           // The watch started again meanwhile: this read may miss what it did
                           // not see. Read again.
                           self->index_.FailLoad();
                           self->index_.MarkStale();
                           if (!self->index_waiters_.empty()) self->startLoadLocked();
                           return;
                         }
                         if (scan) {
                           self->index_.EndLoad(scan->kvs, scan->revision, scan->more);
                         } else {
                           self->index_.FailLoad();
                           st = std::unexpected(scan.error());
                         }
                         if (!self->window_reading_) waiters.swap(self->index_waiters_);
                       }
                       for (auto& w : waiters) self->runtime_->Post([w, st] { w(st); });
                     });
  });
}

// The values of `count` keys from `from` on, in one read bounded by the key after them, so
// that its cost does not grow with the keys further back.
void QueueCore::readWindowLocked(const std::string& from, size_t count, std::function<void(Status)> then) {
  if (then) index_waiters_.push_back(std::move(then));
  if (window_reading_) return;
  auto& entries = index_.entries();
  auto it = entries.lower_bound(from);
  for (size_t n = 0; it != entries.end() && n < count; ++n) ++it;
  const std::string prefix = StatePrefix(name_, kStateReady);
  // Up to the next known key; past the last one, to the end of the range (the keys there are
  // new ones, which the watch is bringing in anyway).
  std::string to = it != entries.end() ? it->first : RangeEnd(prefix);
  bool to_end = it == entries.end();
  int64_t limit = int64_t(count) * 2;
  window_reading_ = true;
  ++page_reads_;
  auto self = shared_from_this();
  runtime_->Post([self, from, to, to_end, limit] {
  self->backend->ScanAsync(from, to, limit, /*keys_only=*/false,
                     [self, from, to, to_end, limit](Result<Scan> scan) {
                       std::vector<std::function<void(Status)>> waiters;
                       Status st;
                       {
                         std::lock_guard lk(self->mu_);
                         self->window_reading_ = false;
                         if (scan) {
                           bool complete = !scan->more && int64_t(scan->kvs.size()) < limit;
                           self->index_.Window(from, to_end ? std::string() : to, scan->kvs, scan->revision,
                                               complete || !scan->more);
                         } else {
                           st = std::unexpected(scan.error());
                         }
                         if (!self->index_.loading()) waiters.swap(self->index_waiters_);
                       }
                       for (auto& w : waiters) self->runtime_->Post([w, st] { w(st); });
                     });
  });
}

void QueueCore::prefetchLocked(std::map<std::string, ReadyIndex::Entry>::iterator it, size_t count) {
  if (window_reading_ || index_.loading()) return;
  auto& entries = index_.entries();
  size_t ahead = 0;
  for (; it != entries.end() && ahead < count / 4; ++it, ++ahead)
    if (!it->second.has_value) return readWindowLocked(it->first, count, nullptr);
  // A truncated index that runs low is read again while it still serves.
  if (index_.truncated() && freeKeysLocked() < index_.limits().max_keys / 4) startLoadLocked();
}

void QueueCore::learnLocked(const KeyValue& kv, const MoveOutcome& out) {
  if (out.moved || !out.current)
    index_.Remove(kv.key, out.revision);
  else if (out.current->mod_revision != kv.mod_revision)
    index_.Put(*out.current);
}

// A reserve moves the first free key of the index with a transaction that checks only that
// key. Whether a ready key sorted before the index's first key at the move's revision (posted
// or put back elsewhere, not yet reported by the watch) is decided from the watch, which
// brings every change in revision order: once it has passed the revision before the move's,
// the index holds every key that was ready then. (A check inside the transaction, a compare over the
// range before the first key, would cost the store a walk over every key deleted from that
// range since its last compaction, on its single apply path, for every move.)
bool QueueCore::keyBeforeLocked(const std::string& bound, int64_t revision) const {
  auto& entries = index_.entries();
  for (auto it = entries.begin(); it != entries.end() && it->first < bound; ++it)
    if (it->second.kv.mod_revision <= revision) return true;
  return false;
}

void QueueCore::checkOrderLocked(int64_t revision, std::string bound, OrderCheck then,
                                 std::vector<std::function<void()>>& run) {
  if (!index_.live() || stop_) {
    run.push_back([then = std::move(then)] { then(true); });
    return;
  }
  // The watch has brought every change up to the move's revision, or up to the one before
  // it: the move's own transaction is the only change at its revision, and it puts no ready
  // key, so the index holds every key that was ready then. (A move right after the change it
  // serves, the common case of a waiting reserver, is answered without waiting for the watch
  // to bring the move back.)
  if (watched_revision_ >= revision - 1) {
    bool before = keyBeforeLocked(bound, revision);
    run.push_back([then = std::move(then), before] { then(!before); });
    return;
  }
  order_checks_.emplace(revision, PendingCheck{std::move(bound), std::move(then), std::chrono::steady_clock::now()});
  armCheckTimerLocked();
}

void QueueCore::armCheckTimerLocked() {
  if (check_timer_ || order_checks_.empty() || stop_) return;
  std::weak_ptr<QueueCore> w = shared_from_this();
  check_timer_ = runtime_->After(timings_.orderCheckRead, [w] {
    if (auto q = w.lock()) q->checkTimerFired();
  });
}

void QueueCore::checkTimerFired() {
  std::vector<PendingCheck> late;
  {
    std::lock_guard lk(mu_);
    check_timer_ = 0;
    auto limit = std::chrono::steady_clock::now() - timings_.orderCheckRead.chrono();
    for (auto it = order_checks_.begin(); it != order_checks_.end();) {
      if (it->second.since > limit) {
        ++it;
        continue;
      }
      late.push_back(std::move(it->second));
      it = order_checks_.erase(it);
    }
    armCheckTimerLocked();
  }
  const std::string prefix = StatePrefix(name_, kStateReady);
  auto self = shared_from_this();
  for (auto& c : late) {
    ++page_reads_;
    // A key there now may have come after the move: then the move is taken back needlessly,
    // and the call takes that key (the index learns it here), which is first by then. A store
    // that does not answer leaves the call its task.
    backend->ScanAsync(prefix, c.bound, 1, /*keys_only=*/false,
                       [self, then = std::move(c.then)](Result<Scan> scan) {
                         bool before = scan && !scan->kvs.empty();
                         if (before) {
                           std::lock_guard lk(self->mu_);
                           self->index_.Put(scan->kvs.front());
                         }
                         then(!before);
                       });
  }
}

void QueueCore::settleChecksLocked(int64_t revision, bool all, std::vector<std::function<void()>>& run) {
  while (!order_checks_.empty()) {
    auto it = order_checks_.begin();
    if (!all && it->first > revision) break;
    bool in_order = all || !keyBeforeLocked(it->second.bound, it->first);
    run.push_back([then = std::move(it->second.then), in_order] { then(in_order); });
    order_checks_.erase(it);
  }
}

size_t QueueCore::freeKeysLocked() const {
  size_t n = index_.size();
  return n > inflight_.size() ? n - inflight_.size() : 0;
}

void QueueCore::wakeReservesLocked(size_t n, std::vector<std::shared_ptr<WaitOp>>& out) {
  while (n-- > 0 && !parked_reserves_.empty()) {
    auto op = parked_reserves_.front();
    op->UnlistLocked();
    out.push_back(std::move(op));
  }
}


void QueueCore::applyChanges(const std::vector<const WatchedChange*>& changes, bool from_watch) {
  std::vector<std::shared_ptr<WaitOp>> wake;
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    std::vector<std::string> fresh;
    for (auto* c : changes) {
      if (from_watch) {
        // Checks of moves before this change see the index as it was at their revision.
        if (!order_checks_.empty()) settleChecksLocked(c->mod_revision - 1, false, run);
        watched_revision_ = std::max(watched_revision_, c->mod_revision);
      }
      if (index_.Apply(*c) && c->put) fresh.push_back(c->key);
    }
    if (from_watch && !order_checks_.empty()) settleChecksLocked(watched_revision_, false, run);
    if (!fresh.empty()) {
      size_t free = 0;
      for (auto& k : fresh) free += inflight_.count(k) ? 0 : 1;
      wakeReservesLocked(free, wake);
      wakeQueriesLocked(fresh, wake);
    }
  }
  for (auto& f : run) f();
  // Reserves woken continue here: this thread (the watch's, or the one that finished a post)
  // already has the change, and a move started now saves a hand-over to a pool thread (one
  // reserve per new key). Queries, which can be many for one key and build whole pages, go
  // to the pool.
  for (auto& op : wake)
    if (!op->WakeNow(/*here=*/op->IsReserve())) passWake(op->IsReserve());
}

void QueueCore::passWake(bool reserve) {
  std::shared_ptr<WaitOp> next;
  {
    std::lock_guard lk(mu_);
    auto& list = reserve ? parked_reserves_ : parked_queries_;
    if (list.empty() || !index_.live() || freeKeysLocked() == 0) return;
    next = list.front();
    next->UnlistLocked();
  }
  if (!next->WakeNow()) passWake(reserve);
}

void QueueCore::wakeAll() {
  std::vector<std::shared_ptr<WaitOp>> wake;
  {
    std::lock_guard lk(mu_);
    for (auto* list : {&parked_reserves_, &parked_queries_})
      while (!list->empty()) {
        auto op = list->front();
        op->UnlistLocked();
        wake.push_back(std::move(op));
      }
  }
  for (auto& op : wake) op->WakeNow();
}

void QueueCore::MarkWatchReady() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    settleChecksLocked(0, true, run);
    watch_ready_ = true;
    ++watch_epoch_;
    // Changes may have gone unseen before the watch (re)started: the index is read again on
    // its next use.
    if (index_.state() != ReadyIndex::State::kStale) index_.MarkStale();
  }
  cv_.notify_all();
  for (auto& f : run) f();
  wakeAll();
}

void QueueCore::WatchLost() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    settleChecksLocked(0, true, run);
    ++watch_epoch_;
    confirmed_at_ = {};
    if (index_.state() != ReadyIndex::State::kStale) index_.MarkStale();
  }
  for (auto& f : run) f();
  wakeAll();
}

size_t QueueCore::index_keys() {
  std::lock_guard lk(mu_);
  return index_.size();
}

size_t QueueCore::index_values() {
  std::lock_guard lk(mu_);
  return index_.values();
}

uint64_t QueueCore::page_decodes() {
  std::lock_guard lk(mu_);
  return index_.decodes;
}

bool QueueCore::idle() {
  std::lock_guard lk(mu_);
  return cancels_.empty() && parked_reserves_.empty() && parked_queries_.empty() && inflight_.empty() &&
         order_checks_.empty() &&
         !sweeping_ && !window_reading_ && !index_.loading();
}

}  // namespace kovaqueue
