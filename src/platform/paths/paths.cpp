/*
 * Rewrites and checks slash-separated paths purely as text, without looking at the file system;
 * Clean keeps a stack of segments, and CleanBeneath relies on it by rooting the name first, which
 * leaves ".." nothing to climb to.
 */
#include "platform/paths/paths.hpp"

#include <vector>

namespace platform::paths {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the last kept name. With none left it vanishes in a rooted path and stays
      // in a relative one: "/../a" gives "/a", and "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanBeneath(std::string_view name) {
  std::string c = Clean("/" + std::string(name));
  if (c == "/") return "";
  return c.substr(1);
}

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

}  // namespace platform::paths
