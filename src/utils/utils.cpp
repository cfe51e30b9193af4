/*
 * Independent helpers for addresses, random texts, sizes and versions. MAC texts are read by
 * ParseMAC, which IntToMacAddr reuses to check the text it builds; the range generator feeds
 * numbers through IntToMacAddr on a detached thread. Random MACs, strings and UUIDs draw on
 * OpenSSL through secure_random and pass its failure on, while RandIntn has a seeded generator of
 * its own. That generator and the version cache are shared between callers, each behind a mutex.
 */
#include "utils/utils.hpp"

#include "platform/errors/try.hpp"
#include "platform/strconv/strconv.hpp"
#include "sevlog/sevlog.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <mutex>
#include <thread>

namespace utils {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly two hex digits at the start of s, followed by sep (or the end of s).
bool xtoi2(std::string_view s, char sep, uint8_t& out) {
  if (s.size() > 2 && s[2] != sep) return false;
  if (s.size() < 2) return false;
  int a = hexval(s[0]), b = hexval(s[1]);
  if (a < 0 || b < 0) return false;
  out = uint8_t(a << 4 | b);
  return true;
}

std::string openssl_error_text() {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue is empty.
  unsigned long e = ERR_get_error();
  if (e == 0) return "random source failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Fills buf from the secure random source.
platform::Status secure_random(unsigned char* buf, size_t n) {
  if (n == 0) return {};
  if (RAND_bytes(buf, int(n)) != 1) return platform::fail(kRandomSourceError, openssl_error_text());
  return {};
}

}  // namespace

Result<HardwareAddr> ParseMAC(std::string_view s) {
  auto bad = [&] { return platform::fail(kAddrError, "address " + std::string(s) + ": invalid MAC address"); };
  // The shortest accepted form, "0123.4567.89ab", has 14 characters. The check also makes reading
  // s[2] and s[4] below valid.
  if (s.size() < 14) return bad();
  HardwareAddr hw;
  if (s[2] == ':' || s[2] == '-') {
    // n octets take 3n - 1 characters, so adding one must give a multiple of three: 17 characters
    // give 18 / 3 = 6 octets.
    if ((s.size() + 1) % 3 != 0) return bad();
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return bad();
    hw.resize(n);
    for (size_t i = 0, x = 0; i < n; ++i, x += 3)
      if (!xtoi2(s.substr(x), s[2], hw[i])) return bad();
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return bad();
    // Each group of four digits and its dot holds two octets: 14 characters give 2 * 15 / 5 = 6.
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return bad();
    hw.resize(n);
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The view is cut to two characters, so the separator 0 is never compared. The group's
      // second pair is the one that must be followed by a dot or the end.
      if (!xtoi2(s.substr(x, 2), 0, hw[i])) return bad();
      if (!xtoi2(s.substr(x + 2), s[4], hw[i + 1])) return bad();
    }
  } else {
    return bad();
  }
  return hw;
}

std::string MacToString(const HardwareAddr& hw) {
  std::string out;
  out.reserve(hw.size() * 3);
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kLowerHex[hw[i] >> 4]);
    out.push_back(kLowerHex[hw[i] & 15]);
  }
  return out;
}

Result<std::string> ValidateAndNormalizeMacAddress(std::string_view input) {
  auto hw = ParseMAC(input);
  if (!hw) return std::unexpected(hw.error());
  return MacToString(*hw);
}

Result<std::string> GenerateRandomMacAddress() {
  unsigned char b[6];
  KOVA_TRY(secure_random(b, sizeof b));
  // Clears the multicast bit and sets the locally administered bit, leaving the upper six bits
  // random: 0xff becomes 0xfe, 0x00 becomes 0x02.
  b[0] = (b[0] & 0xfc) | 0x02;
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i) out.push_back(':');
    out.push_back(char(std::toupper(kLowerHex[b[i] >> 4])));
    out.push_back(char(std::toupper(kLowerHex[b[i] & 15])));
  }
  return out;
}

std::string join(const HardwareAddr& inp) {
  std::string out;
  out.reserve(inp.size() * 2);
  for (uint8_t o : inp) {
    out.push_back(kLowerHex[o >> 4]);
    out.push_back(kLowerHex[o & 15]);
  }
  return out;
}

