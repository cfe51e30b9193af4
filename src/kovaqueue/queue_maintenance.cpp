#include "kovaqueue/queue_core.hpp"

#include <algorithm>

#include "kovaqueue/encoding.hpp"
#include "kovaqueue/records.hpp"
#include "platform/gob/gob.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

namespace {

// A reservation with an expiry that lies in the past; records never reserved carry none.
bool runOut(int64_t expiry, int64_t now) { return expiry > 0 && expiry < now; }

}  // namespace

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Sprintf;
using platform::Status;

// ---------------------------------------------------------------------------------------------
// Task helpers

std::string RegisteredName(const cent_common::Task& task) {
  RegisterTaskTypes();
  auto name = platform::gob::Registry::Default().NameFor(task.dynamic_type());
  return name.empty() ? "*cent_common." + std::string(task.dynamic_type().name) : std::string(name);
}

int64_t SweepGraceSeconds(const cent_common::Task& task) {
  if (dynamic_cast<const cent_common::SaveImageRequest*>(&task)) return 60;
  if (dynamic_cast<const cent_common::PullTemplateRequest*>(&task)) return 30;
  return 10;
}


// ---------------------------------------------------------------------------------------------
// Whole-queue operations and the sweep

Status QueueCore::Purge() {
  // The ready keys known before the delete are gone once it succeeds: they leave the index
  // now rather than when the watch reports the deletion, so that a call made after the purge
  // returned never answers from a task it removed.
  std::vector<std::pair<std::string, int64_t>> known;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, e] : index_.entries()) known.emplace_back(key, e.kv.mod_revision);
  }
  auto st = backend->DeleteFromPrefix(QueuePrefix(name_));
  if (st) {
    std::lock_guard lk(mu_);
    for (auto& [key, rev] : known) index_.Remove(key, rev + 1);
  }
  return st;
}

Result<std::map<std::string, TaskPtr>> QueueCore::GetAll() {
  auto all = backend->Page(QueuePrefix(name_), "", 0);
  if (!all) return std::unexpected(all.error());
  std::map<std::string, TaskPtr> out;
  for (auto& kv : *all) {
    auto t = Decode(kv.value);
    out[kv.key] = t ? *t : nullptr;
  }
  return out;
}

Status QueueCore::Clean() {
  int64_t now = nowUnix();
  auto all = GetAll();
  if (!all) return std::unexpected(all.error());
  for (auto& [key, task] : *all) {
    if (!task) continue;
    int64_t ts = task->GetTimestamp();
    if (ts > 0 && now - ts > 86400) {
      auto st = backend->Delete(key);
      if (!st) return st;
    }
  }
  return {};
}

Result<std::map<std::string, HTTPQueue::Inspected>> QueueCore::Inspect() {
  // Every queue's tasks: the whole "queue/" range, not only this queue's.
  auto all = backend->Page("queue/", "", 0);
  if (!all) return std::unexpected(all.error());
  std::map<std::string, HTTPQueue::Inspected> out;
  for (auto& kv : *all) {
    auto t = Decode(kv.value);
    if (t && *t)
      out[kv.key] = HTTPQueue::Inspected{*t, {}};
    else
      out[kv.key] = HTTPQueue::Inspected{nullptr, kv.value};
  }
  return out;
}

Status QueueCore::InspectEach(const std::function<Status(const std::string& key, const HTTPQueue::Inspected&)>& fn) {
  constexpr size_t kPageBytes = 2 << 20;
  int64_t limit = 2;  // tasks can be large: the first page is small, later ones follow the sizes seen
  std::string after;
  for (;;) {
    auto page = backend->Page("queue/", after, limit);
    if (!page) return std::unexpected(page.error());
    size_t bytes = 0;
    for (auto& kv : *page) {
      bytes += kv.value.size();
      auto t = Decode(kv.value);
      HTTPQueue::Inspected item = t && *t ? HTTPQueue::Inspected{*t, {}} : HTTPQueue::Inspected{nullptr, std::move(kv.value)};
      if (auto st = fn(kv.key, item); !st) return st;
    }
    if (int64_t(page->size()) < limit) return {};
    after = page->back().key;
    size_t avg = std::max<size_t>(bytes / page->size(), 1);
    limit = std::clamp<int64_t>(int64_t(kPageBytes / avg), 1, 512);
  }
}

