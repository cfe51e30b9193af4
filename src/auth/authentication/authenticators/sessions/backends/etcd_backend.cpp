/*
 * Keeps each session as one record in the key-value store, under a key made from user and id.
 * Reads, writes and deletions go straight to the shared DAO. WatchDeleted starts a thread per call
 * that turns deletion events back into user and id pairs, undoing what SessionKey built. mu_
 * guards the lists of threads and event channels, which the destructor uses to stop and join them.
 */
#include "auth/authentication/authenticators/sessions/backends/backends.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authentication::authenticators::sessions::backends {

// User "ann" with id "42" gives "/sessions/ann/42". Both parts go in unescaped, so a user name may
// add slashes of its own; WatchDeleted relies on the id being the last element.
std::string SessionKey(const std::string& user, const std::string& id) {
  return platform::Sprintf("%s/%s", platform::Sprintf("%s/%s", "/sessions", user), id);
}

// The channels are closed before the joins, since a watcher waiting in Recv would otherwise not
// return. The threads are swapped out first so that joining happens without mu_.
etcdBackend::~etcdBackend() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    for (auto& e : events_) e->Close();
    ts.swap(watchers_);
  }
  for (auto& t : ts) t.join();
}

// A store error and an absent session both yield nothing; only the error is logged.
std::optional<Session> etcdBackend::GetSession(const AuthPayload& payload) {
  sevlog::V(4).Infof("ETCD: getting session%s", payload.SessionId);
  Session s;
  auto found = db_->Get(SessionKey(payload.UserName, payload.SessionId), s);
  if (!found) {
    sevlog::Error("failed to get session requested: ", found.error());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return s;
}

platform::Status etcdBackend::StoreSession(const Session& session) {
  sevlog::V(4).Infof("ETCD: saving session %s of user %s", session.Id, session.User.Name);
  return db_->Set(SessionKey(session.User.Name, session.Id), session);
}

platform::Result<std::optional<std::vector<cent_common::RevisionedValue>>> etcdBackend::StoreSessionGuarded(
    const Session& session, const std::vector<cent_common::KeyGuard>& guards) {
  sevlog::V(4).Infof("ETCD: saving session %s of user %s", session.Id, session.User.Name);
  return db_->SetGuarded(SessionKey(session.User.Name, session.Id), session, guards);
}

platform::Status etcdBackend::DeleteSession(const Session& session) {
  sevlog::V(4).Infof("ETCD: deleting session %s of user %s", session.Id, session.User.Name);
  return db_->Remove(SessionKey(session.User.Name, session.Id));
}

platform::Status etcdBackend::DeleteUserSessions(const std::string& userName) {
  sevlog::V(4).Infof("ETCD: deleting all sessions in etcd backend for user %s", userName);
  // The closing slash keeps the deletion of "ann" from also matching "anna".
  return db_->RemoveFromPrefix("/sessions/" + userName + "/");
}

platform::Status etcdBackend::CleanExpiredSessions() {
  sevlog::V(2).Info("ETCD: Cleaning expired sessions");
  auto stream = db_->StreamObjects("/sessions", 100);
  if (!stream) return platform::fail(stream.error());
  while (auto kv = stream->pairs->Recv()) {
    Session s;
    // A record that cannot be decoded is logged and left in the store, and the run goes on with
    // the next one.
    if (auto st = db_->Decode(kv->Value, s); !st) {
      sevlog::Error("Failed to decode session ", kv->Key, " ", st.error());
      continue;
    }
    if (s.IsExpired()) {
      sevlog::V(4).Infof("deleting expired session %s of user %s to etcd backend", s.Id, s.User.Name);
      (void)DeleteSession(s);
    }
  }
  return {};
}

std::shared_ptr<platform::Channel<SessionBackend::Deleted>> etcdBackend::WatchDeleted() {
  // Only removals matter here: every session written (each login) would otherwise travel
  // from the store to this watcher and be dropped.
  auto events = db_->WatchDeletions("/sessions/");
  if (!events) return nullptr;
  auto out = std::make_shared<platform::Channel<Deleted>>(64);
  std::lock_guard lk(mu_);
  events_.push_back(events);
  // The thread holds both channels by shared pointer and does not capture the backend itself.
  watchers_.emplace_back([events, out] {
    while (auto ev = events->Recv()) {
      if (ev->Type != "DELETE") continue;
      // "/sessions/<user>/<id>": the id is the last element, the user everything between.
      std::string_view key = ev->Key;
      if (key.rfind("/sessions/", 0) != 0) continue;
      // Ten is the length of "/sessions/".
      key.remove_prefix(10);
      // Searching from the end keeps slashes in the user name: "a/b/42" splits into user "a/b" and
      // id "42".
      size_t slash = key.rfind('/');
      if (slash == std::string_view::npos) continue;
      // Send fails once the consumer has closed the channel; leaving the loop then closes the
      // event channel as well, which ends the watch.
      if (!out->Send(Deleted{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))})) break;
    }
    events->Close();
    out->Close();
  });
  return out;
}

}  // namespace auth::authentication::authenticators::sessions::backends
