/*
 * Reads JSON text into C++ values described by run-time type information, keeping to Go's rules
 * and error texts. Unmarshal first runs the document through Scanner, then a Reader walks the same
 * bytes again with one cursor, choosing the work by the target's kind in value_into. Since the
 * first pass has proved the syntax, the Reader steps over colons, commas and literals without
 * testing them, so it must not be given unchecked text. A mismatched type is remembered while
 * decoding goes on, whereas a fatal error ends the walk. DecodeFirst cuts the first value out of a
 * longer text and hands it to Unmarshal.
 */
#include "platform/json/json_detail.hpp"

#include "platform/gofmt/gofmt_text.hpp"

namespace platform::json {

using reflect::Field;
using reflect::Kind;
using reflect::TypeInfo;
using namespace detail;

// ============================================================================================
// Reader
// ============================================================================================
namespace {

// Go's type names in error texts.
std::string go_type_name(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::Struct: return std::string(t.name);
    // Composite kinds recurse into their element type, so a slice of optional strings is named
    // "[]*string".
    case Kind::Slice: return "[]" + go_type_name(t.elem());
    case Kind::Map: return "map[string]" + go_type_name(t.elem());
    case Kind::Optional: return "*" + go_type_name(t.elem());
    case Kind::Interface: return std::string(t.name);
    case Kind::Any: return "interface {}";
    case Kind::Time: return "time.Time";
    case Kind::Duration: return "time.Duration";
    case Kind::BigInt: return "*big.Int";
  }
  return "?";
}

// Go's case-insensitive key match for our (ASCII) keys: letters fold, other bytes compare
// exactly, and as in Go the Kelvin sign U+212A matches k and the long s U+017F matches s.
bool key_equal_fold(std::string_view name, std::string_view key) {
  // i moves through name one byte at a time, but j moves through key by one, two or three bytes,
  // as a folded letter in key can be a multi-byte character. For the name "key" and a key spelled
  // with the Kelvin sign, j goes 0, 3, 4, 5.
  size_t j = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (j >= key.size()) return false;
    unsigned char x = static_cast<unsigned char>(name[i]), y = static_cast<unsigned char>(key[j]);
    unsigned char lx = (x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x;
    // compare clamps the length at the end of key, so a key that ends inside these three bytes is
    // just unequal and not read past.
    if (lx == 'k' && key.compare(j, 3, "\xE2\x84\xAA") == 0) {
      j += 3;
      continue;
    }
    if (lx == 's' && key.compare(j, 2, "\xC5\xBF") == 0) {
      j += 2;
      continue;
    }
    unsigned char ly = (y >= 'A' && y <= 'Z') ? y - 'A' + 'a' : y;
    if (lx != ly) return false;
    ++j;
  }
  // Bytes left over in key mean it is longer than name: "id" does not match "ids".
  return j == key.size();
}

// Maps the alphabet to 0..63, for example 'a' to 26 and '0' to 52. Padding and line breaks give -1
// too, and base64_decode tells them apart itself.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, as Go's base64.StdEncoding decodes it: line feeds and
// carriage returns are skipped; on failure the position is the one Go reports.
bool base64_decode(std::string_view src, std::string& out, size_t& bad_at) {
  // Each round of the outer loop gathers four characters into 24 bits and writes up to three
  // bytes: "TWFu" has the values 19, 22, 5, 46 and gives "Man". On failure out still holds the
  // groups decoded so far, so it is meaningful only when the result is true.
  out.clear();
  size_t si = 0;
  auto nl = [&](size_t i) { return src[i] == '\n' || src[i] == '\r'; };
  while (true) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Ending between two groups is success, which also covers empty input. Ending inside a
        // group is an error placed back at the group's start: for "QUJDR" si is 5 and j is 1, so
        // bad_at is 4.
        if (j == 0) return true;
        bad_at = si - j;
        return false;
      }
      char in = src[si++];
      int v = base64_value(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's own increment so that a line break takes no slot in the group. At j
        // == 0 the unsigned value wraps around and ++j brings it back to 0.
        --j;
        continue;
      }
      // Padding may only stand in the third or fourth place. si has already moved past the
      // character, hence the minus one.
      if (in != '=' || j < 2) {
        bad_at = si - 1;
        return false;
      }
      // Two data characters need two padding characters, and line breaks may stand between them.
      // With j == 3 the single '=' just read is enough.
      if (j == 2) {
        while (si < src.size() && nl(si)) ++si;
        if (si == src.size()) {
          bad_at = src.size();
          return false;
        }
        if (src[si] != '=') {
          bad_at = si - 1;
          return false;
        }
        ++si;
      }
      while (si < src.size() && nl(si)) ++si;
      if (si < src.size()) {
        bad_at = si;  // trailing garbage
        return false;
      }
      // j counts the data characters before the padding, so 2 gives one byte and 3 gives two.
      // "QQ==" packs to 0x410000 and yields the single byte 'A'.
      dlen = j;
      end = true;
      break;
    }
    uint32_t n = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | uint32_t(dbuf[3]);
    if (dlen >= 2) out.push_back(char(n >> 16));
    if (dlen >= 3) out.push_back(char((n >> 8) & 0xFF));
    if (dlen >= 4) out.push_back(char(n & 0xFF));
    if (end) return true;
  }
}

