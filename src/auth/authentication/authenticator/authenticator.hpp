// The authenticator interface and the process-wide chain of authenticators.
#pragma once

#include <array>
#include <atomic>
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
// snapshot of the list (its published length: authenticators are only ever appended, into
// slots that never move) and asks the authenticators outside any lock, so a slow
// authenticator never holds up registration or other requests, and requests do not contend
// on a lock or on reference counts.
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
  static constexpr size_t kCapacity = 64;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Authenticator>> owned_;  // keeps them alive for the process
  std::array<std::atomic<Authenticator*>, kCapacity> slots_{};
  std::atomic<size_t> count_{0};
};

inline Manager& GetInstance() { return Manager::GetInstance(); }

}  // namespace auth::authentication::authenticator
