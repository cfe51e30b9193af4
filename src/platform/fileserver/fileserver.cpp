/*
 * Serves files and directory listings from a FileSystem over HTTP, with conditional requests, byte
 * ranges and stored gzip members. A request path is cleaned, opened and redirected to its
 * canonical form where needed; a directory is then answered by its index page or a listing, and a
 * file by ServeContent. That function settles the preconditions first, then the content type, then
 * gzip or ranges, and writes the body last, because the status and headers have to be final before
 * the first body byte. Validators are read from the response headers, so an Etag has to be set
 * there before ServeContent is called.
 */
#include "platform/fileserver/fileserver.hpp"

#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/httpserver/html.hpp"
#include "platform/paths/paths.hpp"
#include "platform/strconv/strconv.hpp"

namespace platform::fileserver {

namespace hs = platform::httpserver;

namespace {

// Outcome of one conditional header: kNone means that it is absent or cannot be applied, so the
// next check decides. kTrue and kFalse say whether the condition holds, not whether the content is
// sent.
enum class Cond { kNone, kTrue, kFalse };

// The Unix epoch counts as unknown too, so a file stamped 1970-01-01 00:00:00 UTC gets no
// Last-Modified and no date checks.
bool IsZeroTime(const platform::Time& t) { return t.IsZero() || t.UnixSec() == 0; }

void SetLastModified(hs::ResponseWriter& w, const platform::Time& t) {
  if (!IsZeroTime(t)) w.header().Set("Last-Modified", hs::HTTPDate(t.UnixSec()));
}

// A 304 has no body, so the headers describing one are removed. Last-Modified goes as well when
// there is an Etag, which is the stronger validator.
void WriteNotModified(hs::ResponseWriter& w) {
  auto& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

bool GetOrHead(const hs::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Whether an entity-tag list holds "*" or a tag equal to the answer's ETag.
Cond MatchETagList(std::string_view list, const std::string& etag, bool weak_ok) {
  bool any = false;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    any = true;
    if (list[i] == '*') return Cond::kFalse;  // caller maps "*" itself
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view tag = list.substr(i, j - i);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    std::string_view a = tag, b = etag;
    // Weak comparison ignores the W/ mark on both sides, so W/"a" matches "a". Strong comparison
    // needs equal text and refuses a weak tag even when both sides are W/"a".
    if (weak_ok) {
      if (a.rfind("W/", 0) == 0) a.remove_prefix(2);
      if (b.rfind("W/", 0) == 0) b.remove_prefix(2);
    }
    // An empty etag means that the response has none, and then no listed tag can match.
    if (!etag.empty() && a == b && (weak_ok || tag.rfind("W/", 0) != 0)) return Cond::kTrue;
    i = j;
  }
  return any ? Cond::kNone : Cond::kNone;
}

// Uses strong comparison. A header that is present but matches nothing gives kFalse, and so does a
// response without an Etag, unless the header starts with "*".
Cond CheckIfMatch(hs::ResponseWriter& w, hs::Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string_view v = im;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.rfind("*", 0) == 0) return Cond::kTrue;
  return MatchETagList(v, w.header().Get("Etag"), false) == Cond::kTrue ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(hs::Request& r, const platform::Time& mod) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(mod)) return Cond::kNone;
  int64_t t;
  if (!hs::ParseHTTPDate(ius, &t)) return Cond::kNone;
  // An equal second counts as unmodified, since HTTP dates carry no fractions.
  return mod.UnixSec() <= t ? Cond::kTrue : Cond::kFalse;
}

// The sense is reversed against If-Match: a matching tag makes the condition false, because the
// client already has this content. Weak comparison is enough for that.
Cond CheckIfNoneMatch(hs::ResponseWriter& w, hs::Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string_view v = inm;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.rfind("*", 0) == 0) return Cond::kFalse;
  return MatchETagList(v, w.header().Get("Etag"), true) == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(hs::Request& r, const platform::Time& mod) {
  if (!GetOrHead(r)) return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mod)) return Cond::kNone;
  int64_t t;
  if (!hs::ParseHTTPDate(ims, &t)) return Cond::kNone;
  // Dates have whole seconds: compare the truncated modification time.
  return mod.UnixSec() <= t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a range may be added to what the client already holds. A value starting with a
