// The gob decoder's state, shared by its parts: decoder.cpp (the public calls and the top of a
// value), decoder_types.cpp (type definitions, compatibility and the compiled engines),
// decoder_values.cpp (values), decoder_skip.cpp (values the receiver has no place for) and
// decoder_prefix.cpp (reuse of the definitions that open a stream). The primitives every value
// goes through (integers, byte strings, the engine lookup, the memory count) are inline here,
// so that splitting the decoder into files costs no call on its hot path.
//
// It follows the structure of Go's decoder (message framing, type sequences, field deltas)
// over one byte span, with every count checked against the bytes that are left and recursion
// bounded, so that outside input can only yield an error. Private to platform/gob.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/gob/gob.hpp"
#include "platform/gob/wire.hpp"

namespace platform::gob {

namespace r = platform::reflect;


inline constexpr int kMaxDepth = 100;        // nesting of records, lists, maps and interface values
inline constexpr size_t kMaxTypes = 1024;    // type definitions in one stream
inline constexpr size_t kMaxNameLen = 1024;  // registered names, as Go
inline constexpr uint64_t kTooBig = uint64_t(1) << 33;  // Go's limit for one message on 64-bit
// What one decoded value may take in memory: 64 times the stream's size, at least 4 MiB and
// at most 256 MiB. Real records stay far below (a string costs its own bytes, a record with
// its fields set a few times its encoding); what passes the bound is made of zero elements
// that cost one byte on the wire each.
inline constexpr uint64_t kDecodedPerInputByte = 64;
inline constexpr uint64_t kDecodedFloor = uint64_t(4) << 20;
inline constexpr uint64_t kMaxDecoded = uint64_t(256) << 20;
inline constexpr uint64_t kMapEntryOverhead = 64;  // a tree node and its key's header

// What all decodes in progress may hold together, beyond a small allowance each: without it,
// many concurrent requests, each within its own bound, would still add up to gigabytes. An
// ordinary record stays inside its allowance and never touches the shared budget, so it
// decodes whatever the others do; a decode that would pass the shared budget fails.
inline constexpr uint64_t kOwnAllowance = uint64_t(256) << 10;
inline constexpr uint64_t kSharedDecodeBudget = uint64_t(256) << 20;
inline std::atomic<uint64_t> g_shared_held{0};  // bytes of kSharedDecodeBudget taken now

// Takes bytes of the shared budget; false (nothing taken) when they do not fit.
inline bool TakeShared(uint64_t bytes) {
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
inline constexpr size_t kPrefixesKept = 8;
inline constexpr size_t kMaxPrefixBytes = 16 << 10;

inline std::string_view BuiltinName(int64_t id) {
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
inline int64_t BasicNameId(std::string_view n) {
  if (n == "string") return wire::kString;
  if (n == "bool") return wire::kBool;
  if (n == "float64" || n == "float32") return wire::kFloat;
  if (n == "int" || n == "int64" || n == "int32" || n == "int16" || n == "int8") return wire::kInt;
  if (n == "uint" || n == "uint64" || n == "uint32" || n == "uint16" || n == "uint8" || n == "uintptr")
    return wire::kUint;
  return 0;
}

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
  bool recv_message();

  const WireType* wire_of(int64_t id) const {
    for (const auto& w : wt)
      if (w.id == id) return &w;
    return nullptr;
  }

  std::string type_string(int64_t id) const;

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

  bool get_common(WireType& w);
  bool get_type_id(int64_t& id);
  bool get_wire_type(WireType& w);
  bool recv_type(int64_t id);
  bool type_sequence(bool in_interface, int64_t& id);

  // ---- compatibility and field plans
  // 1 compatible, 0 not, -1 error (undefined type).
  int compat(const r::TypeInfo& t0, int64_t wid, int depth);
  const r::Field* find_field(const r::TypeInfo& t, std::string_view name, size_t hint);

  // Engines of the records reachable from a matched field, compiled up front so that a
  // kind mismatch anywhere in the definitions is reported even when the value is absent.
  bool compile_nested(const r::TypeInfo& t0, int64_t wid, int depth);

  // The engine for wire type wid decoded into t: found among those compiled (inline, as every
  // record value asks), or compiled now.
  bool engine(int64_t wid, const r::TypeInfo& t, int64_t& idx, int depth = 0) {
    for (size_t i = 0; i < engines.size(); ++i)
      if (engines[i].wid == wid && engines[i].local == &t) {
        idx = int64_t(i);
        return true;
      }
    return compile_engine(wid, t, idx, depth);
  }
  bool compile_engine(int64_t wid, const r::TypeInfo& t, int64_t& idx, int depth);
  bool check_matched(int64_t idx, const r::TypeInfo& t);

  // ---- values
  bool range_error() { return failf("gob: value for \"" + std::string(cur_field) + "\" out of range"); }

  bool get_time(Time& tm);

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

  bool get_value(const r::TypeInfo& t, int64_t wid, void* p, int depth);
  bool get_struct(int64_t idx, void* obj, int depth);

  // The concrete value inside an interface value, or a top-level value.
  bool get_concrete(const r::TypeInfo& t, int64_t wid, void* p, int depth);
  bool get_name(std::string_view& name);
  bool get_interface(const r::TypeInfo& t, void* p, int depth);
  bool get_any(Any& a, int depth);

  // ---- skipping values the receiver has no place for
  bool skip_value(int64_t wid, int depth);
  bool skip_struct(const WireType& w, int depth);

  // Skips by structure rather than by the byte count: Go's encoder counts only the last
  // stretch of a value whose nested interface values brought type definitions along.
  bool skip_interface(int depth);

  // ---- one top-level value
  bool decode_top(void* p, const r::TypeInfo& t0);

  // ---- reuse of the definitions that open a stream (see Prefix)
  static std::vector<std::shared_ptr<const Prefix>>& prefixes();

  // Takes the tables of a kept prefix whose bytes come next: whole messages before a record's
  // value, or (in_interface) the rest of the current message up to the value's type id,
  // which is then in id.
  bool reuse_prefix(const r::TypeInfo& root, bool in_interface, int64_t& id);

  // Keeps the definitions read from start to stop, with the engines compiled for the root,
  // for the next stream of the same kind.
  void keep_prefix(const r::TypeInfo& root, bool in_interface, int64_t id, size_t start, size_t stop,
                   bool crossed = false);
};

}  // namespace platform::gob
