// Slash-separated path rules with Go's semantics, in one place: the HTTP server, the router,
// the file servers, the configuration files and the log store all clean and check names with
// these, so a name means the same thing everywhere.
#pragma once

#include <string>
#include <string_view>

namespace platform::paths {

// Go's path.Clean: the shortest equivalent of a slash-separated path ("." for empty); ".."
// never climbs above the root of a rooted path, and leading ".." of a relative path are kept.
std::string Clean(std::string_view p);

// The name taken below a root: Clean("/" + name) without its leading "/", "" for the root
// itself. The result never begins with "..", so it can be joined to the root as text.
std::string CleanBeneath(std::string_view name);

// True when one of the path's elements (split at "/" and at "\", empty ones dropped) is
// exactly "..": a/../b, .., ..\x and x/.. are caught; a..b, ... and a/..b are not. The path is
// taken as it is: callers pass it after percent-decoding (the router does that for routes).
bool ContainsDotDot(std::string_view path);

}  // namespace platform::paths
