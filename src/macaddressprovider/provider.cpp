/*
 * Keeps the pool of free addresses as store keys and tops it up from a configured range.
 * EtcdDataProvider turns an address into a key by putting kPrefix before it and strips the prefix
 * again on the way back. Provider works on any DataProvider, adds the two range ends, and parses
 * popped text into octets. ValidateInput turns the range text into those ends, and SetProvider and
 * GetProvider share one Provider across threads under a mutex.
 */
#include "macaddressprovider/provider.hpp"

#include <mutex>
#include <thread>

#include "db/mac_provider_client.hpp"
#include "platform/errors/try.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace macaddressprovider {

namespace {

// The text is used exactly as given, so two spellings of one address would be two keys; Fill
// writes the form MacToString gives.
std::string Key(const std::string& address) { return std::string(kPrefix) + address; }

// Fills the octets from the last to the first, eight bits a step: 0x0102 becomes
// 00:00:00:00:01:02. Bits above the low 48 are dropped.
utils::HardwareAddr FromInt(int64_t n) {
  utils::HardwareAddr hw(6);
  for (int i = 5; i >= 0; --i, n >>= 8) hw[size_t(i)] = uint8_t(n & 0xff);
  return hw;
}

}  // namespace

// ---- EtcdDataProvider

EtcdDataProvider::EtcdDataProvider(std::shared_ptr<db::EtcdMacAddrProviderClient> client, int64_t maxRetries)
    : client(std::move(client)), MaxRetries(maxRetries), Candidates(std::make_shared<db::PopCandidates>()) {}

// A try ends in one of four ways: a store error is returned at once, a popped key is the result,
// an empty key means an empty pool, and a key that was not popped means the try lost it and
// another follows. With MaxRetries at zero or below, no try is made and the final error is
// returned.
Result<std::string> EtcdDataProvider::Pop() {
  for (int64_t attempt = 0; attempt < MaxRetries; ++attempt) {
    if (sevlog::V(5)) sevlog::Info("Popping mac addr from db try " + std::to_string(attempt));
    Tries.fetch_add(1);
    auto r = client->GetOneKeyFromPrefixAndDelete(kPrefix, PopWindow, Candidates.get());
    if (!r) {
      sevlog::Error(r.error().text());
      return std::unexpected(r.error());
    }
    if (r->popped) return r->key.substr(kPrefix.size());
    if (r->key.empty()) return platform::fail(kExhaustedError, "Mac addresses exhausted");
    // The pause follows the last lost try too: 100 tries with a 200 ms pause sleep 20 seconds in
    // all before the pop fails.
    std::this_thread::sleep_for(RetryPause.chrono());
  }
  return platform::fail(platform::Sprintf("Failed to get mac addr after %d tries", MaxRetries));
}

Result<bool> EtcdDataProvider::Set(const std::string& address) {
  return client->CreateIfAbsent(Key(address), kPlaceholder);
}

Result<int64_t> EtcdDataProvider::Count() {
  // The qualified name calls BaseClient's own Count, passing by any Count a derived client
  // declares or overrides.
  auto c = client->db::etcd::BaseClient::Count(kPrefix);
  if (!c) sevlog::Error("Error while trying to count mac addrs " + c.error().text());
  return c;
}

Result<std::vector<std::string>> EtcdDataProvider::List(int64_t limit, const std::string& last) {
  // ListKeys resumes at the key after prefix + last (that key followed by a zero byte), so
  // no address is skipped or repeated whatever the lengths of the texts.
  auto ch = client->ListKeys(kPrefix, last.empty() ? std::string() : Key(last), limit);
  if (!ch) return std::unexpected(ch.error());
  std::vector<std::string> out;
  while (auto key = (*ch)->Recv()) out.push_back(key->substr(kPrefix.size()));
  return out;
}

Result<std::set<std::string>> EtcdDataProvider::Stream() {
  auto s = client->StreamKeysWithPrefix(kPrefix, 500);
  if (!s) return std::unexpected(s.error());
  std::set<std::string> out;
  std::string last;
  while (auto key = s->items->Recv()) {
    last = *key;
    out.insert(key->substr(kPrefix.size()));
  }
  // The loop ends in the same way after the last key and after a failed read; only Err tells them
  // apart. Without this check a partial set would be returned as the whole pool.
  KOVA_TRY(s->Err());
  sevlog::Info("Last processed: " + last);
  return out;
}