// quote or W/ is a tag, anything else a date. Pieces of different versions must not be joined, so
// a weak tag, an unknown time or an unreadable date gives kFalse and the whole content is sent.
Cond CheckIfRange(hs::ResponseWriter& w, hs::Request& r, const platform::Time& mod) {
  if (!GetOrHead(r)) return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir[0] == '"' || ir.rfind("W/", 0) == 0) {
    std::string etag = w.header().Get("Etag");
    return (!etag.empty() && ir == etag && ir.rfind("W/", 0) != 0) ? Cond::kTrue : Cond::kFalse;
  }
  if (IsZeroTime(mod)) return Cond::kFalse;
  int64_t t;
  if (!hs::ParseHTTPDate(ir, &t)) return Cond::kFalse;
  // Has to be the same second, unlike the other date checks: a file that is older than the date
  // given is also a different version.
  return mod.UnixSec() == t ? Cond::kTrue : Cond::kFalse;
}

// Returns true when the answer is complete; *range gets the Range header to honour.
bool CheckPreconditions(hs::ResponseWriter& w, hs::Request& r, const platform::Time& mod, std::string* range) {
  Cond ch = CheckIfMatch(w, r);
  // The date headers are fallbacks. If-Unmodified-Since counts only when If-Match gave no verdict,
  // and If-Modified-Since below only when If-None-Match gave none.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, mod);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      // For GET and HEAD a match means that the client's copy is current, hence 304. For other
      // methods it means that the precondition failed, hence 412.
      if (GetOrHead(r)) WriteNotModified(w);
      else w.WriteHeader(412);
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mod) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    default:
      break;
  }
  *range = r.header.Get("Range");
  // Only kFalse drops the range: without an If-Range header the result is kNone and the range
  // stands.
  if (!range->empty() && CheckIfRange(w, r, mod) == Cond::kFalse) range->clear();
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The end in the header is inclusive: start 0 and length 100 of 1000 bytes gives "bytes
  // 0-99/1000". A length of 0 would put the end before the start, so ParseRange never stores one.
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Go's strconv.ParseInt(s, 10, 64) as parseRange calls it.
bool ParseInt(std::string_view s, int64_t* v) {
  auto r = platform::strconv::ParseInt(s, 10, 64);
  if (r) *v = *r;
  return r.has_value();
}

// Whether a Range header names a unit other than bytes ("items=0-1"): such a header is
// ignored and the whole content served, as RFC 9110 asks. Units compare without case.
bool OtherRangeUnit(std::string_view s) {
  size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view unit = s.substr(0, eq);
  for (char c : unit)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;  // not a unit token: a malformed header
  // A malformed header has returned false above, so it goes on to ParseRange and becomes an error
  // there instead of being ignored.
  return !(unit.size() == 5 && strncasecmp(unit.data(), "bytes", 5) == 0);
}

// Go's parseRange: "" error means no error; "invalid range: failed to overlap" is the 416 case.
// Unlike Go's, a suffix of zero bytes ("bytes=-0") selects nothing, so it is unsatisfiable
// rather than an empty range with an inverted Content-Range (so is any suffix of an empty
// content, which is then served whole).
std::string ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  if (s.empty() || OtherRangeUnit(s)) return "";
  constexpr size_t b = 6;  // "bytes="
  if (s.size() < b || strncasecmp(s.data(), "bytes=", b) != 0) return "invalid range";
  bool no_overlap = false;
  std::string_view rest = s.substr(b);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = Trim(rest.substr(0, comma));
    // Empty list items are skipped, so "bytes=0-9,,20-29" yields two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return "invalid range";
      std::string_view start = Trim(ra.substr(0, dash)), end = Trim(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        int64_t i;
        if (end.empty() || end[0] == '-' || !ParseInt(end, &i) || i < 0) return "invalid range";
        // One range that cannot be satisfied does not spoil the others. It is only noted, and
        // becomes an error at the end if no range was stored.
        if (i == 0 || size == 0) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        // A suffix longer than the content means all of it, so "bytes=-5000" of 1000 bytes starts
        // at 0.
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        int64_t i;
        if (!ParseInt(start, &i) || i < 0) return "invalid range";
        if (i >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        r.start = i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          int64_t e;
          if (!ParseInt(end, &e) || r.start > e) return "invalid range";
          if (e >= size) e = size - 1;
          r.length = e - r.start + 1;
        }
      }
      out->push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (no_overlap && out->empty()) return "invalid range: failed to overlap";
  return "";
}

