// Where API keys are kept: the key-value store under "/apiKeys/<id>" (controller) or the
// versioned JSON files of the key stores under a base path (built-in registry).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api_keys/types/types.hpp"
#include "cent_common/interfaces.hpp"
#include "tap/keys/versioned_files.hpp"

namespace api_keys::backends {

using types::APIKey;

// Every stored record, read as the consumer asks for the next one (so the store is read only
// as fast as the consumer goes); dropping the stream stops it.
class APIKeyStream {
 public:
  APIKeyStream(std::function<std::optional<APIKey>()> next, std::function<void()> stop = {})
      : next_(std::move(next)), stop_(std::move(stop)) {}
  ~APIKeyStream() {
    if (stop_) stop_();
  }
  APIKeyStream(const APIKeyStream&) = delete;
  APIKeyStream& operator=(const APIKeyStream&) = delete;
  // The next record; none after the last.
  std::optional<APIKey> Next() { return next_ ? next_() : std::nullopt; }

 private:
  std::function<std::optional<APIKey>()> next_;
  std::function<void()> stop_;
};

// A record with the store condition under which it is still the stored one: its key at the
// revision read. No guard from a store without revisions.
struct CurrentAPIKey {
  APIKey Key;
  std::optional<cent_common::KeyGuard> Guard;
};

class ApiKeyBackend {
 public:
  virtual ~ApiKeyBackend() = default;
  virtual platform::Status DeleteAPIKey(const std::string& id) = 0;
  virtual platform::Result<std::optional<APIKey>> GetAPIKey(const std::string& id) = 0;
  virtual platform::Status SetAPIKey(const APIKey& key) = 0;
  virtual platform::Result<std::unique_ptr<APIKeyStream>> StreamAPIKeys() = 0;
  virtual platform::Status UpdateAPIKey(const APIKey& key) = 0;
  // GetAPIKey with the guard of what was read (none here: a store without revisions).
  virtual platform::Result<std::optional<CurrentAPIKey>> GetCurrentAPIKey(const std::string& id) {
    auto k = GetAPIKey(id);
    if (!k) return platform::fail(k.error());
    if (!*k) return std::optional<CurrentAPIKey>();
    return std::optional<CurrentAPIKey>(CurrentAPIKey{std::move(**k), std::nullopt});
  }
  // The record as a failed guarded write found its key (the state it read back for the guard
  // that GetCurrentAPIKey gave): none when the key is gone.
  virtual platform::Result<std::optional<CurrentAPIKey>> FromGuardRead(const std::string& id,
                                                                       const cent_common::RevisionedValue& read) {
    (void)id;
    (void)read;
    return platform::fail("this API key store has no revisions");
  }
};

std::string APIKeyStoreKey(const std::string& id);

class EtcdBackend : public ApiKeyBackend {
 public:
  explicit EtcdBackend(std::shared_ptr<cent_common::DAO> db) : db_(std::move(db)) {}
  platform::Status DeleteAPIKey(const std::string& id) override;
  platform::Result<std::optional<APIKey>> GetAPIKey(const std::string& id) override;
  platform::Status SetAPIKey(const APIKey& key) override;
  platform::Result<std::unique_ptr<APIKeyStream>> StreamAPIKeys() override;
  platform::Status UpdateAPIKey(const APIKey& key) override;
  platform::Result<std::optional<CurrentAPIKey>> GetCurrentAPIKey(const std::string& id) override;
  platform::Result<std::optional<CurrentAPIKey>> FromGuardRead(const std::string& id,
                                                               const cent_common::RevisionedValue& read) override;

 private:
  std::shared_ptr<cent_common::DAO> db_;
};

class FileBackend : public ApiKeyBackend {
 public:
  platform::Status DeleteAPIKey(const std::string& id) override;
  platform::Result<std::optional<APIKey>> GetAPIKey(const std::string& id) override;
  platform::Status SetAPIKey(const APIKey& key) override;
  platform::Result<std::unique_ptr<APIKeyStream>> StreamAPIKeys() override;
  platform::Status UpdateAPIKey(const APIKey& key) override;
  tap::keys::VersionedFiles& Files() { return *files_; }

 private:
  friend platform::Result<std::shared_ptr<FileBackend>> NewFileBackend(const std::string& basePath);
  std::shared_ptr<tap::keys::VersionedFiles> files_;
};

// "NewFileBackend: could not create base path %s. error: %s" when the base path cannot be
// examined (start-up ends on it).
platform::Result<std::shared_ptr<FileBackend>> NewFileBackend(const std::string& basePath);

}  // namespace api_keys::backends
