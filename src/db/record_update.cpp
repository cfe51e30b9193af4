// The read-modify-write of one record together with the keys that belong to it: a read of
// the record with its modification revision, the caller's edit, and one transaction that
// writes the record, its leased keys and its deletions only when the record's revision is
// still the one read. A lost race re-runs the edit on a fresh read.
//
// Also the guarded write on its own: a caller that read (or cached) other records with their
// revisions writes a record in one transaction that holds only while those records are
// unchanged, and learns their current state from the same request when they changed.
#include <algorithm>

#include "db/etcd_client.hpp"
#include "platform/etcd/client.hpp"
#include "sevlog/sevlog.hpp"

namespace db {

using platform::Duration;
using platform::Result;
using platform::Status;
namespace pe = platform::etcd;

namespace {

int64_t LeaseSeconds(Duration ttl) { return std::max<int64_t>(1, ttl.ns / Duration::Second); }

}  // namespace

Result<bool> EtcdClient::GetAndUpdateRecord(std::string_view key, const cent_common::RecordEdit& edit) {
  std::string k(key);
  auto client = Client;
  // Leases granted for a run that lost its race, kept for the next run (by TTL in seconds).
  std::vector<std::pair<int64_t, int64_t>> spare;
  auto takeLease = [&](Duration ttl) -> Result<int64_t> {
    int64_t secs = LeaseSeconds(ttl);
    for (auto it = spare.begin(); it != spare.end(); ++it)
      if (it->first == secs) {
        int64_t id = it->second;
        spare.erase(it);
        return id;
      }
    auto g = Grant(secs);
    if (!g) {
      sevlog::Errorf("Error creating new lease: %s", g.error().text());
      return std::unexpected(g.error());
    }
    return g->ID;
  };
  auto releaseSpare = [&] {
    for (auto [secs, id] : spare) {
      (void)secs;
      (void)retryOnTimeout<Result<pe::LeaseRevokeResponse>>(
          [&](const pe::CallOptions& o) { return client->LeaseRevoke(id, o); });
    }
    spare.clear();
  };
  cent_common::PrefixCount count = [&](std::string_view prefix) -> Result<int64_t> {
    etcd::GetOptions o;
    o.prefix = true;
    o.count_only = true;
    auto r = etcd::BaseClient::Get(prefix, o);
    if (!r) return std::unexpected(r.error());
    return r->count;
  };
  while (true) {
    auto r = etcd::BaseClient::Get(k);
    if (!r) {
      releaseSpare();
      return std::unexpected(r.error());
    }
    int64_t rev = r->kvs.empty() ? 0 : r->kvs[0].mod_revision;
    std::optional<std::string> stored;
    if (!r->kvs.empty()) stored = std::move(r->kvs[0].value);
    auto update = edit(stored, count);
    if (!update) {
      releaseSpare();
      return std::unexpected(update.error());
    }
    if (!update->Value) {
      releaseSpare();
      return false;
    }
    pe::TxnRequest txn;
    txn.compare.push_back(pe::Compare::ModRevision(k, pe::Compare::Result::kEqual, rev));
    pe::PutRequest put;
    put.key = k;
    put.value = std::move(*update->Value);
    txn.success.push_back(std::move(put));
    std::vector<std::pair<int64_t, int64_t>> used;
    for (auto& p : update->Puts) {
      auto lease = takeLease(p.TTL);
      if (!lease) {
        spare.insert(spare.end(), used.begin(), used.end());
        releaseSpare();
        return std::unexpected(lease.error());
      }
      used.emplace_back(LeaseSeconds(p.TTL), *lease);
      pe::PutRequest lp;
      lp.key = std::move(p.Key);
      lp.value = std::move(p.Value);
      lp.lease = *lease;
      txn.success.push_back(std::move(lp));
    }
    for (auto& d : update->Deletes) {
      pe::DeleteRangeRequest del;
      del.key = std::move(d);
      txn.success.push_back(std::move(del));
    }
    auto t = retryOnTimeout<Result<pe::TxnResponse>>([&](const pe::CallOptions& o) { return client->Txn(txn, o); });
    if (!t) {
      // The outcome is unknown: the leases may hold keys now, so they are left to run out.
      releaseSpare();
      return std::unexpected(t.error());
    }
    if (t->succeeded) {
      releaseSpare();
      return true;
    }
    if (sevlog::V(4)) sevlog::Info("GetAndUpdateRecord: " + k + " changed meanwhile, editing again");
    spare.insert(spare.end(), used.begin(), used.end());
  }
}

Result<cent_common::RevisionedValue> EtcdClient::GetWithRevision(std::string_view key) {
  if (sevlog::V(6)) sevlog::Info("EtcdClient.GetWithRevision: key: " + std::string(key));
  auto r = etcd::BaseClient::Get(key);
  if (!r) return std::unexpected(r.error());
  cent_common::RevisionedValue out;
  if (!r->kvs.empty()) {
    out.Value = std::move(r->kvs[0].value);
    out.ModRevision = r->kvs[0].mod_revision;
  }
  return out;
}

Result<std::optional<std::vector<cent_common::RevisionedValue>>> EtcdClient::SetGuarded(
    std::string_view key, platform::reflect::CRef value, const std::vector<cent_common::KeyGuard>& guards) {
  if (sevlog::V(6)) sevlog::Info("EtcdClient.SetGuarded: key: " + std::string(key));
  auto enc = Encode(value);
  if (!enc) return std::unexpected(enc.error());
  pe::TxnRequest txn;
  for (const auto& g : guards) {
    // One key each: a compare over a range would walk every key deleted from it.
    txn.compare.push_back(pe::Compare::ModRevision(g.Key, pe::Compare::Result::kEqual, g.ModRevision));
    pe::RangeRequest read;
    read.key = g.Key;
    txn.failure.push_back(std::move(read));
  }
  pe::PutRequest put;
  put.key = std::string(key);
  put.value = std::move(*enc);
  txn.success.push_back(std::move(put));
  auto client = Client;
  // A resend after a time-out is harmless: the guards still hold only if nothing changed, and
  // the record is then written again with the same value.
  auto t = retryOnTimeout<Result<pe::TxnResponse>>([&](const pe::CallOptions& o) { return client->Txn(txn, o); });
  if (!t) {
    sevlog::Errorf("Error putting into etcd: %s", t.error().text());
    return std::unexpected(t.error());
  }
  if (t->succeeded) return std::optional<std::vector<cent_common::RevisionedValue>>();
  std::vector<cent_common::RevisionedValue> current;
  for (auto& op : t->responses) {
    cent_common::RevisionedValue v;
    if (auto* rr = std::get_if<pe::RangeResponse>(&op); rr && !rr->kvs.empty()) {
      v.Value = std::move(rr->kvs[0].value);
      v.ModRevision = rr->kvs[0].mod_revision;
    }
    current.push_back(std::move(v));
  }
  if (current.size() != guards.size()) return platform::fail("SetGuarded: the store answered an unexpected number of reads");
  return std::optional<std::vector<cent_common::RevisionedValue>>(std::move(current));
}

}  // namespace db
