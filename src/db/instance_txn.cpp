// The transactional edit of an instance record together with the keys that change with it
// (its virtual machine's index, request records), each written with the lease of its own time
// to live, and a marker that makes the edit's resending after a client-side time-out safe.
#include <algorithm>
#include <chrono>
#include <map>

#include "cent_common/tasks.hpp"
#include "db/etcd_client.hpp"
#include "platform/etcd/concurrency.hpp"
#include "sevlog/sevlog.hpp"

namespace db {

using platform::Duration;
using platform::Result;
using platform::Status;
namespace pe = platform::etcd;

namespace {

// Ends a run whose edit chose to write nothing.
KOVA_ERROR_KIND(kNothingToWrite, "db.NothingToWrite");
// Ends a resent transaction that found the marker of its first try: that try committed.
KOVA_ERROR_KIND(kCommittedBefore, "db.CommittedBefore");

class EtcdInstanceTxn final : public cent_common::InstanceTxn {
 public:
  // `leases` outlives the runs of one edit: a key's lease granted in a run that lost a
  // conflict is used again for that key by the next run.
  EtcdInstanceTxn(EtcdClient& c, pe::STM& stm, std::map<std::string, std::pair<int64_t, int64_t>>& leases)
      : c_(c), stm_(stm), leases_(leases) {}

  Result<std::optional<std::string>> Read(const std::string& key) override {
    auto v = stm_.Get(key);
    if (!v) return std::unexpected(v.error());
    // A stored value is never empty (every record encodes to some bytes): empty is absent.
    if (v->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*v));
  }

  Status Put(const std::string& key, platform::reflect::CRef value, Duration ttl) override {
    auto enc = c_.Encode(value);
    if (!enc) return std::unexpected(enc.error());
    int64_t lease = 0;
    if (ttl.ns > 0) {
      // etcd counts leases in whole seconds; a shorter time to live still gets one.
      int64_t seconds = std::max<int64_t>(1, ttl.ns / Duration::Second);
      // A lease of the key's own: removing a key revokes its lease (Remove), which must not
      // take another key with it.
      auto it = leases_.find(key);
      if (it == leases_.end() || it->second.first != seconds) {
        auto g = c_.Grant(seconds);
        if (!g) {
          sevlog::Errorf("Error creating new lease: %s", g.error().text());
          return std::unexpected(g.error());
        }
        it = leases_.insert_or_assign(key, std::pair<int64_t, int64_t>(seconds, g->ID)).first;
      }
      lease = it->second.second;
    }
    put(key, std::move(*enc), lease);
    return platform::ok();
  }

  Status PutKeepingLease(const std::string& key, platform::reflect::CRef value) override {
    auto enc = c_.Encode(value);
    if (!enc) return std::unexpected(enc.error());
    auto lease = stm_.Lease(key);
    if (!lease) return std::unexpected(lease.error());
    put(key, std::move(*enc), *lease);
    return platform::ok();
  }

  void PutEncoded(const std::string& key, std::string value) override { put(key, std::move(value), 0); }

  void Delete(const std::string& key) override {
    stm_.Del(key);
    writes_.insert_or_assign(key, pe::KnownKey{key, std::nullopt, 0, 0});
  }

  // The keys this run wrote, as they stand once it commits at `revision`.
  std::map<std::string, pe::KnownKey> Written(int64_t revision) const {
    auto out = writes_;
    for (auto& [k, w] : out)
      if (w.value) w.mod_revision = revision;
    return out;
  }
  // The run chose to write nothing after all.
  void Forget() { writes_.clear(); }

 private:
  void put(const std::string& key, std::string value, int64_t lease) {
    stm_.Put(key, value, lease);
    writes_.insert_or_assign(key, pe::KnownKey{key, std::move(value), 0, lease});
  }

  EtcdClient& c_;
  pe::STM& stm_;
  std::map<std::string, std::pair<int64_t, int64_t>>& leases_;  // key -> (seconds, lease)
  std::map<std::string, pe::KnownKey> writes_;
};

const std::string kInstances = "instances/";

}  // namespace

Duration EtcdClient::EditMarkerTTL() const {
  int64_t seconds = std::max<int64_t>(120, 6 * (Config_.RequestTimeout.ns / Duration::Second));
  return Duration{seconds * Duration::Second};
}

Result<int64_t> EtcdClient::editMarkerLease() {
  std::lock_guard lk(marker_mu_);
  auto now = std::chrono::steady_clock::now();
  Duration ttl = EditMarkerTTL();
  if (marker_lease_ != 0 && now - marker_granted_ < ttl.chrono() / 3) return marker_lease_;
  auto g = Grant(ttl.ns / Duration::Second);
  if (!g) {
    sevlog::Errorf("Error creating new lease: %s", g.error().text());
    return std::unexpected(g.error());
  }
  marker_lease_ = g->ID;
  marker_granted_ = now;
  return marker_lease_;
}

