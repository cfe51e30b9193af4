/*
 * Binds the fields of Permission and Group to their JSON names; of Permission, only the name has
 * one.
 */
#include "auth/authorization/permissions/types/types.hpp"

using auth::authorization::permissions::types::Group;
using auth::authorization::permissions::types::Permission;

KOVA_DEFINE_RECORD(Permission, "Permission",
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Route, "", ::platform::reflect::NoJSON),
                   KOVA_FIELD(Method, "", ::platform::reflect::NoJSON),
                   KOVA_FIELD(Params, "", ::platform::reflect::NoJSON));

// FileBackend saves groups as JSON, so these names are part of its file format.
KOVA_DEFINE_RECORD(Group, "Group",
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Permissions, "permissions"));
