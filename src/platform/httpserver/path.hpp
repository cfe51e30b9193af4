// Path helpers with Go's semantics.
#pragma once

#include <string>
#include <string_view>

namespace platform::httpserver {

// Go's path.Clean: the shortest equivalent of a slash-separated path ("." for empty);
// ".." never climbs above the root of a rooted path.
std::string CleanPath(std::string_view p);

}  // namespace platform::httpserver