// Carries the query string over to the new address, which would otherwise lose it.
void LocalRedirect(hs::ResponseWriter& w, hs::Request& r, std::string new_path) {
  if (!r.url.RawQuery.empty()) new_path += "?" + r.url.RawQuery;
  w.header().Set("Location", new_path);
  w.WriteHeader(301);
}

// Drops trailing slashes before taking the last segment, so "/a/docs/" gives "docs". The root
// stays "/", because the loop leaves the last character alone.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Sends fixed texts, so the details of the underlying error do not reach the client.
void ErrorFor(hs::ResponseWriter& w, const platform::Error& e) {
  if (e.is(kNotExist)) hs::Error(w, "404 page not found", 404);
  else if (e.is(kPermission)) hs::Error(w, "403 Forbidden", 403);
  else hs::Error(w, "500 Internal Server Error", 500);
}

void DirList(hs::ResponseWriter& w, File& f) {
  auto entries = f.Readdir(-1);
  if (!entries) {
    hs::Error(w, "Error reading directory", 500);
    return;
  }
  // Sorted by name so that the listing does not depend on the order in which Readdir returns the
  // entries.
  std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<pre>\n";
  for (const auto& e : *entries) {
    std::string name = e.name + (e.is_dir ? "/" : "");
    std::string href = hs::EscapePath(name);
    // In a relative link, text before a colon in the first segment reads as a URL scheme. A file
    // "a:b" is therefore linked with a leading "./".
    if (auto colon = name.find(':'); colon != std::string::npos && name.find('/') > colon) href = "./" + href;
    out += "<a href=\"" + href + "\">" + hs::HTMLEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

// Each of the 30 bytes becomes two hex digits, so the boundary has 60 characters, and none of them
// needs quoting in the Content-Type header.
std::string Boundary() {
  unsigned char raw[30];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Copies n bytes of the file from its current position to the answer: a file with a
// descriptor goes through the answer's file path (the kernel copies it where it can).
bool CopyN(hs::ResponseWriter& w, File& f, int64_t n) {
  if (int fd = f.NativeHandle(); fd >= 0) {
    // The position is taken from the file, so both paths start where the caller's last Seek or
    // Read left it. WriteFile is given an explicit offset, and the file is afterwards moved on by
    // the count it reports.
    auto at = f.Seek(0, Whence::kCurrent);
    if (!at) return false;
    auto sent = w.WriteFile(fd, *at, n);
    if (!sent) return false;
    return bool(f.Seek(*at + *sent, Whence::kStart));
  }
  std::string buf(256 * 1024, '\0');
  while (n > 0) {
    auto got = f.Read(buf.data(), size_t(std::min<int64_t>(n, int64_t(buf.size()))));
    // The file ending before n bytes counts as failure, just like a read error, since the
    // announced length can no longer be met.
    if (!got || *got == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *got))) return false;
    n -= int64_t(*got);
  }
  return true;
}

// Whether Accept-Encoding admits gzip: "gzip" or "*" listed without q=0.
bool AcceptsGzip(const hs::Request& r) {
  for (const std::string& value : r.header.Values("Accept-Encoding")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t semi = item.find(';');
      std::string name(Trim(item.substr(0, semi)));
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (name != "gzip" && name != "*") continue;
      if (semi == std::string_view::npos) return true;
      std::string_view param = Trim(item.substr(semi + 1));
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
      // q=0, q=0.0, q=0.000 refuse the coding; any other weight admits it.
      std::string_view q = param.substr(2);
      // The weight is zero only if it starts with 0 and the rest is dots and zeros: "0.000"
      // refuses, while "0.5" stops at the 5 and admits.
      bool zero = !q.empty() && q[0] == '0';
      for (size_t i = 1; zero && i < q.size(); ++i) zero = q[i] == '.' || q[i] == '0';
      if (!zero) return true;
    }
  }
  return false;
}

}  // namespace

