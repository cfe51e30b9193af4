// Opening names below a root directory so that nothing leads out of it: "..", absolute names
// and symbolic links whose target lies outside the root all fail (EXDEV), while links that
// stay inside (a service's S.log link to its current file) are followed.
#pragma once

#include <string>
#include <string_view>

namespace centralLogging {

// openat2 with RESOLVE_BENEATH relative to dirfd. Returns the new descriptor or -errno.
int OpenBeneath(int dirfd, std::string_view name, int flags, unsigned mode = 0);

// Go's path.Clean of name taken relative to a root: leading "/" dropped, "" for the root
// itself. A result that still begins with ".." means the name leads above the root.
std::string CleanRelative(std::string_view name);

// Go's path.Clean.
std::string CleanPath(std::string_view p);

// strerror text of an errno value, as Go's syscall errors print ("no such file or directory").
std::string ErrnoText(int e);

}  // namespace centralLogging
