// The public description of the enabled login methods, served by the configuration route.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

namespace auth::authentication {

// A map from login-method key ("superuser", "oidc", "api_keys") to its public settings, kept
// as JSON texts. Filled during start-up; read by the configuration route afterwards.
class AuthConfig {
 public:
  // Sets the entry to the JSON of the value, replacing an earlier one.
  platform::Status Register(const std::string& key, platform::reflect::CRef value);
  // Sets the entry to {"enabled":true}.
  void RegisterEnabled(const std::string& key);
  // The entries (key -> JSON text).
  std::map<std::string, std::string> GetConfig() const;
  // The whole map as one JSON object, keys in ascending order ({} when empty).
  std::string JSON() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> config_;
};

}  // namespace auth::authentication
