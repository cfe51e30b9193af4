/*
 * Issues bearer sessions and checks them against an in-memory cache backed by the session store. A
 * request goes from payload to cache key, to the cached entry or a store lookup, then through the
 * expiry check and the token check. Creation stores a session before caching it, so a failed write
 * leaves nothing cached. Requests, creations and the watcher thread share the cache, the expiry
 * index and the epoch under one reader/writer lock, and the methods whose names end in Locked
 * expect it to be held exclusively.
 */
#include "auth/authentication/authenticators/sessions/sessions.hpp"

#include "auth/credentials.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace auth::authentication::authenticators::sessions {

using authenticator::Outcome;

Authenticator::Authenticator(std::shared_ptr<backends::SessionBackend> b, platform::Duration t)
    : backend(std::move(b)), ttl(t) {
  // A null channel means that the store reports no deletions; then no thread is started and the
  // destructor has nothing to close or join.
  deleted_ = backend->WatchDeleted();
  if (deleted_) {
    // The thread holds its own reference to the channel and runs until Recv yields nothing.
    watcher_ = std::thread([this, ch = deleted_] {
      while (auto d = ch->Recv()) dropFromCache(d->user, d->id);
    });
  }
}

Authenticator::~Authenticator() {
  // The order matters: closing the channel ends the watcher's loop, without which the join would
  // wait forever. The pool stops while the cache and the backend, which its revocation tasks use,
  // still exist.
  if (deleted_) deleted_->Close();
  if (watcher_.joinable()) watcher_.join();
  pool_.Stop();
}

// Two pairs can give the same key: user "a_b" with id "c" and user "a" with id "b_c" both become
// "a_b_c". That is why lookups and removals also compare the entry's own name and id.
std::string Authenticator::cacheKey(const std::string& user, const std::string& id) {
  std::string k;
  k.reserve(user.size() + 1 + id.size());
  return k.append(user).append(1, '_').append(id);
}

size_t Authenticator::CachedSessions() const {
  std::shared_lock lk(cacheLock);
  return cache.size();
}

void Authenticator::dropExpiredLocked() {
  const int64_t now = platform::Time::NowUTC().UnixNano();
  // The index is sorted by expiry, so the walk stops at the first time not yet past. With 100, 200
  // and 300 indexed and now at 250, the first two go and 300 stays.
  while (!byExpiry.empty() && byExpiry.begin()->first < now) {
    auto it = cache.find(byExpiry.begin()->second);
    // The key may by now belong to a newer entry that expires later, so the session itself is
    // asked before it is erased.
    if (it != cache.end() && it->second->session.IsExpired()) {
      sevlog::V(4).Infof("deleting expired session %s from cache", it->second->session.Id);
      cache.erase(it);
      ++epoch_;
    }
    byExpiry.erase(byExpiry.begin());
  }
}

void Authenticator::cachePutLocked(const std::string& key, EntryPtr entry) {
  byExpiry.emplace(entry->session.Expiration.UnixNano(), key);
  cache[key] = std::move(entry);
}

void Authenticator::dropFromCache(const std::string& user, const std::string& id) {
  std::unique_lock lk(cacheLock);
  // Bumped even when nothing is cached under the key, because a request may be fetching this very
  // session from the store right now.
  ++epoch_;
  auto it = cache.find(cacheKey(user, id));
  if (it != cache.end() && it->second->session.User.Name == user && it->second->session.Id == id) {
    sevlog::V(4).Infof("removing session %s of user %s from cache", id, user);
    cache.erase(it);
  }
}

void Authenticator::revokeSession(const Session& s) {
  sevlog::V(3).Infof("revoking session %s of user %s", s.Id, s.User.Name);
  dropFromCache(s.User.Name, s.Id);
  if (auto st = backend->DeleteSession(s); !st) sevlog::Errorf("revokeSession errors: %s", st.error().text());
}

