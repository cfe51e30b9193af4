/*
 * Reserves MAC addresses for instances in etcd, as one key per address with the instance id as its
 * value. The data manager does the store work, and its conditional writes are single transactions,
 * so that processes sharing the store cannot both win an address. MacAddressManager sits on top:
 * it brings addresses to one spelling before they become keys, draws random ones on request, and
 * clears reservations whose instance is gone. That cleanup picks candidates from two reads and
 * lets the store check each one again before it deletes.
 */
#include "macAddressManager/mac_address_manager.hpp"

#include <mutex>
#include <thread>

#include "db/etcd_client.hpp"
#include "platform/errors/try.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace macAddressManager {

namespace pe = platform::etcd;

// Two spellings of one address must give the same key, or both could be reserved. The length test
// is needed because a parse can succeed with a size other than six bytes.
Result<std::string> Canonical(std::string_view address) {
  auto hw = utils::ParseMAC(address);
  if (!hw) return std::unexpected(hw.error());
  if (hw->size() != 6)
    return platform::fail(utils::kAddrError, "address " + std::string(address) + ": invalid MAC address");
  return utils::MacToString(*hw);
}

namespace {

std::string Key(const std::string& address) { return std::string(kMacAddrPrefix) + address; }

// Wraps a store request in the client's retry on timeout. The function may thus run more than
// once, so it must not use up what it captures; the callers pass their request by reference and
// leave it unchanged.
template <class R>
R Call(db::EtcdClient& c, const std::function<R(const pe::CallOptions&)>& f) {
  return c.retryOnTimeout<R>(f);
}

}  // namespace

// ---- EtcdMacAddressManager

Result<bool> EtcdMacAddressManager::Exists(const std::string& address) {
  db::etcd::GetOptions o;
  o.count_only = true;
  // The qualified name calls the base class's Get directly, without virtual dispatch. Only the
  // count is asked for, so no value travels.
  auto r = dao->db::etcd::BaseClient::Get(Key(address), o);
  if (!r) return std::unexpected(r.error());
  return r->count > 0;
}

// Compares no holder: the key goes whichever instance has it, unlike with DeleteIfHeldBy.
Status EtcdMacAddressManager::Delete(const std::string& address) {
  if (sevlog::V(4)) sevlog::Infof("deleting mac address %s", address);
  return dao->Remove(Key(address));
}

// Takes bare addresses or full keys, mixed as they come. The first failure ends the loop, and the
// addresses before it stay deleted.
Status EtcdMacAddressManager::DeleteList(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    std::string address = a.starts_with(kMacAddrPrefix) ? a.substr(kMacAddrPrefix.size()) : a;
    if (auto s = Delete(address); !s) return s;
  }
  return platform::ok();
}

Result<InstanceKeys> EtcdMacAddressManager::GetAllInstanceIds() {
  pe::RangeRequest req = pe::RangeRequest::Prefix(kInstancesPrefix);
  req.keys_only = true;
  auto client = dao->Client;
  auto r = Call<Result<pe::RangeResponse>>(*dao, [&](const pe::CallOptions& o) { return client->Range(req, o); });
  if (!r) return std::unexpected(r.error());
  InstanceKeys out;
  // Kept so that the cleanup can tell reservations made after this read from older ones.
  out.revision = r->header.revision;
  for (auto& kv : r->kvs) out.keys.insert(std::move(kv.key));
  return out;
}

Result<std::map<std::string, Reservation>> EtcdMacAddressManager::GetAllMacAddresses() {
  std::map<std::string, Reservation> out;
  // Holds the page sizes of the latest call only, which is shared state of the manager object.
  LastPages.clear();
  auto client = dao->Client;
  pe::RangeRequest req = pe::RangeRequest::Prefix(kMacAddrPrefix);
  req.limit = PageSize;
  while (true) {
    auto r = Call<Result<pe::RangeResponse>>(*dao, [&](const pe::CallOptions& o) { return client->Range(req, o); });
    if (!r) return std::unexpected(r.error());
    LastPages.push_back(int64_t(r->kvs.size()));
    // Every page is read at the revision of the first, so the pages form one snapshot.
    if (req.revision == 0) req.revision = r->header.revision;
    for (auto& kv : r->kvs) out[kv.key] = Reservation{kv.value, kv.create_revision, kv.mod_revision};
    if (r->kvs.empty() || !r->more) break;
    // The last key plus a zero byte is the smallest key that sorts after it, so the next page
    // neither repeats nor skips one. With a page size of 2 and three keys, the pages hold 2 and 1.
    req.key = r->kvs.back().key + std::string(1, '\0');
  }
  return out;
}

Status EtcdMacAddressManager::SetIfNotExists(const std::string& address, const std::string& instanceId) {
  pe::TxnRequest txn;
  // In etcd a key that does not exist has version 0. Test and put are one transaction, so of two
  // callers racing for an address one gets it and the other the in-use error.
  txn.compare.push_back(pe::Compare::Version(Key(address), pe::Compare::Result::kEqual, 0));
  pe::PutRequest put;
  put.key = Key(address);
  put.value = instanceId;
  txn.success.emplace_back(std::move(put));
  auto client = dao->Client;
  auto t = Call<Result<pe::TxnResponse>>(*dao, [&](const pe::CallOptions& o) { return client->Txn(txn, o); });
  if (!t) return std::unexpected(t.error());
  if (!t->succeeded)
    return platform::fail(kMacAddressInUseError, platform::Sprintf("Could not set %s, Mac Address is in use", address));
  return platform::ok();
}

