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
    stm_.Put(key, *enc, lease);
    return platform::ok();
  }

  Status PutKeepingLease(const std::string& key, platform::reflect::CRef value) override {
    auto enc = c_.Encode(value);
    if (!enc) return std::unexpected(enc.error());
    auto lease = stm_.Lease(key);
    if (!lease) return std::unexpected(lease.error());
    stm_.Put(key, *enc, *lease);
    return platform::ok();
  }

  void PutEncoded(const std::string& key, std::string value) override { stm_.Put(key, value, 0); }

  void Delete(const std::string& key) override { stm_.Del(key); }

 private:
  EtcdClient& c_;
  pe::STM& stm_;
  std::map<std::string, std::pair<int64_t, int64_t>>& leases_;  // key -> (seconds, lease)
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
                                      const std::vector<std::string>& readAhead) {
  return editInstance(instanceID, edit, readAhead, false, nullptr);
}

Result<bool> EtcdClient::CreateInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                        int64_t* revision) {
  return editInstance(instanceID, edit, {}, true, revision);
}

Result<bool> EtcdClient::editInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                      const std::vector<std::string>& readAhead, bool fresh, int64_t* revision) {
  if (revision) *revision = 0;
  std::string key = kInstances + std::string(instanceID);
  // Every commit writes this edit's token to the instance's marker. A transaction whose answer
  // did not come within the time limit may have committed all the same; the resent one reads
  // the marker first and, finding the token, reports the write instead of applying it again.
  std::string marker = std::string(kEditMarkerPrefix) + std::string(instanceID);
  auto token = cent_common::CreateRequestID();
  if (!token) return std::unexpected(token.error());
  auto markerLease = editMarkerLease();
  if (!markerLease) return std::unexpected(markerLease.error());
  std::map<std::string, std::pair<int64_t, int64_t>> leases;
  bool wrote = false;
  bool resent = false;
  pe::STMOptions opt;
  // A new instance's name is fresh: its record is taken as absent without a read (the
  // commit still requires it absent).
  if (fresh)
    opt.absent = {key};
  else
    opt.prefetch = {key};
  opt.prefetch.insert(opt.prefetch.end(), readAhead.begin(), readAhead.end());
  opt.call = pe::CallOptions::WithTimeout(Config_.RequestTimeout);
  auto run = [&] {
    return pe::RunSTM(
        *Client,
        [&](pe::STM& stm) -> Status {
          wrote = false;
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
          if (!commit) return std::unexpected(commit.error());
          if (!*commit) return platform::fail(kNothingToWrite, "nothing to write");
          stm.Put(marker, *token, *markerLease);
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
    if (fresh) {
      // The first try may have written the record: this time it is read.
      opt.absent.clear();
      opt.prefetch.insert(opt.prefetch.begin(), key);
    }
    opt.prefetch.push_back(marker);
    r = run();
    if (!r && r.error().is(kCommittedBefore)) {
      if (sevlog::V(2)) sevlog::Info("EditInstance: the first try on " + key + " committed; not applied again");
      return true;
    }
    if (!r && r.error().is(pe::kDeadlineExceeded)) LogTimeout(false);
  }
  if (!r) {
    if (r.error().is(kNothingToWrite)) return false;
    return std::unexpected(r.error());
  }
  if (revision && wrote && r->succeeded) *revision = r->header.revision;
  return wrote && r->succeeded;
}

}  // namespace db