Status EtcdDataProvider::Purge() { return client->DeleteFromPrefix(kPrefix); }

// ---- Provider

Result<utils::HardwareAddr> Provider::Pop() {
  auto text = dao->Pop();
  if (!text) return std::unexpected(text.error());
  return utils::ParseMAC(*text);
}

Result<bool> Provider::Set(const std::string& address) { return dao->Set(address); }

Result<int64_t> Provider::Count() { return dao->Count(); }

Result<std::vector<std::string>> Provider::List(int64_t limit, const std::string& last) {
  return dao->List(limit, last);
}

// Works in two stages: sizes are compared first, so that a full pool costs no listing, and then
// the range is walked and each address found neither in use nor in the pool is written. A failed
// write is logged and its address left out, while the result stays ok; a later Fill can add it.
Status Provider::Fill(const std::set<std::string>& inUse) {
  sevlog::Info("Starting fill mac addresses");
  int64_t start = utils::MacAddrToInt(from), end = utils::MacAddrToInt(to);
  // Both ends belong to the range, yet equal ends give a difference of 0 and are refused, as are
  // reversed ones.
  if (end - start < 1)
    return platform::fail(platform::Sprintf("Cannot generate mac addresses betweenn %s and %s", utils::MacToString(from),
                                            utils::MacToString(to)));
  auto count = Count();
  if (!count) return std::unexpected(count.error());
  // Only addresses of the range count against it: one held outside the range takes no place
  // in it. Texts are compared in canonical form.
  std::set<std::string> held;
  for (const auto& a : inUse) {
    auto hw = utils::ParseMAC(a);
    // The size is tested before the conversion, because a longer address does not fit the integer.
    // Texts that do not parse are passed over rather than failing the refill.
    if (!hw || hw->size() != 6) continue;
    int64_t n = utils::MacAddrToInt(*hw);
    if (n >= start && n <= end) held.insert(utils::MacToString(*hw));
  }
  int64_t size = end - start + 1;
  sevlog::Info(std::to_string(*count) + " Mac addresses in queue");
  sevlog::Info(std::to_string(held.size()) + " Mac addresses currently in use");
  sevlog::Info("Mac address range size is " + std::to_string(size));
  // With 10 addresses in the range, 6 queued and 2 in use, 2 are missing. The number only decides
  // whether to go on and what is logged; the walk below decides address by address.
  int64_t missing = size - *count - int64_t(held.size());
  if (missing <= 0) {
    sevlog::Info("No mac addresses to generate");
    return platform::ok();
  }
  // A snapshot that spares a store round trip for each address already queued. It may be out of
  // date by the time of a write, which is harmless to existing keys because Set writes only absent
  // ones.
  auto pool = dao->Stream();
  if (!pool) {
    sevlog::Error(pool.error().text());
    return std::unexpected(pool.error());
  }
  sevlog::Info("There are " + std::to_string(missing) + " mac addresses to enqueue... generating mac addresses");
  // Writes go out FillWriters at a time, a chunk of addresses after another: each write is a
  // store round trip, and the addresses are independent of one another.
  std::atomic<int64_t> added{0};
  std::vector<std::string> chunk;
  // Returns only when each writer has been joined, so no thread still reads chunk when it is
  // cleared and refilled. An empty chunk starts no thread and writes nothing, which lets the last
  // call go unconditionally.
  auto flush = [&] {
    std::atomic<size_t> next{0};
    auto writer = [&] {
      // The fetch_add gives each index to exactly one writer; a writer stops at the first index
      // past the end.
      for (size_t i; (i = next.fetch_add(1)) < chunk.size();) {
        auto w = Set(chunk[i]);
        if (!w) {
          sevlog::Error(w.error().text());
          continue;
        }
        if (!*w) continue;
        if (sevlog::V(5)) sevlog::Info("Set " + chunk[i]);
        // The value comes from this writer's own increment, so each multiple of 1000 is logged
        // once even with several writers running.
        if (int64_t n = added.fetch_add(1) + 1; n % 1000 == 0)
          sevlog::Info("Added " + std::to_string(n) + " mac adresses... ");
      }
    };
    std::vector<std::thread> writers;
    // Counting starts at 1 because the calling thread is a writer too: 8 writers mean 7 new
    // threads, and a chunk of 3 addresses needs only 2.
    for (int64_t t = 1; t < FillWriters && size_t(t) < chunk.size(); ++t) writers.emplace_back(writer);
    writer();
    for (auto& t : writers) t.join();
    chunk.clear();
  };
  for (int64_t n = start; n <= end; ++n) {
    std::string address = utils::MacToString(FromInt(n));
    if (held.contains(address)) {
      sevlog::Info("Skipping " + address);
      continue;
    }
    if (pool->contains(address)) continue;
    chunk.push_back(std::move(address));
    // Bounds the texts held in memory: the largest range ValidateInput accepts takes at most 256
    // full chunks.
    if (chunk.size() == 4096) flush();
  }
  flush();
  sevlog::Info("Finished! Enqueued " + std::to_string(added.load()) + " mac addresses");
  // The count serves the log alone, so a failure here does not fail a finished refill.
  if (auto c = Count()) sevlog::Info("Mac addr queue count: " + std::to_string(*c));
  return platform::ok();
}

