// An API key as the server keeps it: identifier, the permission groups its sessions carry,
// its expiry and its creation time. The private key is only the holder's.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace api_keys::types {

struct APIKey {
  std::string Id;
  std::vector<std::string> Groups;
  platform::Time Expiration;
  platform::Time Created;

  // Strictly later than Expiration.
  bool IsExpiredAt(const platform::Time& now) const { return now.After(Expiration); }
  bool IsExpired() const { return IsExpiredAt(platform::Time::Now()); }
};

// An error of the caller's making (answered 400 by the create route).
KOVA_ERROR_KIND(kUserError, "UserError");
inline platform::Error UserError(std::string msg) { return platform::Error(kUserError, std::move(msg)); }

}  // namespace api_keys::types

KOVA_DECLARE_TYPE(api_keys::types::APIKey);
