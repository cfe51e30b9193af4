/*
 * Translates option names of TLS cipher suites and versions to their numeric codes by scanning two
 * constant tables. The listing functions read the same tables, so a name they return is one the
 * lookups accept. Nothing is kept between calls.
 */
#include "utils/tls_names.hpp"

#include <algorithm>
#include <cctype>

namespace utils {
namespace {

struct Named {
  std::string_view name;
  uint16_t code;
};

constexpr Named kSuites[] = {
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
};

// Names here must be in lower case: TLSVersionToCode lowers the caller's text but not the table's,
// so an upper-case entry would never match.
constexpr Named kVersions[] = {
    {"tls_1.0", 0x0301},
    {"tls_1.1", 0x0302},
    {"tls_1.2", 0x0303},
    {"tls_1.3", 0x0304},
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // plain char above 0x7F can be.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::string> GetTLSCipherSuitesNames() {
  std::vector<std::string> out;
  for (const auto& s : kSuites) out.push_back(lower(s.name));
  return out;
}

platform::Status TLSCipherSuitesNamesToCodes(const std::vector<std::string>& names, std::vector<uint16_t>& codes) {
  // Codes left from an earlier call are dropped first; an empty list of names therefore succeeds
  // with no codes.
  codes.clear();
  for (const auto& n : names) {
    std::string key = lower(n);
    auto it = std::find_if(std::begin(kSuites), std::end(kSuites), [&](const Named& s) { return lower(s.name) == key; });
    if (it == std::end(kSuites)) return platform::fail("No such cipher suite " + n);
    // Duplicates are kept, so codes[i] belongs to names[i].
    codes.push_back(it->code);
  }
  return {};
}

platform::Result<uint16_t> TLSVersionToCode(std::string_view version) {
  // "TLS_1.2" becomes "tls_1.2" and gives 0x0303.
  std::string key = lower(version);
  for (const auto& v : kVersions)
    if (v.name == key) return v.code;
  return platform::fail("No such version " + key);
}

std::vector<std::string> GetTLSVersionNames() {
  std::vector<std::string> out;
  for (const auto& v : kVersions) out.emplace_back(v.name);
  return out;
}

}  // namespace utils