Status QueueCore::CheckReservedAndKick() {
  auto all = backend->Page(StatePrefix(name_, kStateReserved), "", 0);
  if (!all) return std::unexpected(all.error());
  if (sevlog::V(6)) sevlog::Infof("Checking %d tasks", all->size());
  for (auto& kv : *all) {
    if (sevlog::V(10)) sevlog::Infof("Checking task %s", sevlog::Untrusted(kv.key));
    auto task = Decode(kv.value);
    if (!task || !*task) continue;
    int64_t expiry = (*task)->GetReserveExpiry();
    int64_t now = nowUnix();
    if (!runOut(expiry, now)) continue;
    int64_t since = now - expiry;
    sevlog::Errorf("Releasing %s Expiry time: %d %d seconds after expiration %s", sevlog::Untrusted(kv.key), expiry, since,
                   RegisteredName(**task));
    auto key = queueKeyfromString(kv.key);
    if (!key) {
      sevlog::Errorf("%s", sevlog::Untrusted(key.error().text()));
      continue;
    }
    if (since > SweepGraceSeconds(**task)) {
      // Released only if the reservation is still the one read above: an extension or a
      // completion in between wins over the sweep.
      auto moved = backend->MoveIf(kv, key->WithState(kStateReady).StoreKey(), "");
      if (!moved) sevlog::Errorf("Could not release %s", sevlog::Untrusted(key->ClientID()));
    }
  }
  return {};
}

void QueueCore::RunAdminTasks(std::shared_ptr<Runtime> on) {
  std::lock_guard lk(mu_);
  if (stop_ || sweep_rt_) return;
  sweep_rt_ = on ? std::move(on) : runtime_;
  scheduleSweepLocked();
}

void QueueCore::scheduleSweepLocked() {
  if (sevlog::V(6)) sevlog::Infof("Checking stuck reserved tasks for queue %s", name_);
  std::weak_ptr<QueueCore> w = weak_from_this();
  sweep_timer_ = sweep_rt_->After(timings_.tickTime, [w] {
    if (auto q = w.lock()) q->sweepOnce();
  });
}

Result<bool> QueueCore::AnyReservationRunOut() {
  auto all = backend->Page(StatePrefix(name_, kStateReserved), "", 0);
  if (!all) return std::unexpected(all.error());
  const int64_t now = nowUnix();
  for (auto& kv : *all) {
    auto task = Decode(kv.value);
    if (!task || !*task) continue;
    if (runOut((*task)->GetReserveExpiry(), now)) return true;
  }
  return false;
}

void QueueCore::sweepOnce() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    sweeping_ = true;
  }
  // The store's lock costs a lease, a lock key, a wait read, their removal and the lease's
  // revoke; with a queue per node, most sweeps find nothing to look at. So the reserved keys
  // are read first, without the lock: only a queue holding a reservation that ran out is swept
  // under it (and read again there), which logs and releases exactly what a sweep under the
  // lock would. A release compares the key's revision, so a read outside the lock can never
  // make one happen twice.
  auto due = AnyReservationRunOut();
  // A read that fails is skipped silently, as a lock that cannot be taken is: the store is
  // failing, and every queue would say so at every tick.
  if (!due && sevlog::V(2)) sevlog::Infof("sweep of %s skipped: %v", name_, due.error());
  // A queue whose lock another controller holds is skipped this time, without a log line.
  if (due && *due)
    if (auto lock = backend->ReserveLock(SweepLockPrefix(name_))) {
      auto st = CheckReservedAndKick();
      if (!st) sevlog::Errorf("%v", st.error());
      (void)backend->ReserveUnLock(std::move(*lock));
    }
  {
    std::lock_guard lk(mu_);
    sweeping_ = false;
    if (!stop_) scheduleSweepLocked();
  }
  cv_.notify_all();
}

}  // namespace kovaqueue
