#include "centralLogging/formatable.hpp"

namespace centralLogging {

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace centralLogging