// Decodes a valid document (the scanner has checked it) into the described values.
struct Reader {
  // Next unread byte. A method that reads a value leaves it just past that value, unless a fatal
  // error cut the walk short.
  const char* p;
  const char* end;
  // Names of the fields being decoded, outermost first. List positions and map keys are not
  // recorded, so they do not show up in error texts.
  std::vector<std::string_view> field_stack;
  // Innermost struct being filled, or null outside of any struct. record_into sets it and puts the
  // old one back.
  const TypeInfo* cur_struct = nullptr;
  std::optional<Error> saved;  // first type error; decoding goes on
  std::optional<Error> fatal;  // an error that stops decoding (a time that does not parse)

  void ws() {
    while (p < end && is_space(*p)) ++p;
  }

  void type_error(std::string what, const TypeInfo& t) {
    // The first mismatch wins, so later ones return before any text is built.
    if (saved) return;
    std::string msg = "json: cannot unmarshal " + what + " into Go ";
    if (cur_struct || !field_stack.empty()) {
      msg += "struct field ";
      // The struct named is the innermost one, while the path starts at the outermost field. A bad
      // qty in an Item held by the field items of an Order reads "struct field Item.items.qty".
      if (cur_struct) msg += std::string(cur_struct->name);
      msg += ".";
      for (size_t i = 0; i < field_stack.size(); ++i) {
        if (i) msg += ".";
        msg += field_stack[i];
      }
    } else {
      msg += "value";
    }
    msg += " of type " + go_type_name(t);
    saved = Error(kUnmarshalTypeError, std::move(msg));
  }

