// The authenticator interface and the process-wide chain of authenticators.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/user.hpp"
#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"

namespace auth::authentication::authenticator {

// One authenticator's answer, exactly one of:
//   accepted:             user set, ok true, no error;
//   not my credential:    no user, ok false, no error;
//   refused:              no user, ok false, an error.
struct Outcome {
  std::optional<auth::User> user;
  bool ok = false;
  std::optional<platform::Error> err;

  static Outcome Accept(auth::User u) { return {std::move(u), true, std::nullopt}; }
  static Outcome NotMine() { return {}; }
  static Outcome Refuse(platform::Error e) { return {std::nullopt, false, std::move(e)}; }
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Outcome Authenticate(const platform::httpserver::Request& req) = 0;
  virtual std::string GetName() const = 0;
};

// The ordered chain, one per process. Register appends under the lock; Authenticate takes a
// snapshot of the list under it and asks the authenticators outside it, so a slow
// authenticator never holds up registration or other requests.
class Manager {
 public:
  static Manager& GetInstance();

  void Register(std::shared_ptr<Authenticator> a);
  // Asks every authenticator not named in `skip`, in order; the first acceptance decides.
  // Otherwise the error is a MultiError of the refusals ("%s: %s", name and error), whose
  // text is empty when nobody refused; an empty chain is a ConfigurationError "No
  // authentication methods configured".
  Outcome Authenticate(const platform::httpserver::Request& req, const std::vector<std::string>& skip = {}) const;
  // The authenticators' names in order (for start-up checks and tests).
  std::vector<std::string> Names() const;

 private:
  Manager() = default;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Authenticator>> list_;
};

inline Manager& GetInstance() { return Manager::GetInstance(); }

}  // namespace auth::authentication::authenticator
