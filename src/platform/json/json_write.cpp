/*
 * Writes typed C++ values as compact JSON text in the form Go gives it, with HTML characters
 * escaped. Writer walks a value by its run-time type information and sends its text through an
 * Out, which appends to the caller's string. AppendJSON and AppendQuoted open the Out for the
 * length of the call, and the string has its true length again only when that Out is gone. Errors
 * such as a NaN come back as a Status through each level of the walk, and text appended before the
 * error stays in the string.
 */
#include "platform/json/json_detail.hpp"

namespace platform::json {

using reflect::Field;
using reflect::Kind;
using reflect::TypeInfo;
using namespace detail;

// ============================================================================================
// Writer
// ============================================================================================

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are (HTML-safe, printable ASCII but " and \).
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe{} {
    // 0x7F counts as safe as well. Bytes from 0x80 up stay false, but quote treats them as UTF-8
    // and does not look them up.
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[int('"')] = safe[int('\\')] = safe[int('<')] = safe[int('>')] = safe[int('&')] = false;
  }
};
constexpr SafeTable kSafe;

// The text being written: bytes go through a raw pointer into a string whose size runs ahead
// of the text (grown by doubling), so appending a byte is a store and a bounds check rather
// than a library call. The string is cut to the text when the Out ends.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {
    // Text already in the string is kept and writing starts behind it. Capacity the string already
    // owns is used in full, with at least 256 bytes free at the start.
    size_t len = s.size();
    Open(len, std::max<size_t>(s.capacity(), len + 256));
  }
  // Until this runs the string is longer than its text, so other code must not read or change it
  // while an Out is open on it.
  ~Out() { s_.resize(size_t(p_ - s_.data())); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Room for n more bytes; the pointer it returns may be written up to n bytes, then Commit.
  [[gnu::always_inline]] char* Room(size_t n) {
    if (size_t(end_ - p_) < n) Grow(n);
    return p_;
  }
  // to must lie inside the room last asked for. Without a Commit, bytes written there do not
  // become part of the text.
  void Commit(char* to) { p_ = to; }
  [[gnu::always_inline]] void put(char c) {
    if (p_ == end_) Grow(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void put(std::string_view v) {
    // v must not point into the string being written, since making room may move its storage.
    char* p = Room(v.size());
    std::memcpy(p, v.data(), v.size());
    p_ = p + v.size();
  }

 private:
  void Open(size_t len, size_t size) {
    // Sets the size without first filling the new bytes, so everything from p_ on has no meaning
    // until written. Both pointers are then taken afresh because the storage may have moved.
    s_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    p_ = s_.data() + len;
    end_ = s_.data() + s_.size();
  }
  [[gnu::noinline]] void Grow(size_t n) {
    size_t len = size_t(p_ - s_.data());
    // Doubling keeps the number of regrowths low, and the second term covers one large request. A
    // full string of 1000 bytes asked for 5000 more grows to 6256, not 2000.
    Open(len, std::max(s_.size() * 2, len + n + 256));
  }

  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

void quote(Out& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  out.put('"');
  // start marks the first byte not yet copied. Safe bytes and valid multi-byte characters only
  // move i, and the stretch is copied when something needs an escape or the text ends.
  size_t start = 0, i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (kSafe.safe[b]) {
        ++i;
        continue;
      }
      out.put(sv.substr(start, i - start));
      switch (b) {
        case '\\': case '"': {
          char e[2] = {'\\', char(b)};
          out.put(std::string_view(e, 2));
          break;
        }
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.put(std::string_view(e, 6));
        }
      }
      start = ++i;
      continue;
    }
    size_t size;
    int r = decode_rune(s + i, n - i, size);
    if (r < 0) {
      out.put(sv.substr(start, i - start));
      out.put("\\ufffd");
      // Only the one invalid byte is replaced, and decoding tries again at the next.
      start = ++i;
      continue;
    }
    // These two separators are legal in JSON strings but ended a line in older JavaScript, so they
    // are escaped for text placed in scripts.
    if (r == 0x2028 || r == 0x2029) {
      out.put(sv.substr(start, i - start));
      out.put(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.put(sv.substr(start, n - start));
  out.put('"');
}

}  // namespace

void AppendQuoted(std::string& s, std::string_view sv) {
  // sv must not be a view into s, because opening the Out can move the storage of s.
  Out out(s);
  quote(out, sv);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

template <class T>
inline void append_int(Out& out, T v) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char* p = out.Room(24);
  out.Commit(std::to_chars(p, p + 24, v).ptr);
}

template <class F>
Status append_float(Out& out, F f) {
  constexpr int bits = sizeof(F) * 8;
  // JSON has no form for these values, so they are refused before any byte is written.
  if (std::isnan(f) || std::isinf(f)) {
    const char* s = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
    return fail(kUnsupportedValueError, std::string("json: unsupported value: ") + s);
  }
  F a = std::fabs(f);
  // Whole numbers below 1e15 (counts, sizes, ids kept as doubles) are their own shortest
  // digits: written as integers without the round trip through the digit generator.
  if constexpr (std::is_same_v<F, double>) {
    // Below 1e15 the conversion to int64_t is exact. Zero is left to the general path because an
    // integer would lose the sign of -0.
    if (a < 1e15 && f != 0 && f == std::trunc(f)) {
      append_int(out, int64_t(f));
      return {};
    }
  }
  // Very small and very large values use an exponent, with zero kept out of it. The limits are
  // converted to F so that a float is compared in its own precision.
  bool exp_form = a != 0 && (a < F(1e-6) || a >= F(1e21));
  (void)bits;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t n = size_t(r.ptr - buf);
  if (exp_form) {
    // to_chars writes at least two exponent digits and Go drops the leading zero: "1e-07" becomes
    // "1e-7". Positive exponents start at 21 here, so they have none to drop.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.put(std::string_view(buf, n));
    return {};
  }
  // 'f' form from the shortest digits: to_chars' own fixed form prints the exact binary value
  // of large numbers, Go pads the shortest digits with zeros.
  const char* q = buf;
  // The sign goes out before room is taken below, since put may move the buffer and leave an older
  // pointer stale.
  if (*q == '-') out.put('-'), ++q;
  char digs[32];
  size_t nd = 0;
  const char* e = static_cast<const char*>(std::memchr(q, 'e', size_t(buf + n - q)));
  for (const char* c = q; c < e; ++c)
    if (*c != '.') digs[nd++] = *c;
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over, while a '-' is left for it to
  // read.
  std::from_chars(e + 1 + (e[1] == '+'), buf + n, exp);
  // At most 21 integer digits (larger values take the 'e' form) or "0." and 6 zeros before
  // the digits.
  char* p = out.Room(nd + 32);
  // No digits fall behind the point, so zeros fill up to the exponent: for 1e20 the digit "1" gets
  // 20 of them.
  if (exp >= int(nd) - 1) {
    std::memcpy(p, digs, nd);
    p += nd;
    std::memset(p, '0', size_t(exp - (int(nd) - 1)));
    p += exp - (int(nd) - 1);
  } else if (exp >= 0) {
    // The point falls among the digits: 12.5 has the digits 125 and exponent 1, so two go before
    // the point and one after.
    std::memcpy(p, digs, size_t(exp) + 1);
    p += exp + 1;
    *p++ = '.';
    std::memcpy(p, digs + exp + 1, nd - size_t(exp) - 1);
    p += nd - size_t(exp) - 1;
  } else {
    *p++ = '0';
    *p++ = '.';
    // The value is below 1: 0.00025 has the digits 25 and exponent -4, so three zeros follow "0.".
    std::memset(p, '0', size_t(-exp - 1));
    p += -exp - 1;
    std::memcpy(p, digs, nd);
    p += nd;
  }
  out.Commit(p);
  return {};
}

void append_base64(Out& out, std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.put('"');
  size_t i = 0;
  // char may be signed, so going through uint8_t keeps a byte like 0xFF from spreading ones into
  // its neighbours' bits.
  auto u = [&](size_t k) { return uint32_t(uint8_t(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    // Three bytes make four groups of six bits: "Man" becomes "TWFu".
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
    out.put(std::string_view(q, 4));
  }
  // One byte left over gives two characters and two '=', so "A" becomes "QQ==". Two bytes give
  // three and one, so "Hi" becomes "SGk=".
  if (in.size() - i == 1) {
    uint32_t v = u(i) << 16;
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], '=', '='};
    out.put(std::string_view(q, 4));
  } else if (in.size() - i == 2) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8;
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], '='};
    out.put(std::string_view(q, 4));
  }
  out.put('"');
}

