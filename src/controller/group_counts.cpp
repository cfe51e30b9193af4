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
// How long FreshCount waits for each progress answer, and then for the watch to apply it.
constexpr int kFreshWaitMs = 1000;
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
  {
    std::lock_guard lk(mu_);
    if (!live_) return std::nullopt;
  }
  // Where the watch stream stands: every write made before this call is at or below the
  // answer. Asked twice, so that events the store had queued before its first answer go out
  // ahead of the second (see WatchProgress). Neither costs more with more instances.
  const Duration wait(int64_t(kFreshWaitMs) * Duration::Millisecond);
  if (!client_->WatchProgress(wait)) return std::nullopt;
  auto upTo = client_->WatchProgress(wait);
  if (!upTo) return std::nullopt;
  // The answer reaches the watch in order with its events: once it is applied, so is every
  // earlier write.
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::milliseconds(kFreshWaitMs), [&] { return revision_ >= *upTo || !live_ || stop_; }))
    return std::nullopt;
  if (!live_) return std::nullopt;
  auto it = counts_.find(group);
  return it == counts_.end() ? 0 : it->second;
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
    // The watch first, from the store's current revision on (so the store never has history
    // to replay for it, which it would send apart from its progress answers); then, once the
    // stream answers a progress request (the watch is in place by then), every record as of
    // that answer's revision. Events up to that revision are in the read and skipped.
    etcd::WatchOptions opt;
    opt.range_end = etcd::PrefixRangeEnd(prefix_);
    opt.progress_notify = true;
    auto w = client_->Watch(prefix_, opt);
    auto base = client_->WatchProgress(Duration(kReadSeconds * Duration::Second));
    platform::Result<etcd::RangeResponse> all = platform::fail("not read");
    if (base) {
      auto req = etcd::RangeRequest::Prefix(prefix_);
      req.revision = *base;
      all = client_->Range(req, etcd::CallOptions::WithTimeout(Duration(kReadSeconds * Duration::Second)));
    }
    if (!base || !all) {
      sevlog::Warningf("Group counts: reading the instances failed: %s",
                       (!base ? base.error() : all.error()).text());
      if (w) w->Cancel();
      if (!pause(kRetryMs)) return;
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (stop_) {
        if (w) w->Cancel();
        return;
      }
      groupOf_.clear();
      counts_.clear();
      for (const auto& kv : all->kvs) applyLocked(kv.key, &kv.value);
      revision_ = *base;
      watcher_ = w;
      live_ = w != nullptr;
    }
    while (w) {
      auto resp = w->Next();
      if (!resp || resp->canceled) break;
      std::lock_guard lk(mu_);
      for (const auto& ev : resp->events) {
        if (ev.kv.mod_revision <= *base) continue;
        applyLocked(ev.kv.key, ev.type == etcd::Event::Type::kPut ? &ev.kv.value : nullptr);
        revision_ = std::max(revision_, ev.kv.mod_revision);
      }
      // A progress answer: everything up to its revision has come.
      if (resp->events.empty()) revision_ = std::max(revision_, resp->header.revision);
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
