// Helpers of the MAC-address tests: a reservation manager and a pool over their own store
// clients, and stored instances holding addresses.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "controller/controller.hpp"
#include "db/etcd_client.hpp"
#include "db/mac_provider_client.hpp"
#include "macAddressManager/mac_address_manager.hpp"
#include "macaddressprovider/provider.hpp"

namespace mactest {

// Builds what the MAC tests work with: a connected pool client, a provider over it, a reservation
// manager, and instance records that hold addresses. The client from PoolClient goes into Pool,
// while the other helpers take the general store client of the test. PoolClient and Pool report
// failure as a null pointer.
inline std::shared_ptr<db::EtcdMacAddrProviderClient> PoolClient(const std::string& endpoint,
                                                                 platform::Duration requestTimeout =
                                                                     platform::Duration(5 * platform::Duration::Second)) {
  db::etcd::Config cfg;
  cfg.Client.endpoints = {endpoint};
  cfg.Client.dial_timeout = platform::Duration(1 * platform::Duration::Second);
  cfg.RequestTimeout = requestTimeout;
  auto c = std::make_shared<db::EtcdMacAddrProviderClient>(cfg);
  if (!c->Connect()) return nullptr;
  return c;
}

inline std::shared_ptr<macaddressprovider::Provider> Pool(std::shared_ptr<db::EtcdMacAddrProviderClient> client,
                                                          const std::string& range) {
  // The range is checked and split into its two ends first, so a malformed one never reaches a
  // provider.
  auto ends = macaddressprovider::ValidateInput(range);
  if (!ends) return nullptr;
  auto data = std::make_shared<macaddressprovider::EtcdDataProvider>(std::move(client), 100);
  return std::make_shared<macaddressprovider::Provider>(data, ends->first, ends->second);
}

inline std::shared_ptr<macAddressManager::MacAddressManager> MacManagerOver(std::shared_ptr<db::EtcdClient> dao) {
  auto m = std::make_shared<macAddressManager::MacAddressManager>(
      std::make_shared<macAddressManager::EtcdMacAddressManager>(std::move(dao)));
  // With zero grace a reservation without an instance record can be cleaned at once; tests that
  // clean beside running starts set a longer one afterwards.
  m->StaleGrace = platform::Duration(0);
  return m;
}

inline platform::Status PutInstance(db::EtcdClient& dao, const std::string& id, std::optional<std::string> mac,
                                    std::string_view state = cent_common::kStateStarted) {
  cent_common::Instance inst;
  inst.InstanceID = id;
  inst.State = std::string(state);
  // With nullopt the record describes an instance that has no address.
  inst.MacAddress = std::move(mac);
  inst.Ts = platform::Time::Now();
  return dao.Set("instances/" + id, inst);
}

// The value of a key, or nullopt.
inline std::optional<std::string> Value(db::EtcdClient& dao, const std::string& key) {
  // The base class's Get is named explicitly because its raw response is needed here. A failed
  // read and a missing key both end as nullopt.
  auto r = dao.db::etcd::BaseClient::Get(key);
  if (!r || r->kvs.empty()) return std::nullopt;
  return r->kvs[0].value;
}

}  // namespace mactest