// Looks at the last extension without regard to case, so "A.PNG" gives image/png. A dot in a
// directory name does not count: "v1.2/readme" has a slash after the dot and gives "".
// ServeContent takes "" as the sign to inspect the content.
std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct E {
    const char* ext;
    const char* type;
  };
  static const E table[] = {
      {".avif", "image/avif"},       {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},         {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},        {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".wasm", "application/wasm"},
      {".webp", "image/webp"},       {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"}, {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& e : table)
    if (ext == e.ext) return e.type;
  return "";
}

void ServeContent(hs::ResponseWriter& w, hs::Request& r, const std::string& name, platform::Time modtime,
                  int64_t size, File& content) {
  // Set before the preconditions, because WriteNotModified decides whether the header stays.
  SetLastModified(w, modtime);
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, &range_header)) return;
  int code = 200;
  std::string ctype;
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      std::string buf(512, '\0');
      size_t n = 0;
      // A single read may return fewer bytes than asked for, so reading goes on until 512 are
      // there or the file ends. A read error also ends the loop, and the type is then judged from
      // what has arrived.
      while (n < buf.size()) {
        auto got = content.Read(buf.data() + n, buf.size() - n);
        if (!got || *got == 0) break;
        n += *got;
      }
      ctype = hs::DetectContentType(std::string_view(buf.data(), n));
      // The inspection moved the file position, and a whole-file answer is copied from the current
      // position. Without this step it would lack its first bytes.
      if (!content.Seek(0, Whence::kStart)) {
        hs::Error(w, "seeker can't seek", 500);
        return;
      }
    }
    w.header().Set("Content-Type", ctype);
  } else {
    ctype = w.header().Get("Content-Type");
  }
  // A file stored gzipped goes out as its stored member when the client takes gzip and asked
  // for no range; ranges and other clients get the plain bytes.
  if (std::string_view member = content.GzipMember(); !member.empty()) {
    // Added even when the plain bytes go out, because a cache has to know that the answer depends
    // on Accept-Encoding.
    w.header().Add("Vary", "Accept-Encoding");
    // A range counts positions in the plain bytes, so it rules out the stored member. A
    // Content-Encoding that is already set also leaves the headers as they are.
    if (range_header.empty() && AcceptsGzip(r) && w.header().Get("Content-Encoding").empty()) {
      w.header().Set("Content-Encoding", "gzip");
      w.header().Set("Content-Length", std::to_string(member.size()));
      w.WriteHeader(200);
      if (r.method != "HEAD") (void)w.Write(member);
      return;
    }
  }
  std::vector<ByteRange> ranges;
  std::string err = ParseRange(range_header, size, &ranges);
  // No range can overlap empty content, so the header is ignored and the answer is a plain 200 of
  // length 0.
  if (err == "invalid range: failed to overlap" && size == 0) {
    ranges.clear();
  } else if (!err.empty()) {
    if (err == "invalid range: failed to overlap")
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    hs::Error(w, err, 416);
    return;
  }
  int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // Ranges that add up to more than the content must overlap, and sending the whole file is
  // cheaper. "bytes=0-,0-" of 1000 bytes adds up to 2000 and is answered with 200 and one copy.
  if (sum > size) ranges.clear();

  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges.size() == 1) {
    if (!content.Seek(ranges[0].start, Whence::kStart)) {
      hs::Error(w, "seek failed", 416);
      return;
    }
    send_size = ranges[0].length;
    code = 206;
    w.header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    // The part heads are built before anything is sent, because Content-Length has to count them
    // along with the data and the closing boundary. The loop that writes the body uses these same
    // strings, so a change to their form belongs here.
    boundary = Boundary();
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary belongs to the boundary and not to the preceding data, so
      // the first part, which has none before it, starts without one.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].ContentRange(size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += int64_t(head.size()) + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    // Has to be the same text as the closing line written after the last part, or the announced
    // length is wrong.
    send_size += int64_t(("\r\n--" + boundary + "--\r\n").size());
    code = 206;
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) w.header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (ranges.size() > 1) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Status and length are already out, so a failure from here on can only stop the body; an
      // error page is no longer possible.
      if (!w.Write(part_heads[i])) return;
      if (!content.Seek(ranges[i].start, Whence::kStart)) return;
      if (!CopyN(w, content, ranges[i].length)) return;
    }
    (void)w.Write("\r\n--" + boundary + "--\r\n");
    return;
  }
  // Covers the whole file and the single range alike: the latter was positioned by the Seek above,
  // and send_size holds its length.
  CopyN(w, content, send_size);
}

