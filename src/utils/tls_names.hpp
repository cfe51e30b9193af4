// Names of TLS protocol versions and cipher suites, as options write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"

namespace utils {

// The nineteen cipher-suite names in lower case, in table order (IANA names).
std::vector<std::string> GetTLSCipherSuitesNames();

// Looks each name up, in order and without regard to case. At the first unknown name it
// stops: `codes` holds the codes found so far and the error reads "No such cipher suite %v"
// with the name as the caller wrote it.
platform::Status TLSCipherSuitesNamesToCodes(const std::vector<std::string>& names, std::vector<uint16_t>& codes);

// "tls_1.0" .. "tls_1.3" (any case) to 0x0301 .. 0x0304; otherwise 0 and the error
// "No such version %v" with the name in lower case.
platform::Result<uint16_t> TLSVersionToCode(std::string_view version);

// The four version names in table order.
std::vector<std::string> GetTLSVersionNames();

}  // namespace utils
