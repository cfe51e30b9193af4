/*
 * Keeps three stores in step for an API key: its record in the backend, its key in tap_ and the
 * sessions made for it. Creation writes to tap_ first and the record second, while deletion starts
 * with the record, since userData refuses a key that has none. NewApiKeyManager installs userData
 * in the exchange, where it turns a record into a session by way of the cache guarded by
 * keyCacheMu_. Removals that no caller waits for go through background, which counts them under
 * bgMu_. The client half runs the exchange from the holder's side and keeps the resulting token.
 */
#include "api_keys/api_keys.hpp"

#include "auth/credentials.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "platform/workpool/workpool.hpp"
#include "sevlog/sevlog.hpp"

namespace api_keys {

using auth::authentication::authenticators::sessions::types::AuthPayload;

// A null clock falls back to the platform's current time. Creation times and expiry checks in this
// class all read clock_, so a supplied clock governs both.
ApiKeyManager::ApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend, std::shared_ptr<Sessions> sessions,
                             std::shared_ptr<tap::Manager> tap, tap::Clock clock)
    : backend_(std::move(backend)),
      sessions_(std::move(sessions)),
      tap_(std::move(tap)),
      clock_(clock ? std::move(clock) : tap::Clock([] { return platform::Time::Now(); })) {}

std::shared_ptr<ApiKeyManager> NewApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                                                std::shared_ptr<ApiKeyManager::Sessions> sessions,
                                                std::shared_ptr<tap::Manager> tap, tap::Clock clock) {
  // tap is copied here rather than moved because the next step still uses it.
  auto m = std::make_shared<ApiKeyManager>(std::move(backend), std::move(sessions), tap, std::move(clock));
  // The exchange outlives no manager: both live for the process (or the test).
  std::weak_ptr<ApiKeyManager> weak = m;
  // A shared_ptr in the lambda would close a cycle from manager to tap_ to lambda and back, and
  // neither would be destroyed. Locking the weak pointer also keeps the manager alive until
  // userData returns.
  tap->SetUserDataFunc([weak](const std::string& id) -> platform::Result<std::string> {
    auto self = weak.lock();
    if (!self) return platform::fail("API key manager is gone");
    return self->userData(id);
  });
  return m;
}

void ApiKeyManager::background(std::function<void()> fn) {
  {
    // Counted before Submit, so a WaitBackground that follows this call cannot see zero while the
    // job is still queued.
    std::lock_guard lk(bgMu_);
    ++bgPending_;
  }
  // The job uses bgMu_ and bgIdle_ through this once fn is done, so the manager must outlive its
  // pending jobs; WaitBackground gives that point.
  platform::workpool::Submit([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(bgMu_);
    if (--bgPending_ == 0) bgIdle_.notify_all();
  });
}

void ApiKeyManager::WaitBackground() {
  std::unique_lock lk(bgMu_);
  bgIdle_.wait(lk, [this] { return bgPending_ == 0; });
}

// Expects the key to be in tap_ already. Created and Expiration come from one clock reading, so
// they differ by exactly ttl.
platform::Status ApiKeyManager::createRecord(const std::string& id, const std::vector<std::string>& groups,
                                             platform::Duration ttl) {
  APIKey k;
  k.Id = id;
  k.Groups = groups;
  k.Created = clock_();
  k.Expiration = k.Created.Add(ttl);
  if (auto st = backend_->SetAPIKey(k); !st) {
    // No key-store record may outlive a record that was never written.
    auto tap = tap_;
    // The cleanup's own result is dropped: the caller gets the error of the failed record write,
    // which is the cause.
    background([tap, id] { (void)tap->RemoveKey(id); });
    return st;
  }
  return {};
}