Status Provider::Purge() {
  sevlog::Info("Purging mac addr range");
  if (auto s = dao->Purge(); !s) return s;
  sevlog::Info("Purged mac addresses succesfully");
  if (auto c = Count()) sevlog::Info("Mac addr queue count: " + std::to_string(*c));
  return platform::ok();
}

// ---- range

Result<std::pair<utils::HardwareAddr, utils::HardwareAddr>> ValidateInput(std::string_view text) {
  if (text.empty()) return platform::fail("Empty input");
  std::vector<std::string_view> parts;
  size_t startPos = 0;
  // Splits at every dash, so the addresses themselves cannot be written with dashes: two such
  // addresses would give 12 parts and be refused below.
  while (true) {
    size_t dash = text.find('-', startPos);
    parts.push_back(text.substr(startPos, dash == std::string_view::npos ? std::string_view::npos : dash - startPos));
    if (dash == std::string_view::npos) break;
    startPos = dash + 1;
  }
  if (parts.size() != 2) return platform::fail("missing mac addr range");
  utils::HardwareAddr ends[2];
  for (int i = 0; i < 2; ++i) {
    auto hw = utils::ParseMAC(parts[size_t(i)]);
    if (!hw) return std::unexpected(hw.error());
    // Longer addresses have no place in a VM's network card, and their integer form
    // overflows.
    if (hw->size() != 6)
      return platform::fail(utils::kAddrError,
                            "address " + std::string(parts[size_t(i)]) + ": a range end must have 6 octets");
    ends[i] = std::move(*hw);
  }
  int64_t a = utils::MacAddrToInt(ends[0]), b = utils::MacAddrToInt(ends[1]);
  if (b - a < 1)
    return platform::fail(platform::Sprintf("Cannot generate mac addresses between %s and %s",
                                            utils::MacToString(ends[0]), utils::MacToString(ends[1])));
  // The 1 counts both ends: a difference of 0xfffff is 1048576 addresses and passes, one more is
  // refused.
  if (b - a + 1 > kMaxRangeSize)
    return platform::fail(platform::Sprintf("Mac address range of %d addresses is over the limit of %d addresses",
                                            b - a + 1, kMaxRangeSize));
  sevlog::Info("Mac address range configured: from " + utils::MacToString(ends[0]) + " to " +
               utils::MacToString(ends[1]) + " overall " + std::to_string(b - a + 1) + " mac adresses");
  return std::make_pair(ends[0], ends[1]);
}

namespace {
// Guards the pointer only, not the Provider it points to.
std::mutex providerMu;
std::shared_ptr<Provider> provider;
}  // namespace

void SetProvider(std::shared_ptr<Provider> p) {
  std::lock_guard lk(providerMu);
  provider = std::move(p);
}

// The returned copy shares ownership, so a caller's Provider stays alive even if SetProvider
// replaces it meanwhile.
std::shared_ptr<Provider> GetProvider() {
  std::lock_guard lk(providerMu);
  return provider;
}

}  // namespace macaddressprovider