  // Kind word of the value at p, for type errors.
  const char* kind_word() const {
    // p must be at the first byte of the value. null needs no case because value_into deals with
    // it before it can report a mismatch.
    switch (*p) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "bool";
      default: return "number";
    }
  }

  void skip() {
    // A temporary Scanner walks over one value, however deeply nested, and its end position
    // becomes the cursor. The outcome is not looked at because the text has already been checked.
    Scanner s{p, end, {}};
    s.value(0);
    p = s.p;
  }

  std::string_view number_text() {
    const char* b = p;
    // Takes the longest run of characters that can occur in a number without checking their order.
    // The view points into the input, so nothing is copied.
    while (p < end && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.' ||
                       *p == 'e' || *p == 'E'))
      ++p;
    return std::string_view(b, size_t(p - b));
  }

  // Reads a string literal (p at the opening quote) with Go's unquoting: invalid UTF-8 and
  // lone surrogates become U+FFFD.
  void string_value(std::string& out) {
    // Plain stretches are copied in one go: run marks the first byte not yet appended, and each
    // escape or invalid byte flushes what lies before it. The loop has no end test and relies on
    // the closing quote that the scan has proved to be there.
    out.clear();
    ++p;
    const char* run = p;
    while (true) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.append(run, size_t(p - run));
        ++p;
        return;
      }
      if (c == '\\') {
        out.append(run, size_t(p - run));
        ++p;
        char e = *p++;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto hex4 = [&](const char* q) {
              uint32_t v = 0;
              for (int i = 0; i < 4; ++i) {
                char h = q[i];
                // Setting bit 0x20 turns 'A'..'F' into lower case, so both cases give 10..15.
                // "00e9" becomes 0xE9.
                v = v * 16 + uint32_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
              }
              return v;
            };
            // Only valid code points reach the encoder: a surrogate is paired or replaced by
            // U+FFFD here, so the encoder's own replacement of invalid ones never applies.
            uint32_t r = hex4(p);
            p += 4;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate counts only with a low one escaped right behind it. Otherwise p
              // stays after the first escape, so the second is decoded in its own right on the
              // next round.
              if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                uint32_t r2 = hex4(p + 2);
                if (r2 >= 0xDC00 && r2 < 0xE000) {
                  p += 6;
                  // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                  // 0x1F600.
                  gofmt_text::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                  break;
                }
              }
              gofmt_text::AppendRune(out, 0xFFFD);
            } else if (r >= 0xDC00 && r < 0xE000) {
              gofmt_text::AppendRune(out, 0xFFFD);
            } else {
              gofmt_text::AppendRune(out, r);
            }
            break;
          }
        }
        // The escape has been replaced, so the next plain stretch starts after it.
        run = p;
        continue;
      }
      if (c >= 0x80) {
        size_t size;
        int r = decode_rune(reinterpret_cast<const unsigned char*>(p), size_t(end - p), size);
        if (r < 0) {
          out.append(run, size_t(p - run));
          out.append("\xEF\xBF\xBD");
          // Only one byte is given up before decoding resumes, so two invalid bytes in a row
          // become two replacement characters. Valid multi-byte characters stay in the run and are
          // copied unchanged.
          ++p;
          run = p;
          continue;
        }
        p += size;
        continue;
      }
      ++p;
    }
  }

  Any any_value() {
    // Builds an untyped value by recursion, with each nested object or array consuming its own
    // closing bracket. Numbers become double here, integers included, so digits beyond a double's
    // precision are rounded.
    ws();
    char c = *p;
    switch (c) {
      case '{': {
        Any::Object obj;
        ++p;
        ws();
        if (*p == '}') {
          ++p;
          return Any(std::move(obj));
        }
        std::string key;
        while (true) {
          ws();
          string_value(key);
          ws();
          ++p;  // ':'
          // The nested call works with its own key string, so this one is still intact when the
          // entry is stored. A repeated key ends up with its last value.
          obj[key] = any_value();
          ws();
          // The byte consumed is a comma or the closing brace, as the syntax is known to be right,
          // so one comparison decides whether to go on.
          if (*p++ == '}') break;
        }
        return Any(std::move(obj));
      }
      case '[': {
        Any::Array arr;
        ++p;
        ws();
        if (*p == ']') {
          ++p;
          return Any(std::move(arr));
        }
        while (true) {
          arr.push_back(any_value());
          ws();
          if (*p++ == ']') break;
        }
        return Any(std::move(arr));
      }
      case '"': {
        std::string s;
        string_value(s);
        return Any(std::move(s));
      }
      // The first letter is enough to tell the literals apart, and the cursor moves by their fixed
      // lengths of 4, 5 and 4.
      case 't': p += 4; return Any(true);
      case 'f': p += 5; return Any(false);
      case 'n': p += 4; return Any();
      default: {
        std::string_view num = number_text();
        double d = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), d);
        // from_chars reports overflow and underflow with the same code, so strtod is asked which
        // it was. 1e400 becomes infinity and is an error, while 1e-400 keeps its tiny or zero
        // result.
        if (r.ec == std::errc::result_out_of_range) {
          d = std::strtod(std::string(num).c_str(), nullptr);
          if (std::isinf(d)) {
            type_error("number " + std::string(num), reflect::type_of<double>());
            return Any();
          }
        }
        return Any(d);
      }
    }
  }

  template <class T>
  void int_into(void* v, const TypeInfo& t) {
    std::string_view num = number_text();
    T x{};
    auto r = std::from_chars(num.data(), num.data() + num.size(), x);
    // The integer must use up the entire number, so "1.5" and "1e3" fail even where the value
    // would be whole. "300" for an int8 and "-1" for an unsigned type fail as well. The target
    // keeps its old value, and the cursor is already past the number.
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
      type_error("number " + std::string(num), t);
      return;
    }
    *static_cast<T*>(v) = x;
  }

  template <class T>
  void float_into(void* v, const TypeInfo& t) {
    std::string_view num = number_text();
    T x{};
    auto r = std::from_chars(num.data(), num.data() + num.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow rounds to zero (or the nearest subnormal) as Go's ParseFloat does;
      // overflow is an error.
      double d = std::strtod(std::string(num).c_str(), nullptr);
      // For a float target, 1e300 is out of range yet finite as a double, so infinity alone would
      // miss it. An out-of-range number is either huge or close to zero, and comparing with 1
      // separates the two.
      if (std::isinf(d) || std::fabs(d) > 1) {
        type_error("number " + std::string(num), t);
        return;
      }
      x = T(d);
    }
    *static_cast<T*>(v) = x;
  }

  void null_into(const TypeInfo& t, void* v) {
    // Steps over the four letters of null, then empties the kinds that have an empty state.
    p += 4;
    switch (t.kind) {
      case Kind::Optional: t.optional->reset(v); break;
      case Kind::Interface: t.iface->reset(v); break;
      case Kind::Map: t.map->clear(v); break;
      case Kind::Slice: t.slice->resize(v, 0); break;
      case Kind::Bytes: static_cast<Bytes*>(v)->data.clear(); break;
      case Kind::Any: *static_cast<Any*>(v) = Any(); break;
      default: break;  // Go leaves other values as they are
    }
  }

  void record_into(const TypeInfo& t, void* v) {
    // Fields that the text does not mention keep their present values, since the struct is not
    // reset first. A key that appears twice is decoded into the same field twice.
    const Plan& plan = plan_of(t);
    ++p;  // '{'
    ws();
    if (*p == '}') {
      ++p;
      return;
    }
    std::string key;
    while (true) {
      ws();
      string_value(key);
      ws();
      ++p;  // ':'
      ws();
      const PlanField* f = nullptr;
      // An exact match is tried first, so with fields "id" and "ID" each key finds its own. Only
      // then does a scan in plan order take the first name that matches without regard to case.
      if (auto it = plan.exact.find(key); it != plan.exact.end()) {
        f = &plan.fields[it->second];
      } else {
        for (const auto& pf : plan.fields)
          if (key_equal_fold(pf.name, key)) {
            f = &pf;
            break;
          }
      }
      if (f) {
        // type_error reads both the path and the struct, so they are set before the value is
        // decoded. Restoring them afterwards lets a mismatch in a later sibling name the right
        // place.
        const TypeInfo* saved_struct = cur_struct;
        field_stack.push_back(f->name);
        cur_struct = &t;
        value_into(*f->type, field_addr(*f, v));
        field_stack.pop_back();
        cur_struct = saved_struct;
        // After a fatal error the cursor may be in the middle of a value, so nothing more may be
        // read from it.
        if (fatal) return;
      } else {
        skip();
      }
      ws();
      if (*p++ == '}') return;
    }
  }

  // Decodes the value at p into v, which must point at an object of the type t describes. In the
  // switch, a return means the value has been consumed, while a break means its first byte does
  // not suit the kind and leads to the mismatch code at the end.
  void value_into(const TypeInfo& t, void* v) {
    ws();
    char c = *p;
    // In a checked text only null starts with 'n'. Taking it before the switch means null is not a
    // mismatch for any kind.
    if (c == 'n') return null_into(t, v);
    switch (t.kind) {
      case Kind::Optional: {
        // A value already present is decoded into rather than replaced, so a struct behind it
        // keeps the fields the text leaves out.
        void* inner = const_cast<void*>(t.optional->get(v));
        if (!inner) inner = t.optional->emplace(v);
        return value_into(t.elem(), inner);
      }
      case Kind::Interface: {
        // The text does not say which concrete type is meant, so only a value already held can be
        // filled. An empty interface gives a type error and its value is skipped.
        const TypeInfo* dt = t.iface->dyn_type(v);
        if (dt) return value_into(*dt, const_cast<void*>(t.iface->dyn_ptr(v)));
        type_error(kind_word(), t);
        return skip();
      }
      case Kind::Any: *static_cast<Any*>(v) = any_value(); return;
      case Kind::Struct:
        if (c != '{') break;
        return record_into(t, v);
      case Kind::Map: {
        if (c != '{') break;
        const TypeInfo& e = t.elem();
        ++p;
        ws();
        if (*p == '}') {
          ++p;
          return;
        }
        std::string key;
        while (true) {
          ws();
          string_value(key);
          ws();
          ++p;
          // The map is not emptied first, so entries under keys that the text does not name
          // survive.
          value_into(e, t.map->insert(v, key));
          if (fatal) return;
          ws();
          if (*p++ == '}') return;
        }
      }
      case Kind::Slice: {
        if (c != '[') break;
        const TypeInfo& e = t.elem();
        // Unlike a map, a list drops its old elements first, and "[]" leaves it empty.
        t.slice->resize(v, 0);
        ++p;
        ws();
        if (*p == ']') {
          ++p;
          return;
        }
        for (size_t i = 0;; ++i) {
          t.slice->resize(v, i + 1);
          // The address is fetched anew after each resize, since growing the list may move its
          // elements.
          value_into(e, t.slice->at(v, i));
          if (fatal) return;
          ws();
          if (*p++ == ']') return;
        }
      }
      case Kind::String:
        if (c != '"') break;
        return string_value(*static_cast<std::string*>(v));
      case Kind::Bytes: {
        if (c != '"') break;
        std::string s, raw;
        string_value(s);
        size_t bad_at = 0;
        // Decoding goes through raw, so bad base64 leaves the target as it was. The error is kept
        // like a type mismatch and the rest of the document is still read.
        if (base64_decode(s, raw, bad_at)) {
          static_cast<Bytes*>(v)->data = std::move(raw);
        } else if (!saved) {
          saved = Error(kUnmarshalTypeError, "illegal base64 data at input byte " + std::to_string(bad_at));
        }
        return;
      }
      case Kind::BigInt: {
        // Any number of digits, as Go's big.Int reads its JSON form.
        const char* b = p;
        skip();
        // The parse comes first in the condition, so it runs even if an error is already saved. b
        // keeps the start of the value because skip moves p, and the same raw text serves for the
        // message.
        if (!BigInt::ParseDecimal(std::string_view(b, size_t(p - b)), *static_cast<BigInt*>(v)) && !saved)
          saved = Error(kMarshalerError, "math/big: cannot unmarshal " + Quote(std::string_view(b, size_t(p - b))) +
                                             " into a *big.Int");
        return;
      }
      case Kind::Time: {
        if (c != '"') {
          const char* b = p;
          skip();
          // A time that is not a string ends decoding at once, with the raw text quoted in the
          // form of Go's time parsing error.
          fatal = Error(kMarshalerError, "parsing time " + Quote(std::string_view(b, size_t(p - b))) +
                                             " as \"\\\"2006-01-02T15:04:05Z07:00\\\"\": cannot parse " +
                                             Quote(std::string_view(b, size_t(p - b))) + " as \"\\\"\"");
          return;
        }
        std::string s;
        string_value(s);
        auto tm = parse_time(s);
        if (!tm) {
          fatal = tm.error();
          return;
        }
        *static_cast<Time*>(v) = *tm;
        return;
      }
      case Kind::Bool:
        if (c == 't') {
          p += 4;
          *static_cast<bool*>(v) = true;
          return;
        }
        if (c == 'f') {
          p += 5;
          *static_cast<bool*>(v) = false;
          return;
        }
        break;
      default:
        // Kinds without a case of their own come here. The value must begin like a number, or else
        // it is treated as a mismatch.
        if (c != '-' && !(c >= '0' && c <= '9')) break;
        switch (t.kind) {
          // Int and Uint are stored in 64 bits, so the memory behind v has to be that wide.
          case Kind::Int: case Kind::Int64: return int_into<int64_t>(v, t);
          case Kind::Int8: return int_into<int8_t>(v, t);
          case Kind::Int16: return int_into<int16_t>(v, t);
          case Kind::Int32: return int_into<int32_t>(v, t);
          case Kind::Uint: case Kind::Uint64: return int_into<uint64_t>(v, t);
          case Kind::Uint8: return int_into<uint8_t>(v, t);
          case Kind::Uint16: return int_into<uint16_t>(v, t);
          case Kind::Uint32: return int_into<uint32_t>(v, t);
          case Kind::Float32: return float_into<float>(v, t);
          case Kind::Float64: return float_into<double>(v, t);
          case Kind::Duration: return int_into<int64_t>(&static_cast<Duration*>(v)->ns, reflect::type_of<Duration>());
          default: break;
        }
        break;
    }
    // A value of the wrong kind: remembered, skipped, and decoding goes on.
    type_error(kind_word(), t);
    // No branch that breaks out has moved the cursor, so it is still at the value's first byte for
    // the skip.
    skip();
  }
};

}  // namespace

