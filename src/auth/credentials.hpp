// Credential helpers shared by the authenticators: bcrypt (libxcrypt), SHA-256, constant-time
// comparison, base64, cookies, a bounded memory of credentials already verified, and the
// file stores' name check and whole-file write.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"

namespace auth {

KOVA_ERROR_KIND(kBcryptError, "BcryptError");
KOVA_ERROR_KIND(kBase64Error, "CorruptInputError");
KOVA_ERROR_KIND(kEscapeError, "EscapeError");

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kBcryptMaxPassword = 72;

// The bcrypt hash ("$2a$" form) of the password at the given cost. Passwords longer than
// 72 bytes or holding a NUL byte are refused: bcrypt would silently ignore the rest.
platform::Result<std::string> BcryptHash(std::string_view password, int cost);
// Success when the password matches the hash; otherwise "crypto/bcrypt: hashedPassword is not
// the hash of the given password" (also for passwords bcrypt could not have hashed), or
// "crypto/bcrypt: hashedSecret too short to be a bcrypted password" for an empty or short hash.
platform::Status BcryptCompare(std::string_view hash, std::string_view password);
// Whether this thread's bcrypt work area (kept from call to call) is all zero again after its
// last hash or comparison: nothing of a password or a hash stays behind (tests).
bool BcryptWorkAreaIsClear();

// SHA-256 digest (32 raw bytes).
std::string Sha256(std::string_view data);
// Compares in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Standard base64 with padding, as Go's base64.StdEncoding.
std::string Base64Encode(std::string_view bytes);
// Strict standard base64 with padding; the error names the offending input byte's offset
// ("illegal base64 data at input byte N") but never the input itself.
platform::Result<std::string> Base64Decode(std::string_view text);
// Unpadded URL-safe base64 (JWT segments); padding is tolerated.
platform::Result<std::string> Base64URLDecode(std::string_view text);

// Percent-decoding of a query component ("+" becomes a blank). The error does not quote the
// input, which may be a credential.
platform::Result<std::string> QueryUnescape(std::string_view text);

// The value of the request's cookie of that name (the first one), as Go's Request.Cookie
// reads it: surrounding double quotes removed; absent when there is no such cookie.
std::optional<std::string> CookieValue(const platform::httpserver::Request& req, std::string_view name);

// The "Authorization" header with surrounding white space removed.
std::string AuthorizationHeader(const platform::httpserver::Request& req);

// A bounded memory of credentials that passed their full check, keyed by the SHA-256 of the
// credential, so repeat requests can skip the costly part (bcrypt, a signature, a certificate
// chain). An entry holds what the check produced and the time until which it stands. Only
// successes are remembered: a refusal always pays the full check.
template <class V>
class VerifiedCache {
 public:
  using Clock = std::chrono::system_clock;
  explicit VerifiedCache(size_t capacity = 4096) : perShard_(capacity / kShards + 1) {}

  std::optional<V> Get(std::string_view credential) { return Get(credential, Clock::now()); }
  // As Get, with the entries' times compared against `now`.
  std::optional<V> Get(std::string_view credential, Clock::time_point now) {
    std::string key = Sha256(credential);
    Shard& s = shard(key);
    std::shared_ptr<const Entry> e;
    {
      // Readers share the lock and copy only the entry's pointer: many requests repeating one
      // credential (one user's connections) do not queue behind each other.
      std::shared_lock lk(s.mu);
      auto it = s.map.find(key);
      if (it == s.map.end()) return std::nullopt;
      e = it->second;
    }
    if (now >= e->until) {
      std::unique_lock lk(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end() && it->second == e) s.map.erase(it);  // unless replaced meanwhile
      return std::nullopt;
    }
    return e->value;
  }
  void Put(std::string_view credential, V value, Clock::time_point until) {
    std::string key = Sha256(credential);
    auto e = std::make_shared<const Entry>(Entry{std::move(value), until});
    Shard& s = shard(key);
    std::unique_lock lk(s.mu);
    if (s.map.size() >= perShard_) s.map.clear();  // bounded: start afresh rather than grow
    s.map[std::move(key)] = std::move(e);
  }
  void Clear() {
    for (auto& s : shards_) {
      std::unique_lock lk(s.mu);
      s.map.clear();
    }
  }

 private:
  static constexpr size_t kShards = 16;
  struct Entry {
    V value;
    Clock::time_point until;
  };
  // Shards by the digest's first byte, so concurrent requests rarely share a lock.
  struct alignas(64) Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> map;
  };
  Shard& shard(const std::string& key) { return shards_[static_cast<unsigned char>(key[0]) % kShards]; }
  size_t perShard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace auth

// The file stores of the authenticators (sessions, permissions) name their files after names
// taken from outside and replace them whole.
namespace auth {
// Whether a name taken from outside can be used as one path element: not empty, not "." or
// "..", and without "/" or NUL.
bool IsSinglePathElement(std::string_view name);
// Writes the file (mode 0600) through "<path>.tmp" and a rename, so a reader never sees half
// of it; on failure the temporary file is removed and the old file stays. Errors read
// "open|write|rename <path>.tmp: <reason>".
platform::Status WriteFileAtomic(const std::string& path, const std::string& data);
}  // namespace auth
