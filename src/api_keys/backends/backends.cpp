/*
 * Implements the two record stores behind ApiKeyBackend, one on a key-value database and one on
 * versioned files. Both tell a missing record, an empty optional, from a failed read, and
 * ApiKeyManager depends on that difference. EtcdBackend also returns the revision it read as a
 * guard, which lets a session be written only while the record is unchanged; FileBackend keeps the
 * base class's unguarded version. Both streams fetch records lazily and pass over those they
 * cannot read, so one bad record does not hide the rest.
 */
#include "api_keys/backends/backends.hpp"

#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace api_keys::backends {

// For id "ci" this gives "/apiKeys/ci". Reads, writes, guards and the prefix in StreamAPIKeys must
// agree on this form.
std::string APIKeyStoreKey(const std::string& id) { return platform::Sprintf("%s/%s", "/apiKeys", id); }

// ---- key-value store ---------------------------------------------------------------------

platform::Status EtcdBackend::SetAPIKey(const APIKey& key) {
  sevlog::V(4).Infof("ETCD Backend: Setting new api key %s", key.Id);
  return db_->Set(APIKeyStoreKey(key.Id), key);
}

// The same write as SetAPIKey, with no test that the record exists; ApiKeyManager::UpdateAPIKey
// makes that test first.
platform::Status EtcdBackend::UpdateAPIKey(const APIKey& key) {
  sevlog::V(4).Infof("ETCD Backend: Updating api key %s", key.Id);
  return db_->Set(APIKeyStoreKey(key.Id), key);
}

platform::Result<std::optional<APIKey>> EtcdBackend::GetAPIKey(const std::string& id) {
  sevlog::V(4).Infof("ETCD Backend: Getting api key %s", id);
  APIKey k;
  auto found = db_->Get(APIKeyStoreKey(id), k);
  if (!found) return platform::fail(found.error());
  // Not found is a success with an empty optional, which is why found is tested twice.
  if (!*found) return std::optional<APIKey>();
  return std::optional<APIKey>(std::move(k));
}

platform::Result<std::optional<CurrentAPIKey>> EtcdBackend::GetCurrentAPIKey(const std::string& id) {
  sevlog::V(4).Infof("ETCD Backend: Getting api key %s", id);
  auto read = db_->GetWithRevision(APIKeyStoreKey(id));
  if (!read) return platform::fail(read.error());
  return FromGuardRead(id, *read);
}

// Serves both a plain read and the state that a failed guarded write brings back, so userData can
// retry without another store request.
platform::Result<std::optional<CurrentAPIKey>> EtcdBackend::FromGuardRead(const std::string& id,
                                                                         const cent_common::RevisionedValue& read) {
  if (!read.Value) return std::optional<CurrentAPIKey>();
  CurrentAPIKey k;
  if (auto st = db_->Decode(*read.Value, k.Key); !st) return platform::fail(st.error());
  // The guard names the key under which the record is stored and the revision of this very read.
  // Read at revision 42, it stops matching as soon as the record is written again.
  k.Guard = cent_common::KeyGuard{APIKeyStoreKey(id), read.ModRevision};
  return std::optional<CurrentAPIKey>(std::move(k));
}

platform::Status EtcdBackend::DeleteAPIKey(const std::string& id) {
  sevlog::V(4).Infof("ETCD Backend: Deleting api key %s", id);
  return db_->Remove(APIKeyStoreKey(id));
}

platform::Result<std::unique_ptr<APIKeyStream>> EtcdBackend::StreamAPIKeys() {
  sevlog::V(4).Info("ETCD Backend: Streaming all api keys");
  auto stream = db_->StreamObjects("/apiKeys", 50);
  if (!stream) return platform::fail(stream.error());
  // The lambdas hold their own copies of pairs and db, so the stream does not depend on the
  // backend object staying alive.
  auto pairs = stream->pairs;
  auto db = db_;
  return std::make_unique<APIKeyStream>(
      [pairs, db]() -> std::optional<APIKey> {
        // Runs until a value decodes, so an unreadable record never looks like the end. With three
        // values and a broken second one, Next gives the first, the third and then none.
        while (auto kv = pairs->Recv()) {
          APIKey k;
          if (auto st = db->Decode(kv->Value, k); !st) {
            sevlog::Error("StreamKeys: Failed to decode instance ", kv->Key, " ", st.error());
            continue;
          }
          return k;
        }
        return std::nullopt;
      },
      [pairs] { pairs->Close(); });
}