int64_t MacAddrToInt(const HardwareAddr& addr) {
  std::string digits = join(addr);
  if (digits.empty()) {
    std::printf("strconv.ParseInt: parsing \"\": invalid syntax\n");
    std::fflush(stdout);
    return 0;
  }
  int64_t v = 0;
  // The digits are valid hexadecimal, so range is the one way to fail. Six octets always fit;
  // eight fit while the first is below 0x80.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec == std::errc::result_out_of_range) {
    std::printf("strconv.ParseInt: parsing \"%s\": value out of range\n", digits.c_str());
    std::fflush(stdout);
    return INT64_MAX;
  }
  return v;
}

// Builds twelve padded digits, puts a colon after each pair and parses the result: 256 gives
// "00:00:00:00:01:00". A negative number keeps its minus sign, which ParseMAC refuses. Thirteen to
// fifteen digits are refused too, but sixteen (2^60 and up) parse as eight octets.
std::optional<HardwareAddr> IntToMacAddr(int64_t num) {
  char buf[32];
  // Negating in 128 bits avoids the overflow that the smallest int64 would cause.
  int n = num < 0 ? std::snprintf(buf, sizeof buf, "-%011llx", (unsigned long long)(-(__int128)num))
                  : std::snprintf(buf, sizeof buf, "%012llx", (unsigned long long)num);
  std::string hex(buf, size_t(n)), text;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) text.push_back(':');
    text.append(hex.substr(i, 2));
  }
  auto hw = ParseMAC(text);
  if (!hw) return std::nullopt;
  return *hw;
}

Result<std::shared_ptr<platform::Channel<HardwareAddr>>> GenerateAllMacAddressesWithinIntRange(int64_t start,
                                                                                               int64_t end) {
  auto ch = std::make_shared<platform::Channel<HardwareAddr>>(0);
  if (start > end) {
    ch->Close();
    return ch;
  }
  // The producer holds only the channel. The receiver gets a handle whose last copy closes
  // the channel when it goes away, so a receiver that gives up (closing it or just dropping
  // it) ends the producer at its next send.
  struct CloseOnRelease {
    std::shared_ptr<platform::Channel<HardwareAddr>> ch;
    ~CloseOnRelease() {
      if (ch) ch->Close();
    }
  };
  auto guard = std::make_shared<CloseOnRelease>();
  guard->ch = ch;
  // This pointer addresses the channel but shares ownership of the guard. The thread must capture
  // ch and not this handle, or the guard would outlive the receiver and a blocked producer would
  // never end.
  std::shared_ptr<platform::Channel<HardwareAddr>> receiver(guard, ch.get());
  std::thread([ch, start, end] {
    for (int64_t n = start;; ++n) {
      auto hw = IntToMacAddr(n);
      // A number without an address is sent as an empty one, so the receiver still gets one value
      // per number.
      if (!ch->Send(hw ? *hw : HardwareAddr{})) return;
      // Tested before the increment, so an end of INT64_MAX does not overflow n.
      if (n == end) break;
    }
    ch->Close();
  }).detach();
  return receiver;
}

platform::Error MultiError::ToError() const {
  // The detail is a copy, so the error may outlive this record.
  return platform::Error(kMultiError, message).with_detail(std::make_shared<MultiError>(*this));
}

MultiError NewMultiError(const std::vector<platform::Error>& errors) {
  MultiError m;
  for (size_t i = 0; i < errors.size(); ++i) {
    m.message += "Error " + std::to_string(i + 1) + ": " + errors[i].text() + "\n";
  }
  return m;
}

std::string GetHostIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    uint32_t ip = ntohl(sin->sin_addr.s_addr);
    if ((ip >> 24) == 127) continue;  // loopback
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      found = buf;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

Result<std::string> MakeRandomStringWithLength(int64_t length) {
  if (length < 0) return platform::fail("negative length " + std::to_string(length));
  std::string raw(size_t(length), '\0');
  if (auto st = secure_random(reinterpret_cast<unsigned char*>(raw.data()), raw.size()); !st)
    return std::unexpected(st.error());
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Three octets become four characters; one left over becomes two and two become three. For 16
  // octets this is (64 + 2) / 3 = 22.
  out.reserve((raw.size() * 4 + 2) / 3);
  size_t i = 0;
  auto u = [&](size_t k) { return uint32_t(uint8_t(raw[k])); };
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], kAlpha[v & 63]};
  }
  if (raw.size() - i == 1) {
    uint32_t v = u(i) << 16;
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63]};
  } else if (raw.size() - i == 2) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8;
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63]};
  }
  return out;
}

