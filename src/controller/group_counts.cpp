#include "controller/group_counts.hpp"

#include <chrono>

#include "platform/etcd/client.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

namespace etcd = platform::etcd;
using platform::Duration;

namespace {
// Time limit of the read of every instance record.
constexpr int64_t kReadSeconds = 30;
// Pause after a failed read before the next one.
constexpr int kRetryMs = 1000;
// How often, and how long each time, FreshCount waits for the watch to catch up.
constexpr int kFreshTries = 20;
constexpr int kFreshWaitMs = 50;
constexpr int64_t kFreshReadSeconds = 5;
}  // namespace

GroupCounts::GroupCounts(std::shared_ptr<etcd::Client> client, std::string prefix, Decoder decode)
    : client_(std::move(client)), prefix_(std::move(prefix)), decode_(std::move(decode)) {}

GroupCounts::~GroupCounts() { Stop(); }

void GroupCounts::Start() {
  std::lock_guard lk(mu_);
  if (stop_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void GroupCounts::Stop() {
  std::shared_ptr<etcd::Watcher> w;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    live_ = false;
    w = watcher_;
  }
  cv_.notify_all();
  if (w) w->Cancel();
  if (thread_.joinable()) thread_.join();
}

void GroupCounts::Restart() {
  std::shared_ptr<etcd::Watcher> w;
  {
    std::lock_guard lk(mu_);
    live_ = false;
    w = watcher_;
  }
  if (w) w->Cancel();
}

std::optional<uint64_t> GroupCounts::Count(const std::string& group) {
  std::lock_guard lk(mu_);
  if (!live_) return std::nullopt;
  auto it = counts_.find(group);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<uint64_t> GroupCounts::FreshCount(const std::string& group) {
  for (int i = 0; i < kFreshTries; ++i) {
    uint64_t n = 0;
    int64_t seen = 0;
    {
      std::lock_guard lk(mu_);
      if (!live_) return std::nullopt;
      if (auto it = counts_.find(group); it != counts_.end()) n = it->second;
      seen = revision_;
    }
    // Keys only: the store filters by revision after its read, so a count-only read would
    // count every record.
    auto req = etcd::RangeRequest::Prefix(prefix_);
    req.keys_only = true;
    req.min_mod_revision = seen + 1;
    auto r = client_->Range(req, etcd::CallOptions::WithTimeout(Duration(kFreshReadSeconds * Duration::Second)));
    if (!r) return std::nullopt;
    if (r->kvs.empty()) return n;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(kFreshWaitMs), [&] { return revision_ != seen || !live_ || stop_; });
  }
  return std::nullopt;
}

int64_t GroupCounts::revision() {
  std::lock_guard lk(mu_);
  return live_ ? revision_ : 0;
}

bool GroupCounts::pause(int ms) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_; });
  return !stop_;
}

void GroupCounts::applyLocked(const std::string& key, const std::string* value) {
  std::optional<std::string> group;
  if (value) {
    cent_common::Instance inst;
    if (auto d = decode_(*value, inst); !d)
      sevlog::Error("Failed to decode instance ", key, " ", d.error());
    else if (inst.State != cent_common::kStateTerminated)
      group = inst.GroupId;
  }
  auto it = groupOf_.find(key);
  if (it != groupOf_.end()) {
    if (group && *group == it->second) return;
    if (--counts_[it->second] == 0) counts_.erase(it->second);
    groupOf_.erase(it);
  }
  if (group) {
    ++counts_[*group];
    groupOf_.emplace(key, std::move(*group));
  }
}

void GroupCounts::run() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    // Every record at one revision, then the watch from the next one: nothing falls between.
    auto all = client_->Range(etcd::RangeRequest::Prefix(prefix_),
                              etcd::CallOptions::WithTimeout(Duration(kReadSeconds * Duration::Second)));
    if (!all) {
      sevlog::Warningf("Group counts: reading the instances failed: %s", all.error().text());
      if (!pause(kRetryMs)) return;
      continue;
    }
    etcd::WatchOptions opt;
    opt.range_end = etcd::PrefixRangeEnd(prefix_);
    opt.start_revision = all->header.revision + 1;
    auto w = client_->Watch(prefix_, opt);
    {
      std::lock_guard lk(mu_);
      if (stop_) {
        if (w) w->Cancel();
        return;
      }
      groupOf_.clear();
      counts_.clear();
      for (const auto& kv : all->kvs) applyLocked(kv.key, &kv.value);
      revision_ = all->header.revision;
      watcher_ = w;
      live_ = w != nullptr;
    }
    while (w) {
      auto resp = w->Next();
      if (!resp || resp->canceled) break;
      std::lock_guard lk(mu_);
      for (const auto& ev : resp->events) {
        applyLocked(ev.kv.key, ev.type == etcd::Event::Type::kPut ? &ev.kv.value : nullptr);
        revision_ = std::max(revision_, ev.kv.mod_revision);
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lk(mu_);
      live_ = false;
      watcher_.reset();
      if (stop_) return;
    }
    if (w) w->Cancel();
    sevlog::Warning("Group counts: the instance watch ended; reading the instances again");
    if (!w && !pause(kRetryMs)) return;
  }
}

}  // namespace controller
