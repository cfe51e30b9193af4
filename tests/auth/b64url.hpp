// Base64 in the URL alphabet without padding, as ID tokens and key sets write their parts.
#pragma once

#include <string>
#include <string_view>

#include "auth/credentials.hpp"

namespace authtest {

inline std::string B64URL(std::string_view in) {
  std::string s = auth::Base64Encode(in);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace authtest
