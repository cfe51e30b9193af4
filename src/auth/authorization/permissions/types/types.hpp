// Permissions (named routes) and permission groups.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/reflect/reflect.hpp"

namespace auth::authorization::permissions::types {

// A named route: its name is the permission's name.
struct Permission {
  std::string Name;
  std::string Route;   // full path template, with the prefixes of the routers above it
  std::string Method;  // the route's first method
  std::map<std::string, std::string> Params;
};

// A named list of permission names; the name is stored trimmed and in lower case.
struct Group {
  std::string Name;
  std::vector<std::string> Permissions;

  bool HasPermission(const Permission& p) const { return HasPermissionName(p.Name); }
  bool HasPermissionName(const std::string& name) const {
    for (auto& n : Permissions)
      if (n == name) return true;
    return false;
  }
  friend bool operator==(const Group&, const Group&) = default;
};

inline Group NewGroup(std::string name, std::vector<std::string> permissions) {
  return Group{std::move(name), std::move(permissions)};
}

}  // namespace auth::authorization::permissions::types

KOVA_DECLARE_TYPE(auth::authorization::permissions::types::Permission);
KOVA_DECLARE_TYPE(auth::authorization::permissions::types::Group);