// An existing id is refused before tap_ is touched, so a repeated create leaves the first key's
// material alone. The refusal is a UserError, which the create route answers with 400 instead of
// 500.
platform::Result<tap::keys::Key> ApiKeyManager::CreateAPIKey(const std::string& id,
                                                             const std::vector<std::string>& groups,
                                                             platform::Duration ttl) {
  sevlog::V(2).Infof("CreateAPIKey: creating new api key %s", id);
  auto existing = GetAPIKeys(id);
  if (!existing) return platform::fail(existing.error());
  if (!existing->empty()) return platform::fail(types::UserError(platform::Sprintf("API Key %s exists", id)));
  auto key = tap_->CreateNewKey(id, ttl);
  if (!key) return platform::fail(key.error());
  if (auto st = createRecord(id, groups, ttl); !st) return platform::fail(st.error());
  return key;
}

// Same order as CreateAPIKey, but the caller brings the public key, so there is no key to hand
// back.
platform::Status ApiKeyManager::CreateAPIKeyWithPublicKey(const std::string& id, const std::vector<std::string>& groups,
                                                          platform::Duration ttl,
                                                          const tap::keys::RSAPublicKey& publicKey) {
  sevlog::V(2).Infof("CreateAPIKeyWithPublicKey: creating new api key %s", id);
  auto existing = GetAPIKeys(id);
  if (!existing) return platform::fail(existing.error());
  if (!existing->empty()) return platform::fail(types::UserError(platform::Sprintf("API Key %s exists", id)));
  if (auto st = tap_->CreateNewKeyWithPublicKey(id, ttl, publicKey); !st) return st;
  return createRecord(id, groups, ttl);
}

// Replaces the groups as a whole and counts ttl from now, not from the old expiry: a key made at
// 9:00 for one hour and updated at 9:30 with two hours expires at 11:30. Created keeps its first
// value.
platform::Status ApiKeyManager::UpdateAPIKey(const std::string& id, const std::vector<std::string>& groups,
                                             platform::Duration ttl) {
  auto existing = GetAPIKeys(id);
  if (!existing) return platform::fail(existing.error());
  if (existing->empty()) return platform::fail(types::UserError(platform::Sprintf("API Key %s does not exist", id)));
  const APIKey& old = existing->front();
  // Dropped before the writes. Should a concurrent userData cache the old record again, its guard
  // no longer matches once the new record is stored.
  forget(id);
  APIKey k;
  k.Id = id;
  k.Groups = groups;
  k.Expiration = clock_().Add(ttl);
  k.Created = old.Created;
  // The expiry lives in both stores. tap_ goes first because it can be put back: if the record
  // write below fails, the old expiration is restored there. The caller gets the record's error
  // even when that restoring fails too.
  if (auto st = tap_->UpdateKeyExpiration(id, k.Expiration); !st) {
    sevlog::Errorf("Failed updating tap key. error: %s", st.error().text());
    return st;
  }
  if (auto st = backend_->UpdateAPIKey(k); !st) {
    sevlog::Error("Failed updating API Key: ", st.error().text());
    sevlog::Info("Reverting tap key expiration");
    if (auto rv = tap_->UpdateKeyExpiration(id, old.Expiration); !rv)
      sevlog::Error("Failed reverting tap key expiration: ", rv.error().text());
    return st;
  }
  // Sessions carry the groups they were made with, so old ones must go for the new groups to take
  // effect. The update is already stored by now, hence a failure is only logged.
  if (auto st = sessions_->RevokeAllByUser(id); !st)
    sevlog::Errorf("UpdateAPIKey: failed revoking all sessions of user %s", id);
  return {};
}

// Only the record's removal decides the result. If it fails, sessions and key stay as they were;
// once it succeeds, failures in the other two stores are logged and the answer is still success.
platform::Status ApiKeyManager::DeleteAPIKey(const std::string& id) {
  forget(id);
  if (auto st = backend_->DeleteAPIKey(id); !st) return st;
  if (auto st = sessions_->RevokeAllByUser(id); !st)
    sevlog::Errorf("DeleteAPIKey: Failed revoking user keys: %s", st.error().text());
  if (auto st = tap_->RemoveKey(id); !st) sevlog::Errorf("DeleteAPIKey: Failed removing tap key pair for id %s", id);
  return {};
}

