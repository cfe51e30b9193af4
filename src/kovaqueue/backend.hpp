// The queue's road to the store: the store client base plus the compound operations a queue
// needs (first key under a prefix, optimistic moves, the sweep lock, a watch that runs an
// action on every write under a prefix). One back end is shared by all queues of a manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace kovaqueue {

// One change that a watch delivered: the key and whether it was a write (else a deletion).
struct WatchedChange {
  std::string key;
  bool put = false;
  // The revision of the change (of the write, or of the deletion), and for a write its value
  // and lease.
  int64_t mod_revision = 0;
  std::string value;
  int64_t lease = 0;
};

// One stored key with the revision of its last write and its lease (0 = none).
struct KeyValue {
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
  int64_t lease = 0;
};

class QueueEtcdBackend;

// The first keys of a range as one read saw them, with the store revision of that read and
// whether more keys followed.
struct Scan {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;
  bool more = false;
};

// What a move of a chosen key found. When it did not commit: the key as it is now (absent
// when gone).
struct MoveOutcome {
  bool moved = false;
  int64_t revision = 0;  // the store revision after the transaction (of the move, when moved)
  std::optional<KeyValue> current;
};

// A held sweep lock: the store mutex and the lease that keeps it.
class SweepLock {
 public:
  virtual ~SweepLock() = default;
};

class QueueEtcdBackend {
 public:
  virtual ~QueueEtcdBackend() = default;

  // ---- reads
  // One key with its revision, or nothing.
  virtual platform::Result<std::optional<KeyValue>> GetKey(const std::string& key) = 0;
  // The first key under the prefix in ascending key order, passing over the keys in `skip`.
  // With `alone`: also tells whether no other key (outside `skip`) was under the prefix.
  virtual platform::Result<std::optional<KeyValue>> FirstUnder(const std::string& prefix,
                                                               const std::set<std::string>& skip = {},
                                                               bool* alone = nullptr) = 0;
  // Up to `limit` keys under the prefix in key order, starting after `after` (empty: from the
  // start of the range). limit <= 0 reads the whole range.
  virtual platform::Result<std::vector<KeyValue>> Page(const std::string& prefix, const std::string& after,
                                                       int64_t limit) = 0;

  // ---- writes
  // A write without a lease (ttl <= 1 ns), or with a new lease of the whole seconds of ttl
  // (fraction dropped); gives the written key with its revision and lease.
  virtual platform::Result<KeyValue> PutKeyValue(const std::string& key, const std::string& value,
                                                 platform::Duration ttl) = 0;
  virtual platform::Status Delete(const std::string& key) = 0;
  // Delete that tells whether the key existed (and so was deleted by this call).
  virtual platform::Result<bool> DeleteExisting(const std::string& key) = 0;
  virtual platform::Status DeleteFromPrefix(const std::string& prefix) = 0;

  // One transaction: if `from.key` still has `from.mod_revision`, write the value (or
  // `new_value` when it is not empty) under `to` without a lease and delete `from.key`.
  // False when the key changed or vanished first. A lease of the old key is revoked in the
  // background.
  // `also_delete` keys are deleted in the same transaction.
  virtual platform::Result<bool> MoveIf(const KeyValue& from, const std::string& to, const std::string& new_value,
                                        const std::vector<std::string>& also_delete = {}) = 0;
  // One transaction: write the value without a lease if the key still has `mod_revision`.
  virtual platform::Result<bool> PutIf(const std::string& key, const std::string& value, int64_t mod_revision) = 0;

  // An optimistic move that reads the key itself, again after every conflict ("value not
  // found" when the key is empty); a missing key is logged ("No such key ") and is no error.
  platform::Status MoveAndDelete(const std::string& key, const std::string& new_key,
                                 const std::vector<std::string>& also_delete = {});

