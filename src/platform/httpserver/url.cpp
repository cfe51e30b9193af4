/*
 * Splits request targets into parts, decodes and re-encodes their escapes, and turns raw queries
 * into key-value lists and back. One encoder and one decoder do the byte work; the public
 * functions pick path or query rules. ParseRequestURI keeps the client's spelling of a path only
 * when encoding the decoded path gives something else, and EscapedPath checks that spelling
 * against Path before String or RequestURI uses it. A malformed escape in a path fails the parse,
 * while one in a query costs only its pair.
 */
#include "platform/httpserver/url.hpp"

namespace platform::httpserver {

namespace {
enum class Mode { kPath, kPathSegment, kQueryComponent };

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes outside the listed punctuation, such as blanks, '%', '*' and those from 0x80 up, are
// escaped in each mode. A path keeps '/' but escapes '?', which would otherwise start the query.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQueryComponent: return true;
      }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte is unsigned so that both of its halves index the hex table within 0 to 15: the UTF-8
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: for "%4", i + 2 is 2, equal to the size, so it
      // fails before s[i + 2] is read.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return fail(kURLError, "invalid URL escape \"" + std::string(bad) + "\"");
      }
      out += char(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Go's validEncoded: whether s is an acceptable escaped form of a path.
bool ValidEncoded(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']':
        continue;
      // Passes without a look at the digits after it; EscapedPath decodes the path next and so
      // catches a malformed escape.
      case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}
}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string EscapePath(std::string_view s) { return Escape(s, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return m_.count(std::string(key)) > 0; }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and "a" alone gives the key with
    // an empty value.
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !val) continue;
    v.Add(std::move(*k), std::move(*val));
  }
  return v;
}

std::string URL::EscapedPath() const {
  // RawPath counts only while it still decodes to Path, so code that changes Path alone gets the
  // new path escaped, not the old spelling.
  if (!RawPath.empty() && ValidEncoded(RawPath)) {
    auto p = PathUnescape(RawPath);
    if (p && *p == Path) return RawPath;
  }
  // Escaping would turn this into "%2A".
  if (Path == "*") return "*";
  return EscapePath(Path);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Host.empty() || !Scheme.empty()) out += "//" + Host;
  std::string p = EscapedPath();
  if (!p.empty() && p[0] != '/' && !Host.empty()) out += '/';
  out += p;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapePath(Fragment);
  return out;
}

Values URL::Query() const { return ParseQuery(RawQuery); }

std::string URL::RequestURI() const {
  std::string p = EscapedPath();
  if (p.empty()) p = "/";
  if (!RawQuery.empty()) p += "?" + RawQuery;
  return p;
}

Result<URL> ParseRequestURI(std::string_view target) {
  URL u;
  if (target.empty()) return fail(kURLError, "empty url");
  if (target == "*") {
    u.Path = "*";
    return u;
  }
  // The query is cut off first, so a "://" or '/' inside it cannot be taken for part of the
  // address.
  size_t q = target.find('?');
  std::string_view rest = target.substr(0, q);
  if (q != std::string_view::npos) u.RawQuery = std::string(target.substr(q + 1));
  if (rest.empty() || rest[0] != '/') {
    // Absolute form: scheme "://" authority path.
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0)
      return fail(kURLError, "parse \"" + std::string(target) + "\": invalid URI for request");
    u.Scheme = std::string(rest.substr(0, colon));
    for (char& c : u.Scheme) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    rest = rest.substr(colon + 3);
    size_t slash = rest.find('/');
    u.Host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto p = PathUnescape(rest);
  if (!p) return fail(kURLError, "parse \"" + std::string(target) + "\": " + p.error().text());
  u.Path = std::move(*p);
  // "/a%20b" decodes to "/a b" and encodes back to itself, so RawPath stays empty; "/a%2Fb"
  // decodes to "/a/b", which encodes differently, so the client's spelling is kept.
  if (EscapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return u;
}

}  // namespace platform::httpserver
