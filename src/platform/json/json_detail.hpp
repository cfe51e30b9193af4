// Shared internals of the JSON encoder and decoder: field plans, time text, UTF-8 and the
// validating scanner. Included only by this directory's sources.
#pragma once

#include "platform/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>


namespace platform::json::detail {

using reflect::Field;
using reflect::Kind;
using reflect::TypeInfo;

// Field plans: the JSON view of a record, with embedded records' fields promoted.
struct PlanField {
  std::vector<const Field*> path;  // embedded records first, the field itself last
  const TypeInfo* type;
  std::string name;        // JSON key
  std::string key_prefix;  // "key": escaped, ready to append
  bool omit_empty;
  bool non_nil;
  size_t depth;
  bool tagged;
  std::vector<size_t> index;  // position of each step, for declaration order
};

struct Plan {
  std::vector<PlanField> fields;
  std::unordered_map<std::string, size_t> exact;  // key -> field
};

// The plan of a record type, built once per type and cached.
const Plan& plan_of(const TypeInfo& t);

inline const void* field_addr(const PlanField& pf, const void* rec) {
  for (const Field* f : pf.path) rec = f->caddr(rec);
  return rec;
}
inline void* field_addr(const PlanField& pf, void* rec) {
  for (const Field* f : pf.path) rec = f->addr(rec);
  return rec;
}

// Time text (RFC 3339 with nanoseconds) as Go writes and reads it.
// The text is written to buf (at least kTimeTextMax bytes, quotes included); returns its length.
constexpr size_t kTimeTextMax = 48;
Result<size_t> format_time(char* buf, const Time& t);
Result<Time> parse_time(std::string_view s);

// Decodes one UTF-8 sequence as Go's utf8.DecodeRuneInString does; size 1 with rune -1 when
// invalid.
inline int decode_rune(const unsigned char* p, size_t n, size_t& size) {
  unsigned c = p[0];
  if (c < 0x80) return size = 1, int(c);
  if (c < 0xC2 || c > 0xF4) return size = 1, -1;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return size = 1, -1;
    return size = 2, int((c & 0x1F) << 6 | (p[1] & 0x3F));
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return size = 1, -1;
    if (c == 0xE0 && p[1] < 0xA0) return size = 1, -1;  // overlong
    if (c == 0xED && p[1] > 0x9F) return size = 1, -1;  // surrogates
    return size = 3, int((c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
  }
  if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return size = 1, -1;
  if (c == 0xF0 && p[1] < 0x90) return size = 1, -1;
  if (c == 0xF4 && p[1] > 0x8F) return size = 1, -1;
  return size = 4, int((c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
}

// Go's quoteChar: the offending byte as it appears in syntax error texts.
inline std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
  }
  char buf[16];
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c < 0x80) return std::string("'") + char(c) + "'";
  if (c < 0xa1 || c == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  // The byte read as the code point U+00XX, written in UTF-8.
  return std::string("'") + char(0xC0 | (c >> 6)) + char(0x80 | (c & 0x3F)) + "'";
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A validating scanner with Go's error texts.
struct Scanner {
  const char* p;
  const char* end;
  std::string err;

  bool eof() const { return p >= end; }
  void ws() {
    while (p < end && is_space(*p)) ++p;
  }
  bool fail_at(const std::string& context) {
    if (eof()) err = "unexpected end of JSON input";
    else err = "invalid character " + quote_char(static_cast<unsigned char>(*p)) + " " + context;
    return false;
  }
  // Inside a literal, a number or an escape, Go's scanner meets the end of the input as a
  // space and reports that character.
  bool fail_in(const std::string& context) {
    if (eof()) {
      err = "invalid character ' ' " + context;
      return false;
    }
    return fail_at(context);
  }

  bool literal(const char* word) {
    // word begins with the character already seen.
    ++p;
    for (const char* w = word + 1; *w; ++w) {
      if (eof() || *p != *w)
        return fail_in(std::string("in literal ") + word + " (expecting " + quote_char(static_cast<unsigned char>(*w)) + ")");
      ++p;
    }
    return true;
  }

  bool string() {
    ++p;  // opening quote
    while (true) {
      if (eof()) return fail_at("");
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return fail_at("in string literal");
      if (c == '\\') {
        ++p;
        if (eof()) return fail_in("in string escape code");
        char e = *p;
        if (e == 'u') {
          ++p;
          for (int i = 0; i < 4; ++i) {
            if (eof() || !std::isxdigit(static_cast<unsigned char>(*p))) return fail_in("in \\u hexadecimal character escape");
            ++p;
          }
          continue;
        }
        if (!std::strchr("\"\\/bfnrt", e) || e == 0) return fail_at("in string escape code");
        ++p;
        continue;
      }
      ++p;
    }
  }

  bool number() {
    if (*p == '-') {
      ++p;
      if (eof() || !std::isdigit(static_cast<unsigned char>(*p))) return fail_in("in numeric literal");
    }
    if (*p == '0') {
      ++p;
    } else {
      while (!eof() && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    if (!eof() && *p == '.') {
      ++p;
      if (eof() || !std::isdigit(static_cast<unsigned char>(*p))) return fail_in("after decimal point in numeric literal");
      while (!eof() && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    if (!eof() && (*p == 'e' || *p == 'E')) {
      ++p;
      if (!eof() && (*p == '+' || *p == '-')) ++p;
      if (eof() || !std::isdigit(static_cast<unsigned char>(*p))) return fail_in("in exponent of numeric literal");
      while (!eof() && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    return true;
  }

  bool value(int depth) {
    ws();
    if (eof()) return fail_at("");
    if (depth > 10000) {
      err = "exceeded max depth";
      return false;
    }
    char c = *p;
    switch (c) {
      case '{': {
        ++p;
        ws();
        if (eof()) return fail_at("");
        if (*p == '}') {
          ++p;
          return true;
        }
        while (true) {
          ws();
          if (eof()) return fail_at("");
          if (*p != '"') return fail_at("looking for beginning of object key string");
          if (!string()) return false;
          ws();
          if (eof()) return fail_at("");
          if (*p != ':') return fail_at("after object key");
          ++p;
          if (!value(depth + 1)) return false;
          ws();
          if (eof()) return fail_at("");
          if (*p == ',') {
            ++p;
            continue;
          }
          if (*p == '}') {
            ++p;
            return true;
          }
          return fail_at("after object key:value pair");
        }
      }
      case '[': {
        ++p;
        ws();
        if (eof()) return fail_at("");
        if (*p == ']') {
          ++p;
          return true;
        }
        while (true) {
          if (!value(depth + 1)) return false;
          ws();
          if (eof()) return fail_at("");
          if (*p == ',') {
            ++p;
            continue;
          }
          if (*p == ']') {
            ++p;
            return true;
          }
          return fail_at("after array element");
        }
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail_at("looking for beginning of value");
    }
  }

  bool document() {
    if (!value(0)) return false;
    ws();
    if (!eof()) return fail_at("after top-level value");
    return true;
  }
};

}  // namespace platform::json::detail
