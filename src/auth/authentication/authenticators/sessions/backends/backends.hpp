// Where sessions are kept: the key-value store (controller) or JSON files (built-in registry).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/authentication/authenticators/sessions/types/types.hpp"
#include "cent_common/interfaces.hpp"
#include "platform/chan/chan.hpp"
#include "platform/errors/error.hpp"

namespace auth::authentication::authenticators::sessions::backends {

using types::AuthPayload;
using types::Session;

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual platform::Status CleanExpiredSessions() = 0;
  virtual platform::Status DeleteSession(const Session& session) = 0;
  virtual platform::Status DeleteUserSessions(const std::string& userName) = 0;
  virtual std::optional<Session> GetSession(const AuthPayload& payload) = 0;
  virtual platform::Status StoreSession(const Session& session) = 0;
  // Stores the session only while every guarded key is unchanged, in one store request;
  // yields nothing when it stored, else the guarded keys' current state (see
  // DAO::SetGuarded). A store without revisions cannot: it fails.
  virtual platform::Result<std::optional<std::vector<cent_common::RevisionedValue>>> StoreSessionGuarded(
      const Session& session, const std::vector<cent_common::KeyGuard>& guards) {
    (void)session;
    (void)guards;
    return platform::fail("this session store cannot guard a write");
  }
  // Sessions deleted by other processes sharing the store, as (user name, session id) pairs
  // on a channel that the consumer closes to stop; null when the store tells nobody.
  struct Deleted {
    std::string user, id;
  };
  virtual std::shared_ptr<platform::Channel<Deleted>> WatchDeleted() { return nullptr; }
};

// Sessions in the key-value store under "/sessions/<user>/<id>", in the record encoding,
// without a lease.
class etcdBackend : public SessionBackend {
 public:
  explicit etcdBackend(std::shared_ptr<cent_common::DAO> db) : db_(std::move(db)) {}
  ~etcdBackend() override;
  platform::Status CleanExpiredSessions() override;
  platform::Status DeleteSession(const Session& session) override;
  platform::Status DeleteUserSessions(const std::string& userName) override;
  std::optional<Session> GetSession(const AuthPayload& payload) override;
  platform::Status StoreSession(const Session& session) override;
  platform::Result<std::optional<std::vector<cent_common::RevisionedValue>>> StoreSessionGuarded(
      const Session& session, const std::vector<cent_common::KeyGuard>& guards) override;
  std::shared_ptr<platform::Channel<Deleted>> WatchDeleted() override;

 private:
  std::shared_ptr<cent_common::DAO> db_;
  std::mutex mu_;
  std::vector<std::thread> watchers_;
  std::vector<std::shared_ptr<platform::Channel<cent_common::DBEvent>>> events_;
};

std::string SessionKey(const std::string& user, const std::string& id);

// Sessions as JSON files <base>/<user>/<id>; directories 0700, files 0600. User names and
// session ids must be single path elements.
class fileBackend : public SessionBackend {
 public:
  platform::Status CleanExpiredSessions() override;
  platform::Status DeleteSession(const Session& session) override;
  platform::Status DeleteUserSessions(const std::string& userName) override;
  std::optional<Session> GetSession(const AuthPayload& payload) override;
  platform::Status StoreSession(const Session& session) override;
  const std::string& BasePath() const { return basePath_; }

 private:
  friend platform::Result<std::shared_ptr<fileBackend>> NewFileBackend(const std::string& basePath);
  std::string basePath_;
};

// Creates the base path with its parents when missing (a creation failure is not reported
// here); a base path that cannot be examined for another reason fails with "NewFileBackend:
// could not create base path %s. error: %s".
platform::Result<std::shared_ptr<fileBackend>> NewFileBackend(const std::string& basePath);

}  // namespace auth::authentication::authenticators::sessions::backends