void EtcdClient::dropEditMarkerLease(int64_t id) {
  std::lock_guard lk(marker_mu_);
  if (marker_lease_ == id) marker_lease_ = 0;
}

Result<bool> EtcdClient::EditInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                      const std::vector<std::string>& readAhead,
                                      const std::vector<std::string>& likelyAbsent) {
  return editInstance(instanceID, edit, readAhead, likelyAbsent, false, nullptr);
}

Result<bool> EtcdClient::CreateInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                        int64_t* revision) {
  return editInstance(instanceID, edit, {}, {}, true, revision);
}

std::vector<pe::KnownKey> EtcdClient::knownKeys(const std::string& instanceID) {
  std::lock_guard lk(known_mu_);
  auto it = known_.find(instanceID);
  if (it == known_.end()) return {};
  return it->second.keys;
}

void EtcdClient::rememberKeys(const std::string& instanceID, std::vector<pe::KnownKey> keys) {
  std::lock_guard lk(known_mu_);
  if (keys.empty()) {
    known_.erase(instanceID);
    return;
  }
  uint64_t seq = ++known_seq_;
  known_.insert_or_assign(instanceID, KnownEntry{std::move(keys), seq});
  known_order_.emplace_back(instanceID, seq);
  while (known_.size() > kKnownInstances && !known_order_.empty()) {
    auto [id, s] = known_order_.front();
    known_order_.pop_front();
    if (auto it = known_.find(id); it != known_.end() && it->second.seq == s) known_.erase(it);
  }
  // Entries replaced since they were queued leave stale places behind: drop them in bulk.
  if (known_order_.size() > 4 * kKnownInstances) {
    std::deque<std::pair<std::string, uint64_t>> live;
    for (auto& e : known_order_)
      if (auto it = known_.find(e.first); it != known_.end() && it->second.seq == e.second) live.push_back(e);
    known_order_ = std::move(live);
  }
}

void EtcdClient::forgetKnown(std::string_view key) {
  if (!key.starts_with(kInstances)) return;
  std::lock_guard lk(known_mu_);
  known_.erase(std::string(key.substr(kInstances.size())));
}

