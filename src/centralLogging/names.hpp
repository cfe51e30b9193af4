// Checks of the names that requests give to the log-and-file store.
#pragma once

#include <string_view>

namespace centralLogging {

// True when ".." occurs in path and one of its components (split at "/" and "\") is exactly "..".
bool ContainsDotDot(std::string_view path);

}  // namespace centralLogging
