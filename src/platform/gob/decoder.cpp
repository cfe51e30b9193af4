// The gob decoder. It follows the structure of Go's decoder (message framing, type
// sequences, field deltas) over one byte span, with every count checked against the bytes
// that are left and recursion bounded, so that outside input can only yield an error.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/gob/gob.hpp"
#include "platform/gob/wire.hpp"

namespace platform::gob {

namespace r = platform::reflect;

namespace {

constexpr int kMaxDepth = 100;        // nesting of records, lists, maps and interface values
constexpr size_t kMaxTypes = 1024;    // type definitions in one stream
constexpr size_t kMaxNameLen = 1024;  // registered names, as Go
constexpr uint64_t kTooBig = uint64_t(1) << 33;  // Go's limit for one message on 64-bit
// What one decoded value may take in memory: 64 times the stream's size, at least 4 MiB and
// at most 256 MiB. Real records stay far below (a string costs its own bytes, a record with
// its fields set a few times its encoding); what passes the bound is made of zero elements
// that cost one byte on the wire each.
constexpr uint64_t kDecodedPerInputByte = 64;
constexpr uint64_t kDecodedFloor = uint64_t(4) << 20;
constexpr uint64_t kMaxDecoded = uint64_t(256) << 20;
constexpr uint64_t kMapEntryOverhead = 64;  // a tree node and its key's header

// What all decodes in progress may hold together, beyond a small allowance each: without it,
// many concurrent requests, each within its own bound, would still add up to gigabytes. An
// ordinary record stays inside its allowance and never touches the shared budget, so it
// decodes whatever the others do; a decode that would pass the shared budget fails.
constexpr uint64_t kOwnAllowance = uint64_t(256) << 10;
constexpr uint64_t kSharedDecodeBudget = uint64_t(256) << 20;
std::atomic<uint64_t> g_shared_held{0};  // bytes of kSharedDecodeBudget taken now

// Takes bytes of the shared budget; false (nothing taken) when they do not fit.
bool TakeShared(uint64_t bytes) {
  uint64_t held = g_shared_held.load(std::memory_order_relaxed);
  do {
    if (held + bytes > kSharedDecodeBudget) return false;
  } while (!g_shared_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

struct WireField {
  std::string_view name;
  int64_t id;
};

struct WireType {
  enum Kind : uint8_t { Array, Slice, Struct, Map, GobEnc, Binary, Text };
  Kind kind;
  int64_t id = 0;
  std::string_view name;
  int64_t elem = 0, key = 0, len = 0;
  uint32_t fbegin = 0, fcount = 0;
};

// What to do with field i of a record as the stream defines it.
struct Plan {
  const r::Field* field;  // nullptr: the receiver lacks it, skip the value
  const r::TypeInfo* ftype;
  int64_t wid;
};

struct Engine {
  int64_t wid;
  const r::TypeInfo* local;
  uint32_t pbegin, pcount, matched;
};

// The type definitions that open a fresh stream, as parsed and compiled for one root type:
// the definition messages before a record's value, or the definitions inside the first
// interface value (a task) up to its type id. Every stream of a record kind opens with the
// same definition bytes, so a decoder that meets bytes it has parsed before for the same root
// takes the tables from here instead of parsing and compiling them again. The names in wt and
// wf point into bytes.
struct Prefix {
  const r::TypeInfo* root;
  bool in_interface;  // definitions inside an interface value
  int64_t id;         // in_interface: the value's type id, read last
  // in_interface: whether the definitions ran over into messages of their own; the current
  // message then ends end_off bytes after their start.
  bool crossed;
  size_t end_off;
  std::string bytes;
  std::vector<WireType> wt;
  std::vector<WireField> wf;
  std::vector<Plan> plans;
  std::vector<Engine> engines;
};

// Prefixes kept per thread, and the largest kept.
constexpr size_t kPrefixesKept = 8;
constexpr size_t kMaxPrefixBytes = 16 << 10;

std::string_view BuiltinName(int64_t id) {
  switch (id) {
    case wire::kBool: return "bool";
    case wire::kInt: return "int";
    case wire::kUint: return "uint";
    case wire::kFloat: return "float64";
    case wire::kBytes: return "[]uint8";
    case wire::kString: return "string";
    case wire::kComplex: return "complex128";
    case wire::kInterface: return "interface";
    default: return "";
  }
}

// Basic types that Go registers for interface values, with their stream type ids.
int64_t BasicNameId(std::string_view n) {
  if (n == "string") return wire::kString;
  if (n == "bool") return wire::kBool;
  if (n == "float64" || n == "float32") return wire::kFloat;
  if (n == "int" || n == "int64" || n == "int32" || n == "int16" || n == "int8") return wire::kInt;
  if (n == "uint" || n == "uint64" || n == "uint32" || n == "uint16" || n == "uint8" || n == "uintptr")
    return wire::kUint;
  return 0;
}

}  // namespace

struct Decoder::State {
  const Registry* reg;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  size_t end = 0;  // end of the current message
  size_t msg_start = 0;  // where the current message began
  uint64_t messages = 0;  // messages begun so far
  bool eof = false;
  std::shared_ptr<const Prefix> prefix;  // the definitions wt and wf came from, when reused

  std::vector<WireType> wt;
  std::vector<WireField> wf;
  std::vector<Plan> plans;
  std::vector<Engine> engines;
  std::string_view cur_field;  // for range errors
  std::string err;
  // The memory the current value may take, and what it has taken so far (see charge()).
  uint64_t budget = 0;
  uint64_t spent = 0;
  uint64_t shared = 0;  // of spent, what is taken from the shared budget

  explicit State(const Registry& r) : reg(&r) {
    wt.reserve(16);
    wf.reserve(64);
    plans.reserve(64);
    engines.reserve(16);
  }

  void reset(std::string_view s) {
    data = reinterpret_cast<const uint8_t*>(s.data());
    size = s.size();
    pos = end = 0;
    wt.clear();
    wf.clear();
    plans.clear();
    engines.clear();
    prefix.reset();
  }

  bool failf(std::string text) {
    if (err.empty()) err = std::move(text);
    return false;
  }
  size_t left() const { return end - pos; }

  // Counts memory the decoded value takes beyond its input: slice elements and map entries
  // cost their in-memory size although a zero element is one byte on the wire, so a small
  // payload could otherwise decode into gigabytes.
  bool charge(uint64_t bytes) {
    spent += bytes;
    if (spent > budget) return too_large();
    if (spent > kOwnAllowance) {
      uint64_t want = spent - kOwnAllowance - shared;
      if (!TakeShared(want))
        return failf("gob: decoding memory exhausted: " + std::to_string(kSharedDecodeBudget) +
                     " bytes held by decodes in progress");
      shared += want;
    }
    return true;
  }
  bool too_large() {
    return failf("gob: decoded value too large: more than " + std::to_string(budget) + " bytes from " +
                 std::to_string(size) + " bytes of input");
  }
  // A list or map whose count alone, at `each` bytes an element, passes what this decode may
  // still take is refused before any element is decoded: the count is in the input, and the
  // decode could only fail later, having spent the memory.
  bool claim(uint64_t n, uint64_t each) {
    if (n == 0) return true;
    uint64_t room = budget - std::min(budget, spent);
    if (each > 0 && n > room / each) return too_large();
    return true;
  }
  // Gives back the shared budget this decode took (its value now belongs to the caller).
  void release() {
    if (shared > 0) g_shared_held.fetch_sub(shared, std::memory_order_relaxed);
    shared = 0;
  }

  // ---- primitives inside the current message
  // The one-byte form, by far the most common, is read inline; the rest out of line.
  [[gnu::always_inline]] bool get_uint(uint64_t& x) {
    if (pos < end && data[pos] < 0x80) {
      x = data[pos++];
      return true;
    }
    return get_uint_long(x);
  }
  [[gnu::noinline]] bool get_uint_long(uint64_t& x) {
    if (pos >= end) return failf("gob: unexpected EOF");
    uint8_t b = data[pos++];
    if (b < 0x80) {
      x = b;
      return true;
    }
    int n = -int(int8_t(b));
    if (n > 8) return failf("gob: encoded unsigned integer out of range");
    if (size_t(n) > end - pos)
      return failf("gob: invalid uint data length " + std::to_string(n) + ": exceeds input size " +
                   std::to_string(end - pos));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | data[pos++];
    x = v;
    return true;
  }
  bool get_int(int64_t& i) {
    uint64_t u;
    if (!get_uint(u)) return false;
    i = wire::UnZigZag(u);
    return true;
  }
  bool get_bytes(std::string_view& out, const char* what) {
    uint64_t n;
    if (!get_uint(n)) return false;
    if (n > left()) [[unlikely]]
      return bytes_too_long(n, what);
    out = std::string_view(reinterpret_cast<const char*>(data + pos), size_t(n));
    pos += size_t(n);
    return true;
  }
  [[gnu::noinline]] bool bytes_too_long(uint64_t n, const char* what) {
    return failf(std::string("gob: invalid ") + what + " length " + std::to_string(n) + ": exceeds input size " +
                 std::to_string(left()));
  }

  // ---- messages and type definitions
  bool recv_message() {
    msg_start = pos;
    ++messages;
    if (pos >= size) {
      eof = true;
      return failf("EOF");
    }
    uint8_t b = data[pos++];
    uint64_t n = b;
    if (b >= 0x80) {
      int k = -int(int8_t(b));
      if (k > 8) return failf("gob: encoded unsigned integer out of range");
      if (size_t(k) > size - pos) return failf("gob: unexpected EOF");
      n = 0;
      for (int i = 0; i < k; ++i) n = (n << 8) | data[pos++];
    }
    if (n >= kTooBig) return failf("gob: invalid message length");
    if (n > size - pos) return failf("gob: unexpected EOF");
    end = pos + size_t(n);
    return true;
  }

  const WireType* wire_of(int64_t id) const {
    for (const auto& w : wt)
      if (w.id == id) return &w;
    return nullptr;
  }

  std::string type_string(int64_t id) const {
    if (auto b = BuiltinName(id); !b.empty()) return std::string(b);
    if (const WireType* w = wire_of(id)) return std::string(w->name);
    return "type id " + std::to_string(id);
  }

  // A record of the type-definition schema: calls fn(fieldnum) for each field present.
  template <class Fn>
  bool get_record(int64_t nfields, Fn&& fn) {
    int64_t f = -1;
    while (pos < end) {
      uint64_t d;
      if (!get_uint(d)) return false;
      if (d == 0) break;
      if (d > uint64_t(nfields) || f + int64_t(d) >= nfields)
        return failf("gob: bad data: field numbers out of bounds");
      f += int64_t(d);
      if (!fn(f)) return false;
    }
    return true;
  }

  bool get_common(WireType& w) {
    return get_record(2, [&](int64_t f) {
      if (f == 0) return get_bytes(w.name, "type name");
      return get_int(w.id);
    });
  }

  bool get_type_id(int64_t& id) {
    if (!get_int(id)) return false;
    if (id < 0) return failf("gob: bad data: negative type id in a type definition");
    return true;
  }

  bool get_wire_type(WireType& w) {
    bool got = false;
    bool good = get_record(7, [&](int64_t f) {
      if (got) return failf("gob: bad data: type definition of more than one kind");
      got = true;
      switch (f) {
        case 0:
          w.kind = WireType::Array;
          return get_record(3, [&](int64_t g) {
            if (g == 0) return get_common(w);
            if (g == 1) return get_type_id(w.elem);
            return get_int(w.len);
          });
        case 1:
          w.kind = WireType::Slice;
          return get_record(2, [&](int64_t g) { return g == 0 ? get_common(w) : get_type_id(w.elem); });
        case 2:
          w.kind = WireType::Struct;
          return get_record(2, [&](int64_t g) {
            if (g == 0) return get_common(w);
            uint64_t n;
            if (!get_uint(n)) return false;
            if (n > left()) return failf("gob: bad data: field count exceeds input size");
            if (w.fcount != 0) return failf("gob: bad data: field list defined twice");
            w.fbegin = uint32_t(wf.size());
            w.fcount = uint32_t(n);
            for (uint64_t i = 0; i < n; ++i) {
              WireField fld{{}, 0};
              if (!get_record(2, [&](int64_t h) {
                    return h == 0 ? get_bytes(fld.name, "field name") : get_type_id(fld.id);
                  }))
                return false;
              wf.push_back(fld);
            }
            return true;
          });
        case 3:
          w.kind = WireType::Map;
          return get_record(3, [&](int64_t g) {
            if (g == 0) return get_common(w);
            if (g == 1) return get_type_id(w.key);
            return get_type_id(w.elem);
          });
        default:
          w.kind = f == 4 ? WireType::GobEnc : f == 5 ? WireType::Binary : WireType::Text;
          return get_record(1, [&](int64_t) { return get_common(w); });
      }
    });
    if (!good) return false;
    if (!got) return failf("gob: bad data: empty type definition");
    return true;
  }

  bool recv_type(int64_t id) {
    if (id < wire::kFirstUserId || wire_of(id)) return failf("gob: duplicate type received");
    if (wt.size() >= kMaxTypes) return failf("gob: too many type definitions");
    WireType w{};
    if (!get_wire_type(w)) return false;
    w.id = id;
    wt.push_back(w);
    return true;
  }

  bool type_sequence(bool in_interface, int64_t& id) {
    bool first = true;
    for (;;) {
      if (pos == end) {
        if (!recv_message()) {
          if (!first && eof) err = "gob: unexpected EOF";
          return false;
        }
      }
      int64_t i;
      if (!get_int(i)) return false;
      if (i >= 0) {
        id = i;
        return true;
      }
      if (i == std::numeric_limits<int64_t>::min()) return failf("gob: bad data: type id out of range");
      if (!recv_type(-i)) return false;
      if (pos < end) {
        if (!in_interface) return failf("gob: extra data in buffer");
        uint64_t skip;
        if (!get_uint(skip)) return false;
      }
      first = false;
    }
  }

  // ---- compatibility and field plans
  // 1 compatible, 0 not, -1 error (undefined type).
  int compat(const r::TypeInfo& t0, int64_t wid, int depth) {
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth"), -1;
    const r::TypeInfo* t = &t0;
    while (t->kind == r::Kind::Optional) t = &t->elem();
    const WireType* w = nullptr;
    if (wid >= wire::kFirstUserId) {
      w = wire_of(wid);
      if (!w) return failf("gob: bad data: undefined type " + std::to_string(wid)), -1;
    }
    bool external = w && (w->kind == WireType::GobEnc || w->kind == WireType::Binary || w->kind == WireType::Text);
    if (t->kind == r::Kind::Time || t->kind == r::Kind::BigInt) return w && w->kind == WireType::GobEnc;
    if (external) return 0;
    switch (t->kind) {
      case r::Kind::Bool: return wid == wire::kBool;
      case r::Kind::Int: case r::Kind::Int8: case r::Kind::Int16: case r::Kind::Int32: case r::Kind::Int64:
      case r::Kind::Duration:
        return wid == wire::kInt;
      case r::Kind::Uint: case r::Kind::Uint8: case r::Kind::Uint16: case r::Kind::Uint32: case r::Kind::Uint64:
        return wid == wire::kUint;
      case r::Kind::Float32: case r::Kind::Float64: return wid == wire::kFloat;
      case r::Kind::String: return wid == wire::kString;
      case r::Kind::Bytes: return wid == wire::kBytes;
      case r::Kind::Interface: case r::Kind::Any: return wid == wire::kInterface;
      case r::Kind::Struct: return w && w->kind == WireType::Struct;
      case r::Kind::Slice:
        if (!w || w->kind != WireType::Slice) return 0;
        return compat(t->elem(), w->elem, depth + 1);
      case r::Kind::Map:
        if (!w || w->kind != WireType::Map || w->key != wire::kString) return 0;
        return compat(t->elem(), w->elem, depth + 1);
      default:
        return 0;
    }
  }

  const r::Field* find_field(const r::TypeInfo& t, std::string_view name, size_t hint) {
    if (hint < t.fields.size()) {
      const r::Field& f = t.fields[hint];
      if (wire::Travels(f) && wire::FieldWireName(f) == name) return &f;
    }
    for (const auto& f : t.fields)
      if (wire::Travels(f) && wire::FieldWireName(f) == name) return &f;
    return nullptr;
  }

  // Engines of the records reachable from a matched field, compiled up front so that a
  // kind mismatch anywhere in the definitions is reported even when the value is absent.
  bool compile_nested(const r::TypeInfo& t0, int64_t wid, int depth) {
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
    const r::TypeInfo* t = &t0;
    while (t->kind == r::Kind::Optional) t = &t->elem();
    switch (t->kind) {
      case r::Kind::Struct: {
        int64_t idx;
        return engine(wid, *t, idx, depth + 1);
      }
      case r::Kind::Slice:
      case r::Kind::Map:
        return compile_nested(t->elem(), wire_of(wid)->elem, depth + 1);
      default:
        return true;
    }
  }

  bool engine(int64_t wid, const r::TypeInfo& t, int64_t& idx, int depth = 0) {
    for (size_t i = 0; i < engines.size(); ++i)
      if (engines[i].wid == wid && engines[i].local == &t) {
        idx = int64_t(i);
        return true;
      }
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
    const WireType* w = wire_of(wid);
    if (!w || w->kind != WireType::Struct)
      return failf("gob: type mismatch in decoder: want struct type " + wire::GoTypeName(t) + "; got non-struct");
    const WireType wcopy = *w;
    idx = int64_t(engines.size());
    uint32_t pbegin = uint32_t(plans.size());
    engines.push_back({wid, &t, pbegin, wcopy.fcount, 0});
    plans.resize(plans.size() + wcopy.fcount);
    uint32_t matched = 0;
    for (uint32_t i = 0; i < wcopy.fcount; ++i) {
      const WireField fld = wf[wcopy.fbegin + i];
      if (fld.name.empty())
        return failf("gob: empty name for remote field of type " + std::string(wcopy.name));
      const r::Field* lf = find_field(t, fld.name, i);
      if (!lf) {
        plans[pbegin + i] = {nullptr, nullptr, fld.id};
        continue;
      }
      const r::TypeInfo& ft = lf->type();
      int c = compat(ft, fld.id, depth);
      if (c < 0) return false;
      if (c == 0)
        return failf("gob: wrong type (" + wire::GoTypeName(ft) + ") for received field " + std::string(wcopy.name) +
                     "." + std::string(fld.name));
      plans[pbegin + i] = {lf, &ft, fld.id};
      ++matched;
      if (!compile_nested(ft, fld.id, depth)) return false;
    }
    engines[size_t(idx)].matched = matched;
    return true;
  }

  bool check_matched(int64_t idx, const r::TypeInfo& t) {
    const Engine& e = engines[size_t(idx)];
    if (e.matched == 0 && e.pcount > 0) {
      for (const auto& f : t.fields)
        if (wire::Travels(f))
          return failf("gob: type mismatch: no fields matched compiling decoder for " + std::string(t.name));
    }
    return true;
  }

  // ---- values
  bool range_error() { return failf("gob: value for \"" + std::string(cur_field) + "\" out of range"); }

  bool get_time(Time& tm) {
    std::string_view b;
    if (!get_bytes(b, "GobDecoder data")) return false;
    if (b.empty()) return failf("gob: Time.UnmarshalBinary: no data");
    uint8_t version = uint8_t(b[0]);
    if (version != wire::kTimeV1 && version != wire::kTimeV2)
      return failf("gob: Time.UnmarshalBinary: unsupported version");
    size_t want = version == wire::kTimeV2 ? 16 : 15;
    if (b.size() != want) return failf("gob: Time.UnmarshalBinary: invalid length");
    auto u = [&](size_t i) { return uint64_t(uint8_t(b[i])); };
    uint64_t sec = 0;
    for (size_t i = 1; i <= 8; ++i) sec = (sec << 8) | u(i);
    uint32_t nsec = 0;
    for (size_t i = 9; i <= 12; ++i) nsec = (nsec << 8) | uint32_t(u(i));
    int32_t offset = int32_t(int16_t(uint16_t((u(13) << 8) | u(14)))) * 60;
    if (version == wire::kTimeV2) offset += int32_t(u(15));
    if (int32_t(nsec) < 0 || nsec > 999999999u) return failf("gob: Time.UnmarshalBinary: nanoseconds out of range");
    tm.sec = int64_t(sec);
    tm.nsec = int32_t(nsec);
    if (offset == -60) {
      tm.utc = true;
      tm.offset_sec = 0;
    } else {
      tm.utc = false;
      tm.offset_sec = offset;
    }
    return true;
  }

  template <class T>
  bool get_signed(void* p) {
    int64_t v;
    if (!get_int(v)) return false;
    if constexpr (!std::is_same_v<T, int64_t>)
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return range_error();
    *static_cast<T*>(p) = T(v);
    return true;
  }
  template <class T>
  bool get_unsigned(void* p) {
    uint64_t v;
    if (!get_uint(v)) return false;
    if constexpr (!std::is_same_v<T, uint64_t>)
      if (v > std::numeric_limits<T>::max()) return range_error();
    *static_cast<T*>(p) = T(v);
    return true;
  }

  bool get_value(const r::TypeInfo& t, int64_t wid, void* p, int depth) {
    switch (t.kind) {
      case r::Kind::Bool: {
        uint64_t v;
        if (!get_uint(v)) return false;
        *static_cast<bool*>(p) = v != 0;
        return true;
      }
      case r::Kind::Int: case r::Kind::Int64: return get_signed<int64_t>(p);
      case r::Kind::Int8: return get_signed<int8_t>(p);
      case r::Kind::Int16: return get_signed<int16_t>(p);
      case r::Kind::Int32: return get_signed<int32_t>(p);
      case r::Kind::Duration: return get_int(static_cast<Duration*>(p)->ns);
      case r::Kind::Uint: case r::Kind::Uint64: return get_unsigned<uint64_t>(p);
      case r::Kind::Uint8: return get_unsigned<uint8_t>(p);
      case r::Kind::Uint16: return get_unsigned<uint16_t>(p);
      case r::Kind::Uint32: return get_unsigned<uint32_t>(p);
      case r::Kind::Float32: {
        uint64_t u;
        if (!get_uint(u)) return false;
        double v = wire::FloatFromBits(u);
        if (std::fabs(v) > FLT_MAX && !std::isinf(v)) return range_error();
        *static_cast<float*>(p) = float(v);
        return true;
      }
      case r::Kind::Float64: {
        uint64_t u;
        if (!get_uint(u)) return false;
        *static_cast<double*>(p) = wire::FloatFromBits(u);
        return true;
      }
      case r::Kind::String: {
        std::string_view s;
        if (!get_bytes(s, "string") || !charge(s.size())) return false;
        static_cast<std::string*>(p)->assign(s);
        return true;
      }
      case r::Kind::Bytes: {
        std::string_view s;
        if (!get_bytes(s, "[]byte") || !charge(s.size())) return false;
        static_cast<Bytes*>(p)->data.assign(s);
        return true;
      }
      case r::Kind::Time: return get_time(*static_cast<Time*>(p));
      case r::Kind::BigInt: {
        // big.Int's GobDecode: version 1 in the high bits of the first byte, the sign in its
        // low bit, the big-endian magnitude after it. No bytes is zero.
        std::string_view b;
        if (!get_bytes(b, "GobDecoder data") || !charge(b.size())) return false;
        auto& out = *static_cast<BigInt*>(p);
        if (b.empty()) {
          out = BigInt{};
          return true;
        }
        if ((uint8_t(b[0]) >> 1) != 1) return failf("gob: Int.GobDecode: encoding version " +
                                                    std::to_string(uint8_t(b[0]) >> 1) + " not supported");
        out = BigInt::FromBytes(b.substr(1), (b[0] & 1) != 0);
        return true;
      }
      case r::Kind::Struct: {
        int64_t idx;
        if (!engine(wid, t, idx)) return false;
        return get_struct(idx, p, depth + 1);
      }
      case r::Kind::Slice: {
        if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
        uint64_t n;
        if (!get_uint(n)) return false;
        if (n > left())
          return failf("gob: decoding array or slice: length exceeds input size (" + std::to_string(n) + " elements)");
        const r::TypeInfo& et = t.elem();
        if (!claim(n, et.size)) return false;
        int64_t ewid = wire_of(wid)->elem;
        t.slice->resize(p, 0);
        // Grow as elements arrive, so that a large count costs memory only as far as the
        // bytes behind it go.
        size_t have = 0;
        for (size_t i = 0; i < n; ++i) {
          if (i == have) {
            size_t grown = std::min<size_t>(size_t(n), have < 8 ? 8 : have * 2);
            if (!charge(uint64_t(grown - have) * et.size)) return false;
            have = grown;
            t.slice->resize(p, have);
          }
          if (!get_value(et, ewid, t.slice->at(p, i), depth + 1)) return false;
        }
        return true;
      }
      case r::Kind::Map: {
        if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
        uint64_t n;
        if (!get_uint(n)) return false;
        if (n > left() / 2) return failf("gob: decoding map: length exceeds input size (" + std::to_string(n) + " entries)");
        const r::TypeInfo& et = t.elem();
        if (!claim(n, et.size + kMapEntryOverhead)) return false;
        int64_t ewid = wire_of(wid)->elem;
        t.map->clear(p);
        std::string key;
        for (uint64_t i = 0; i < n; ++i) {
          std::string_view k;
          if (!get_bytes(k, "string")) return false;
          key.assign(k);
          if (!charge(k.size() + et.size + kMapEntryOverhead)) return false;
          if (!get_value(et, ewid, t.map->insert(p, key), depth + 1)) return false;
        }
        return true;
      }
      case r::Kind::Optional: return get_value(t.elem(), wid, t.optional->emplace(p), depth);
      case r::Kind::Interface: return get_interface(t, p, depth + 1);
      case r::Kind::Any: return get_any(*static_cast<Any*>(p), depth + 1);
    }
    return failf("gob: cannot decode into " + wire::GoTypeName(t));
  }

  bool get_struct(int64_t idx, void* obj, int depth) {
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
    const uint32_t pbegin = engines[size_t(idx)].pbegin, pcount = engines[size_t(idx)].pcount;
    int64_t f = -1;
    while (pos < end) {
      uint64_t d;
      if (!get_uint(d)) return false;
      if (d == 0) break;
      if (d > pcount || f + int64_t(d) >= int64_t(pcount)) return failf("gob: bad data: field numbers out of bounds");
      f += int64_t(d);
      const Plan& pl = plans[pbegin + size_t(f)];
      if (pl.field) {
        cur_field = pl.field->name;
        if (!get_value(*pl.ftype, pl.wid, pl.field->addr(obj), depth)) return false;
      } else if (!skip_value(pl.wid, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  // The concrete value inside an interface value, or a top-level value.
  bool get_concrete(const r::TypeInfo& t, int64_t wid, void* p, int depth) {
    if (t.kind == r::Kind::Struct) {
      int64_t idx;
      if (!engine(wid, t, idx)) return false;
      if (!check_matched(idx, t)) return false;
      return get_struct(idx, p, depth);
    }
    int c = compat(t, wid, 0);
    if (c < 0) return false;
    if (c == 0) {
      if ((t.kind == r::Kind::Interface || t.kind == r::Kind::Any) && wid != wire::kInterface)
        return failf("gob: local interface type " + wire::GoTypeName(t) +
                     " can only be decoded from remote interface type; received concrete type " + type_string(wid));
      return failf("gob: decoding into local type " + wire::GoTypeName(t) + ", received remote type " +
                   type_string(wid));
    }
    if (!compile_nested(t, wid, 0)) return false;
    uint64_t d;
    if (!get_uint(d)) return false;
    if (d != 0) return failf("gob: decode: corrupted data: non-zero delta for singleton");
    cur_field = t.name.empty() ? std::string_view("value") : t.name;
    return get_value(t, wid, p, depth);
  }

  bool get_name(std::string_view& name) {
    uint64_t n;
    if (!get_uint(n)) return false;
    if (n > left()) return failf("gob: invalid type name length " + std::to_string(n) + ": exceeds input size");
    name = std::string_view(reinterpret_cast<const char*>(data + pos), size_t(n));
    pos += size_t(n);
    if (n > kMaxNameLen) return failf("gob: name too long (" + std::to_string(n) + " bytes)");
    return true;
  }

  bool get_interface(const r::TypeInfo& t, void* p, int depth) {
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
    std::string_view name;
    if (!get_name(name)) return false;
    if (name.empty()) {
      t.iface->reset(p);
      return true;
    }
    const r::TypeInfo* ct = reg->TypeFor(name);
    if (!ct) return failf("gob: name not registered for interface: \"" + std::string(name) + "\"");
    int64_t id;
    // The first interface value of a fresh stream brings the definitions of its record.
    const bool fresh = wt.empty() && engines.empty();
    const size_t start = pos;
    const uint64_t messages_before = messages;
    if (!(fresh && reuse_prefix(*ct, true, id))) {
      if (!type_sequence(true, id)) return false;
      if (fresh && ct->kind == r::Kind::Struct && pos > start) {
        int64_t idx;
        if (!engine(id, *ct, idx) || !check_matched(idx, *ct)) return false;
        keep_prefix(*ct, true, id, start, pos, messages != messages_before);
      }
    }
    uint64_t count;
    if (!get_uint(count)) return false;
    if (!charge(ct->size)) return false;
    std::shared_ptr<r::Dynamic> obj = ct->make_dynamic ? ct->make_dynamic() : nullptr;
    if (!obj) return failf("gob: " + std::string(name) + " is not assignable to type " + wire::GoTypeName(t));
    if (!get_concrete(*ct, id, dynamic_cast<void*>(obj.get()), depth)) return false;
    if (!t.iface->assign(p, std::move(obj)))
      return failf("gob: " + std::string(name) + " is not assignable to type " + wire::GoTypeName(t));
    return true;
  }

  bool get_any(Any& a, int depth) {
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
    std::string_view name;
    if (!get_name(name)) return false;
    if (name.empty()) {
      a = Any();
      return true;
    }
    int64_t want = BasicNameId(name);
    if (want == 0) {
      if (reg->TypeFor(name))
        return failf("gob: cannot keep a " + std::string(name) + " in an interface {} value");
      return failf("gob: name not registered for interface: \"" + std::string(name) + "\"");
    }
    int64_t id;
    if (!type_sequence(true, id)) return false;
    uint64_t count;
    if (!get_uint(count)) return false;
    if (id != want)
      return failf("gob: decoding into local type " + std::string(name) + ", received remote type " + type_string(id));
    uint64_t d;
    if (!get_uint(d)) return false;
    if (d != 0) return failf("gob: decode: corrupted data: non-zero delta for singleton");
    switch (want) {
      case wire::kString: {
        std::string_view s;
        if (!get_bytes(s, "string")) return false;
        a = Any(std::string(s));
        return true;
      }
      case wire::kBool: {
        uint64_t v;
        if (!get_uint(v)) return false;
        a = Any(v != 0);
        return true;
      }
      case wire::kFloat: {
        uint64_t v;
        if (!get_uint(v)) return false;
        a = Any(wire::FloatFromBits(v));
        return true;
      }
      case wire::kInt: {
        int64_t v;
        if (!get_int(v)) return false;
        a = Any(v);
        return true;
      }
      default: {
        uint64_t v;
        if (!get_uint(v)) return false;
        a = Any(v);
        return true;
      }
    }
  }

  // ---- skipping values the receiver has no place for
  bool skip_value(int64_t wid, int depth) {
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
    uint64_t u;
    std::string_view s;
    switch (wid) {
      case wire::kBool: case wire::kInt: case wire::kUint: case wire::kFloat:
        return get_uint(u);
      case wire::kComplex:
        return get_uint(u) && get_uint(u);
      case wire::kBytes: case wire::kString:
        return get_bytes(s, "string");
      case wire::kInterface:
        return skip_interface(depth + 1);
      default:
        break;
    }
    const WireType* w = wid >= wire::kFirstUserId ? wire_of(wid) : nullptr;
    if (!w) return failf("gob: bad data: ignore can't handle type id " + std::to_string(wid));
    switch (w->kind) {
      case WireType::Struct: return skip_struct(*w, depth + 1);
      case WireType::Slice:
      case WireType::Array: {
        if (!get_uint(u)) return false;
        if (u > left())
          return failf("gob: decoding array or slice: length exceeds input size (" + std::to_string(u) + " elements)");
        if (w->kind == WireType::Array && int64_t(u) != w->len) return failf("gob: length mismatch in ignoreArray");
        int64_t e = w->elem;
        for (uint64_t i = 0; i < u; ++i)
          if (!skip_value(e, depth + 1)) return false;
        return true;
      }
      case WireType::Map: {
        if (!get_uint(u)) return false;
        if (u > left() / 2) return failf("gob: decoding map: length exceeds input size");
        int64_t k = w->key, e = w->elem;
        for (uint64_t i = 0; i < u; ++i)
          if (!skip_value(k, depth + 1) || !skip_value(e, depth + 1)) return false;
        return true;
      }
      default:
        return get_bytes(s, "GobDecoder data");
    }
  }

  bool skip_struct(const WireType& w, int depth) {
    if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
    const uint32_t fbegin = w.fbegin, fcount = w.fcount;
    int64_t f = -1;
    while (pos < end) {
      uint64_t d;
      if (!get_uint(d)) return false;
      if (d == 0) break;
      if (d > fcount || f + int64_t(d) >= int64_t(fcount)) return failf("gob: bad data: field numbers out of bounds");
      f += int64_t(d);
      if (!skip_value(wf[fbegin + size_t(f)].id, depth)) return false;
    }
    return true;
  }

  // Skips by structure rather than by the byte count: Go's encoder counts only the last
  // stretch of a value whose nested interface values brought type definitions along.
  bool skip_interface(int depth) {
    std::string_view name;
    if (!get_name(name)) return false;
    if (name.empty()) return true;
    int64_t id;
    if (!type_sequence(true, id)) return false;
    uint64_t count;
    if (!get_uint(count)) return false;
    const WireType* w = id >= wire::kFirstUserId ? wire_of(id) : nullptr;
    if (w && w->kind == WireType::Struct) return skip_struct(*w, depth + 1);
    uint64_t d;
    if (!get_uint(d)) return false;
    if (d != 0) return failf("gob: decode: corrupted data: non-zero delta for singleton");
    return skip_value(id, depth + 1);
  }

  bool decode_top(void* p, const r::TypeInfo& t0) {
    pos = end;  // what is left of the last message is dropped, as Go's decoder does
    eof = false;
    spent = 0;
    budget = std::min<uint64_t>(kMaxDecoded, std::max<uint64_t>(kDecodedFloor, uint64_t(size) * kDecodedPerInputByte));
    int64_t id;
    const bool fresh = wt.empty();
    const size_t start = pos;
    const bool reused = fresh && reuse_prefix(t0, false, id);
    if (!type_sequence(false, id)) return false;
    const r::TypeInfo* t = &t0;
    while (t->kind == r::Kind::Optional) {
      p = t->optional->emplace(p);
      t = &t->elem();
    }
    if (fresh && !reused && t->kind == r::Kind::Struct && msg_start > start) {
      int64_t idx;
      if (!engine(id, *t, idx) || !check_matched(idx, *t)) return false;
      keep_prefix(t0, false, 0, start, msg_start);
    }
    return get_concrete(*t, id, p, 0);
  }

  // ---- reuse of the definitions that open a stream (see Prefix)
  static std::vector<std::shared_ptr<const Prefix>>& prefixes() {
    thread_local std::vector<std::shared_ptr<const Prefix>> kept;
    return kept;
  }

  // Takes the tables of a kept prefix whose bytes come next: whole messages before a record's
  // value, or (in_interface) the rest of the current message up to the value's type id,
  // which is then in id.
  bool reuse_prefix(const r::TypeInfo& root, bool in_interface, int64_t& id) {
    for (const auto& k : prefixes()) {
      size_t n = k->bytes.size();
      // The definitions must lie within what is left, and the message they end in too (a cut
      // stream is parsed afresh, to fail as it would).
      if (k->root != &root || k->in_interface != in_interface || n > size - pos ||
          (in_interface && (k->crossed ? k->end_off > size - pos : n > end - pos)) ||
          std::memcmp(k->bytes.data(), data + pos, n) != 0)
        continue;
      wt = k->wt;
      wf = k->wf;
      plans = k->plans;
      engines = k->engines;
      prefix = k;
      if (!in_interface) {
        pos = end = pos + n;
      } else {
        id = k->id;
        if (k->crossed) end = pos + k->end_off;
        pos += n;
      }
      return true;
    }
    return false;
  }

  // Keeps the definitions read from start to stop, with the engines compiled for the root,
  // for the next stream of the same kind.
  void keep_prefix(const r::TypeInfo& root, bool in_interface, int64_t id, size_t start, size_t stop,
                   bool crossed = false) {
    size_t n = stop - start;
    if (n > kMaxPrefixBytes) return;
    auto k = std::make_shared<Prefix>();
    k->root = &root;
    k->in_interface = in_interface;
    k->id = id;
    k->crossed = crossed;
    k->end_off = end - start;
    k->bytes.assign(reinterpret_cast<const char*>(data + start), n);
    const char* from = reinterpret_cast<const char*>(data + start);
    auto rebase = [&](std::string_view& v) {
      if (v.empty()) return true;
      if (v.data() < from || v.data() + v.size() > from + n) return false;
      v = std::string_view(k->bytes.data() + (v.data() - from), v.size());
      return true;
    };
    k->wt = wt;
    k->wf = wf;
    for (auto& w : k->wt)
      if (!rebase(w.name)) return;
    for (auto& f : k->wf)
      if (!rebase(f.name)) return;
    k->plans = plans;
    k->engines = engines;
    auto& kept = prefixes();
    if (kept.size() >= kPrefixesKept) kept.erase(kept.begin());
    kept.push_back(std::move(k));
  }
};

Decoder::Decoder(std::string_view stream, const Registry& registry) : s_(std::make_unique<State>(registry)) {
  s_->reset(stream);
}
Decoder::~Decoder() = default;

void Decoder::Reset(std::string_view stream) { s_->reset(stream); }

bool Decoder::AtEnd() const { return s_->pos >= s_->size; }

Status Decoder::Decode(void* value, const r::TypeInfo& type) {
  s_->err.clear();
  bool done = s_->decode_top(value, type);
  s_->release();
  if (done) return ok();
  return fail(kGobError, std::move(s_->err));
}

Result<std::string> Decoder::NextTypeName() {
  s_->err.clear();
  s_->pos = s_->end;
  s_->eof = false;
  int64_t id;
  if (!s_->type_sequence(false, id)) return fail(kGobError, std::move(s_->err));
  s_->pos = s_->end;
  return s_->type_string(id);
}

Result<std::string> FirstTypeName(std::string_view stream, const Registry& registry) {
  Decoder dec(stream, registry);
  return dec.NextTypeName();
}

Status Decode(std::string_view stream, void* value, const r::TypeInfo& type, const Registry& registry) {
  if (&registry == &Registry::Default()) {
    thread_local Decoder dec;  // keeps its tables between calls
    dec.Reset(stream);
    return dec.Decode(value, type);
  }
  Decoder dec(stream, registry);
  return dec.Decode(value, type);
}

}  // namespace platform::gob
