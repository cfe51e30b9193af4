// The session authenticator: a bearer token that carries (user name, session id, token) is
// accepted while the session exists, has not expired and the token matches its hash.
// Sessions are cached in memory; a session removed from the store by this process or, when
// the store reports deletions, by another one leaves the cache at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/sessions/backends/backends.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/httpserver/pool.hpp"

namespace auth::authentication::authenticators::sessions {

using types::AuthPayload;
using types::Session;

class Authenticator : public authenticator::Authenticator {
 public:
  Authenticator(std::shared_ptr<backends::SessionBackend> backend, platform::Duration ttl);
  ~Authenticator() override;

  std::string GetName() const override { return "Session"; }
  authenticator::Outcome Authenticate(const platform::httpserver::Request& req) override;
  // A new session for the user: (session id, token). The token exists only in this result.
  platform::Result<std::pair<std::string, std::string>> Create(const auth::User& user);
  // Create, storing the session only while every guarded store key is unchanged (one store
  // request). Created: the session id and token. Otherwise nothing is stored or cached and
  // `current` holds the guarded keys' state as the store has it now.
  struct GuardedCreate {
    std::optional<std::pair<std::string, std::string>> created;
    std::vector<cent_common::RevisionedValue> current;
  };
  platform::Result<GuardedCreate> CreateGuarded(const auth::User& user, const std::vector<cent_common::KeyGuard>& guards);
  platform::Status CleanExpiredSessions();
  platform::Status RevokeAllByUser(const std::string& userName);

  // Number of cached sessions (tests).
  size_t CachedSessions() const;

 private:
  // Cached entries are never changed in place: a verified token replaces the entry, so
  // readers share it without copying the session under the lock.
  struct Entry {
    Session session;
    std::string verifiedToken;  // SHA-256 of the token that last matched; empty before
  };
  using EntryPtr = std::shared_ptr<const Entry>;
  static std::string cacheKey(const std::string& user, const std::string& id);
  void dropExpiredLocked();
  void revokeSession(const Session& s);
  void dropFromCache(const std::string& user, const std::string& id);

  std::map<std::string, EntryPtr> cache;
  // The cached sessions' keys by expiry (nanoseconds since the epoch), so that dropping the
  // expired ones costs only what is dropped, not a walk of the whole cache under the
  // exclusive lock at every session created. An entry whose session has left the cache or
  // been replaced stays until its time comes and is then skipped.
  std::multimap<int64_t, std::string> byExpiry;
  void cachePutLocked(const std::string& key, EntryPtr entry);
  // A new session for the user and its token (not yet stored), and the caching of a stored one.
  platform::Result<std::pair<Session, std::string>> newSession(const auth::User& user);
  void cacheCreated(const Session& s, const std::string& token);
  // Lookups, the hot path of every session request, share the lock; changes take it alone.
  mutable std::shared_mutex cacheLock;
  std::shared_ptr<backends::SessionBackend> backend;
  platform::Duration ttl;
  // Bumped by every removal from the cache: a store lookup that started before a removal
  // does not put its result into the cache.
  uint64_t epoch_ = 0;

  std::shared_ptr<platform::Channel<backends::SessionBackend::Deleted>> deleted_;
  std::thread watcher_;
  platform::httpserver::ElasticPool pool_{4, std::chrono::seconds(5)};
};

}  // namespace auth::authentication::authenticators::sessions
