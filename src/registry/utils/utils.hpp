// Small helpers of the registry's packages.
#pragma once

#include <string_view>

namespace registry::utils {

// True when one of the path's elements (split at "/" and at "\", empty ones dropped) is
// exactly "..": a/../b, .., ..\x and x/.. are caught; a..b, ... and a/..b are not. The path is
// taken as it is: callers pass it after percent-decoding (the router does that for routes).
bool ContainsDotDot(std::string_view path);

}  // namespace registry::utils
