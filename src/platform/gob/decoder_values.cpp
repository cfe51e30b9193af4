// The gob decoder: values into local types, including interface values and their records.
#include <cfloat>
#include <cmath>

#include "platform/gob/decoder_state.hpp"

namespace platform::gob {

// Reads values from the current message into local objects chosen by runtime type information.
// get_concrete checks and compiles the pair of types, then hands a struct to get_struct and
// anything else to get_value. Those two call each other for nested data, while get_interface and
// get_any first read a type name and a type sequence, which can move on to another message. The
// check must precede the reading, because get_value follows wire_of for slices and maps without a
// null test.
bool Decoder::State::get_time(Time& tm) {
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
  // The zone offset is a signed 16-bit count of minutes, so it passes through int16_t to keep its
  // sign: 0x01 0x4A is 330 minutes, or 19800 seconds, and 0xFF 0xFF is -60 seconds.
  int32_t offset = int32_t(int16_t(uint16_t((u(13) << 8) | u(14)))) * 60;
  if (version == wire::kTimeV2) offset += int32_t(u(15));
  if (int32_t(nsec) < 0 || nsec > 999999999u) return failf("gob: Time.UnmarshalBinary: nanoseconds out of range");
  tm.sec = int64_t(sec);
  tm.nsec = int32_t(nsec);
  // An offset of -1 minute is the marker for UTC, which the encoder refuses as a real offset. A
  // plain zero offset stays a zone of its own, with utc false.
  if (offset == -60) {
    tm.utc = true;
    tm.offset_sec = 0;
  } else {
    tm.utc = false;
    tm.offset_sec = offset;
  }
  return true;
}

bool Decoder::State::get_value(const r::TypeInfo& t, int64_t wid, void* p, int depth) {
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
      // Tested before the cast, since converting a finite double beyond float's range is
      // undefined. 1e39 is refused, while infinities and NaN pass through; lost precision is
      // accepted.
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
      // For the bytes 0x03 0x01 0x00 the shift gives version 1, the low bit says negative, and the
      // magnitude 0x0100 makes the value -256.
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
      // Old elements are dropped first. A record leaves out its zero fields, so an element decoded
      // over an old one would keep stale values in them.
      t.slice->resize(p, 0);
      // Grow as elements arrive, so that a large count costs memory only as far as the
      // bytes behind it go.
      size_t have = 0;
      for (size_t i = 0; i < n; ++i) {
        if (i == have) {
          // For n = 20 the size goes 8, 16, 20, and the charges cover 8, 8 and 4 elements. The
          // minimum makes the last step end exactly at n.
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
      // An entry needs at least a byte for the key's length and one for the value, so 10 bytes
      // left allow at most 5 entries.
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
    // A pointer leaves no trace in the stream, so the element is read with the same type id and
    // the same depth.
    case r::Kind::Optional: return get_value(t.elem(), wid, t.optional->emplace(p), depth);
    case r::Kind::Interface: return get_interface(t, p, depth + 1);
    case r::Kind::Any: return get_any(*static_cast<Any*>(p), depth + 1);
  }
  return failf("gob: cannot decode into " + wire::GoTypeName(t));
}

bool Decoder::State::get_struct(int64_t idx, void* obj, int depth) {
  if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
  // Copied out because a nested value may compile another engine, and growth of the list would
  // invalidate a reference into it.
  const uint32_t pbegin = engines[size_t(idx)].pbegin, pcount = engines[size_t(idx)].pcount;
  // Field numbers travel as differences, so starting at -1 makes a first delta of 1 mean field 0.
  // The deltas 1, 2, 0 select fields 0 and 2, then end the record. Fields passed over keep what
  // obj held.
  int64_t f = -1;
  while (pos < end) {
    uint64_t d;
    if (!get_uint(d)) return false;
    if (d == 0) break;
    // The first test keeps the conversion and the sum in the second from overflowing on a huge
    // delta.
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

bool Decoder::State::get_concrete(const r::TypeInfo& t, int64_t wid, void* p, int depth) {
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
  // Nested structs are compiled before a value byte is read, so a mismatch in an element's fields
  // is reported even when the slice or map turns out to be empty.
  if (!compile_nested(t, wid, 0)) return false;
  // A value that is not a struct travels like field 0 of a record, introduced by a zero instead of
  // a delta.
  uint64_t d;
  if (!get_uint(d)) return false;
  if (d != 0) return failf("gob: decode: corrupted data: non-zero delta for singleton");
  cur_field = t.name.empty() ? std::string_view("value") : t.name;
  return get_value(t, wid, p, depth);
}

// Yields a view into the input, not a copy, so it is valid as long as the input is. An empty name
// is legal and means a nil interface to both callers.
bool Decoder::State::get_name(std::string_view& name) {
  uint64_t n;
  if (!get_uint(n)) return false;
  if (n > left()) return failf("gob: invalid type name length " + std::to_string(n) + ": exceeds input size");
  name = std::string_view(reinterpret_cast<const char*>(data + pos), size_t(n));
  pos += size_t(n);
  if (n > kMaxNameLen) return failf("gob: name too long (" + std::to_string(n) + " bytes)");
  return true;
}

bool Decoder::State::get_interface(const r::TypeInfo& t, void* p, int depth) {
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
    // The engine is compiled and checked before keep_prefix is called, so definitions that do not
    // suit the local type are not handed over. start and pos enclose them together with the id.
    if (fresh && ct->kind == r::Kind::Struct && pos > start) {
      int64_t idx;
      if (!engine(id, *ct, idx) || !check_matched(idx, *ct)) return false;
      keep_prefix(*ct, true, id, start, pos, messages != messages_before);
    }
  }
  // Read to move past it; the value's own encoding determines where it ends.
  uint64_t count;
  if (!get_uint(count)) return false;
  if (!charge(ct->size)) return false;
  std::shared_ptr<r::Dynamic> obj = ct->make_dynamic ? ct->make_dynamic() : nullptr;
  if (!obj) return failf("gob: " + std::string(name) + " is not assignable to type " + wire::GoTypeName(t));
  // The cast yields the start of the complete object, which may differ from the address of its
  // Dynamic base, and the field accessors need the former.
  if (!get_concrete(*ct, id, dynamic_cast<void*>(obj.get()), depth)) return false;
  // Assigned after decoding has succeeded, so a failed value leaves the interface at p as it was.
  if (!t.iface->assign(p, std::move(obj)))
    return failf("gob: " + std::string(name) + " is not assignable to type " + wire::GoTypeName(t));
  return true;
}

bool Decoder::State::get_any(Any& a, int depth) {
  if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
  std::string_view name;
  if (!get_name(name)) return false;
  if (name.empty()) {
    a = Any();
    return true;
  }
  // Zero means that the name is not a basic type. A registered name then gets a different error
  // from an unknown one, though neither can be held in an Any.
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
  // The name and the type id state the same fact twice and must agree: the name of a string
  // followed by the id of an integer is refused before the value is read.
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

}  // namespace platform::gob
