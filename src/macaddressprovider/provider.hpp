// The pool of free MAC addresses of the configured range, kept in the store so that every
// controller sharing it draws from one pool: one key "/macaddrprovider/<address>" = "kayam"
// per free address. A pop deletes a key with a revision-guarded delete, so no address is
// handed out twice; a refill writes only absent keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "utils/utils.hpp"

namespace db {
class EtcdMacAddrProviderClient;
class PopCandidates;
}

namespace macaddressprovider {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kPrefix = "/macaddrprovider/";
inline constexpr std::string_view kPlaceholder = "kayam";
// The largest range accepted: one store key per address.
inline constexpr int64_t kMaxRangeSize = 1048576;

// The pool is empty.
KOVA_ERROR_KIND(kExhaustedError, "MacAddressesExhaustedError");

// Storage of the pool.
class DataProvider {
 public:
  virtual ~DataProvider() = default;
  virtual Result<int64_t> Count() = 0;
  // At most `limit` free addresses in key order, after `last` when it is not empty.
  virtual Result<std::vector<std::string>> List(int64_t limit, const std::string& last) = 0;
  virtual Result<std::string> Pop() = 0;
  virtual Status Purge() = 0;
  // Writes the address when absent; whether it did.
  virtual Result<bool> Set(const std::string& address) = 0;
  // Every free address (read in batches with the next one read ahead).
  virtual Result<std::set<std::string>> Stream() = 0;
};

class EtcdDataProvider : public DataProvider {
 public:
  EtcdDataProvider(std::shared_ptr<db::EtcdMacAddrProviderClient> client, int64_t maxRetries);

  Result<int64_t> Count() override;
  Result<std::vector<std::string>> List(int64_t limit, const std::string& last) override;
  Result<std::string> Pop() override;
  Status Purge() override;
  Result<bool> Set(const std::string& address) override;
  Result<std::set<std::string>> Stream() override;

  std::shared_ptr<db::EtcdMacAddrProviderClient> client;
  int64_t MaxRetries = 100;
  // How many first keys a pop reads to pick one from.
  int64_t PopWindow = 128;
  // Pause after a pop lost its key to another popper.
  platform::Duration RetryPause{200 * platform::Duration::Millisecond};
  // Tries made by pops (a try is one guarded delete, or one read that found nothing).
  std::atomic<int64_t> Tries{0};
  // Keys read by earlier pops of this process and not tried yet.
  std::shared_ptr<db::PopCandidates> Candidates;
};

class Provider {
 public:
  Provider(std::shared_ptr<DataProvider> dao, utils::HardwareAddr from, utils::HardwareAddr to)
      : dao(std::move(dao)), from(std::move(from)), to(std::move(to)) {}

  // A free address taken from the pool.
  Result<utils::HardwareAddr> Pop();
  Result<bool> Set(const std::string& address);
  Result<int64_t> Count();
  Result<std::vector<std::string>> List(int64_t limit, const std::string& last);
  // Adds to the pool every address of the range that is neither in it nor in use. Only
  // in-use addresses inside the range count against the range's size.
  Status Fill(const std::set<std::string>& inUse);
  Status Purge();

  std::shared_ptr<DataProvider> dao;
  utils::HardwareAddr from, to;
  // Writes a refill keeps in flight at once.
  int64_t FillWriters = 8;
};

// Parses "<FROM>-<TO>": two six-octet addresses, FROM below TO, at most kMaxRangeSize
// addresses.
Result<std::pair<utils::HardwareAddr, utils::HardwareAddr>> ValidateInput(std::string_view text);

// The process-wide pool, set at start in range mode (null otherwise).
void SetProvider(std::shared_ptr<Provider> p);
std::shared_ptr<Provider> GetProvider();

}  // namespace macaddressprovider
