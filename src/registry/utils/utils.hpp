// The registry's path guard, under the registry's name: the rule itself is
// platform::paths::ContainsDotDot, shared with the log store and the file servers.
#pragma once

#include "platform/paths/paths.hpp"

namespace registry::utils {

using platform::paths::ContainsDotDot;

}  // namespace registry::utils
