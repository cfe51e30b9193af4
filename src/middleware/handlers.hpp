// The wrappers of the controller's HTTP front: JSON content type, recovery from handler
// faults, CORS, authentication and authorization. Their own answers use the REST envelope
// {"status","message"} with HTML escaping and a trailing line feed.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>

#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"
#include "platform/httpserver/response_writer.hpp"

namespace middleware {

using platform::httpserver::Handler;
using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// What the process-wide authenticator list answers for one request.
struct AuthOutcome {
  std::any user;                        // the authenticated user (set when accepted)
  std::string user_text;                // the user's fields as the log line shows them
  bool accepted = false;
  std::optional<platform::Error> error;  // every outcome but acceptance carries one
};

// The services of the authentication packages that the wrappers call; installed at start-up
// by those packages. Without an authenticator every request is refused as unconfigured.
struct AuthServices {
  std::function<AuthOutcome(Request&)> authenticate;  // the authenticator list's Authenticate
  std::function<bool(Request&)> check;                // the permission check
};
void SetAuthServices(AuthServices s);
// The services installed now (a copy: they may be replaced while it is used).
AuthServices GetAuthServices();

// The context key under which the authenticated user travels with the request.
inline constexpr const char* kUserKey = "user";

Handler jsonHandler(Handler next);
Handler recoverHandler(Handler next);
Handler corsHandler(Handler next);
Handler authHandler(Handler next);
Handler authorizationHandler(Handler next);

// {"status":S,"message":M}\n as Go's encoder writes it (HTML characters escaped).
std::string Envelope(std::string_view status, std::string_view message);
// Go's time.Now().String(): "2006-01-02 15:04:05.123 -0700 MST m=+1.000000001".
std::string NowText();

}  // namespace middleware