// An empty id means all keys. With an id the list has one entry or none, so a missing key is an
// empty list and not an error; the create and update methods rely on that.
platform::Result<std::vector<APIKey>> ApiKeyManager::GetAPIKeys(const std::string& id) {
  std::vector<APIKey> out;
  if (!id.empty()) {
    sevlog::V(2).Infof("GetAPIKeys: getting api key %s", id);
    auto k = backend_->GetAPIKey(id);
    if (!k) return platform::fail(k.error());
    if (*k) out.push_back(std::move(**k));
    return out;
  }
  sevlog::V(2).Info("GetAPIKeys: getting all api keys");
  auto stream = backend_->StreamAPIKeys();
  if (!stream) return platform::fail(stream.error());
  while (auto k = (*stream)->Next()) out.push_back(std::move(*k));
  return out;
}

platform::Status ApiKeyManager::CleanExpiredAPIKeys() {
  auto stream = backend_->StreamAPIKeys();
  if (!stream) return platform::fail(stream.error());
  // One reading serves the whole sweep, so all records are judged against the same moment.
  platform::Time now = clock_();
  while (auto k = (*stream)->Next()) {
    if (!k->IsExpiredAt(now)) continue;
    auto backend = backend_;
    auto sessions = sessions_;
    auto tap = tap_;
    // The id is copied because k is replaced on the next turn while the job may still be waiting.
    std::string id = k->Id;
    forget(id);
    background([backend, sessions, tap, id] {
      (void)backend->DeleteAPIKey(id);
      (void)sessions->RevokeAllByUser(id);
      (void)tap->RemoveKey(id);
    });
  }
  return {};
}

// Returns a copy, so the lock is not held during the store requests that follow.
std::optional<backends::CurrentAPIKey> ApiKeyManager::cached(const std::string& id) {
  std::lock_guard lk(keyCacheMu_);
  auto it = keyCache_.find(id);
  if (it == keyCache_.end()) return std::nullopt;
  return it->second;
}

// Caches only records with a guard, since a stale entry is detected through it. A missing or
// unguarded record erases the entry instead, so a store without revisions is read on every
// exchange.
void ApiKeyManager::remember(const std::string& id, const std::optional<backends::CurrentAPIKey>& k) {
  std::lock_guard lk(keyCacheMu_);
  if (k && k->Guard) keyCache_[id] = *k;
  else keyCache_.erase(id);
}

void ApiKeyManager::forget(const std::string& id) {
  std::lock_guard lk(keyCacheMu_);
  keyCache_.erase(id);
}

platform::Result<std::string> ApiKeyManager::payloadFor(const std::string& id,
                                                        const std::pair<std::string, std::string>& made) {
  // The pair's second member comes before its first in the payload; swapping them would still
  // compile if both are strings.
  AuthPayload payload{id, made.second, made.first};
  return platform::json::Marshal(payload);
}

// Without a guard nothing ties the session to the record, so this relies on userData having read k
// from the store just before.
platform::Result<std::string> ApiKeyManager::unguardedSession(const std::string& id, const APIKey& k) {
  if (k.IsExpiredAt(clock_())) return platform::fail("API Key is expired");
  auto made = sessions_->Create(auth::User{id, k.Groups, false});
  if (!made) return platform::fail(made.error());
  return payloadFor(id, *made);
}

