// The root-token authenticator: whoever presents the configured root token as the password
// of Basic credentials (header, or the cookie "basic" on GET and HEAD) is the super user
// "root". Only the bcrypt hash of the token is kept.
#pragma once

#include <string>

#include "auth/authentication/authenticator/authenticator.hpp"

namespace auth::authentication::authenticators::superUser {

// Keeps the bcrypt hash (cost 4) of the root token. "Password is empty", "Password is too
// short" (under 10 bytes), "Password is too long" (over bcrypt's 72 bytes, which it would
// silently cut), or the hashing error.
platform::Status SetToken(const std::string& token);

class Authenticator : public authenticator::Authenticator {
 public:
  authenticator::Outcome Authenticate(const platform::httpserver::Request& req) override;
  std::string GetName() const override { return "SuperUser"; }
};

// The process's root-token authenticator, first in the chain: registered by the first call.
void RegisterInChain();

}  // namespace auth::authentication::authenticators::superUser
