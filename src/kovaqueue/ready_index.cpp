/*
 * Keeps an ordered map of ready keys, some of them with their value, and merges changes into it by
 * store revision. Watch changes, own moves and window reads meet in applyNow, where the newer
 * revision wins, so a change may arrive late or twice. While a load runs, changes are also
 * collected in aside_, and EndLoad replays them over the result. valued_ and bytes_ must match the
 * entries that have has_value set, so a value comes and goes together with both.
 */
#include "kovaqueue/ready_index.hpp"

#include <algorithm>

#include "kovaqueue/encoding.hpp"

namespace kovaqueue {

namespace {
// Bounds gone_: the 16385th distinct key pushes out the one remembered longest.
constexpr size_t kMaxTombstones = 16384;
}  // namespace

int64_t ReadyIndex::BeginLoad() {
  reload_ = state_ == State::kLive;
  state_ = State::kLoading;
  aside_.clear();
  return int64_t(limits_.max_keys);
}

void ReadyIndex::EndLoad(const std::vector<KeyValue>& keys, int64_t revision, bool more) {
  // Values already held stay where the key is unchanged.
  std::map<std::string, Entry> old;
  old.swap(entries_);
  valued_.clear();
  bytes_ = 0;
  truncated_ = more;
  floor_ = revision;
  for (auto& kv : keys) {
    auto it = entries_.emplace_hint(entries_.end(), kv.key, Entry{KeyValue{kv.key, {}, kv.mod_revision, kv.lease}});
    auto o = old.find(kv.key);
    if (o != old.end() && o->second.has_value && o->second.kv.mod_revision == kv.mod_revision) {
      it->second = std::move(o->second);
      valued_.insert(kv.key);
      bytes_ += it->second.kv.value.size();
    }
  }
  trim();
  state_ = State::kLive;
  reload_ = false;
  auto aside = std::move(aside_);
  aside_.clear();
  // Deletions applied during the load are in this list too, so a key that the read still returned
  // goes away again. With a load at revision 100, a change at 98 is skipped and one at 103 is
  // applied.
  for (auto& c : aside)
    if (c.mod_revision > revision) applyNow(c, false);
}

// Changes seen during the load also went straight into entries_, so a live index loses nothing
// when the aside list is dropped.
void ReadyIndex::FailLoad() {
  state_ = reload_ ? State::kLive : State::kStale;
  reload_ = false;
  aside_.clear();
}

void ReadyIndex::MarkStale() {
  state_ = State::kStale;
  reload_ = false;
  aside_.clear();
}

void ReadyIndex::Clear() {
  MarkStale();
  entries_.clear();
  valued_.clear();
  bytes_ = 0;
  gone_.clear();
  gone_order_.clear();
}

bool ReadyIndex::Apply(const WatchedChange& c) {
  if (state_ == State::kLoading) aside_.push_back(c);
  // Stale entries are left alone, but a deletion is still remembered against an older write that
  // arrives late.
  if (state_ == State::kStale) {
    if (!c.put) tombstone(c.key, c.mod_revision);
    return false;
  }
  return applyNow(c, false);
}

void ReadyIndex::Remove(const std::string& key, int64_t revision) {
  WatchedChange c;
  c.key = key;
  c.mod_revision = revision;
  Apply(c);
}

void ReadyIndex::Window(const std::string& from, const std::string& to, const std::vector<KeyValue>& kvs,
                        int64_t revision, bool complete) {
  std::set<std::string> seen;
  for (auto& kv : kvs) {
    seen.insert(kv.key);
    WatchedChange c{kv.key, true, kv.mod_revision, kv.value, kv.lease};
    if (state_ == State::kLoading) aside_.push_back(c);
    if (state_ != State::kStale) applyNow(c, /*keep_value=*/true);
  }
  // The span the read vouches for: [from, to), or [from, last key returned] when it was cut.
  auto end = entries_.end();
  if (!complete && !kvs.empty())
    end = entries_.upper_bound(kvs.back().key);
  else if (!to.empty())
    end = entries_.lower_bound(to);
  // Collected first, because Remove erases from entries_ and would invalidate the iterator of the
  // loop. A key written after the read has a revision above `revision` and stays.
  std::vector<std::string> gone;
  for (auto it = entries_.lower_bound(from); it != end; ++it)
    if (!seen.count(it->first) && it->second.kv.mod_revision <= revision) gone.push_back(it->first);
  for (auto& k : gone) Remove(k, revision);
}

bool ReadyIndex::applyNow(const WatchedChange& c, bool keep_value) {
  auto it = entries_.find(c.key);
  if (!c.put) {
    // A deletion removes the key as far as it was written before it (a load does not change
    // that: a key written again since has a newer revision).
    if (it != entries_.end() && it->second.kv.mod_revision <= c.mod_revision) erase(it);
    tombstone(c.key, c.mod_revision);
    return false;
  }
  bool changed = false;
  if (it != entries_.end()) {
    if (it->second.kv.mod_revision > c.mod_revision) return false;
    // The same revision again (a read of a key whose write was seen): at most a value to add.
    if (it->second.kv.mod_revision < c.mod_revision) {
      changed = true;
      dropValue(it->second);
      it->second = Entry{KeyValue{c.key, {}, c.mod_revision, c.lease}};
    }
  } else {
    if (c.mod_revision <= floor_) return false;  // the last load has this write (or its deletion)
    // For a key that went at revision 50, a late write at 47 is refused, while one at 51 is a new
    // task and goes in.
    if (auto g = gone_.find(c.key); g != gone_.end() && g->second >= c.mod_revision) return false;
    // Past the last key of a truncated index the store is not mirrored.
    if (truncated_ && (entries_.empty() || c.key > entries_.rbegin()->first)) return false;
    it = entries_.emplace(c.key, Entry{KeyValue{c.key, {}, c.mod_revision, c.lease}}).first;
    changed = true;
  }
  if (!it->second.has_value && (keep_value || nearHead(c.key))) setValue(it->second, c.value);
  trim();
  // The new key itself may just have been trimmed: in a full index, a key that sorts last is
  // dropped at once and reported as no change.
  return changed && entries_.count(c.key);
}

bool ReadyIndex::nearHead(const std::string& key) const {
  size_t n = 0;
  for (auto it = entries_.begin(); it != entries_.end() && n < limits_.head_values; ++it, ++n)
    if (it->first == key) return true;
  return false;
}

void ReadyIndex::setValue(Entry& e, const std::string& value) {
  e.kv.value = value;
  e.has_value = true;
  valued_.insert(e.kv.key);
  bytes_ += value.size();
}

void ReadyIndex::dropValue(Entry& e) {
  if (!e.has_value) return;
  // bytes_ is unsigned and would wrap if a value were counted out twice; the has_value test
  // prevents that.
  bytes_ -= e.kv.value.size();
  valued_.erase(e.kv.key);
  e.kv.value.clear();
  e.kv.value.shrink_to_fit();
  e.has_value = false;
  e.decoded = false;
  e.task = nullptr;
  e.error.reset();
}

void ReadyIndex::erase(std::map<std::string, Entry>::iterator it) {
  dropValue(it->second);
  entries_.erase(it);
}

// Cuts from the back, so the first keys in order keep their place and their values. Each key in
// valued_ must exist in entries_, or at() throws. A single value larger than max_bytes is dropped
// as well.
void ReadyIndex::trim() {
  while (entries_.size() > limits_.max_keys) {
    erase(std::prev(entries_.end()));
    truncated_ = true;
  }
  while (!valued_.empty() && (valued_.size() > limits_.max_values || bytes_ > limits_.max_bytes))
    dropValue(entries_.at(*valued_.rbegin()));
}

// A repeated deletion only raises the revision and keeps its place in gone_order_, so each key is
// queued once.
void ReadyIndex::tombstone(const std::string& key, int64_t revision) {
  auto [it, added] = gone_.try_emplace(key, revision);
  if (!added) {
    it->second = std::max(it->second, revision);
    return;
  }
  gone_order_.push_back(key);
  if (gone_order_.size() > kMaxTombstones) {
    gone_.erase(gone_order_.front());
    gone_order_.pop_front();
  }
}

// The pointer holds until the entry is erased or the next EndLoad rebuilds the map; a newer write
// replaces the contents in place.
ReadyIndex::Entry* ReadyIndex::Find(const std::string& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void ReadyIndex::Decode(Entry& e) {
  if (e.decoded || !e.has_value) return;
  // Set before the result is known, so a value that fails to decode is not tried again. dropValue
  // resets it. A null task from a successful decode leaves both task and error unset.
  e.decoded = true;
  ++decodes;
  auto t = kovaqueue::Decode(e.kv.value);
  if (t && *t)
    e.task = *t;
  else if (!t)
    e.error = t.error();
}

}  // namespace kovaqueue
