// PEM blocks as Go's encoding/pem reads and writes them.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include "platform/tls/tls.hpp"

namespace platform::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one character of the standard alphabet to its 6-bit value; -1 marks anything else,
// including '=' and white space, which b64decode handles before calling this.
int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space is ignored. Absent on malformed input.
std::optional<std::string> b64decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0, pad = 0, n = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++n;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = b64value(c);
    if (v < 0) return std::nullopt;
    ++n;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      // At most 12 bits are pending here, so older bits may fall off the top of acc. For "TWE=",
      // T=19 and W=22 give 1238; shifting by 4 yields 77 ('M'), and E=4 then completes 97 ('a').
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // n counts alphabet characters and padding, so unpadded input fails the first test. "A===" has n
  // = 4 and passes it, but fails on pad = 3.
  if (n % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

std::string b64encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over and still fill a group of four: "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off one line (without its line end).
std::string_view next_line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
  // A last line without '\n' is returned whole and leaves rest empty, so callers see the end of
  // the text as an empty rest.
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Tries to decode a block that starts at the beginning of `at` (which begins with kBegin).
// On success `at` is advanced past the END line.
std::optional<PEMBlock> decode_at(std::string_view& at) {
  // Works on a copy, so a failed attempt leaves the caller's view where it was.
  std::string_view rest = at;
  std::string_view first = next_line(rest);
  // In range because kBegin contains no line end, so the first line is at least that long.
  std::string_view typeLine = first.substr(kBegin.size());
  // The length test comes first, since the subtraction would wrap for a short line. Anything after
  // the closing dashes, even a space, rejects the block.
  if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes)
    return std::nullopt;
  PEMBlock b;
  b.Type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));
  // Headers: "Key: Value" lines up to a blank line.
  std::string_view probe = rest;
  // Peeks through a second view without consuming the line. Base64 has no ':', so a colon on the
  // first line can only mean headers.
  std::string_view l = next_line(probe);
  if (l.find(':') != std::string_view::npos && l.rfind(kEnd, 0) != 0) {
    while (true) {
      std::string_view before = rest;
      std::string_view line = next_line(rest);
      if (trim(line).empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || line.rfind(kEnd, 0) == 0) {
        // No blank line came before the body: the line is put back so that it is decoded as body
        // text.
        rest = before;
        break;
      }
      b.Headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
      if (rest.empty()) return std::nullopt;
    }
  }
  // The END line must carry the same type as the BEGIN line. If it is missing, the search may
  // reach the END of a later block, but the dashes in between make b64decode fail.
  std::string endMarker = std::string(kEnd) + b.Type + std::string(kDashes);
  size_t endAt = rest.find(endMarker);
  if (endAt == std::string_view::npos) return std::nullopt;
  auto body = b64decode(rest.substr(0, endAt));
  if (!body) return std::nullopt;
  b.Bytes = std::move(*body);
  rest = rest.substr(endAt + endMarker.size());
  next_line(rest);  // the remainder of the END line
  at = rest;
  return b;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view& data) {
  // data is written only on success; when nothing is found the caller's view stays unchanged.
  std::string_view scan = data;
  while (true) {
    size_t at = scan.find(kBegin);
    if (at == std::string_view::npos) return std::nullopt;
    // A block must start at the beginning of a line.
    if (at != 0 && scan[at - 1] != '\n') {
      scan = scan.substr(at + kBegin.size());
      continue;
    }
    std::string_view from = scan.substr(at);
    if (auto b = decode_at(from)) {
      data = from;
      return b;
    }
    // Resumes just after this BEGIN marker, not after the broken block's end, so a good block that
    // follows it is still found.
    scan = scan.substr(at + kBegin.size());
  }
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view data) {
  std::vector<PEMBlock> out;
  while (auto b = DecodePEM(data)) out.push_back(std::move(*b));
  return out;
}

std::string EncodePEM(const PEMBlock& b) {
  std::string out = std::string(kBegin) + b.Type + std::string(kDashes) + "\n";
  if (!b.Headers.empty()) {
    for (const auto& [k, v] : b.Headers) out += k + ": " + v + "\n";
    // The blank line ends the headers, which is where decode_at stops reading them.
    out += "\n";
  }
  std::string enc = b64encode(b.Bytes);
  // Breaks the text into lines of 64 characters: 100 bytes encode to 136 characters, giving lines
  // of 64, 64 and 8. An empty body gives no line.
  for (size_t i = 0; i < enc.size(); i += 64) out += enc.substr(i, 64) + "\n";
  out += std::string(kEnd) + b.Type + std::string(kDashes) + "\n";
  return out;
}

Error FileError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  // Lowers the first letter, as in "no such file or directory", unless the second is a capital
  // too, which suggests an abbreviation.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = char(msg[0] - 'A' + 'a');
  return Error(std::string(op) + " " + std::string(path) + ": " + msg);
}

std::string OpenSSLErrorText(std::string_view what) {
  // Peeking leaves the queue intact; it is emptied below, after the text has been copied out.
  unsigned long e = ERR_peek_last_error();
  std::string out(what);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(FileError("open", path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(FileError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace platform::tls