struct Writer {
  Out& out;

  Status any(const Any& a) {
    // The numbers are positions in the variant, so reordering its alternatives means changing this
    // switch too. The two integer alternatives are written without passing through double, which
    // keeps large values exact.
    switch (a.v.index()) {
      case 0: out.put("null"); return {};
      case 1: out.put(std::get<bool>(a.v) ? "true" : "false"); return {};
      case 2: return append_float(out, std::get<double>(a.v));
      case 3: quote(out, std::get<std::string>(a.v)); return {};
      case 4: {
        out.put('[');
        bool first = true;
        for (const Any& e : std::get<Any::Array>(a.v)) {
          if (!first) out.put(',');
          first = false;
          if (auto st = any(e); !st) return st;
        }
        out.put(']');
        return {};
      }
      case 5: {
        out.put('{');
        bool first = true;
        for (const auto& [k, e] : std::get<Any::Object>(a.v)) {
          if (!first) out.put(',');
          first = false;
          quote(out, k);
          out.put(':');
          if (auto st = any(e); !st) return st;
        }
        out.put('}');
        return {};
      }
      case 6: append_int(out, std::get<int64_t>(a.v)); return {};
      case 7: append_int(out, std::get<uint64_t>(a.v)); return {};
    }
    return {};
  }

  Status record(const TypeInfo& t, const void* v) {
    const Plan& plan = plan_of(t);
    out.put('{');
    bool first = true;
    for (const PlanField& pf : plan.fields) {
      const void* fv = field_addr(pf, v);
      // The test comes before the comma, so an omitted field leaves no stray separator behind.
      if (pf.omit_empty && reflect::is_empty_value(*pf.type, fv)) continue;
      if (!first) out.put(',');
      first = false;
      // No colon is written here, so the prefix has to bring it along with the quoted name.
      out.put(pf.key_prefix);
      if (auto st = value(*pf.type, fv, pf.non_nil); !st) return st;
    }
    out.put('}');
    return {};
  }

