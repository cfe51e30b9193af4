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
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[int('"')] = safe[int('\\')] = safe[int('<')] = safe[int('>')] = safe[int('&')] = false;
  }
};
constexpr SafeTable kSafe;

}  // namespace

void AppendQuoted(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (kSafe.safe[b]) {
        ++i;
        continue;
      }
      out.append(sv.data() + start, i - start);
      switch (b) {
        case '\\': case '"': out.push_back('\\'); out.push_back(char(b)); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(e, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t size;
    int r = decode_rune(s + i, n - i, size);
    if (r < 0) {
      out.append(sv.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(sv.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(sv.data() + start, n - start);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

template <class T>
inline void append_int(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

template <class F>
Status append_float(std::string& out, F f) {
  constexpr int bits = sizeof(F) * 8;
  if (std::isnan(f) || std::isinf(f)) {
    const char* s = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
    return fail(kUnsupportedValueError, std::string("json: unsupported value: ") + s);
  }
  F a = std::fabs(f);
  bool exp_form = a != 0 && (a < F(1e-6) || a >= F(1e21));
  (void)bits;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t n = size_t(r.ptr - buf);
  if (exp_form) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return {};
  }
  // 'f' form from the shortest digits: to_chars' own fixed form prints the exact binary value
  // of large numbers, Go pads the shortest digits with zeros.
  const char* q = buf;
  if (*q == '-') out.push_back('-'), ++q;
  char digs[32];
  size_t nd = 0;
  const char* e = static_cast<const char*>(std::memchr(q, 'e', size_t(buf + n - q)));
  for (const char* c = q; c < e; ++c)
    if (*c != '.') digs[nd++] = *c;
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+'), buf + n, exp);
  if (exp >= int(nd) - 1) {
    out.append(digs, nd);
    out.append(size_t(exp - (int(nd) - 1)), '0');
  } else if (exp >= 0) {
    out.append(digs, size_t(exp) + 1);
    out.push_back('.');
    out.append(digs + exp + 1, nd - size_t(exp) - 1);
  } else {
    out.append("0.");
    out.append(size_t(-exp - 1), '0');
    out.append(digs, nd);
  }
  return {};
}

void append_base64(std::string& out, std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  auto u = [&](size_t k) { return uint32_t(uint8_t(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
    out.append(q, 4);
  }
  if (in.size() - i == 1) {
    uint32_t v = u(i) << 16;
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], '=', '='};
    out.append(q, 4);
  } else if (in.size() - i == 2) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8;
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], '='};
    out.append(q, 4);
  }
  out.push_back('"');
}

struct Writer {
  std::string& out;

  Status any(const Any& a) {
    switch (a.v.index()) {
      case 0: out.append("null"); return {};
      case 1: out.append(std::get<bool>(a.v) ? "true" : "false"); return {};
      case 2: return append_float(out, std::get<double>(a.v));
      case 3: AppendQuoted(out, std::get<std::string>(a.v)); return {};
      case 4: {
        out.push_back('[');
        bool first = true;
        for (const Any& e : std::get<Any::Array>(a.v)) {
          if (!first) out.push_back(',');
          first = false;
          if (auto st = any(e); !st) return st;
        }
        out.push_back(']');
        return {};
      }
      case 5: {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : std::get<Any::Object>(a.v)) {
          if (!first) out.push_back(',');
          first = false;
          AppendQuoted(out, k);
          out.push_back(':');
          if (auto st = any(e); !st) return st;
        }
        out.push_back('}');
        return {};
      }
      case 6: append_int(out, std::get<int64_t>(a.v)); return {};
      case 7: append_int(out, std::get<uint64_t>(a.v)); return {};
    }
    return {};
  }

  Status record(const TypeInfo& t, const void* v) {
    const Plan& plan = plan_of(t);
    out.push_back('{');
    bool first = true;
    for (const PlanField& pf : plan.fields) {
      const void* fv = field_addr(pf, v);
      if (pf.omit_empty && reflect::is_empty_value(*pf.type, fv)) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(pf.key_prefix);
      if (auto st = value(*pf.type, fv, pf.non_nil); !st) return st;
    }
    out.push_back('}');
    return {};
  }

  Status value(const TypeInfo& t, const void* v, bool non_nil = false) {
    switch (t.kind) {
      case Kind::Bool: out.append(*static_cast<const bool*>(v) ? "true" : "false"); return {};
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
      case Kind::String: AppendQuoted(out, *static_cast<const std::string*>(v)); return {};
      case Kind::Bytes: {
        const auto& b = static_cast<const Bytes*>(v)->data;
        if (b.empty() && !non_nil) {
          out.append("null");
          return {};
        }
        append_base64(out, b);
        return {};
      }
      case Kind::Struct: return record(t, v);
      case Kind::Slice: {
        size_t n = t.slice->size(v);
        if (n == 0 && !non_nil) {
          out.append("null");
          return {};
        }
        const TypeInfo& e = t.elem();
        out.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          if (auto st = value(e, t.slice->at(const_cast<void*>(v), i)); !st) return st;
        }
        out.push_back(']');
        return {};
      }
      case Kind::Map: {
        if (t.map->size(v) == 0 && !non_nil) {
          out.append("null");
          return {};
        }
        const TypeInfo& e = t.elem();
        out.push_back('{');
        bool first = true;
        Status st;
        t.map->for_each(v, [&](const std::string& k, const void* ev) {
          if (!first) out.push_back(',');
          first = false;
          AppendQuoted(out, k);
          out.push_back(':');
          st = value(e, ev);
          return bool(st);
        });
        if (!st) return st;
        out.push_back('}');
        return {};
      }
      case Kind::Optional: {
        const void* p = t.optional->get(v);
        if (!p) {
          out.append("null");
          return {};
        }
        // A list or map behind a present optional was made on purpose: never nil.
        return value(t.elem(), p, true);
      }
      case Kind::Interface: {
        const TypeInfo* dt = t.iface->dyn_type(v);
        if (!dt) {
          out.append("null");
          return {};
        }
        return value(*dt, t.iface->dyn_ptr(v));
      }
      case Kind::Any: return any(*static_cast<const Any*>(v));
      case Kind::Time: return append_time(out, *static_cast<const Time*>(v));
      case Kind::Duration: append_int(out, static_cast<const Duration*>(v)->ns); return {};
      case Kind::BigInt: out.append(static_cast<const BigInt*>(v)->Decimal()); return {};
    }
    return {};
  }
};

}  // namespace

Status AppendJSON(std::string& out, reflect::CRef value, const Options& opts) {
  Writer w{out};
  return w.value(*value.type, value.ptr, opts.non_nil);
}

Result<std::string> Marshal(reflect::CRef value, const Options& opts) {
  std::string out;
  out.reserve(256);
  if (auto st = AppendJSON(out, value, opts); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace platform::json