Result<std::string> MakeUUID() {
  unsigned char b[16];
  if (auto st = secure_random(b, sizeof b); !st) {
    // The identifier is refused rather than made from a partly filled buffer.
    sevlog::Error("can't create uuids, error: " + st.error().text());
    return platform::fail(kRandomSourceError, "can't create uuids, error: " + st.error().text());
  }
  // Sets the version digit to 4 here and the variant bits to binary 10 next: 0xff becomes 0x4f and
  // 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kLowerHex[b[i] >> 4]);
    out.push_back(kLowerHex[b[i] & 15]);
  }
  return out;
}

int64_t RandIntn(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen(uint64_t(std::time(nullptr)));
  // Returning here also keeps n - 1 below from wrapping round.
  if (n <= 0) return 0;
  std::lock_guard lk(mu);
  return int64_t(std::uniform_int_distribution<uint64_t>(0, uint64_t(n) - 1)(gen));
}

// Reads the first run of digits and scales it in decimal steps, dropping the remainder: "1500M"
// gives 1. The unit may stand anywhere but must be upper case; without one the number counts as
// bytes.
int64_t SpaceStringToGigaBytes(std::string_view space) {
  size_t a = 0;
  while (a < space.size() && !std::isdigit(static_cast<unsigned char>(space[a]))) ++a;
  size_t b = a;
  while (b < space.size() && std::isdigit(static_cast<unsigned char>(space[b]))) ++b;
  int64_t n = 0;
  if (b > a) {
    auto [p, ec] = std::from_chars(space.data() + a, space.data() + b, n);
    if (ec != std::errc()) n = 0;  // a run of digits beyond 64 bits reads as nothing
  }
  if (space.find('G') != std::string_view::npos) return n;
  if (space.find('M') != std::string_view::npos) return n / 1000;
  if (space.find('K') != std::string_view::npos) return n / 1000000;
  return n / 1000000000;
}

namespace {

std::mutex g_version_mu;
// Holds fully parsed texts. The transparent comparison lets a string_view be looked up without
// building a string.
std::map<std::string, Version, std::less<>> g_version_cache;

// Empty parts are kept and a text without sep gives one part, so the result is never empty. The
// parts are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

Version stringToVersion(std::string_view versionStr) {
  std::lock_guard lk(g_version_mu);
  if (auto it = g_version_cache.find(versionStr); it != g_version_cache.end()) return it->second;
  auto parts = split(versionStr, '-');
  // Guarantees that parts[1] exists: "1.2.3" gets an empty Build. With more than one dash, the
  // second part is still the Build.
  if (parts.size() != 2) parts.push_back("");
  Version v;
  v.Build = std::string(parts[1]);
  auto nums = split(parts[0], '.');
  if (nums.size() != 3) return v;
  int64_t* dst[3] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    auto n = platform::strconv::Atoi(nums[size_t(i)]);
    if (!n) {
      // Numbers before the bad one stay: "1.x.3" gives 1, 0, 0. Returning here skips the cache, so
      // such a text is parsed again next time.
      for (int j = i; j < 3; ++j) *dst[j] = 0;
      return v;
    }
    *dst[i] = *n;
  }
  g_version_cache.emplace(std::string(versionStr), v);
  return v;
}

bool IsGreaterVersion(std::string_view serverVersion, std::string_view clientVersion) {
  Version s = stringToVersion(serverVersion), c = stringToVersion(clientVersion);
  if (s.Major != c.Major) return s.Major > c.Major;
  if (s.Minor != c.Minor) return s.Minor > c.Minor;
  if (s.Patch != c.Patch) return s.Patch > c.Patch;
  // Build is compared as text, so "9" ranks above "10" and an empty Build ranks lowest. Equal
  // versions give false.
  return s.Build > c.Build;
}

}  // namespace utils
