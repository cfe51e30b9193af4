/*
 * Turns an errno value into message text, lowering the first letter: "Permission denied" becomes
 * "permission denied".
 */
#include "centralLogging/beneath.hpp"

#include <cctype>
#include <cstring>

namespace centralLogging {

std::string ErrnoText(int e) {
  char buf[256];
  const char* s = ::strerror_r(e, buf, sizeof buf);
  std::string t(s);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace centralLogging
