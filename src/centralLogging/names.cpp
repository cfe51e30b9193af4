/*
 * Decides which service names may become part of a path, and words the error for those refused.
 */
#include "centralLogging/formatable.hpp"

#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"

namespace centralLogging {

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, do not count as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

platform::Status CheckServiceName(std::string_view name, std::string_view invalidFormat, std::string_view shown) {
  if (platform::paths::ContainsDotDot(name)) return platform::fail("contains too many dots");
  if (!ValidServiceName(name)) return platform::fail(platform::Sprintf(invalidFormat, shown));
  return platform::ok();
}

}  // namespace centralLogging
