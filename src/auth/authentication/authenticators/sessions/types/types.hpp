// The stored session and the bearer payload that names it.
#pragma once

#include <string>

#include "auth/user.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace auth::authentication::authenticators::sessions::types {

// One session: it expires when the current time is strictly later than Expiration. Only the
// bcrypt hash of its token is kept.
struct Session {
  platform::Time Expiration;
  std::string Id;
  platform::Bytes HashedToken;
  auth::User User;

  bool IsExpired() const;
};

// What a client sends, base64 of this JSON object after "Bearer ".
struct AuthPayload {
  std::string UserName;
  std::string Token;
  std::string SessionId;
};

}  // namespace auth::authentication::authenticators::sessions::types

KOVA_DECLARE_TYPE(auth::authentication::authenticators::sessions::types::Session);
KOVA_DECLARE_TYPE(auth::authentication::authenticators::sessions::types::AuthPayload);