bool Valid(std::string_view data) {
  Scanner s{data.data(), data.data() + data.size(), {}};
  return s.document();
}

Status Unmarshal(std::string_view data, reflect::Ref value) {
  // The complete text is checked before anything is stored, so a syntax error leaves the target
  // untouched.
  Scanner s{data.data(), data.data() + data.size(), {}};
  if (!s.document()) return fail(kSyntaxError, s.err);
  Reader r{data.data(), data.data() + data.size(), {}, nullptr, std::nullopt, std::nullopt};
  r.value_into(*value.type, value.ptr);
  // A fatal error is reported even when a mismatch was saved earlier. After a mismatch alone, the
  // target still holds everything else that could be decoded.
  if (r.fatal) return std::unexpected(*r.fatal);
  if (r.saved) return std::unexpected(*r.saved);
  return {};
}

namespace {
// Where the first JSON value of the text ends; npos when the text ends inside it.
size_t FirstValueEnd(std::string_view s, size_t i) {
  // i must be at the first byte of the value, and the result is the index just past it: 7 for
  // "{"a":1} x" and 2 for "12 34". This only counts brackets and does not check that their kinds
  // agree, which is left to Unmarshal.
  int depth = 0;
  bool in_str = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      // The byte after a backslash is jumped over, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"') {
        in_str = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': in_str = true; break;
      case '{': case '[': ++depth; break;
      case '}': case ']':
        // A closing bracket with nothing open takes depth to -1 and also ends the value, bracket
        // included, so that the syntax check gets to see it.
        if (--depth <= 0) return i + 1;
        break;
      case ' ': case '\t': case '\n': case '\r': case ',': case ':':
        // Outside brackets a separator ends a number or literal and is not part of it.
        if (depth == 0) return i;
        break;
      default: break;
    }
  }
  // A bare number or literal may run up to the end of the text, but an open bracket or string
  // means the value was cut off.
  return depth == 0 && !in_str ? s.size() : std::string_view::npos;
}
}  // namespace

Status DecodeFirst(std::string_view body, reflect::Ref target) {
  size_t start = body.find_first_not_of(" \t\r\n");
  // A body with nothing but white space is an error of its own, as when Go's decoder finds no
  // further value.
  if (start == std::string_view::npos) return fail("EOF");
  size_t end = FirstValueEnd(body, start);
  if (end == std::string_view::npos) {
    // Syntax errors before the cut are reported as such; a clean cut is "unexpected EOF".
    auto st = Unmarshal(body.substr(start), target);
    // This depends on the exact wording of the Scanner's message for a text that ends too early,
    // so the two have to change together.
    if (!st && st.error().text() != "unexpected end of JSON input") return st;
    return fail("unexpected EOF");
  }
  // Text behind the first value is not looked at, so "{} rest" decodes as an empty object.
  return Unmarshal(body.substr(start, end - start), target);
}

}  // namespace platform::json
