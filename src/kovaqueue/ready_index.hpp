// The ready keys of one queue as this process knows them: loaded from one keys-only store
// read, then kept up to date by the manager's store watch, the queue's own posts and its own
// moves. Reservers and queries choose their candidates from it without asking the store. It
// is a hint: the store transaction that moves a key stays the only authority on who gets a
// task, and a move that finds the index wrong corrects it from what the transaction read.
//
// Bounds:
//  - keys: at most `max_keys`. Past that the index keeps the first keys in key order and
//    forgets the rest ("truncated"); keys after the last one kept are then unknown to it, and
//    it is loaded again once it runs low.
//  - values: a write's value is kept only for the first `head_values` keys; values of the
//    keys further back are read when their turn comes, a window of keys at a time, in one
//    bounded range read (see Window). At most `max_values` values and `max_bytes` bytes are
//    held; past that the values of the last keys are dropped.
// Not thread-safe: the owning queue guards it with its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cent_common/tasks.hpp"
#include "kovaqueue/backend.hpp"
#include "platform/errors/error.hpp"

namespace kovaqueue {

struct ReadyIndexLimits {
  size_t max_keys = 100000;
  size_t head_values = 64;
  size_t max_values = 1024;
  size_t max_bytes = size_t(128) << 20;
};

class ReadyIndex {
 public:
  struct Entry {
    KeyValue kv;  // kv.value is empty unless has_value
    bool has_value = false;
    // Decoded on first need and shared (never changed): null, with `error` when the value
    // does not decode.
    bool decoded = false;
    std::shared_ptr<const cent_common::Task> task;
    std::optional<platform::Error> error;
  };

  enum class State {
    kStale,    // never loaded, or after a watch gap: the entries cannot be trusted
    kLoading,  // a load is in flight (the entries stay usable when it is a reload)
    kLive,     // every change since the last load is in
  };

  explicit ReadyIndex(ReadyIndexLimits limits = {}) : limits_(limits) {}

  State state() const { return state_; }
  // The entries can be used: loaded, and every change since is in.
  bool live() const { return state_ == State::kLive || (state_ == State::kLoading && reload_); }
  bool loading() const { return state_ == State::kLoading; }
  // Keys after the last entry may exist in the store.
  bool truncated() const { return truncated_; }
  size_t size() const { return entries_.size(); }
  size_t values() const { return valued_.size(); }
  size_t value_bytes() const { return bytes_; }
  const ReadyIndexLimits& limits() const { return limits_; }
  std::map<std::string, Entry>& entries() { return entries_; }
  const std::map<std::string, Entry>& entries() const { return entries_; }

  // A load starts; changes from now on are also kept aside, to be replayed over its result.
  // Returns the number of keys to read.
  int64_t BeginLoad();
  // The load's result: the first keys of the ready range (keys only) at store revision
  // `revision`, and whether more keys followed.
  void EndLoad(const std::vector<KeyValue>& keys, int64_t revision, bool more);
  // The load failed: the index is as it was (stale when it was stale).
  void FailLoad();
  // A watch gap: nothing can be trusted until the next load.
  void MarkStale();

  // A write (put) or a deletion at a revision, from the watch or from this process's own
  // calls. Returns true when a put added a key or rewrote one (a new or changed ready task).
  bool Apply(const WatchedChange& c);
  bool Put(const KeyValue& kv) { return Apply(WatchedChange{kv.key, true, kv.mod_revision, kv.value, kv.lease}); }
  // A key this process moved away, or found gone, at `revision`.
  void Remove(const std::string& key, int64_t revision);
  // A bounded read of the keys in [from, to) at `revision` (to empty: to the end of the
  // range); `complete` when the read returned every key of that range (else up to the last
  // key it returned). Keys it returned are written in with their values; keys of the index
  // in that span that it did not return are gone.
  void Window(const std::string& from, const std::string& to, const std::vector<KeyValue>& kvs, int64_t revision,
              bool complete);

  Entry* Find(const std::string& key);
  // Decodes the entry once (counted in `decodes`).
  void Decode(Entry& e);
  uint64_t decodes = 0;

  // Drops everything (the queue is being forgotten).
  void Clear();

 private:
  bool applyNow(const WatchedChange& c, bool keep_value);
  void setValue(Entry& e, const std::string& value);
  void dropValue(Entry& e);
  void erase(std::map<std::string, Entry>::iterator it);
  void trim();
  void tombstone(const std::string& key, int64_t revision);
  bool nearHead(const std::string& key) const;

  ReadyIndexLimits limits_;
  int64_t floor_ = 0;  // revision of the last load: older changes are in it already
  State state_ = State::kStale;
  bool reload_ = false;  // the running load replaces a live index
  bool truncated_ = false;
  std::map<std::string, Entry> entries_;
  std::set<std::string> valued_;  // keys whose value is held
  size_t bytes_ = 0;              // bytes of the values held
  std::vector<WatchedChange> aside_;  // changes seen while a load runs
  // Keys known to be gone, with the revision at which they went: an older write of such a key
  // that arrives late (the watch lags behind this process's own moves) is not taken back in.
  std::unordered_map<std::string, int64_t> gone_;
  std::deque<std::string> gone_order_;
};

}  // namespace kovaqueue