  // non_nil makes an empty byte string, list or map come out as "", [] or {} instead of null. It
  // holds for this value alone: elements and map entries are written with the default.
  Status value(const TypeInfo& t, const void* v, bool non_nil = false) {
    switch (t.kind) {
      case Kind::Bool: out.put(*static_cast<const bool*>(v) ? "true" : "false"); return {};
      case Kind::Int: case Kind::Int64: append_int(out, *static_cast<const int64_t*>(v)); return {};
      case Kind::Int8: append_int(out, int(*static_cast<const int8_t*>(v))); return {};
      case Kind::Int16: append_int(out, *static_cast<const int16_t*>(v)); return {};
      case Kind::Int32: append_int(out, *static_cast<const int32_t*>(v)); return {};
      case Kind::Uint: case Kind::Uint64: append_int(out, *static_cast<const uint64_t*>(v)); return {};
      case Kind::Uint8: append_int(out, unsigned(*static_cast<const uint8_t*>(v))); return {};
      case Kind::Uint16: append_int(out, *static_cast<const uint16_t*>(v)); return {};
      case Kind::Uint32: append_int(out, *static_cast<const uint32_t*>(v)); return {};
      case Kind::Float32: return append_float(out, *static_cast<const float*>(v));
      case Kind::Float64: return append_float(out, *static_cast<const double*>(v));
      case Kind::String: quote(out, *static_cast<const std::string*>(v)); return {};
      case Kind::Bytes: {
        const auto& b = static_cast<const Bytes*>(v)->data;
        if (b.empty() && !non_nil) {
          out.put("null");
          return {};
        }
        append_base64(out, b);
        return {};
      }
      case Kind::Struct: return record(t, v);
      case Kind::Slice: {
        size_t n = t.slice->size(v);
        if (n == 0 && !non_nil) {
          out.put("null");
          return {};
        }
        const TypeInfo& e = t.elem();
        out.put('[');
        for (size_t i = 0; i < n; ++i) {
          if (i) out.put(',');
          if (auto st = value(e, t.slice->at(const_cast<void*>(v), i)); !st) return st;
        }
        out.put(']');
        return {};
      }
      case Kind::Map: {
        if (t.map->size(v) == 0 && !non_nil) {
          out.put("null");
          return {};
        }
        const TypeInfo& e = t.elem();
        out.put('{');
        bool first = true;
        // The callback can return only a bool, so the error itself is kept out here. It starts as
        // success, which is what a map without entries leaves in place.
        Status st;
        t.map->for_each(v, [&](const std::string& k, const void* ev) {
          if (!first) out.put(',');
          first = false;
          quote(out, k);
          out.put(':');
          st = value(e, ev);
          return bool(st);
        });
        if (!st) return st;
        out.put('}');
        return {};
      }
      case Kind::Optional: {
        const void* p = t.optional->get(v);
        if (!p) {
          out.put("null");
          return {};
        }
        // A list or map behind a present optional was made on purpose: never nil.
        return value(t.elem(), p, true);
      }
      case Kind::Interface: {
        const TypeInfo* dt = t.iface->dyn_type(v);
        if (!dt) {
          out.put("null");
          return {};
        }
        return value(*dt, t.iface->dyn_ptr(v));
      }
      case Kind::Any: return any(*static_cast<const Any*>(v));
      case Kind::Time: {
        // kTimeTextMax has to cover the longest text format_time can write. The room is committed
        // only on success, so a time that cannot be formatted adds nothing.
        char* p = out.Room(kTimeTextMax);
        auto n = format_time(p, *static_cast<const Time*>(v));
        if (!n) return std::unexpected(n.error());
        out.Commit(p + *n);
        return {};
      }
      case Kind::Duration: append_int(out, static_cast<const Duration*>(v)->ns); return {};
      case Kind::BigInt: out.put(static_cast<const BigInt*>(v)->Decimal()); return {};
    }
    return {};
  }
};

}  // namespace

Status AppendJSON(std::string& s, reflect::CRef value, const Options& opts) {
  Out out(s);
  Writer w{out};
  // The option applies to the outermost value, while struct fields bring their own setting from
  // the plan.
  return w.value(*value.type, value.ptr, opts.non_nil);
}

Result<std::string> Marshal(reflect::CRef value, const Options& opts) {
  // Written into a buffer kept per thread, then copied once into a string of its own size:
  // one allocation per call instead of one per doubling. A buffer grown past 1 MiB by a
  // large value is given back afterwards.
  thread_local std::string scratch;
  // clear keeps the capacity, which is what makes the buffer worth keeping between calls.
  scratch.clear();
  Status st = AppendJSON(scratch, value, opts);
  std::string text;
  if (st) text.assign(scratch);
  // Swapping with an empty string releases the memory, which clear would not do. It comes after
  // the copy into text and before either return, so a failed call gives back a large buffer too.
  if (scratch.capacity() > (1u << 20)) std::string().swap(scratch);
  if (!st) return std::unexpected(st.error());
  return text;
}

}  // namespace platform::json