// Example: the cache holds revision 7 and the store is at 9. The first guarded write fails and
// brings back the record at 9, which is cached and used for the second write. If the record moves
// to 10 meanwhile, conflicts reaches 2 ends the call with an error.
platform::Result<std::string> ApiKeyManager::userData(const std::string& id) {
  std::optional<backends::CurrentAPIKey> k = cached(id);
  bool fromCache = k.has_value();
  if (!k) {
    sevlog::V(2).Infof("GetAPIKeys: getting api key %s", id);
    auto read = backend_->GetCurrentAPIKey(id);
    if (!read) return platform::fail(read.error());
    k = std::move(*read);
    remember(id, k);
  }
  // Two guarded writes at most: the second follows a record that changed under the first.
  for (int conflicts = 0;;) {
    if (!k) return platform::fail(platform::Sprintf("No such key %s", id));
    if (!k->Guard) return unguardedSession(id, k->Key);
    if (k->Key.IsExpiredAt(clock_())) {
      // Once the record is fresh, expiry is final. Clearing fromCache therefore limits this extra
      // read to one per call, and it does not count as a conflict.
      if (!fromCache) return platform::fail("API Key is expired");
      // The cached copy may predate an update that extended the key: refuse only on a fresh read.
      fromCache = false;
      auto read = backend_->GetCurrentAPIKey(id);
      if (!read) return platform::fail(read.error());
      k = std::move(*read);
      remember(id, k);
      continue;
    }
    auto made = sessions_->CreateGuarded(auth::User{id, k->Key.Groups, false}, {*k->Guard});
    if (!made) return platform::fail(made.error());
    if (made->created) return payloadFor(id, *made->created);
    // The record changed or went away since it was read: take it as the store has it now.
    if (made->current.size() != 1) return platform::fail("API key store answered an unexpected number of records");
    auto now = backend_->FromGuardRead(id, made->current.front());
    if (!now) return platform::fail(now.error());
    k = std::move(*now);
    fromCache = false;
    remember(id, k);
    // Skips the conflict count, so a deleted key is reported as missing and not as changed.
    if (!k) continue;  // refused above
    if (++conflicts > 1) return platform::fail(platform::Sprintf("API key %s changed while its session was made", id));
    sevlog::V(3).Infof("API key %s changed since it was read, making its session again", id);
  }
}

// ---- client ----------------------------------------------------------------------------------

platform::Result<std::string> APIKeysClient::GetAuthToken(bool forceRefresh, const std::string& tapServerUrl) {
  // Held during the whole exchange: callers arriving meanwhile wait and then take the new token,
  // unless they force a refresh of their own. A failed exchange leaves the previous token in
  // place.
  std::lock_guard lk(lock_);
  if (!authToken_.empty() && !forceRefresh) return authToken_;
  sevlog::V(3).Info("requesting new session token");
  auto payload = tapClient_->GetUserData(tapServerUrl);
  if (!payload) return platform::fail(payload.error());
  auto text = platform::json::Marshal(*payload);
  if (!text) return platform::fail(text.error());
  // The line feed is part of the encoded bytes: a payload of {} would give "e30K", not "e30=".
  authToken_ = auth::Base64Encode(*text + "\n");
  return authToken_;
}

platform::Result<std::shared_ptr<APIKeysClient>> NewAPIKeyClient(const std::string& privateKeyString,
                                                                 const std::string& keyId,
                                                                 std::shared_ptr<http_clients::BaseHttpClient> client) {
  // For both decoding steps the detailed error goes to the log and the caller gets a fixed
  // message.
  auto der = auth::Base64Decode(privateKeyString);
  if (!der) {
    sevlog::Errorf("failed decoding private key: %s", der.error().text());
    return platform::fail("failed decoding private key");
  }
  auto key = tap::keys::ParsePKCS1PrivateKey(*der);
  if (!key) {
    sevlog::Errorf("failed converting to private key: %s", key.error().text());
    return platform::fail("failed converting to private key");
  }
  return std::make_shared<APIKeysClient>(std::make_unique<tap::TapClient>(keyId, *key, std::move(client)));
}

// This package includes http_clients, so the factory is handed over as a function to keep the
// dependency one way.
void InstallAPIKeyClientFactory() {
  http_clients::SetAPIKeyClientFactory(
      [](const std::string& keyString, const std::string& keyId, std::shared_ptr<http_clients::BaseHttpClient> plain)
          -> platform::Result<std::shared_ptr<http_clients::APIKeysClient>> {
        auto c = NewAPIKeyClient(keyString, keyId, std::move(plain));
        if (!c) return platform::fail(c.error());
        // Converts to the base class pointer that http_clients expects; its APIKeysClient has the
        // same name as the class here.
        return std::shared_ptr<http_clients::APIKeysClient>(*c);
      });
}

}  // namespace api_keys
