// MAC-address reservations: an address is held by one instance through the store key
// "/MAC_ADDR/<address>" whose value is the instance id as plain text. Reservations are
// created only when absent, released only by their holder, and cleaned when their instance
// record is gone. Addresses are always in canonical form (lower-case pairs joined by ":"),
// so one address can never be reserved twice under two spellings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace db {
class EtcdClient;
}

namespace macAddressManager {

using platform::Result;
using platform::Status;

// The address is reserved by another instance.
KOVA_ERROR_KIND(kMacAddressInUseError, "MacAddressInUseError");

inline constexpr std::string_view kMacAddrPrefix = "/MAC_ADDR/";
inline constexpr std::string_view kInstancesPrefix = "instances/";

// The canonical text of an address given as text ("AA-BB-..." or "aabb.ccdd.eeff" included):
// six lower-case pairs joined by ":". Anything that is not a six-octet address is refused.
Result<std::string> Canonical(std::string_view address);

// The instance keys, with the store revision they were read at.
struct InstanceKeys {
  std::set<std::string> keys;  // "instances/<id>"
  int64_t revision = 0;
};

// One reservation as read from the store.
struct Reservation {
  std::string instanceId;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
};

// Storage of the reservations.
class MacAddressesDataManager {
 public:
  virtual ~MacAddressesDataManager() = default;
  virtual Status Delete(const std::string& address) = 0;
  // Entries may be addresses or full reservation keys.
  virtual Status DeleteList(const std::vector<std::string>& addresses) = 0;
  virtual Result<bool> Exists(const std::string& address) = 0;
  virtual Result<InstanceKeys> GetAllInstanceIds() = 0;
  // Every reservation by key, read in pages of PageSize at one store revision.
  virtual Result<std::map<std::string, Reservation>> GetAllMacAddresses() = 0;
  // "Could not set <address>, Mac Address is in use" when held (kind kMacAddressInUseError).
  virtual Status SetIfNotExists(const std::string& address, const std::string& instanceId) = 0;
  // Deletes the reservation only when it holds instanceId; whether it did.
  virtual Result<bool> DeleteIfHeldBy(const std::string& address, const std::string& instanceId) = 0;
  // Deletes the reservation key only when it is unchanged since it was read (modRevision) and
  // its instance record is still absent; whether it did.
  virtual Result<bool> DeleteIfStale(const std::string& key, const Reservation& seen) = 0;
};

class EtcdMacAddressManager : public MacAddressesDataManager {
 public:
  explicit EtcdMacAddressManager(std::shared_ptr<db::EtcdClient> dao) : dao(std::move(dao)) {}

  Status Delete(const std::string& address) override;
  Status DeleteList(const std::vector<std::string>& addresses) override;
  Result<bool> Exists(const std::string& address) override;
  Result<InstanceKeys> GetAllInstanceIds() override;
  Result<std::map<std::string, Reservation>> GetAllMacAddresses() override;
  Status SetIfNotExists(const std::string& address, const std::string& instanceId) override;
  Result<bool> DeleteIfHeldBy(const std::string& address, const std::string& instanceId) override;
  Result<bool> DeleteIfStale(const std::string& key, const Reservation& seen) override;

  std::shared_ptr<db::EtcdClient> dao;
  int64_t PageSize = 300;
  // The number of reservations of each page read by the last GetAllMacAddresses.
  std::vector<int64_t> LastPages;
};

class MacAddressManager {
 public:
  explicit MacAddressManager(std::shared_ptr<MacAddressesDataManager> manager) : manager(std::move(manager)) {}

  // Reserves the requested address (refused when it does not parse) or, without one, a
  // random locally administered unicast address (up to 5 tries); the reserved address in
  // canonical form.
  Result<std::string> ReserveAddress(const std::optional<std::string>& requested, const std::string& instanceId);
  // Frees the address when its reservation holds instanceId; whether it did. An absent
  // reservation is no error (false).
  Result<bool> ReleaseAddress(const std::string& address, const std::string& instanceId);
  // Removes the reservations whose instance record does not exist. A reservation created
  // after the instance keys were read is left alone, and each removal is a transaction that
  // checks the instance is still absent and the reservation unchanged.
  Status CleanStaleAddresses();

  std::shared_ptr<MacAddressesDataManager> manager;
  // Wait between finding stale reservations and removing them, so that an instance start
  // that reserved its address just before the instance keys were read has written its
  // instance record by the time of the removal check.
  platform::Duration StaleGrace{2 * platform::Duration::Second};
};

// The process-wide manager: the first call sets it, later calls change nothing.
void Initialize(std::shared_ptr<MacAddressesDataManager> manager);
// The process-wide manager, null while MAC management is off.
std::shared_ptr<MacAddressManager> GetInstance();

}  // namespace macAddressManager
