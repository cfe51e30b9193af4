// API keys: named, expiring credentials for programs. The server keeps each key's record (its
// groups, expiry and creation time) and, in the hand/shake key store, its RSA public key; the
// holder keeps the private key, proves it with the hand/shake exchange and receives a session
// whose user is named after the key and carries its groups.
//
// The client half (APIKeysClient) runs that exchange for the controller's own outgoing
// requests and caches the bearer token it yields until asked for a fresh one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "api_keys/backends/backends.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "http_clients/http_clients.hpp"
#include "tap/client.hpp"
#include "tap/tap.hpp"

namespace api_keys {

using types::APIKey;

class ApiKeyManager {
 public:
  using Sessions = auth::authentication::authenticators::sessions::Authenticator;

  ApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend, std::shared_ptr<Sessions> sessions,
                std::shared_ptr<tap::Manager> tap, tap::Clock clock = nullptr);

  platform::Result<tap::keys::Key> CreateAPIKey(const std::string& id, const std::vector<std::string>& groups,
                                                platform::Duration ttl);
  platform::Status CreateAPIKeyWithPublicKey(const std::string& id, const std::vector<std::string>& groups,
                                             platform::Duration ttl, const tap::keys::RSAPublicKey& publicKey);
  platform::Status UpdateAPIKey(const std::string& id, const std::vector<std::string>& groups, platform::Duration ttl);
  platform::Status DeleteAPIKey(const std::string& id);
  platform::Result<std::vector<APIKey>> GetAPIKeys(const std::string& id);
  // Starts the removal of every expired key (record, sessions, key-store record) and returns
  // without waiting for the removals.
  platform::Status CleanExpiredAPIKeys();
  // The shake's user-data function: a new session for the key, as the JSON of AuthPayload.
  // Over a store with revisions this is one store request: the key's record comes from the
  // cache below, and the session is written only while the record is still at the cached
  // revision. When it is not, the same request brings the record back: a key gone (or
  // expired) is refused, a changed one cached anew and the write tried once more.
  platform::Result<std::string> userData(const std::string& id);

  // Waits for the background removals started so far (tests, orderly stops).
  void WaitBackground();

 private:
  platform::Status createRecord(const std::string& id, const std::vector<std::string>& groups, platform::Duration ttl);
  void background(std::function<void()> fn);
  // The session of userData for a record read without a guard (the file store).
  platform::Result<std::string> unguardedSession(const std::string& id, const APIKey& k);
  platform::Result<std::string> payloadFor(const std::string& id, const std::pair<std::string, std::string>& made);
  std::optional<backends::CurrentAPIKey> cached(const std::string& id);
  void remember(const std::string& id, const std::optional<backends::CurrentAPIKey>& k);
  void forget(const std::string& id);

  std::shared_ptr<backends::ApiKeyBackend> backend_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<tap::Manager> tap_;
  tap::Clock clock_;

  std::mutex bgMu_;
  std::condition_variable bgIdle_;
  int bgPending_ = 0;

  // Records read with their store revision, by identifier. An entry may be stale (another
  // process changed or deleted the key): the guarded session write finds that out and
  // replaces or drops it, so staleness costs a retry, never a wrong session. Changes made
  // through this manager drop the entry at once.
  std::mutex keyCacheMu_;
  std::map<std::string, backends::CurrentAPIKey> keyCache_;
};

// Builds the manager and installs its user-data function in the exchange.
std::shared_ptr<ApiKeyManager> NewApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                                                std::shared_ptr<ApiKeyManager::Sessions> sessions,
                                                std::shared_ptr<tap::Manager> tap, tap::Clock clock = nullptr);

// The client: one cached bearer token, refreshed by a hand/shake one caller at a time.
class APIKeysClient : public http_clients::APIKeysClient {
 public:
  explicit APIKeysClient(std::unique_ptr<tap::TapClient> tapClient) : tapClient_(std::move(tapClient)) {}
  platform::Result<std::string> GetAuthToken(bool forceRefresh, const std::string& tapServerUrl) override;

 private:
  std::mutex lock_;
  std::string authToken_;
  std::unique_ptr<tap::TapClient> tapClient_;
};

// From the key text (standard base64 of a PKCS #1 RSA private key), the key identifier and the
// plain client for the exchange.
platform::Result<std::shared_ptr<APIKeysClient>> NewAPIKeyClient(const std::string& privateKeyString,
                                                                 const std::string& keyId,
                                                                 std::shared_ptr<http_clients::BaseHttpClient> client);

// Makes NewAPIKeyClient the factory of the outgoing HTTP clients (http_clients).
void InstallAPIKeyClientFactory();

}  // namespace api_keys
