#include "db/mac_provider_client.hpp"

#include <random>

#include "sevlog/sevlog.hpp"

namespace db {

using platform::Result;
namespace pe = platform::etcd;

namespace {

// Per-thread generator seeded from the system's entropy, so that poppers in several
// processes started in the same second do not pick the same keys.
size_t Pick(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return size_t(std::uniform_int_distribution<uint64_t>(0, n - 1)(gen));
}

}  // namespace

std::optional<std::pair<std::string, int64_t>> PopCandidates::Take() {
  std::lock_guard lk(mu_);
  if (keys_.empty()) return std::nullopt;
  size_t i = Pick(keys_.size());
  std::swap(keys_[i], keys_.back());
  auto out = std::move(keys_.back());
  keys_.pop_back();
  return out;
}

void PopCandidates::Refill(std::vector<std::pair<std::string, int64_t>> keys) {
  std::lock_guard lk(mu_);
  keys_ = std::move(keys);
}

void PopCandidates::Clear() {
  std::lock_guard lk(mu_);
  keys_.clear();
}

Result<PopResult> EtcdMacAddrProviderClient::GetOneKeyFromPrefixAndDelete(std::string_view prefix, int64_t window,
                                                                          PopCandidates* candidates) {
  auto client = Client;
  std::optional<std::pair<std::string, int64_t>> tried;
  if (candidates) tried = candidates->Take();
  if (!tried) {
    // No sort option: key order is the store's default, and asking for it makes the store
    // read and sort every key under the prefix.
    pe::RangeRequest req = pe::RangeRequest::Prefix(prefix);
    req.limit = window < 1 ? 1 : window;
    req.keys_only = true;
    // A serializable read is answered by the member from its applied state without a round
    // through the cluster (a linearizable one waits for the writes in flight). A key it shows
    // that is already gone only makes the guarded delete below fail, as a lost race does.
    req.serializable = true;
    PopReads.fetch_add(1);
    auto r =
        retryOnTimeout<Result<pe::RangeResponse>>([&](const pe::CallOptions& o) { return client->Range(req, o); });
    if (!r) {
      sevlog::Error("Error while trying to get key from prefix " + std::string(prefix) + " : " + r.error().text());
      return std::unexpected(r.error());
    }
    if (r->kvs.empty()) {
      sevlog::Info("Response count is 0 for prefix " + std::string(prefix));
      return PopResult{};
    }
    std::vector<std::pair<std::string, int64_t>> keys;
    keys.reserve(r->kvs.size());
    for (auto& kv : r->kvs) keys.emplace_back(std::move(kv.key), kv.mod_revision);
    size_t i = Pick(keys.size());
    tried = std::move(keys[i]);
    keys.erase(keys.begin() + ptrdiff_t(i));
    if (candidates) candidates->Refill(std::move(keys));
  }
  const auto& [key, revision] = *tried;
  pe::TxnRequest txn;
  txn.compare.push_back(pe::Compare::ModRevision(key, pe::Compare::Result::kEqual, revision));
  pe::DeleteRangeRequest del;
  del.key = key;
  txn.success.emplace_back(std::move(del));
  auto t = retryOnTimeout<Result<pe::TxnResponse>>([&](const pe::CallOptions& o) { return client->Txn(txn, o); });
  if (!t) {
    sevlog::Error("Error while trying to pop " + key + " from prefix " + std::string(prefix) + " : " +
                  t.error().text());
    return std::unexpected(t.error());
  }
  if (!t->succeeded && candidates) candidates->Clear();
  return PopResult{t->succeeded, key};
}

Result<bool> EtcdMacAddrProviderClient::CreateIfAbsent(std::string_view key, std::string_view value) {
  pe::TxnRequest txn;
  txn.compare.push_back(pe::Compare::Version(std::string(key), pe::Compare::Result::kEqual, 0));
  pe::PutRequest put;
  put.key = std::string(key);
  put.value = std::string(value);
  txn.success.emplace_back(std::move(put));
  auto client = Client;
  auto t = retryOnTimeout<Result<pe::TxnResponse>>([&](const pe::CallOptions& o) { return client->Txn(txn, o); });
  if (!t) return std::unexpected(t.error());
  return t->succeeded;
}

}  // namespace db
