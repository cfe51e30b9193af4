// The gob decoder: skipping values the receiver has no place for.
#include "platform/gob/decoder_state.hpp"

namespace platform::gob {

// Moves pos past a value without storing it, following the stream's own type definitions because
// no receiver type exists. skip_value dispatches on the wire type id and recurses with skip_struct
// and skip_interface through nested values, discarding what the primitives read. Depth grows with
// nesting and is bounded by kMaxDepth; a false return leaves the reason in err.
bool Decoder::State::skip_value(int64_t wid, int depth) {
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
      // An element takes at least one byte, so a larger count cannot be genuine; this also bounds
      // the loop.
      if (u > left())
        return failf("gob: decoding array or slice: length exceeds input size (" + std::to_string(u) + " elements)");
      if (w->kind == WireType::Array && int64_t(u) != w->len) return failf("gob: length mismatch in ignoreArray");
      // Copied before the loop: a nested interface value can bring definitions that grow wt and
      // leave w dangling.
      int64_t e = w->elem;
      for (uint64_t i = 0; i < u; ++i)
        if (!skip_value(e, depth + 1)) return false;
      return true;
    }
    case WireType::Map: {
      if (!get_uint(u)) return false;
      // Key and value take at least a byte each: 10 bytes left allow at most 5 entries.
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

bool Decoder::State::skip_struct(const WireType& w, int depth) {
  if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
  // Copied for the same reason, as wt may be reallocated while fields are skipped.
  const uint32_t fbegin = w.fbegin, fcount = w.fcount;
  int64_t f = -1;
  while (pos < end) {
    uint64_t d;
    if (!get_uint(d)) return false;
    if (d == 0) break;
    // Deltas 1, 2, 0 skip fields 0 and 2, then stop. Testing d alone first keeps the signed
    // addition from overflowing.
    if (d > fcount || f + int64_t(d) >= int64_t(fcount)) return failf("gob: bad data: field numbers out of bounds");
    f += int64_t(d);
    if (!skip_value(wf[fbegin + size_t(f)].id, depth)) return false;
  }
  return true;
}

bool Decoder::State::skip_interface(int depth) {
  std::string_view name;
  if (!get_name(name)) return false;
  // An empty name is a nil interface value, with no type or content after it.
  if (name.empty()) return true;
  int64_t id;
  if (!type_sequence(true, id)) return false;
  uint64_t count;
  if (!get_uint(count)) return false;
  const WireType* w = id >= wire::kFirstUserId ? wire_of(id) : nullptr;
  if (w && w->kind == WireType::Struct) return skip_struct(*w, depth + 1);
  // A value that is not a record is preceded by a zero delta.
  uint64_t d;
  if (!get_uint(d)) return false;
  if (d != 0) return failf("gob: decode: corrupted data: non-zero delta for singleton");
  return skip_value(id, depth + 1);
}

}  // namespace platform::gob
