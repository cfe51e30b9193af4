// The MAC-address pool's own store client: the data-access object's client plus the pop of
// one key under a prefix, a revision-guarded delete that two poppers can never both win.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/etcd_client.hpp"

namespace db {

// The result of one pop attempt.
struct PopResult {
  bool popped = false;  // this call deleted the key
  std::string key;      // the key tried ("" when the prefix was empty)
};

// Keys read by earlier pops and not tried yet, with the revisions they were read at; shared by
// the poppers of one process so that they never try the same key.
class PopCandidates {
 public:
  // A candidate picked at random and removed; nullopt when there is none.
  std::optional<std::pair<std::string, int64_t>> Take();
  void Refill(std::vector<std::pair<std::string, int64_t>> keys);
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> keys_;
};

class EtcdMacAddrProviderClient : public EtcdClient {
 public:
  explicit EtcdMacAddrProviderClient(etcd::Config cfg) : EtcdClient(std::move(cfg)) {}

  // Reads up to `window` first keys under the prefix (keys only) and tries to delete one of
  // them, picked at random, in a transaction that deletes it only when its modification
  // revision is still the one read. Nothing under the prefix gives popped false and key "".
  // A lost race gives popped false and the key tried. Reading a few keys and picking one keeps
  // concurrent poppers from all fighting over the first key.
  // With `candidates`, a pop first tries a key left by an earlier read (no read at all), and
  // a read keeps the keys it does not try for later pops; a lost race drops them all, as
  // another process is taking the same keys.
  platform::Result<PopResult> GetOneKeyFromPrefixAndDelete(std::string_view prefix, int64_t window = 1,
                                                           PopCandidates* candidates = nullptr);

  // Reads made by pops.
  std::atomic<int64_t> PopReads{0};

  // Creates key = value only when the key does not exist, in one transaction; false when it
  // already existed.
  platform::Result<bool> CreateIfAbsent(std::string_view key, std::string_view value);
};

}  // namespace db