// ---- files -----------------------------------------------------------------------------------

platform::Result<std::shared_ptr<FileBackend>> NewFileBackend(const std::string& basePath) {
  // The three texts are formats for VersionedFiles, which lets its errors speak of API keys.
  auto files = tap::keys::VersionedFiles::Open(basePath, "NewFileBackend: could not create base path %s. error: %s",
                                               {"GetAPIKey: api key %s does not exist",
                                                "GetAPIKey: looks like the dir for api key %s has been removed mid-getting",
                                                "failed removing old api key for %s"});
  if (!files) return platform::fail(files.error());
  auto b = std::shared_ptr<FileBackend>(new FileBackend());
  b->files_ = *files;
  return b;
}

// Three outcomes as in the key-value store: an error, an empty optional for an unknown id, or the
// record. Text that does not parse is an error, not a missing key.
platform::Result<std::optional<APIKey>> FileBackend::GetAPIKey(const std::string& id) {
  sevlog::V(4).Infof("File Backend: Getting api key %s", id);
  auto text = files_->Latest(id);
  if (!text) return platform::fail(text.error());
  if (!*text) return std::optional<APIKey>();
  APIKey k;
  if (auto st = platform::json::Unmarshal(**text, k); !st) return platform::fail(st.error());
  return std::optional<APIKey>(std::move(k));
}

platform::Status FileBackend::SetAPIKey(const APIKey& key) {
  sevlog::V(4).Infof("File Backend: Setting api key %s", key.Id);
  // Encoded before the files are touched, so a record that cannot be encoded leaves the stored one
  // as it was.
  auto text = platform::json::Marshal(key);
  if (!text) return platform::fail(text.error());
  return files_->Write(key.Id, *text);
}

platform::Status FileBackend::UpdateAPIKey(const APIKey& key) {
  sevlog::V(4).Infof("File Backend: Updating api key %s", key.Id);
  // SetAPIKey does not look for an earlier record, so this read is what keeps an update from
  // creating a key.
  auto stored = GetAPIKey(key.Id);
  if (!stored || !*stored) return platform::fail(platform::Sprintf("UpdateAPIKey: API Key %s does not exist", key.Id));
  return SetAPIKey(key);
}

platform::Status FileBackend::DeleteAPIKey(const std::string& id) {
  sevlog::V(4).Infof("File Backend: Deleting api key %s", id);
  return files_->Remove(id);
}

platform::Result<std::unique_ptr<APIKeyStream>> FileBackend::StreamAPIKeys() {
  sevlog::V(4).Info("File Backend: Streaming all api keys");
  // The names are fixed here but each record is read only when Next asks for it, so a key added
  // later does not appear in this stream.
  auto names = files_->List();
  if (!names) {
    sevlog::Errorf("StreamAPIKeys: Failed reading %s. error: %s", files_->BasePath(), names.error().text());
    return platform::fail(names.error());
  }
  // Names and position are shared because a std::function can be copied, and all copies must
  // advance the same position.
  auto entries = std::make_shared<std::vector<std::string>>(std::move(*names));
  auto next = std::make_shared<size_t>(0);
  // The backend lives as long as its owner; the stream is consumed before that ends.
  return std::make_unique<APIKeyStream>([this, entries, next]() -> std::optional<APIKey> {
    while (*next < entries->size()) {
      // The position moves on before the read, so a record that fails is passed over and not tried
      // forever.
      const std::string& name = (*entries)[(*next)++];
      auto k = GetAPIKey(name);
      if (!k) {
        sevlog::Errorf("StreamAPIKeys: Failed reading api key %s. error: %s", name, k.error().text());
        continue;
      }
      // The key was removed after its name was listed.
      if (!*k) continue;
      return **k;
    }
    return std::nullopt;
  });
}

}  // namespace api_keys::backends
