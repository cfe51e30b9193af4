// Small routines shared by several packages: MAC addresses, multi-errors, the host address,
// random texts and UUIDs, memory sizes and version texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chan/chan.hpp"
#include "platform/errors/error.hpp"

namespace utils {

using platform::Error;
using platform::Result;
using platform::Status;

KOVA_ERROR_KIND(kMultiError, "MultiError");
KOVA_ERROR_KIND(kAddrError, "AddrError");
KOVA_ERROR_KIND(kRandomSourceError, "RandomSourceError");

// ---- MAC addresses
// A hardware address: a list of octets (6, 8 or 20 of them when parsed from text).
using HardwareAddr = std::vector<uint8_t>;

// Parses "01:23:45:67:89:ab", "01-23-45-67-89-ab" or "0123.4567.89ab" (6, 8 or 20 octets).
// The error reads "address <text>: invalid MAC address".
Result<HardwareAddr> ParseMAC(std::string_view s);
// Lower-case pairs joined by ":".
std::string MacToString(const HardwareAddr& hw);

Result<std::string> ValidateAndNormalizeMacAddress(std::string_view input);
// A locally administered unicast address from the secure random source, in upper case.
Result<std::string> GenerateRandomMacAddress();
// The octets read as one signed 64-bit number; too many octets print the parse error on
// standard output and give the largest int64; no octets print the error and give 0.
int64_t MacAddrToInt(const HardwareAddr& addr);
// Each octet as two lower-case hexadecimal digits, concatenated.
std::string join(const HardwareAddr& inp);
// The six-octet address of num (0 .. 2^48-1); nullopt when the text does not parse.
std::optional<HardwareAddr> IntToMacAddr(int64_t num);
// Sends IntToMacAddr(n) for n = start..end on an unbuffered channel from a task of its own,
// then closes it. The task stops early when the receiver closes the channel; it is detached,
// and owns nothing but the channel.
Result<std::shared_ptr<platform::Channel<HardwareAddr>>> GenerateAllMacAddressesWithinIntRange(int64_t start,
                                                                                               int64_t end);

// ---- errors
// An error whose text joins several errors as numbered lines "Error %d: %s\n".
struct MultiError {
  std::string message;
  const std::string& Error() const { return message; }
  // As a platform::Error of kind kMultiError; the detail is this record.
  platform::Error ToError() const;
};
MultiError NewMultiError(const std::vector<platform::Error>& errors);

// ---- host
// The first non-loopback IPv4 address of the host's interfaces, or "".
std::string GetHostIP();

// ---- random texts and identifiers
// length octets from the secure random source in unpadded URL-safe base64.
Result<std::string> MakeRandomStringWithLength(int64_t length);
// A random version-4 UUID text. When the secure random source fails this fails too (it never
// hands out an identifier that is not random).
Result<std::string> MakeUUID();

// The process-wide pseudo-random generator, seeded with the Unix second of its first use
// (for choices that need no secrecy, such as picking one of several registries).
// A number in [0, n); 0 when n <= 0.
int64_t RandIntn(int64_t n);

// ---- sizes
int64_t SpaceStringToGigaBytes(std::string_view space);

// ---- versions
struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Build;
  friend bool operator==(const Version&, const Version&) = default;
};
Version stringToVersion(std::string_view versionStr);
bool IsGreaterVersion(std::string_view serverVersion, std::string_view clientVersion);

}  // namespace utils
