/*
 * Finds the parts of a multipart body in a single sliding buffer and parses the header values that
 * describe them. NextPart drives the reader: it drains the current part through Chunk, steps over
 * the boundary line and has ReadHeaders fill the one Part object that is reused for each part.
 * Part's read methods call the same Chunk, so reading content and skipping it move the same
 * positions. Unread bytes lie between start_ and end_, and scanned_ marks how far the delimiter
 * search has got. Fill is the one place that takes bytes from the source, and it may move the
 * buffer's contents.
 */
#include "platform/errors/try.hpp"
#include "platform/multipart/multipart.hpp"

#include <cstring>

namespace platform::multipart {

namespace {

bool IsTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned they fail the second. NUL has to be turned away here as well, because strchr would
  // match it against the terminator of its list.
  if (c <= ' ' || c >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void SkipSpace(std::string_view v, size_t& i) {
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Walks the text once with i, which rests on a ';' or at the end whenever the parameter loop
// starts over. For example, Form-Data; Name="a\"b" gives the type form-data and the parameter name
// with the value a"b. A trailing ';' is accepted, while a repeated key, an empty unquoted value or
// an unclosed quote fails the whole parse.
Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v) {
  size_t i = 0;
  SkipSpace(v, i);
  size_t b = i;
  while (i < v.size() && v[i] != ';') ++i;
  std::string_view type = TrimSpace(v.substr(b, i - b));
  if (type.empty()) return fail("mime: no media type");
  for (char c : type)
    if (!IsTokenChar(c) && c != '/') return fail("mime: expected token after slash");
  std::pair<std::string, std::map<std::string, std::string>> out{Lower(type), {}};
  while (i < v.size()) {
    ++i;  // ';'
    SkipSpace(v, i);
    if (i >= v.size()) break;
    size_t kb = i;
    while (i < v.size() && IsTokenChar(v[i])) ++i;
    std::string key = Lower(v.substr(kb, i - kb));
    SkipSpace(v, i);
    if (key.empty() || i >= v.size() || v[i] != '=') return fail("mime: invalid media parameter");
    ++i;
    SkipSpace(v, i);
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next byte literal, so an escaped quote does not close the string.
        if (c == '\\' && i < v.size()) c = v[i++];
        value += c;
      }
      if (!closed) return fail("mime: invalid media parameter");
    } else {
      size_t vb = i;
      while (i < v.size() && IsTokenChar(v[i])) ++i;
      value = std::string(v.substr(vb, i - vb));
      if (value.empty()) return fail("mime: invalid media parameter");
    }
    if (out.second.count(key)) return fail("mime: duplicate parameter name");
    out.second[key] = std::move(value);
    SkipSpace(v, i);
    if (i < v.size() && v[i] != ';') return fail("mime: invalid media parameter");
  }
  return out;
}

std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  auto is_token = [](std::string_view v) {
    if (v.empty()) return false;
    for (char c : v)
      if (!IsTokenChar(c)) return false;
    return true;
  };
  std::string out;
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!is_token(type)) return "";
    out = Lower(type);
  } else {
    if (!is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1))) return "";
    out = Lower(type);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : params) {
    if (!is_token(name)) return "";
    out += "; ";
    out += Lower(name);
    bool encode = false;
    // One control or non-ASCII byte switches the whole value to the percent-encoded form. A tab
    // does not, as it can stand inside a quoted string.
    for (unsigned char c : value)
      if ((c < ' ' || c > '~') && c != '\t') encode = true;
    if (encode) {
      out += "*=utf-8''";
      for (unsigned char c : value) {
        // Spaces and separators are escaped here too, although they did not cause the encoding.
        // The two bytes C3 A9 come out as %C3%A9.
        if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || std::strchr("()<>@,;:\\\"/[]?=", c)) {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        } else {
          out += char(c);
        }
      }
      continue;
    }
    out += '=';
    if (is_token(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

Result<std::string> FormDataBoundary(std::string_view contentType) {
  static constexpr const char* kNot = "request Content-Type isn't multipart/form-data";
  if (contentType.empty()) return fail(kNotMultipart, kNot);
  auto mt = ParseMediaType(contentType);
  // A header that does not parse is reported just like one of another type. The type can be
  // compared exactly because ParseMediaType has lower-cased it; the boundary value keeps its case,
  // which matters when it is searched for in the body.
  if (!mt || mt->first != "multipart/form-data") return fail(kNotMultipart, kNot);
  auto it = mt->second.find("boundary");
  if (it == mt->second.end()) return fail(kMissingBoundary, "no multipart boundary param in Content-Type");
  // RFC 2046: 1 to 70 characters.
  if (it->second.empty() || it->second.size() > 70) return fail(kMalformed, "multipart: invalid boundary");
  return it->second;
}

Reader::Reader(Source src, std::string boundary, Limits limits)
    : src_(std::move(src)), delim_("\r\n--" + boundary), limits_(limits) {
  // Fill refuses to go on once unread bytes take up the whole buffer, so a small buffer_bytes is
  // raised until a full header block and a padded boundary line fit. With the default limits and a
  // 70-character boundary the floor is 16384 + 4 * 74 + 1024 = 17704, and the configured 262144
  // stands.
  cap_ = std::max(limits_.buffer_bytes, limits_.max_header_bytes + 4 * delim_.size() + 1024);
  buf_ = std::make_unique<char[]>(cap_);
  // The first boundary has no line end before it: one is put in front, so that every
  // boundary is found the same way and a preamble reads as a part that is skipped.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

// Appends one read from the source, giving false at the end of the body. It may shift the unread
// bytes to the front, which invalidates views handed out earlier and positions held in local
// variables; callers therefore start their loop again after it.
Result<bool> Reader::Fill() {
  if (eof_) return false;
  // Bytes are moved only when the tail is full or more than half the buffer is used up, so small
  // reads do not each pay for a memmove. The search position moves along: start_ 100 and scanned_
  // 150 become 0 and 50.
  if (start_ > 0 && (end_ == cap_ || start_ > cap_ / 2)) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
    start_ = 0;
  }
  if (end_ == cap_) return fail(kMessageTooLarge, "multipart: message too large");
  auto n = src_(buf_.get() + end_, cap_ - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  consumed_ += *n;
  return true;
}

// A delimiter at p is a boundary when "--" follows (the closing one) or optional blanks and
// a line end.
Reader::Boundary Reader::IsBoundaryAt(size_t p, bool* final) const {
  size_t i = p + delim_.size();
  // Two bytes must be there to tell a closing "--" from the start of a line end.
  if (i + 2 > end_) return Boundary::kNeedMore;
  if (buf_[i] == '-' && buf_[i + 1] == '-') {
    *final = true;
    return Boundary::kYes;
  }
  while (i < end_ && (buf_[i] == ' ' || buf_[i] == '\t')) {
    // Limits the run of blanks, so that the line is decided while it still fits in the buffer.
    if (i - p > delim_.size() + 1024) return Boundary::kNo;
    ++i;
  }
  if (i >= end_) return Boundary::kNeedMore;
  if (buf_[i] == '\n') return Boundary::kYes;
  if (buf_[i] != '\r') return Boundary::kNo;
  if (i + 1 >= end_) return Boundary::kNeedMore;
  return buf_[i + 1] == '\n' ? Boundary::kYes : Boundary::kNo;
}

// Gives out the next piece of content, at most max bytes, as a view into the buffer. An empty view
// means the part has ended, unless max was 0. No boundary starts between start_ and scanned_, so
// each search begins at the later of the two.
Result<std::string_view> Reader::Chunk(size_t max) {
  for (;;) {
    if (part_done_ || finished_ || max == 0) return std::string_view();
    size_t from = std::max(start_, scanned_);
    const char* base = buf_.get();
    const void* hit = end_ > from ? ::memmem(base + from, end_ - from, delim_.data(), delim_.size()) : nullptr;
    size_t avail;
    if (hit) {
      size_t p = static_cast<const char*>(hit) - base;
      // Content before the candidate is handed out first. The candidate itself is judged by a
      // later call, once start_ has reached it, and leaving scanned_ on it lets that search hit at
      // once.
      if (p > start_) {
        avail = p - start_;
        scanned_ = p;
      } else {
        bool fin = false;
        switch (IsBoundaryAt(p, &fin)) {
          case Boundary::kYes:
            part_done_ = true;
            final_ = fin;
            return std::string_view();
          case Boundary::kNo:
            // The delimiter text turned out to be content, such as a boundary followed by more
            // letters. Only its first byte is released, and the search resumes right behind it.
            scanned_ = p + 1;
            avail = 1;
            break;
          case Boundary::kNeedMore: {
            auto more = Fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) return fail(kUnexpectedEOF, "unexpected EOF");
            continue;
          }
        }
      }
    } else {
      // The tail may hold the beginning of a delimiter: keep it for the next look.
      size_t safe = end_ >= delim_.size() - 1 ? end_ - (delim_.size() - 1) : 0;
      // With a 10-byte delimiter and end_ at 100, safe is 91 and the last nine bytes are held
      // back. Without this clamp, safe could lie before start_ and the unsigned avail would wrap
      // around.
      if (safe < start_) safe = start_;
      scanned_ = std::max(scanned_, safe);
      if (safe == start_) {
        auto more = Fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return fail(kUnexpectedEOF, "unexpected EOF");
        continue;
      }
      avail = safe - start_;
    }
    size_t n = std::min(avail, max);
    std::string_view out(base + start_, n);
    start_ += n;
    return out;
  }
}

// Reads lines up to the blank one that ends the header block, then takes the names from
// Content-Disposition. Line ends count towards the byte limit; folded lines count towards it too,
// but not towards the field limit.
Status Reader::ReadHeaders(Part& part) {
  size_t used = 0, fields = 0;
  for (;;) {
    const char* base = buf_.get();
    const void* nl = end_ > start_ ? std::memchr(base + start_, '\n', end_ - start_) : nullptr;
    if (!nl) {
      // Stops an endless line before more of it is buffered. The subtraction cannot wrap, since
      // used was checked against the limit after the previous line.
      if (end_ - start_ > limits_.max_header_bytes - used)
        return fail(kMessageTooLarge, "multipart: message too large");
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail(kUnexpectedEOF, "multipart: NextPart: unexpected EOF");
      continue;
    }
    size_t e = static_cast<const char*>(nl) - buf_.get();
    std::string_view line(buf_.get() + start_, e - start_);
    used += line.size() + 1;
    if (used > limits_.max_header_bytes) return fail(kMessageTooLarge, "multipart: message too large");
    start_ = e + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !part.header_.empty()) {
      // A folded line continues the previous field.
      auto fieldsCopy = part.header_.Fields();
      auto& last = fieldsCopy.back();
      // The continuation is joined with a single space, so "a" followed by an indented "b" becomes
      // "a b". The header is then rebuilt field by field in the same order.
      std::string value = last.second + " " + std::string(TrimSpace(line));
      part.header_.clear();
      fieldsCopy.back().second = value;
      for (auto& [k, v] : fieldsCopy) part.header_.Add(k, v);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail(kMalformed, "malformed MIME header line: " + std::string(line.substr(0, 128)));
    if (++fields > limits_.max_header_fields) return fail(kMessageTooLarge, "multipart: message too large");
    std::string_view key = line.substr(0, colon);
    for (char c : key)
      if (!IsTokenChar(c)) return fail(kMalformed, "malformed MIME header line: " + std::string(line.substr(0, 128)));
    part.header_.Add(httpserver::CanonicalHeaderKey(key), TrimSpace(line.substr(colon + 1)));
  }
  std::string cd = part.header_.Get("Content-Disposition");
  if (!cd.empty()) {
    // A Content-Disposition that does not parse is no error: the names stay empty, and ReadForm
    // then drops the part. A file name is taken under any disposition, a form name only under
    // form-data.
    if (auto mt = ParseMediaType(cd)) {
      part.disposition_ = mt->first;
      if (mt->first == "form-data") {
        if (auto it = mt->second.find("name"); it != mt->second.end()) part.form_name_ = it->second;
      }
      if (auto it = mt->second.find("filename"); it != mt->second.end()) part.file_name_ = it->second;
    }
  }
  return ok();
}

Result<Part*> Reader::NextPart() {
  if (finished_) return nullptr;
  // Skip the rest of the current part (or the preamble).
  while (!part_done_) {
    auto c = Chunk(SIZE_MAX);
    if (!c) {
      if (!started_ && c.error().is(kUnexpectedEOF)) return fail(kUnexpectedEOF, "multipart: NextPart: EOF");
      return std::unexpected(c.error());
    }
  }
  started_ = true;
  // Consume the boundary line.
  start_ += delim_.size();
  scanned_ = start_;
  if (final_) {
    finished_ = true;
    // Steps over the closing "--". What follows it is not parsed, and later calls return null at
    // once.
    start_ += 2;
    return nullptr;
  }
  while (start_ < end_ && (buf_[start_] == ' ' || buf_[start_] == '\t')) ++start_;
  if (start_ < end_ && buf_[start_] == '\r') ++start_;
  ++start_;  // '\n' (checked by IsBoundaryAt)
  // The same object is overwritten for each part, so pointers and name references from the
  // previous part now show the new one.
  part_ = Part();
  part_.r_ = this;
  part_done_ = false;
  KOVA_TRY(ReadHeaders(part_));
  scanned_ = start_;
  return &part_;
}

// May return fewer than n bytes while more content follows, so callers loop until they get 0.
Result<size_t> Part::Read(char* dst, size_t n) {
  auto c = r_->Chunk(n);
  if (!c) return std::unexpected(c.error());
  if (!c->empty()) std::memcpy(dst, c->data(), c->size());
  return c->size();
}

Result<std::string_view> Part::ReadView(size_t max) { return r_->Chunk(max); }

}  // namespace platform::multipart
