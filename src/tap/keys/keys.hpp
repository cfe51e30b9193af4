// The hand/shake key store: for each API-key identifier the RSA public key that the key
// exchange encrypts its one-time secrets to, with its creation and expiry times. No private
// key is ever stored.
//
// Key-value store: "tap/key/<id>" (no leading slash), the record in the data-access object's
// record encoding. Files: <base>/<id>/<unix nanoseconds>, the JSON of the record
// {"Id","PublicKey":{"N","E"},"Created","Expires"} with N as a decimal integer number of any
// length; the last-named file is current and the two newest are kept.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cent_common/interfaces.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"
#include "tap/keys/rsa.hpp"
#include "tap/keys/versioned_files.hpp"

namespace tap::keys {

struct AuthKey {
  std::string Id;
  RSAPublicKey PublicKey;
  platform::Time Created;
  platform::Time Expires;

  // Strictly later than Expires: a key is still usable at the instant it expires.
  bool IsExpiredAt(const platform::Time& now) const { return now.After(Expires); }
  bool IsExpired() const { return IsExpiredAt(platform::Time::Now()); }
};

class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  virtual platform::Status Delete(const std::string& id) = 0;
  // None without error when nothing is stored for the id.
  virtual platform::Result<std::optional<AuthKey>> Get(const std::string& id) = 0;
  virtual platform::Status Set(const AuthKey& key) = 0;
  // Writes only over a stored record: "Key %s does not exist" otherwise.
  virtual platform::Status Update(const AuthKey& key) = 0;
};

std::string KeyStoreKey(const std::string& id);

class KeyETCDBackend : public KeyBackend {
 public:
  explicit KeyETCDBackend(std::shared_ptr<cent_common::DAO> db) : db_(std::move(db)) {}
  platform::Status Delete(const std::string& id) override;
  platform::Result<std::optional<AuthKey>> Get(const std::string& id) override;
  platform::Status Set(const AuthKey& key) override;
  platform::Status Update(const AuthKey& key) override;

 private:
  std::shared_ptr<cent_common::DAO> db_;
};

class KeyFileBackend : public KeyBackend {
 public:
  platform::Status Delete(const std::string& id) override;
  platform::Result<std::optional<AuthKey>> Get(const std::string& id) override;
  platform::Status Set(const AuthKey& key) override;
  platform::Status Update(const AuthKey& key) override;
  VersionedFiles& Files() { return *files_; }

 private:
  friend platform::Result<std::shared_ptr<KeyFileBackend>> NewKeyFileBackend(const std::string& basePath);
  std::shared_ptr<VersionedFiles> files_;
};

// "NewKeyFileBackend: could not create base path %s. error: %s" when the base path cannot be
// examined (start-up ends on it).
platform::Result<std::shared_ptr<KeyFileBackend>> NewKeyFileBackend(const std::string& basePath);

class KeyManager {
 public:
  explicit KeyManager(std::shared_ptr<KeyBackend> backend) : backend_(std::move(backend)) {}
  // A new 2048-bit key pair; the public half is stored (Created now, Expires now + ttl).
  platform::Result<Key> Create(const std::string& id, platform::Duration ttl);
  // Stores the given public key the same way, replacing what was stored.
  platform::Status CreateWithKey(const std::string& id, platform::Duration ttl, const RSAPublicKey& publicKey);
  platform::Result<std::optional<AuthKey>> Read(const std::string& id) { return backend_->Get(id); }
  platform::Status Update(const AuthKey& key) { return backend_->Set(key); }
  platform::Status Delete(const std::string& id) { return backend_->Delete(id); }

 private:
  std::shared_ptr<KeyBackend> backend_;
};

}  // namespace tap::keys

KOVA_DECLARE_TYPE(tap::keys::AuthKey);
