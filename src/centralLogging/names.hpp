// Checks of the names that requests give to the log-and-file store.
#pragma once

#include <string_view>

#include "registry/utils/utils.hpp"

namespace centralLogging {

// True when one of the name's components (split at "/" and "\") is exactly "..".
using registry::utils::ContainsDotDot;

}  // namespace centralLogging
