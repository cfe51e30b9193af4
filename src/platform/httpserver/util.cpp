/*
 * Provides the common parts of an HTTP answer: status texts, plain-text errors, redirects, file
 * bodies, guessed content types and dates. Error and Redirect write through the given
 * ResponseWriter in the order HTTP sends things: headers, then WriteHeader, then the body. They
 * ignore a failed body write, whereas WriteFile reports it. The text and date helpers are plain
 * conversions that keep no state between calls.
 */
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/paths/paths.hpp"
#include "platform/httpserver/html.hpp"
#include "platform/httpserver/response_writer.hpp"

namespace platform::httpserver {

// The views point at string literals and stay valid for the whole run. An unlisted code, such as
// 306, gives an empty text.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Status ResponseWriter::Push(std::string_view) {
  return fail(kPushNotSupported, "feature not supported");
}

// Sends n bytes through Write in chunks: with full reads, 600 KiB go out as 256, 256 and 88 KiB. n
// must not be negative; 0 writes nothing and returns 0. An error does not tell how much was
// already written.
Result<int64_t> ResponseWriter::WriteFile(int fd, int64_t offset, int64_t n) {
  // Large reads: each one becomes one write to the connection (a few TLS records, or a few
  // HTTP/2 frames), and the file is read ahead by the kernel anyway.
  constexpr size_t kChunk = 256 << 10;
  std::unique_ptr<char[]> buf(new char[size_t(std::min<int64_t>(n, int64_t(kChunk)))]);
  int64_t done = 0;
  while (done < n) {
    size_t want = size_t(std::min<int64_t>(n - done, int64_t(kChunk)));
    // pread leaves the descriptor's own file position alone. A short read only advances done by
    // what came, and the next round asks for the rest.
    ssize_t got = ::pread(fd, buf.get(), want, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(kWriteError, std::string("read: ") + std::strerror(errno));
    // The file ended before n bytes were read. Returning done here would pass a short body off as
    // a success.
    if (got == 0) return fail(kWriteError, "read: unexpected EOF");
    auto w = Write(std::string_view(buf.get(), size_t(got)));
    if (!w) return std::unexpected(w.error());
    done += got;
  }
  return done;
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// A length set for the intended body would not fit the error text, so it is removed. The text goes
// out unescaped; the plain type and nosniff keep browsers from reading it as HTML. The handler is
// not ended: the caller must return itself.
void Error(ResponseWriter& w, std::string_view text, int code) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

// Works in one pass, so the '&' of a replacement is not escaped again. Quotes are replaced too,
// which lets Redirect put the result inside an href attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
// '%' is ASCII and passes through, so escapes already in the URL are not doubled.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}
}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  bool has_scheme = false;
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a ':'. "mailto:x"
  // has one; "a/b:c" stops at the '/' and ":x" has nothing before the colon, so both count as
  // relative.
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') { has_scheme = i > 0; break; }
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      break;
  }
  bool has_host = url.rfind("//", 0) == 0;
  if (!has_scheme && !has_host) {
    std::string oldpath = r.url.Path.empty() ? "/" : r.url.Path;
    if (url.empty() || url[0] != '/') {
      // With the request path "/a/b", the target "c" becomes "/a/c". In a path without '/', rfind
      // gives npos, npos + 1 wraps to 0, and the directory is empty.
      std::string olddir = oldpath.substr(0, oldpath.rfind('/') + 1);
      url = olddir + url;
    }
    // Set aside so that cleaning cannot alter slashes or dots inside the query.
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Remembered in case cleaning drops the final slash; the second test below keeps "/" from
    // becoming "//".
    bool trailing = !url.empty() && url.back() == '/';
    url = paths::Clean(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Must be read before the type is set below. When the handler chose a type itself, neither the
  // HTML type nor the link body is added. Otherwise GET gets both, and HEAD only the type.
  bool had_ct = w.header().Has("Content-Type");
  w.header().Set("Location", HexEscapeNonASCII(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD"))
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_ct && r.method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    (void)w.Write(body);
  }
}

namespace {
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return EqualFold(s.substr(0, prefix.size()), prefix);
}
bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }
}  // namespace

// Looks at no more than the first 512 bytes. Leading blanks are skipped for HTML and XML, while
// the other signatures must start at the very first byte. Empty input ends as plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(data[ws])) ++ws;
  std::string_view trimmed = data.substr(ws);
  static const char* html_sigs[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                    "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                    "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : html_sigs) {
    size_t n = std::strlen(sig);
    // The byte after the tag must be a blank or '>', so "<a href" is HTML but "<abbr>" is not
    // taken for "<A". The strict size test keeps trimmed[n] in range.
    if (trimmed.size() > n && HasPrefixFold(trimmed, sig) && IsTT(trimmed[n]))
      return "text/html; charset=utf-8";
  }
  if (trimmed.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  struct Exact { std::string_view sig; const char* ct; };
  // A signature that starts with a zero byte needs its explicit length: built from the bare
  // literal it would be empty and match every input.
  static const Exact exact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {"OggS", "application/ogg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& e : exact)
    if (data.substr(0, e.sig.size()) == e.sig) return e.ct;
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";
  for (unsigned char c : data) {
    // Control bytes mark binary data, except tab, line feed, form feed, carriage return and escape
    // (0x1B). Bytes from 0x80 up count as text, so UTF-8 passes.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The names come from fixed English tables, as HTTP requires, and do not follow the locale. 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HTTPDate(int64_t unix_seconds) {
  time_t t = time_t(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
           months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string HTTPDateNow() { return HTTPDate(int64_t(::time(nullptr))); }

// Tries the three HTTP date forms in turn; a form counts only when it uses up the whole text. The
// result is written only on success. The weekday must parse but is not checked against the date,
// since timegm ignores it.
bool ParseHTTPDate(std::string_view text, int64_t* unix_seconds) {
  std::string s(text);
  static const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                  "%a %b %e %H:%M:%S %Y"};
  for (const char* f : formats) {
    struct tm tm;
    // Cleared for each form, because a failed try may leave fields filled from the part it
    // matched.
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') {
      *unix_seconds = int64_t(timegm(&tm));
      return true;
    }
  }
  return false;
}

}  // namespace platform::httpserver
