// The hand/shake key exchange, server side. In the hand a caller names its key identifier and
// receives a one-time secret encrypted (RSA-OAEP, SHA-256) to the key's stored public key; in
// the shake it sends the decrypted secret back and, when the secret is pending for that
// identifier, receives what the user-data function gives for it (for API keys: a new
// session). A secret is accepted at most once and only within 10 seconds of its hand.
//
// Pending secrets are held in memory only. Their expiry costs no thread: every secret carries
// its deadline, a shake refuses a secret past it, and each hand first drops the secrets whose
// deadline has passed (they are queued in the order they were issued, so the sweep only looks
// at the expired ones).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "tap/keys/keys.hpp"

namespace tap {

KOVA_ERROR_KIND(kTapServerError, "TapServerError");
KOVA_ERROR_KIND(kTapUserError, "TapUserError");
KOVA_ERROR_KIND(kTapKeyExpiredError, "TapKeyExpiredError");
KOVA_ERROR_KIND(kTapTokenDoesNotExist, "TapTokenDoesNotExist");

platform::Error TapServerError();
platform::Error TapUserError();
platform::Error TapKeyExpiredError();
platform::Error TapTokenDoesNotExist();

// The user-data function's value as the JSON text of the shake's "data" ("null" for none).
using UserDataFunc = std::function<platform::Result<std::string>(const std::string& id)>;
using Clock = std::function<platform::Time()>;

class Manager {
 public:
  // How long a hand's secret stays usable.
  static constexpr platform::Duration kSecretLifetime{10 * platform::Duration::Second};

  explicit Manager(std::shared_ptr<keys::KeyBackend> backend, Clock clock = nullptr);

  void SetUserDataFunc(UserDataFunc f);
  // The hand: the encrypted secret (standard base64) for the key.
  platform::Result<std::string> GetToken(const std::string& id);
  // The shake: the user-data function's value for the identifier when the secret is pending.
  platform::Result<std::string> GetUserData(const std::string& id, const std::string& secret);

  platform::Result<keys::Key> CreateNewKey(const std::string& id, platform::Duration ttl);
  platform::Status CreateNewKeyWithPublicKey(const std::string& id, platform::Duration ttl,
                                             const keys::RSAPublicKey& publicKey);
  platform::Status RemoveKey(const std::string& id);
  platform::Status UpdateKeyExpiration(const std::string& id, const platform::Time& expires);

  keys::KeyManager& KeyManager() { return keyManager_; }
  // Pending secrets of all identifiers (tests).
  size_t PendingSecrets();

 private:
  platform::Result<std::string> createNewToken(const keys::AuthKey& key);
  // The OpenSSL key for the record's public key: the one kept for the identifier when the
  // record still holds the same key, else a new one, kept.
  platform::Result<std::shared_ptr<keys::OAEPKey>> publicKeyFor(const keys::AuthKey& key);
  void sweepLocked(const platform::Time& now);

  keys::KeyManager keyManager_;
  Clock clock_;
  UserDataFunc userDataFunc_;

  // tokenHolder: identifier -> pending secrets with their deadlines. An identifier's entry is
  // made by its first hand and stays (empty) afterwards.
  std::mutex lock_;
  std::map<std::string, std::map<std::string, platform::Time>> tokens_;
  struct Issued {
    platform::Time deadline;
    std::string id, secret;
  };
  std::deque<Issued> issued_;  // in issue order, for the sweep

  // OpenSSL public keys by identifier, each with the stored key it was made from. Every hand
  // still reads the record (a key changed or deleted elsewhere is seen at once) and compares
  // its key with the kept one; only a different key is made again. Making one costs more
  // than the hand's encryption itself (the key's parameters and its Montgomery set-up); each
  // also keeps its set-up encryption contexts.
  static constexpr size_t kMaxOpenKeys = 4096;
  std::mutex openKeysMu_;
  std::map<std::string, std::pair<keys::RSAPublicKey, std::shared_ptr<keys::OAEPKey>>> openKeys_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<keys::KeyBackend> backend, Clock clock = nullptr);

}  // namespace tap