void ServeFS(hs::ResponseWriter& w, hs::Request& r, const FileSystem& fs) {
  std::string upath = r.url.Path;
  // The slash is also written back to the request, so the url checks below have at least one
  // character to look at. StripPrefix can hand over such paths: removing "/static/" from
  // "/static/a.css" leaves "a.css".
  if (upath.empty() || upath[0] != '/') {
    upath = "/" + upath;
    r.url.Path = upath;
  }
  std::string name = platform::paths::Clean(upath);
  constexpr std::string_view kIndex = "/index.html";
  const std::string& url = r.url.Path;
  // Gives the index page one address: "/docs/index.html" is sent to "./", which resolves to
  // "/docs/". This comes before the open, so it does not depend on whether the file exists.
  if (url.size() >= kIndex.size() && url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    LocalRedirect(w, r, "./");
    return;
  }
  auto f = fs.Open(name);
  if (!f) {
    ErrorFor(w, f.error());
    return;
  }
  auto d = (*f)->Stat();
  if (!d) {
    ErrorFor(w, d.error());
    return;
  }
  if (d->is_dir) {
    // Without the final slash, relative links in the page would resolve against the parent
    // directory. "/docs" is redirected to "docs/".
    if (url.back() != '/') {
      LocalRedirect(w, r, BaseName(url) + "/");
      return;
    }
  } else if (url.back() == '/') {
    // The reverse case: "/x/a.txt/" is sent to "../a.txt", which resolves to "/x/a.txt".
    LocalRedirect(w, r, "../" + BaseName(url));
    return;
  }
  std::unique_ptr<File> file = std::move(*f);
  FileInfo info = *d;
  if (info.is_dir) {
    // Trailing slashes go first because kIndex brings its own: the root "/" becomes "" and then
    // "/index.html".
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += kIndex;
    // A missing or unreadable index page is not an error. file and info then still describe the
    // directory, which is listed below.
    if (auto ff = fs.Open(index)) {
      if (auto dd = (*ff)->Stat()) {
        info = *dd;
        file = std::move(*ff);
      }
    }
  }
  if (info.is_dir) {
    // A listing has only the directory's modification time as validator, so the tag and range
    // checks in ServeContent are not used for it.
    if (CheckIfModifiedSince(r, info.mod_time) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, info.mod_time);
    DirList(w, *file);
    return;
  }
  ServeContent(w, r, info.name, info.mod_time, info.size, *file);
}

// The handler holds its own share of the file system, which therefore lives at least as long as
// the handler.
hs::Handler FileServer(std::shared_ptr<const FileSystem> fs) {
  return [fs](hs::ResponseWriter& w, hs::Request& r) { ServeFS(w, r, *fs); };
}

// Keeps only a reference, so the file system has to outlive the handler and its copies.
hs::Handler FileServer(const FileSystem& fs) {
  return [&fs](hs::ResponseWriter& w, hs::Request& r) { ServeFS(w, r, fs); };
}

hs::Handler StripPrefix(std::string prefix, hs::Handler h) {
  return [prefix, h](hs::ResponseWriter& w, hs::Request& r) {
    if (prefix.empty()) {
      h(w, r);
      return;
    }
    if (r.url.Path.rfind(prefix, 0) != 0) {
      hs::NotFound(w, r);
      return;
    }
    std::string raw = r.url.RawPath;
    // RawPath is the escaped form of the path and may be empty. When it is set, it has to start
    // with the escaped prefix and is shortened as well, so that both forms go on naming the same
    // resource.
    if (!raw.empty()) {
      std::string ep = hs::EscapePath(prefix);
      if (raw.rfind(ep, 0) != 0) {
        hs::NotFound(w, r);
        return;
      }
      raw = raw.substr(ep.size());
    }
    // The inner handler works on the caller's own request object, so the URL is put back
    // afterwards for code that uses the request once this handler returns. The whole URL is saved
    // because ServeFS, for one, may change the path too.
    hs::URL saved = r.url;
    r.url.Path = r.url.Path.substr(prefix.size());
    r.url.RawPath = raw;
    h(w, r);
    r.url = saved;
  };
}

}  // namespace platform::fileserver
