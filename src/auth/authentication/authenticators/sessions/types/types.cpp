#include "auth/authentication/authenticators/sessions/types/types.hpp"

namespace auth::authentication::authenticators::sessions::types {

bool Session::IsExpired() const {
  // The clock is read in UTC: the local zone's lookup (Time::Now) takes libc's process-wide
  // zone lock, for which every session request on every core would queue.
  return platform::Time::NowUTC().After(Expiration);
}

}  // namespace auth::authentication::authenticators::sessions::types

using auth::authentication::authenticators::sessions::types::AuthPayload;
using auth::authentication::authenticators::sessions::types::Session;

KOVA_DEFINE_RECORD(Session, "Session",
                   KOVA_FIELD(Expiration, ""),
                   KOVA_FIELD(Id, ""),
                   KOVA_FIELD(HashedToken, ""),
                   KOVA_FIELD(User, ""));

KOVA_DEFINE_RECORD(AuthPayload, "AuthPayload",
                   KOVA_FIELD(UserName, "userName"),
                   KOVA_FIELD(Token, "token"),
                   KOVA_FIELD(SessionId, "sessionId"));
