/*
 * Stores one AuthKey record per identifier behind two interchangeable backends, and builds those
 * records in KeyManager. The key-value backend hands the record to the data-access object under
 * the name from KeyStoreKey; the file backend turns it into JSON and leaves versions and
 * directories to VersionedFiles. In both, Get separates a failure from an absent record, and
 * Update relies on that Get before it calls Set. KeyManager generates or accepts an RSA key,
 * stamps the times and passes only the public half to the backend.
 */
#include "tap/keys/keys.hpp"

#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

KOVA_DEFINE_RECORD(tap::keys::AuthKey, "AuthKey",
                   KOVA_FIELD(Id, ""),
                   KOVA_FIELD(PublicKey, ""),
                   KOVA_FIELD(Created, ""),
                   KOVA_FIELD(Expires, ""));

namespace tap::keys {

std::string KeyStoreKey(const std::string& id) { return platform::Sprintf("%s/%s", "tap/key", id); }

// ---- key-value store ---------------------------------------------------------------------

platform::Status KeyETCDBackend::Delete(const std::string& id) { return db_->Remove(KeyStoreKey(id)); }

platform::Result<std::optional<AuthKey>> KeyETCDBackend::Get(const std::string& id) {
  AuthKey k;
  auto found = db_->Get(KeyStoreKey(id), k);
  if (!found) return platform::fail(found.error());
  // Absent is a success holding an empty optional, so callers test the result first and the
  // optional second.
  if (!*found) return std::optional<AuthKey>();
  return std::optional<AuthKey>(std::move(k));
}

platform::Status KeyETCDBackend::Set(const AuthKey& key) { return db_->Set(KeyStoreKey(key.Id), key); }

platform::Status KeyETCDBackend::Update(const AuthKey& key) {
  auto stored = Get(key.Id);
  // A read that fails and a record that is absent both end here with the same text, and nothing is
  // written.
  if (!stored || !*stored) return platform::fail(platform::Sprintf("Key %s does not exist", key.Id));
  return Set(key);
}

// ---- files -----------------------------------------------------------------------------------

platform::Result<std::shared_ptr<KeyFileBackend>> NewKeyFileBackend(const std::string& basePath) {
  auto files = VersionedFiles::Open(basePath, "NewKeyFileBackend: could not create base path %s. error: %s",
                                    {"Get: tap key %s path does not exist",
                                     "Get: looks like the dir for key %s has been removed mid-getting",
                                     "failed removing old tap key for %s"});
  if (!files) return platform::fail(files.error());
  auto b = std::shared_ptr<KeyFileBackend>(new KeyFileBackend());
  // Each method dereferences files_ unchecked, so a usable backend has to come from this friend
  // function.
  b->files_ = *files;
  return b;
}

platform::Status KeyFileBackend::Delete(const std::string& id) { return files_->Remove(id); }

platform::Result<std::optional<AuthKey>> KeyFileBackend::Get(const std::string& id) {
  auto text = files_->Latest(id);
  if (!text) return platform::fail(text.error());
  if (!*text) return std::optional<AuthKey>();
  AuthKey k;
  // Text that does not parse is an error, so a damaged version is not taken for a missing key.
  if (auto st = platform::json::Unmarshal(**text, k); !st) return platform::fail(st.error());
  return std::optional<AuthKey>(std::move(k));
}

platform::Status KeyFileBackend::Set(const AuthKey& key) {
  auto text = platform::json::Marshal(key);
  if (!text) return platform::fail(text.error());
  return files_->Write(key.Id, *text);
}

platform::Status KeyFileBackend::Update(const AuthKey& key) {
  auto stored = Get(key.Id);
  if (!stored || !*stored) return platform::fail(platform::Sprintf("Key %s does not exist", key.Id));
  return Set(key);
}

// ---- manager ---------------------------------------------------------------------------------

platform::Result<Key> KeyManager::Create(const std::string& id, platform::Duration ttl) {
  auto priv = GenerateKey(2048);
  if (!priv) return platform::fail(priv.error());
  auto pub = PublicOf(*priv);
  if (!pub) return platform::fail(pub.error());
  // The private key is handed out only once its public half is stored; if storing fails, the new
  // pair is dropped.
  if (auto st = CreateWithKey(id, ttl, *pub); !st) return platform::fail(st.error());
  return *priv;
}

platform::Status KeyManager::CreateWithKey(const std::string& id, platform::Duration ttl,
                                           const RSAPublicKey& publicKey) {
  AuthKey k;
  k.Id = id;
  k.PublicKey = publicKey;
  k.Created = platform::Time::Now();
  // Both times come from one clock reading, so they differ by exactly ttl: created at 10:00 with
  // one hour, the key expires at 11:00.
  k.Expires = k.Created.Add(ttl);
  return backend_->Set(k);
}

}  // namespace tap::keys
