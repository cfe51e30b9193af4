// The gob decoder: messages, type definitions, the compatibility of local and stream types,
// and the engines (field plans) compiled from them.
#include "platform/gob/decoder_state.hpp"

namespace platform::gob {

// Splits the input into messages, stores the type definitions they carry, and pairs a stream
// struct type with a local one to make a field plan. type_sequence drives the reading: it calls
// recv_message when the current message is used up and recv_type for a definition, until the type
// id of a value turns up. Definitions land in wt, with struct fields as runs in wf. compile_engine
// then matches those fields through find_field and compat and fills engines and plans, so
// definitions must be read first.
bool Decoder::State::recv_message() {
  msg_start = pos;
  ++messages;
  if (pos >= size) {
    // Marks input that stops exactly between messages, which lets type_sequence tell a normal end
    // from a cut after a definition.
    eof = true;
    return failf("EOF");
  }
  uint8_t b = data[pos++];
  uint64_t n = b;
  // A first byte below 0x80 is the length itself. Otherwise it is the negated count of big-endian
  // bytes that follow: 0xFE 0x01 0x2C gives k = 2 and n = 300.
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

std::string Decoder::State::type_string(int64_t id) const {
  if (auto b = BuiltinName(id); !b.empty()) return std::string(b);
  if (const WireType* w = wire_of(id)) return std::string(w->name);
  return "type id " + std::to_string(id);
}

bool Decoder::State::get_common(WireType& w) {
  return get_record(2, [&](int64_t f) {
    if (f == 0) return get_bytes(w.name, "type name");
    return get_int(w.id);
  });
}

// Does not ask whether the id is defined: a struct may name field types whose definitions come
// later in the stream, so compat makes that check on use.
bool Decoder::State::get_type_id(int64_t& id) {
  if (!get_int(id)) return false;
  if (id < 0) return failf("gob: bad data: negative type id in a type definition");
  return true;
}

bool Decoder::State::get_wire_type(WireType& w) {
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
          // A field takes at least one byte, so a larger count cannot be true; refusing it here
          // bounds the loop and the growth of wf.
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

bool Decoder::State::recv_type(int64_t id) {
  if (id < wire::kFirstUserId || wire_of(id)) return failf("gob: duplicate type received");
  if (wt.size() >= kMaxTypes) return failf("gob: too many type definitions");
  WireType w{};
  if (!get_wire_type(w)) return false;
  w.id = id;
  wt.push_back(w);
  return true;
}

// Stores definitions, announced by negative ids, until a nonnegative id names the type of the
// value. With -65, a definition and then 65, id becomes 65. On return pos and end may belong to a
// later message.
bool Decoder::State::type_sequence(bool in_interface, int64_t& id) {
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
    // This value has no positive counterpart, so the negation below would overflow.
    if (i == std::numeric_limits<int64_t>::min()) return failf("gob: bad data: type id out of range");
    if (!recv_type(-i)) return false;
    if (pos < end) {
      // At top level a definition must fill its message. Inside an interface value more may follow
      // in the same message, starting with a count that is read and dropped.
      if (!in_interface) return failf("gob: extra data in buffer");
      uint64_t skip;
      if (!get_uint(skip)) return false;
    }
    first = false;
  }
}

// Returns 1 for a match, 0 for a mismatch that the caller words itself, and -1 when the error is
// already reported. Optional layers are peeled off because the stream has no pointers.
int Decoder::State::compat(const r::TypeInfo& t0, int64_t wid, int depth) {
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
  // Time and BigInt have returned above; for the remaining local kinds, a stream type with its own
  // encoding is a mismatch.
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

// The hint is the field's index in the stream type. It hits at once when both sides list the field
// at the same position; otherwise, as when a local field before it does not travel, the scan finds
// it.
const r::Field* Decoder::State::find_field(const r::TypeInfo& t, std::string_view name, size_t hint) {
  if (hint < t.fields.size()) {
    const r::Field& f = t.fields[hint];
    if (wire::Travels(f) && wire::FieldWireName(f) == name) return &f;
  }
  for (const auto& f : t.fields)
    if (wire::Travels(f) && wire::FieldWireName(f) == name) return &f;
  return nullptr;
}

// Requires that compat accepted the pair, which is why wire_of is used without a null test. Slices
// and maps lead down to their element type until a struct needs an engine.
bool Decoder::State::compile_nested(const r::TypeInfo& t0, int64_t wid, int depth) {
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

bool Decoder::State::compile_engine(int64_t wid, const r::TypeInfo& t, int64_t& idx, int depth) {
  if (depth > kMaxDepth) return failf("gob: invalid nesting depth");
  const WireType* w = wire_of(wid);
  if (!w || w->kind != WireType::Struct)
    return failf("gob: type mismatch in decoder: want struct type " + wire::GoTypeName(t) + "; got non-struct");
  const WireType wcopy = *w;
  idx = int64_t(engines.size());
  uint32_t pbegin = uint32_t(plans.size());
  // The engine and its plan slots are reserved before nested structs are compiled, whose own
  // entries go behind them. That keeps this plan contiguous from pbegin. Later steps go by index
  // because growth can move either list and leave a pointer dangling.
  engines.push_back({wid, &t, pbegin, wcopy.fcount, 0});
  plans.resize(plans.size() + wcopy.fcount);
  uint32_t matched = 0;
  for (uint32_t i = 0; i < wcopy.fcount; ++i) {
    const WireField fld = wf[wcopy.fbegin + i];
    if (fld.name.empty())
      return failf("gob: empty name for remote field of type " + std::string(wcopy.name));
    const r::Field* lf = find_field(t, fld.name, i);
    if (!lf) {
      // Without a local field the plan still keeps the stream type's id, which get_struct needs to
      // skip the value.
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

// Refuses a record none of whose stream fields has a local partner: A and B against a local C give
// matched 0 and pcount 2. It passes when either side has no fields to exchange.
bool Decoder::State::check_matched(int64_t idx, const r::TypeInfo& t) {
  const Engine& e = engines[size_t(idx)];
  if (e.matched == 0 && e.pcount > 0) {
    for (const auto& f : t.fields)
      if (wire::Travels(f))
        return failf("gob: type mismatch: no fields matched compiling decoder for " + std::string(t.name));
  }
  return true;
}

}  // namespace platform::gob