Result<bool> EtcdClient::editInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                      const std::vector<std::string>& readAhead,
                                      const std::vector<std::string>& likelyAbsent, bool fresh, int64_t* revision) {
  if (revision) *revision = 0;
  const std::string id(instanceID);
  std::string key = kInstances + id;
  // Every commit writes this edit's token to the instance's marker. A transaction whose answer
  // did not come within the time limit may have committed all the same; the resent one reads
  // the marker first and, finding the token, reports the write instead of applying it again.
  std::string marker = std::string(kEditMarkerPrefix) + id;
  auto token = cent_common::CreateRequestID();
  if (!token) return std::unexpected(token.error());
  auto markerLease = editMarkerLease();
  if (!markerLease) return std::unexpected(markerLease.error());
  std::map<std::string, std::pair<int64_t, int64_t>> leases;
  bool wrote = false;
  bool resent = false;
  pe::STMOptions opt;
  // The keys this edit reads first: the record and the keys read ahead.
  std::vector<std::string> reads{key};
  reads.insert(reads.end(), readAhead.begin(), readAhead.end());
  // A new instance's name is fresh: its record is taken as absent without a read (the
  // commit still requires it absent). Keys this client's last commit on the instance wrote
  // or read are taken as known; the others are read ahead in one request, but for those the
  // caller expects absent, which are taken as absent.
  if (fresh) {
    opt.absent = {key};
    opt.prefetch = readAhead;
    opt.absent.insert(opt.absent.end(), likelyAbsent.begin(), likelyAbsent.end());
  } else {
    auto known = knownKeys(id);
    for (const auto& k : reads) {
      auto it = std::find_if(known.begin(), known.end(), [&](const pe::KnownKey& n) { return n.key == k; });
      if (it != known.end())
        opt.known.push_back(*it);
      else
        opt.prefetch.push_back(k);
    }
    for (const auto& k : likelyAbsent) {
      auto it = std::find_if(known.begin(), known.end(), [&](const pe::KnownKey& n) { return n.key == k; });
      if (it != known.end())
        opt.known.push_back(*it);
      else
        opt.absent.push_back(k);
    }
  }
  reads.insert(reads.end(), likelyAbsent.begin(), likelyAbsent.end());
  opt.call = pe::CallOptions::WithTimeout(Config_.RequestTimeout);
  // What the last run read and wrote, and an outcome it decided on values taken as known:
  // that run commits its compares alone, and the outcome stands only if they hold.
  std::map<std::string, pe::KnownKey> lastReads, lastWrites;
  std::optional<platform::Error> decided;
  int runs = 0;
  auto run = [&] {
    runs = 0;
    return pe::RunSTM(
        *Client,
        [&](pe::STM& stm) -> Status {
          wrote = false;
          decided.reset();
          lastReads.clear();
          lastWrites.clear();
          const bool unverified = runs++ == 0 && (!opt.known.empty() || !likelyAbsent.empty());
          if (resent) {
            // Read in every run of the resent transaction, so a first try that commits late
            // (after these reads) makes this run conflict and the next one find the token.
            auto m = stm.Get(marker);
            if (!m) return std::unexpected(m.error());
            if (*m == *token) return platform::fail(kCommittedBefore, "committed by the first try");
          }
          EtcdInstanceTxn txn(*this, stm, leases);
          auto v = txn.Read(key);
          if (!v) return std::unexpected(v.error());
          std::optional<cent_common::Instance> current;
          if (*v) {
            current.emplace();
            if (auto d = Decode(**v, *current); !d) {
              sevlog::Error("Failed to decode instance data, " + std::string(instanceID));
              return std::unexpected(d.error());
            }
          }
          auto commit = edit(current, txn);
          // The keys read first, as this run saw them (all read by now: prefetched or known).
          for (const auto& k : reads) {
            auto rv = stm.Rev(k);
            auto rl = stm.Lease(k);
            auto val = stm.Get(k);
            if (!rv || !rl || !val) continue;
            pe::KnownKey n{k, std::nullopt, *rv, *rl};
            if (*rv != 0) n.value = *val;
            lastReads.insert_or_assign(k, std::move(n));
          }
          if (!commit || !*commit) {
            txn.Forget();
            if (unverified) {
              // Decided on values not read in this transaction: commit only the compares.
              stm.DropWrites();
              decided = commit ? platform::fail(kNothingToWrite, "nothing to write").error() : commit.error();
              return platform::ok();
            }
            if (!commit) return std::unexpected(commit.error());
            return platform::fail(kNothingToWrite, "nothing to write");
          }
          stm.Put(marker, *token, *markerLease);
          lastWrites = txn.Written(0);
          wrote = true;
          return platform::ok();
        },
        opt);
  };
  auto r = run();
  if (!r && r.error().is(pe::kServerError) && r.error().text() == pe::kLeaseNotFound) {
    // A lease ran out between its grant and the commit (a store that stood still): nothing was
    // written, so the edit runs once more on new leases.
    dropEditMarkerLease(*markerLease);
    leases.clear();
    markerLease = editMarkerLease();
    if (!markerLease) return std::unexpected(markerLease.error());
    r = run();
  }
  // Like every single request, the transaction is sent once more when its time limit runs out
  // on the client side, guarded by the marker as above.
  if (!r && r.error().is(pe::kDeadlineExceeded)) {
    LogTimeout(true);
    resent = true;
    // The first try may have written: this time every key is read.
    for (const auto& k : opt.known) opt.prefetch.push_back(k.key);
    opt.known.clear();
    for (const auto& k : opt.absent)
      if (k != key) opt.prefetch.push_back(k);
    opt.absent.clear();
    if (fresh) opt.prefetch.insert(opt.prefetch.begin(), key);
    opt.prefetch.push_back(marker);
    r = run();
    if (!r && r.error().is(kCommittedBefore)) {
      forgetKnown(key);
      if (sevlog::V(2)) sevlog::Info("EditInstance: the first try on " + key + " committed; not applied again");
      return true;
    }
    if (!r && r.error().is(pe::kDeadlineExceeded)) LogTimeout(false);
  }
  if (r && decided) r = std::unexpected(*decided);
  if (!r) {
    if (r.error().is(kNothingToWrite)) {
      // What the run read is what the store holds (a run that chose to write nothing).
      std::vector<pe::KnownKey> keys;
      for (auto& [k, n] : lastReads) keys.push_back(std::move(n));
      rememberKeys(id, std::move(keys));
      return false;
    }
    forgetKnown(key);
    return std::unexpected(r.error());
  }
  if (wrote && r->succeeded) {
    // The keys as the commit left them: written ones at its revision, the others as read.
    std::vector<pe::KnownKey> keys;
    for (auto& [k, n] : lastWrites) {
      if (k.starts_with(kEditMarkerPrefix)) continue;
      n.mod_revision = n.value ? r->header.revision : 0;
      lastReads.erase(k);
      keys.push_back(std::move(n));
    }
    for (auto& [k, n] : lastReads) keys.push_back(std::move(n));
    rememberKeys(id, std::move(keys));
  }
  if (revision && wrote && r->succeeded) *revision = r->header.revision;
  return wrote && r->succeeded;
}

}  // namespace db
