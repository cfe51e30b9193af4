#include "auth/credentials.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace auth {

namespace {

const char* const kMismatch = "crypto/bcrypt: hashedPassword is not the hash of the given password";
const char* const kShort = "crypto/bcrypt: hashedSecret too short to be a bcrypted password";
const char* const kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool hashable(std::string_view password) {
  return password.size() <= kBcryptMaxPassword && password.find('\0') == std::string_view::npos;
}

int b64value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// The bytes a cookie value may hold (RFC 6265's cookie-octet, as Go's net/http accepts them).
struct CookieOctets {
  bool ok[256] = {};
  constexpr CookieOctets() {
    for (int c = 0x21; c < 0x7f; ++c) ok[c] = c != '"' && c != ',' && c != ';' && c != '\\';
  }
};
constexpr CookieOctets kCookieOctets;

bool validCookieValue(std::string_view v) {
  for (unsigned char c : v)
    if (!kCookieOctets.ok[c]) return false;
  return true;
}

platform::Error illegal(size_t at) {
  return platform::Error(kBase64Error, "illegal base64 data at input byte " + std::to_string(at));
}

// Decodes base64; with `padded` the text must be a whole number of padded quads (Go's
// StdEncoding), otherwise padding is optional (RawURLEncoding, tolerant of '=').
platform::Result<std::string> decode(std::string_view in, bool url, bool padded) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0, n = 0;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') break;
    int v = b64value(c, url);
    if (v < 0) return std::unexpected(illegal(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    ++n;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  size_t rem = size_t(n) % 4;
  if (rem == 1) return std::unexpected(illegal(i == in.size() ? in.size() - 1 : i));
  size_t pads = 0;
  for (size_t j = i; j < in.size(); ++j) {
    if (in[j] != '=') return std::unexpected(illegal(j));
    ++pads;
  }
  if (padded) {
    size_t want = rem == 0 ? 0 : 4 - rem;
    if (pads != want) return std::unexpected(illegal(in.size() - (pads > want ? pads - want : 0)));
  } else if (pads != 0 && pads != (rem == 0 ? 0 : 4 - rem)) {
    return std::unexpected(illegal(i));
  }
  // Leftover bits must be zero (Go's strict check is off by default; keep them lenient).
  return out;
}

// libxcrypt's work area (32 KiB), one per thread. It must be all zero before its first use
// only: libxcrypt clears its scratch part itself at the end of every call, so zeroing the
// whole area before and after each hash wrote 64 KiB per hash for nothing.
crypt_data* workArea() {
  thread_local std::unique_ptr<crypt_data> area = std::make_unique<crypt_data>();  // zeroed
  return area.get();
}

// Clears what a call leaves outside the scratch part: the result (the hash just computed)
// and the fields before it.
void clearFields(crypt_data* data) { OPENSSL_cleanse(data, offsetof(crypt_data, internal)); }

}  // namespace

platform::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword)
    return platform::fail(kBcryptError, "bcrypt: password length exceeds 72 bytes");
  if (!hashable(password)) return platform::fail(kBcryptError, "bcrypt: password holds a NUL byte");
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return platform::fail(kBcryptError, "bcrypt: random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(rnd), sizeof rnd,
                        setting, sizeof setting))
    return platform::fail(kBcryptError, "bcrypt: could not make a salt");
  crypt_data* data = workArea();
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), setting, data, sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!h || h[0] == '*') {
    clearFields(data);
    return platform::fail(kBcryptError, "bcrypt: hashing failed");
  }
  std::string out(h);
  clearFields(data);
  return out;
}

platform::Status BcryptCompare(std::string_view hash, std::string_view password) {
  if (hash.size() < 59) return platform::fail(kBcryptError, kShort);
  if (!hashable(password)) return platform::fail(kBcryptError, kMismatch);
  crypt_data* data = workArea();
  std::string pw(password), setting(hash);
  const char* h = crypt_rn(pw.c_str(), setting.c_str(), data, sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  bool ok = h && h[0] != '*' && ConstantTimeEquals(h, hash);
  clearFields(data);
  if (!ok) return platform::fail(kBcryptError, kMismatch);
  return {};
}

bool BcryptWorkAreaIsClear() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(workArea());
  for (size_t i = 0; i < sizeof(crypt_data); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string Sha256(std::string_view data) {
  // The digest's implementation is fetched once: the one-shot SHA256() looks it up in the
  // provider tables, under their locks, on every call (every authenticated request makes one).
  // Each thread keeps a context of its own bound to it: a fresh context takes and drops a
  // reference on the shared implementation at every call, and threads hashing at once then
  // contend for that one counter.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  if (!sha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1 ||
      n != sizeof md)
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += kStd[(v >> 6) & 63];
    out += kStd[v & 63];
  }
  if (size_t r = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (r == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += r == 2 ? kStd[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

platform::Result<std::string> Base64Decode(std::string_view text) { return decode(text, false, true); }
platform::Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, true, false); }

platform::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  // Most credentials hold neither escapes nor "+": taken whole, without a pass byte by byte
  // (an ID token runs to kilobytes, and every request that carries one comes through here).
  // Two single-byte searches (memchr), not find_first_of, which tries each byte in turn.
  size_t special = std::min(s.find('%'), s.find('+'));
  if (special == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  out.append(s.substr(0, special));
  s.remove_prefix(special);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return platform::fail(kEscapeError, "invalid URL escape");
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> CookieValue(const platform::httpserver::Request& req, std::string_view name) {
  for (const std::string& line : req.header.Values("Cookie")) {
    std::string_view rest(line);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      if (key != name) continue;
      std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (!validCookieValue(val)) continue;
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::string AuthorizationHeader(const platform::httpserver::Request& req) {
  std::string v = req.header.Get("Authorization");
  size_t b = v.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = v.find_last_not_of(" \t\r\n\v\f");
  return v.substr(b, e - b + 1);
}

}  // namespace auth

namespace auth {
bool IsSinglePathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

platform::Status WriteFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail("open " + tmp + ": " + std::strerror(errno));
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return platform::fail("write " + tmp + ": " + err);
    }
    off += size_t(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return platform::fail("rename " + tmp + ": " + err);
  }
  return {};
}
}  // namespace auth