Result<bool> EtcdMacAddressManager::DeleteIfHeldBy(const std::string& address, const std::string& instanceId) {
  pe::TxnRequest txn;
  // The compare fails for a missing key as well, so false means that the address was free or held
  // by another instance.
  txn.compare.push_back(pe::Compare::Value(Key(address), pe::Compare::Result::kEqual, instanceId));
  pe::DeleteRangeRequest del;
  del.key = Key(address);
  txn.success.emplace_back(std::move(del));
  auto client = dao->Client;
  auto t = Call<Result<pe::TxnResponse>>(*dao, [&](const pe::CallOptions& o) { return client->Txn(txn, o); });
  if (!t) return std::unexpected(t.error());
  return t->succeeded;
}

Result<bool> EtcdMacAddressManager::DeleteIfStale(const std::string& key, const Reservation& seen) {
  pe::TxnRequest txn;
  // Any write to the reservation since it was read changes its mod revision, so an address
  // released and reserved again meanwhile is kept. The second compare requires that the instance
  // key still does not exist.
  txn.compare.push_back(pe::Compare::ModRevision(key, pe::Compare::Result::kEqual, seen.modRevision));
  txn.compare.push_back(
      pe::Compare::Version(std::string(kInstancesPrefix) + seen.instanceId, pe::Compare::Result::kEqual, 0));
  pe::DeleteRangeRequest del;
  del.key = key;
  txn.success.emplace_back(std::move(del));
  auto client = dao->Client;
  auto t = Call<Result<pe::TxnResponse>>(*dao, [&](const pe::CallOptions& o) { return client->Txn(txn, o); });
  if (!t) return std::unexpected(t.error());
  return t->succeeded;
}

// ---- MacAddressManager

Result<std::string> MacAddressManager::ReserveAddress(const std::optional<std::string>& requested,
                                                      const std::string& instanceId) {
  if (requested) {
    auto address = Canonical(*requested);
    if (!address) return std::unexpected(address.error());
    // A requested address gets a single try: if it is taken, the caller receives the error and no
    // substitute.
    KOVA_TRY(manager->SetIfNotExists(*address, instanceId));
    return *address;
  }
  if (sevlog::V(4)) sevlog::Info("Mac Address Manager: generating a new mac address");
  // A random address may already be reserved, so up to five are drawn before giving up.
  for (int i = 0; i < 5; ++i) {
    auto generated = utils::GenerateRandomMacAddress();
    if (!generated) return std::unexpected(generated.error());
    auto address = Canonical(*generated);
    if (!address) return std::unexpected(address.error());
    if (manager->SetIfNotExists(*address, instanceId)) return *address;
  }
  return platform::fail("failed to generate a reserve mac address");
}

Result<bool> MacAddressManager::ReleaseAddress(const std::string& address, const std::string& instanceId) {
  // Reservations are made in canonical form; a text that does not parse is looked up as is.
  auto canonical = Canonical(address);
  return manager->DeleteIfHeldBy(canonical ? *canonical : address, instanceId);
}

// Example: the instance keys are read at revision 100. A reservation created at 103 is skipped;
// one created at 98 without an instance becomes a candidate. If its instance is written at 104,
// during the grace time, DeleteIfStale finds the key and leaves the reservation in place.
Status MacAddressManager::CleanStaleAddresses() {
  if (sevlog::V(4)) sevlog::Info("Mac Address Manager: cleaning mac addresses");
  auto instances = manager->GetAllInstanceIds();
  if (!instances) return std::unexpected(instances.error());
  auto reservations = manager->GetAllMacAddresses();
  if (!reservations) return std::unexpected(reservations.error());
  std::vector<std::pair<std::string, Reservation>> stale;
  for (auto& [key, r] : *reservations) {
    // Made after the instance keys were read: its instance may be on its way.
    if (r.createRevision > instances->revision) continue;
    if (instances->keys.contains(std::string(kInstancesPrefix) + r.instanceId)) continue;
    stale.emplace_back(key, r);
  }
  if (stale.empty()) return platform::ok();
  // Blocks the calling thread for the whole grace time, once for all candidates together.
  if (StaleGrace.ns > 0) std::this_thread::sleep_for(StaleGrace.chrono());
  int64_t removed = 0;
  for (auto& [key, r] : stale) {
    if (sevlog::V(4)) sevlog::Infof("deleting mac address %s", key.substr(kMacAddrPrefix.size()));
    auto d = manager->DeleteIfStale(key, r);
    // An error ends the pass; what was deleted before it stays deleted, and a later pass can pick
    // up the rest.
    if (!d) return std::unexpected(d.error());
    if (*d) ++removed;
  }
  sevlog::Infof("Mac Address Manager: removed %d stale mac address reservations", removed);
  return platform::ok();
}

// ---- process-wide instance

namespace {
std::once_flag initOnce;
std::shared_ptr<MacAddressManager> instance;
}  // namespace

void Initialize(std::shared_ptr<MacAddressesDataManager> manager) {
  // Only the first call takes effect; a manager passed later is ignored.
  std::call_once(initOnce, [&] { instance = std::make_shared<MacAddressManager>(std::move(manager)); });
}

// Null until Initialize has run. The pointer is read without a lock, so Initialize must finish
// before other threads call this.
std::shared_ptr<MacAddressManager> GetInstance() { return instance; }

}  // namespace macAddressManager
