/*
 * Collects login-method settings as ready JSON text under one mutex, and joins them into a single
 * object on request.
 */
#include "auth/authentication/auth_config.hpp"

#include "platform/json/json.hpp"

namespace auth::authentication {

platform::Status AuthConfig::Register(const std::string& key, platform::reflect::CRef value) {
  // Marshalled before locking, so a failure leaves the earlier entry untouched.
  auto text = platform::json::Marshal(value);
  if (!text) return platform::fail(text.error());
  std::lock_guard lk(mu_);
  config_[key] = std::move(*text);
  return {};
}

void AuthConfig::RegisterEnabled(const std::string& key) {
  std::lock_guard lk(mu_);
  config_[key] = "{\"enabled\":true}";
}

std::map<std::string, std::string> AuthConfig::GetConfig() const {
  std::lock_guard lk(mu_);
  return config_;
}

std::string AuthConfig::JSON() const {
  std::lock_guard lk(mu_);
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : config_) {
    if (!first) out += ',';
    first = false;
    platform::json::AppendQuoted(out, k);
    out += ':';
    // Values are already JSON, so only keys are quoted: "oidc" registered as enabled gives
    // {"oidc":{"enabled":true}}.
    out += v;
  }
  out += '}';
  return out;
}

}  // namespace auth::authentication
