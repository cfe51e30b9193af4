#include "auth/authentication/authenticators/sessions/types/types.hpp"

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