Outcome Authenticator::Authenticate(const platform::httpserver::Request& req) {
  // The payload: "Bearer " and the base64 of the JSON object. The header is taken as sent
  // (standard base64 holds "+", which unescaping would turn into a blank). No cookie.
  std::string header = auth::AuthorizationHeader(req);
  // The prefix counts only at position 0; a missing or different scheme gives an empty text and is
  // refused below.
  std::string text = header.rfind("Bearer ", 0) == 0 ? header.substr(7) : std::string();
  if (text.empty()) return Outcome::Refuse(platform::Error("Invalid auth payload"));
  auto raw = auth::Base64Decode(text);
  if (!raw) return Outcome::Refuse(raw.error());
  AuthPayload payload;
  if (auto st = platform::json::Unmarshal(*raw, payload); !st) return Outcome::Refuse(st.error());

  std::string key = cacheKey(payload.UserName, payload.SessionId);
  EntryPtr entry;
  uint64_t epoch;
  {
    std::shared_lock lk(cacheLock);
    auto it = cache.find(key);
    if (it != cache.end() && it->second->session.User.Name == payload.UserName &&
        it->second->session.Id == payload.SessionId)
      entry = it->second;
    // Read under the same lock as the lookup, so a removal after this miss shows up as a changed
    // epoch.
    epoch = epoch_;
  }
  if (!entry) {
    auto s = backend->GetSession(payload);
    if (s && s->User.Name == payload.UserName && s->Id == payload.SessionId) {
      // The empty digest marks a session whose token has not matched yet, so the first request has
      // to pass the bcrypt comparison.
      entry = std::make_shared<const Entry>(Entry{*s, {}});
      std::unique_lock lk(cacheLock);
      // A removal since the lookup began may have been this very session: then the store's
      // answer is not cached.
      if (epoch_ == epoch) {
        sevlog::V(4).Infof("saving session %s of user %s to cache", s->Id, s->User.Name);
        cachePutLocked(key, entry);
      }
    }
  }
  if (!entry) return Outcome::Refuse(platform::Error("Session does not exist"));
  const Session& s = entry->session;
  if (s.IsExpired()) {
    // The task captures a copy of the session, since it may run after this request has released
    // the entry. The client gets its refusal without waiting for the store deletion.
    pool_.Submit([this, s] { revokeSession(s); });
    return Outcome::Refuse(platform::Error("Session expired"));
  }
  std::string digest = auth::Sha256(payload.Token);
  // After one bcrypt match, later requests with the same token need only a SHA-256 and a
  // constant-time comparison. A different token falls through to bcrypt again.
  bool known = !entry->verifiedToken.empty() && auth::ConstantTimeEquals(digest, entry->verifiedToken);
  if (!known) {
    if (!auth::BcryptCompare(s.HashedToken.data, payload.Token)) return Outcome::Refuse(platform::Error("Invalid session token"));
    auto verified = std::make_shared<const Entry>(Entry{s, digest});
    std::unique_lock lk(cacheLock);
    // Only the entry this request read is replaced: one dropped or replaced meanwhile stays so.
    auto it = cache.find(key);
    // Pointer identity is the test: if another request has already swapped in its verified entry,
    // this one is discarded, though the request is still accepted.
    if (it != cache.end() && it->second == entry) it->second = std::move(verified);
  }
  return Outcome::Accept(auth::User{s.User.Name, s.User.Groups, false});
}

platform::Result<std::pair<Session, std::string>> Authenticator::newSession(const auth::User& user) {
  sevlog::V(2).Infof("Sessions: creating session for user %s", user.Name);
  auto token = utils::MakeRandomStringWithLength(40);
  if (!token) return platform::fail(token.error());
  auto hash = auth::BcryptHash(*token, 4);
  if (!hash) {
    sevlog::Error("Could not generate hash from token");
    return platform::fail(hash.error());
  }
  auto id = utils::MakeUUID();
  if (!id) return platform::fail(id.error());
  // Only the hash goes into the session; the plain token travels beside it in the returned pair.
  Session s{platform::Time::Now().Add(ttl), *id, platform::Bytes{*hash}, auth::User{user.Name, user.Groups, false}};
  {
    std::unique_lock lk(cacheLock);
    dropExpiredLocked();
  }
  return std::make_pair(std::move(s), std::move(*token));
}

void Authenticator::cacheCreated(const Session& s, const std::string& token) {
  // The digest is known at creation, so the first request served from this entry skips bcrypt.
  auto e = std::make_shared<const Entry>(Entry{s, auth::Sha256(token)});
  {
    std::unique_lock lk(cacheLock);
    sevlog::V(4).Infof("saving session %s of user %s to cache", s.Id, s.User.Name);
    cachePutLocked(cacheKey(s.User.Name, s.Id), std::move(e));
  }
  sevlog::V(3).Infof("Created session %s for user %s", s.Id, s.User.Name);
}

platform::Result<std::pair<std::string, std::string>> Authenticator::Create(const auth::User& user) {
  auto made = newSession(user);
  if (!made) return platform::fail(made.error());
  auto& [s, token] = *made;
  if (auto st = backend->StoreSession(s); !st) return platform::fail(st.error());
  cacheCreated(s, token);
  return std::make_pair(s.Id, token);
}

platform::Result<Authenticator::GuardedCreate> Authenticator::CreateGuarded(
    const auth::User& user, const std::vector<cent_common::KeyGuard>& guards) {
  auto made = newSession(user);
  if (!made) return platform::fail(made.error());
  auto& [s, token] = *made;
  auto stored = backend->StoreSessionGuarded(s, guards);
  if (!stored) return platform::fail(stored.error());
  GuardedCreate out;
  // A non-empty optional means that the guards no longer held: it carries the current values of
  // the guarded keys, and the session is not cached.
  if (*stored) {
    out.current = std::move(**stored);
    return out;
  }
  cacheCreated(s, token);
  out.created = std::make_pair(s.Id, token);
  return out;
}

platform::Status Authenticator::CleanExpiredSessions() {
  sevlog::V(2).Info("Sessions: Performing periodic cleaning of expired sessions");
  {
    // The block ends the lock before the store is called, so requests do not wait on store work.
    std::unique_lock lk(cacheLock);
    dropExpiredLocked();
  }
  return backend->CleanExpiredSessions();
}

platform::Status Authenticator::RevokeAllByUser(const std::string& userName) {
  sevlog::V(2).Infof("Sessions: revoking all sessions for user %s", userName);
  {
    std::unique_lock lk(cacheLock);
    sevlog::V(2).Infof("cleaning all cached sessions of user %s", userName);
    ++epoch_;
    // Names are compared rather than key prefixes, because "a_" also begins the keys of user
    // "a_b". The index entries left behind are skipped once their time comes.
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second->session.User.Name == userName) it = cache.erase(it);
      else ++it;
    }
  }
  return backend->DeleteUserSessions(userName);
}

}  // namespace auth::authentication::authenticators::sessions
