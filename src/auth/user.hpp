// The authenticated caller that travels with a request, and the small credential helpers that
// every authenticator shares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/httpserver/request.hpp"
#include "platform/reflect/reflect.hpp"

namespace auth {

// The caller: a name and the permission groups it belongs to. The super flag is set only by
// the root-token authenticator; it is never written to a store or a reply, so a User read
// back from one is never a super user.
struct User {
  std::string Name;
  std::vector<std::string> Groups;
  bool isSuper = false;

  bool IsSuperUser() const { return isSuper; }
  friend bool operator==(const User&, const User&) = default;
};

// The context key of the user: a key type of its own whose text is "user".
struct contextKey {
  std::string text;
  // "context:" followed by the key's text.
  std::string String() const { return "context:" + text; }
};
inline const contextKey contextKeyUser{"user"};

// The user the authentication wrapper attached to the request; none when there is none or
// the value under the key is not a User.
std::optional<User> UserFromContext(const platform::httpserver::Request& req);
// Attaches the user to the request (what the authentication wrappers do).
void SetUser(platform::httpserver::Request& req, User user);

// How a user appears in log lines: {Name Groups isSuper}, as a plain print shows a record.
std::string UserText(const User& u);

}  // namespace auth

KOVA_DECLARE_TYPE(auth::User);