  // ---- the writes of a task's way through the queue, without waiting: `done` runs once with
  // the result, on the store client's completion thread (or on the caller's, before the call
  // returns, where the back end has no such thread or the call cannot start). `done` must not
  // block nor make a blocking store call: that thread completes them. By default these run
  // the blocking forms.
  virtual void PutKeyValueAsync(const std::string& key, const std::string& value, platform::Duration ttl,
                                std::function<void(platform::Result<KeyValue>)> done) {
    done(PutKeyValue(key, value, ttl));
  }
  // FirstUnder; `alone` is asked for when ask_alone (and false otherwise).
  virtual void FirstUnderAsync(const std::string& prefix, std::set<std::string> skip, bool ask_alone,
                               std::function<void(platform::Result<std::optional<KeyValue>>, bool alone)> done) {
    bool alone = false;
    auto first = FirstUnder(prefix, skip, ask_alone ? &alone : nullptr);
    done(std::move(first), alone);
  }
  virtual void MoveIfAsync(const KeyValue& from, const std::string& to, const std::string& new_value,
                           std::function<void(platform::Result<bool>)> done) {
    done(MoveIf(from, to, new_value));
  }
  virtual void PageAsync(const std::string& prefix, const std::string& after, int64_t limit,
                         std::function<void(platform::Result<std::vector<KeyValue>>)> done) {
    done(Page(prefix, after, limit));
  }
  virtual void DeleteAsync(const std::string& key, std::function<void(platform::Status)> done) {
    done(Delete(key));
  }

  // The first `limit` keys of [from, to) in key order, with their values unless keys_only.
  virtual void ScanAsync(const std::string& from, const std::string& to, int64_t limit, bool keys_only,
                         std::function<void(platform::Result<Scan>)> done) = 0;
  // One transaction: if `from.key` still has `from.mod_revision`, write the value (or
  // `new_value` when not empty) under `to` without a lease and delete `from.key`; otherwise
  // read `from.key` instead, so that the caller learns what changed without a further
  // request. A lease of the old key is left alone: the caller revokes it (RevokeLeaseAsync)
  // once it keeps the task, or puts the key back with it (UndoMoveAsync).
  virtual void MoveOrReadAsync(const KeyValue& from, const std::string& to, const std::string& new_value,
                               std::function<void(platform::Result<MoveOutcome>)> done) = 0;
  // One transaction that takes back such a move: if `moved_to` still has the revision
  // `moved_at`, write `original` again (its key, value and lease) and delete `moved_to`.
  // The revision of the write, or 0 when `moved_to` changed meanwhile.
  virtual void UndoMoveAsync(const std::string& moved_to, int64_t moved_at, const KeyValue& original,
                             std::function<void(platform::Result<int64_t>)> done) = 0;
  // Revokes a lease in the background (errors are ignored: an unknown lease is gone already).
  virtual void RevokeLeaseAsync(int64_t lease) = 0;

  // ---- the sweep lock: a store mutex under `prefix` on a 120-second lease kept alive in the
  // background. Fails (leaving no lease) when it is not obtained within the request timeout.
  virtual platform::Result<std::unique_ptr<SweepLock>> ReserveLock(const std::string& prefix) = 0;
  virtual platform::Status ReserveUnLock(std::unique_ptr<SweepLock> lock) = 0;

  // ---- watch: runs `action` with every batch of changes under the prefix, from the current
  // revision on, until the store ends the watch or `stop` is set (see InterruptWatchers).
  // `started` runs once the watch covers every later change. Returns "no watcher available"
  // when no watch can be opened.
  virtual platform::Status RunWatcherForPrefix(const std::string& prefix,
                                               const std::function<void(const std::vector<WatchedChange>&)>& action,
                                               const std::atomic<bool>& stop,
                                               const std::function<void()>& started = {}) = 0;
  // Ends every RunWatcherForPrefix whose stop flag is set.
  virtual void InterruptWatchers() = 0;

  // When the store last answered a call of this back end (the clock's epoch when unknown):
  // that it is reachable, known without asking it.
  virtual std::chrono::steady_clock::time_point LastAnswer() const { return {}; }

  // Request counters, for the benchmarks.
  struct Counters {
    std::atomic<uint64_t> ranges{0}, puts{0}, txns{0}, deletes{0}, lost{0};
  };
  Counters counters;
};

}  // namespace kovaqueue
