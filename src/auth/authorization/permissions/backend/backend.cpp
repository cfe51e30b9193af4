/*
 * Builds the error for a group name that cannot be stored, quoting the name in printable form.
 */
#include "auth/authorization/permissions/backend/backend.hpp"

namespace auth::authorization::permissions::backend {

platform::Error InvalidGroupName(const std::string& name) {
  std::string shown;
  // A NUL byte is spelled out as four characters: "a", NUL, "b" is shown as a\x00b.
  for (char c : name) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
  return platform::Error(kInvalidGroupName, "Invalid group name \"" + shown +
                                                "\": a group name must be one path element (not empty, \".\" or "
                                                "\"..\", without \"/\")");
}

}  // namespace auth::authorization::permissions::backend
