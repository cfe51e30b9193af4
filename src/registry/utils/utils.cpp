/*
 * Looks for a whole path segment equal to "..", cut at / or \: "a/../b" and "a\.." match, "a..b"
 * does not.
 */
#include "registry/utils/utils.hpp"

namespace registry::utils {

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace registry::utils
