/*
 * Keeps the caller's User among the request's values: SetUser stores it and UserFromContext hands
 * back a copy, both under contextKeyUser.text.
 */
#include "auth/user.hpp"

namespace auth {

std::optional<User> UserFromContext(const platform::httpserver::Request& req) {
  if (const User* u = req.ValueAs<User>(contextKeyUser.text)) return *u;
  return std::nullopt;
}

void SetUser(platform::httpserver::Request& req, User user) { req.SetValue(contextKeyUser.text, std::move(user)); }

std::string UserText(const User& u) {
  std::string out = "{" + u.Name + " [";
  for (size_t i = 0; i < u.Groups.size(); ++i) {
    if (i) out += ' ';
    out += u.Groups[i];
  }
  out += u.isSuper ? "] true}" : "] false}";
  return out;
}

}  // namespace auth

// isSuper has no entry here, so the registered record form of a User does not carry it.
KOVA_DEFINE_RECORD(auth::User, "User",
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Groups, "groups"));
