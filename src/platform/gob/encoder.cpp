// The gob encoder. The stream is built in one byte string; every open buffer of Go's
// encoder (the top-level message, and the value of each interface being written) is a
// suffix of it that starts with a one-byte placeholder for its length. Finishing a buffer
// writes its length there (moving the bytes only when the length needs more than one byte),
// which makes it part of the buffer below, exactly as Go's writeMessage does.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/gob/gob.hpp"
#include "platform/gob/wire.hpp"

namespace platform::gob {

namespace r = platform::reflect;

// A growable byte buffer whose appends inline to a bounds check and a store.
class ByteBuf {
 public:
  size_t size() const { return len_; }
  const char* data() const { return buf_.get(); }
  char& operator[](size_t i) { return buf_[i]; }
  void clear() { len_ = 0; }
  void resize(size_t n) {
    reserve(n);
    len_ = n;
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  [[gnu::always_inline]] void push_back(char c) {
    if (len_ == cap_) grow(len_ + 1);
    buf_[len_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, size_t n) {
    if (n > 16) {
      if (len_ + n > cap_) grow(len_ + n);
      std::memcpy(buf_.get() + len_, p, n);
      len_ += n;
      return;
    }
    append_short(p, n);
  }
  // At most 16 bytes (an encoded integer, most texts): two overlapping word copies instead of a
  // call to memcpy. Callers with a small fixed buffer use it directly, so the compiler sees no
  // copy longer than their buffer.
  [[gnu::always_inline]] void append_short(const char* p, size_t n) {
    if (len_ + n > cap_) grow(len_ + n);
    char* d = buf_.get() + len_;
    len_ += n;
    if (n >= 8) {
      copy_ends<uint64_t>(d, p, n);
    } else if (n >= 4) {
      copy_ends<uint32_t>(d, p, n);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = p[i];
    }
  }
  // Replaces the one byte at pos by n bytes.
  void replace1(size_t pos, const char* p, size_t n) {
    reserve(len_ + n - 1);
    std::memmove(buf_.get() + pos + n, buf_.get() + pos + 1, len_ - pos - 1);
    std::memcpy(buf_.get() + pos, p, n);
    len_ += n - 1;
  }
  std::string_view view() const { return {buf_.get(), len_}; }

 private:
  // n bytes (n between one and two words W) as the first and the last word.
  template <class W>
  [[gnu::always_inline]] static void copy_ends(char* d, const char* p, size_t n) {
    W a, b;
    std::memcpy(&a, p, sizeof(W));
    std::memcpy(&b, p + n - sizeof(W), sizeof(W));
    std::memcpy(d, &a, sizeof(W));
    std::memcpy(d + n - sizeof(W), &b, sizeof(W));
  }
  [[gnu::noinline]] void grow(size_t n) {
    size_t cap = std::max(n, cap_ * 2);
    auto b = std::make_unique_for_overwrite<char[]>(cap);
    if (len_) std::memcpy(b.get(), buf_.get(), len_);
    buf_ = std::move(b);
    cap_ = cap;
  }

  std::unique_ptr<char[]> buf_;
  size_t len_ = 0, cap_ = 0;
};

// Type names of lists and maps, made once per thread.
std::string_view CachedTypeName(const r::TypeInfo& t) {
  thread_local std::vector<std::pair<const r::TypeInfo*, std::string>> names;
  for (const auto& [type, name] : names)
    if (type == &t) return name;
  names.emplace_back(&t, wire::GoTypeName(t));
  return names.back().second;
}

struct Encoder::State {
  const Registry* reg;
  ByteBuf out;
  std::vector<size_t> regions;  // placeholder offsets of the open buffers, innermost last

  struct TypeEntry {
    const r::TypeInfo* type;
    int64_t id;
    bool sent;
  };
  std::vector<TypeEntry> types;
  int64_t next_id = wire::kFirstSentId;

  std::string err;  // set on failure

  // The registry's names of the types this encoder has sent in interface values: a binding
  // never changes once made, and the registry outlives the encoder.
  std::vector<std::pair<const r::TypeInfo*, std::string_view>> names;
  std::string_view name_for(const r::TypeInfo& t) {
    for (const auto& [type, name] : names)
      if (type == &t) return name;
    std::string_view name = reg->NameFor(t);
    if (!name.empty()) names.emplace_back(&t, name);
    return name;
  }

  // The definitions that a fresh stream sends for a type are always the same bytes: they are
  // made once per thread and root type, and replayed.
  struct Descriptors {
    const r::TypeInfo* root;
    std::vector<std::string> bodies;  // each the content of one definition message
    // The first definition joins what the open message holds so far; the others are whole
    // messages of their own: kept here with their length prefixes, one string.
    std::string framed_rest;
    std::vector<TypeEntry> types;
    int64_t next_id;
  };
  std::vector<std::string>* capture = nullptr;

  explicit State(const Registry& r) : reg(&r) {
    out.reserve(512);
    types.reserve(16);
    regions.reserve(8);
  }

  bool failf(std::string text) {
    if (err.empty()) err = std::move(text);
    return false;
  }

  // ---- bytes
  [[gnu::always_inline]] void put_uint(uint64_t x) {
    if (x < 0x80) {
      out.push_back(char(x));
      return;
    }
    uint8_t buf[9];
    size_t n = wire::PutUint(buf, x);
    out.append_short(reinterpret_cast<const char*>(buf), n);
  }
  [[gnu::always_inline]] void put_int(int64_t i) { put_uint(wire::ZigZag(i)); }
  [[gnu::always_inline]] void put_string(std::string_view s) {
    put_uint(s.size());
    out.append(s.data(), s.size());
  }

  void open_region() {
    out.push_back('\0');
    regions.push_back(out.size() - 1);
  }
  // Writes the length of the innermost buffer into its placeholder.
  void seal_top() {
    size_t start = regions.back();
    size_t len = out.size() - start - 1;
    if (len < 0x80) {
      out[start] = char(len);
    } else {
      uint8_t buf[9];
      size_t n = wire::PutUint(buf, len);
      out.replace1(start, reinterpret_cast<const char*>(buf), n);
    }
  }
  // Go's writeMessage of the innermost buffer: it becomes a message of the buffer below and
  // starts over empty.
  void flush_top() {
    seal_top();
    out.push_back('\0');
    regions.back() = out.size() - 1;
  }
  void close_region() {
    seal_top();
    regions.pop_back();
  }

  // ---- types
  static const r::TypeInfo& base(const r::TypeInfo& t) {
    const r::TypeInfo* p = &t;
    while (p->kind == r::Kind::Optional) p = &p->elem();
    return *p;
  }
  TypeEntry* find(const r::TypeInfo& t) {
    for (auto& e : types)
      if (e.type == &t) return &e;
    return nullptr;
  }
  int64_t type_id(const r::TypeInfo& t0) {
    const r::TypeInfo& t = base(t0);
    int64_t b = wire::BuiltinId(t);
    if (b != 0) return b;
    TypeEntry* e = find(t);
    return e ? e->id : 0;
  }

  // Numbers the user types reachable from t as Go does: a record before its fields, the
  // element of a slice or map before the slice or map.
  void assign(const r::TypeInfo& t0) {
    const r::TypeInfo& t = base(t0);
    switch (t.kind) {
      case r::Kind::Struct:
        if (find(t)) return;
        types.push_back({&t, next_id++, false});
        for (const auto& f : t.fields)
          if (wire::Travels(f)) assign(f.type());
        return;
      case r::Kind::Slice:
      case r::Kind::Map:
        if (find(t)) return;
        assign(t.elem());
        if (!find(t)) types.push_back({&t, next_id++, false});
        return;
      case r::Kind::Time:
      case r::Kind::BigInt:
        if (!find(t)) types.push_back({&t, next_id++, false});
        return;
      default:
        return;
    }
  }

  void put_common(std::string_view name, int64_t id) {
    put_uint(1);  // CommonType
    if (!name.empty()) {
      put_uint(1);
      put_string(name);
      put_uint(1);
    } else {
      put_uint(2);
    }
    put_int(id);
    put_uint(0);
  }

  void put_wire(const r::TypeInfo& t, int64_t id) {
    switch (t.kind) {
      case r::Kind::Struct: {
        put_uint(3);  // StructT
        put_common(t.name, id);
        uint64_t n = 0;
        for (const auto& f : t.fields) n += wire::Travels(f);
        if (n > 0) {
          put_uint(1);
          put_uint(n);
          for (const auto& f : t.fields) {
            if (!wire::Travels(f)) continue;
            put_uint(1);
            put_string(wire::FieldWireName(f));
            put_uint(1);
            put_int(type_id(f.type()));
            put_uint(0);
          }
        }
        put_uint(0);
        break;
      }
      case r::Kind::Slice:
        put_uint(2);  // SliceT
        put_common(CachedTypeName(t), id);
        put_uint(1);
        put_int(type_id(t.elem()));
        put_uint(0);
        break;
      case r::Kind::Map:
        put_uint(4);  // MapT
        put_common(CachedTypeName(t), id);
        put_uint(1);
        put_int(wire::kString);
        put_uint(1);
        put_int(type_id(t.elem()));
        put_uint(0);
        break;
      case r::Kind::Time:
        put_uint(5);  // GobEncoderT
        put_common("Time", id);
        put_uint(0);
        break;
      case r::Kind::BigInt:
        put_uint(5);  // GobEncoderT; Go names a *big.Int field's type with no name
        put_common("", id);
        put_uint(0);
        break;
      default:
        break;
    }
    put_uint(0);  // end of wireType
  }

  // Go's sendType: definitions go out as messages of the buffer below the innermost one.
  void send(const r::TypeInfo& t0) {
    const r::TypeInfo& t = base(t0);
    if (wire::BuiltinId(t) != 0) return;
    TypeEntry* e = find(t);
    if (!e || e->sent) return;
    e->sent = true;
    size_t body = out.size();
    put_int(-e->id);
    put_wire(t, e->id);
    if (capture) capture->emplace_back(out.view().substr(body));
    flush_top();
    switch (t.kind) {
      case r::Kind::Struct:
        for (const auto& f : t.fields)
          if (wire::Travels(f)) send(f.type());
        break;
      case r::Kind::Slice:
      case r::Kind::Map:
        send(t.elem());
        break;
      default:
        break;
    }
  }

  void send_descriptor(const r::TypeInfo& t) {
    if (!types.empty() || wire::BuiltinId(base(t)) != 0) {
      assign(t);
      send(t);
      return;
    }
    thread_local std::vector<std::unique_ptr<Descriptors>> cache;
    const r::TypeInfo* root = &base(t);
    for (const auto& d : cache) {
      if (d->root != root) continue;
      if (d->bodies.empty()) return;
      out.append(d->bodies[0].data(), d->bodies[0].size());
      flush_top();
      if (!d->framed_rest.empty()) {
        // In place of the empty message that flush_top opened: the whole messages, then a
        // fresh empty one.
        out.resize(out.size() - 1);
        out.append(d->framed_rest.data(), d->framed_rest.size());
        out.push_back('\0');
        regions.back() = out.size() - 1;
      }
      types = d->types;
      next_id = d->next_id;
      return;
    }
    auto d = std::make_unique<Descriptors>();
    d->root = root;
    capture = &d->bodies;
    assign(t);
    send(t);
    capture = nullptr;
    for (size_t i = 1; i < d->bodies.size(); ++i) {
      uint8_t len[9];
      d->framed_rest.append(reinterpret_cast<const char*>(len), wire::PutUint(len, d->bodies[i].size()));
      d->framed_rest += d->bodies[i];
    }
    d->types = types;
    d->next_id = next_id;
    cache.push_back(std::move(d));
  }

  // ---- values
  static bool omitted(const r::TypeInfo& t, const void* p) {
    switch (t.kind) {
      case r::Kind::Struct: return false;
      case r::Kind::Time: {
        auto& tm = *static_cast<const Time*>(p);
        return tm.sec == 0 && tm.nsec == 0 && tm.utc;
      }
      case r::Kind::Optional: {
        const void* v = t.optional->get(p);
        return v == nullptr || omitted(t.elem(), v);
      }
      default:
        return r::is_empty_value(t, p);
    }
  }

  // ---- record plans
  // A record is walked through its plan: the fields that travel, in order, each with its
  // byte offset in the record and its type resolved. Plans are made once per thread and
  // record type, so the walk calls none of the field table's accessors. The offsets are
  // measured on the first record of the type encoded (a member's or base's offset is the
  // same in every object of a type).
  struct Plan;
  struct Step {
    uint32_t offset;
    r::Kind kind;
    const r::TypeInfo* type;
    const r::TypeInfo* elem;  // slices and pointers: the element type
    Plan* sub;                // records: the field's plan; slices of records: the element's
  };
  struct Plan {
    const r::TypeInfo* type;
    std::vector<Step> steps;
  };

  static Plan& plan_for(const r::TypeInfo& t, const void* p) {
    thread_local std::vector<std::unique_ptr<Plan>> plans;
    for (const auto& pl : plans)
      if (pl->type == &t) return *pl;
    auto pl = std::make_unique<Plan>();
    pl->type = &t;
    for (const auto& f : t.fields) {
      if (!wire::Travels(f)) continue;
      const r::TypeInfo& ft = f.type();
      auto off = static_cast<const char*>(f.caddr(p)) - static_cast<const char*>(p);
      bool has_elem = ft.kind == r::Kind::Slice || ft.kind == r::Kind::Optional;
      pl->steps.push_back({uint32_t(off), ft.kind, &ft, has_elem ? &ft.elem() : nullptr, nullptr});
    }
    plans.push_back(std::move(pl));
    return *plans.back();
  }

  bool put_struct(const r::TypeInfo& t, const void* p) { return put_record(plan_for(t, p), p); }

  bool put_record(Plan& plan, const void* p) {
    const char* base = static_cast<const char*>(p);
    int64_t last = -1, idx = -1;
    for (Step& s : plan.steps) {
      ++idx;
      const char* fp = base + s.offset;
      // The most common kinds are tested for their zero value and written in one step.
      switch (s.kind) {
        case r::Kind::String: {
          const auto& v = *reinterpret_cast<const std::string*>(fp);
          if (v.empty()) continue;
          put_uint(uint64_t(idx - last));
          last = idx;
          put_string(v);
          continue;
        }
        case r::Kind::Int: case r::Kind::Int64: {
          int64_t v = *reinterpret_cast<const int64_t*>(fp);
          if (v == 0) continue;
          put_uint(uint64_t(idx - last));
          last = idx;
          put_int(v);
          continue;
        }
        case r::Kind::Uint: case r::Kind::Uint64: {
          uint64_t v = *reinterpret_cast<const uint64_t*>(fp);
          if (v == 0) continue;
          put_uint(uint64_t(idx - last));
          last = idx;
          put_uint(v);
          continue;
        }
        case r::Kind::Bool: {
          if (!*reinterpret_cast<const bool*>(fp)) continue;
          put_uint(uint64_t(idx - last));
          last = idx;
          put_uint(1);
          continue;
        }
        case r::Kind::Struct: {
          if (!s.sub) s.sub = &plan_for(*s.type, fp);
          put_uint(uint64_t(idx - last));
          last = idx;
          if (!put_record(*s.sub, fp)) return false;
          continue;
        }
        case r::Kind::Slice: {
          size_t n = s.type->slice->size(fp);
          if (n == 0) continue;
          put_uint(uint64_t(idx - last));
          last = idx;
          if (!put_slice(*s.type, *s.elem, fp, n, s.sub)) return false;
          continue;
        }
        case r::Kind::Optional: {
          // A present pointer sends its element unless that is a zero value.
          const void* v = s.type->optional->get(fp);
          if (!v) continue;
          if (s.elem->kind == r::Kind::String) {
            const auto& text = *static_cast<const std::string*>(v);
            if (text.empty()) continue;
            put_uint(uint64_t(idx - last));
            last = idx;
            put_string(text);
            continue;
          }
          if (omitted(*s.elem, v)) continue;
          put_uint(uint64_t(idx - last));
          last = idx;
          if (!put_value(*s.elem, v)) return false;
          continue;
        }
        default:
          break;
      }
      if (omitted(*s.type, fp)) continue;
      put_uint(uint64_t(idx - last));
      last = idx;
      if (!put_value(*s.type, fp)) return false;
    }
    put_uint(0);
    return true;
  }

  // The count and the n elements of a slice; records go through their plan (made on first
  // use into elem_plan).
  bool put_slice(const r::TypeInfo& t, const r::TypeInfo& et, const void* p, size_t n, Plan*& elem_plan) {
    put_uint(n);
    if (n == 0) return true;
    void* v = const_cast<void*>(p);
    const char* first = static_cast<const char*>(t.slice->at(v, 0));
    size_t stride = n > 1 ? size_t(static_cast<const char*>(t.slice->at(v, 1)) - first) : 0;
    switch (et.kind) {
      case r::Kind::String:
        for (size_t i = 0; i < n; ++i) put_string(*reinterpret_cast<const std::string*>(first + i * stride));
        return true;
      case r::Kind::Struct:
        if (!elem_plan) elem_plan = &plan_for(et, first);
        for (size_t i = 0; i < n; ++i)
          if (!put_record(*elem_plan, first + i * stride)) return false;
        return true;
      default:
        for (size_t i = 0; i < n; ++i)
          if (!put_value(et, first + i * stride)) return false;
        return true;
    }
  }

  bool put_time(const Time& tm) {
    uint8_t version = wire::kTimeV1;
    int16_t offset_min;
    int8_t offset_sec = 0;
    if (tm.utc) {
      offset_min = -1;
    } else {
      int32_t off = tm.offset_sec;
      if (off % 60 != 0) {
        version = wire::kTimeV2;
        offset_sec = int8_t(off % 60);
      }
      off /= 60;
      if (off < -32768 || off == -1 || off > 32767) return failf("gob: Time.MarshalBinary: unexpected zone offset");
      offset_min = int16_t(off);
    }
    uint8_t b[16];
    b[0] = version;
    uint64_t s = uint64_t(tm.sec);
    for (int i = 0; i < 8; ++i) b[1 + i] = uint8_t(s >> (56 - 8 * i));
    uint32_t ns = uint32_t(tm.nsec);
    for (int i = 0; i < 4; ++i) b[9 + i] = uint8_t(ns >> (24 - 8 * i));
    b[13] = uint8_t(uint16_t(offset_min) >> 8);
    b[14] = uint8_t(offset_min);
    size_t n = 15;
    if (version == wire::kTimeV2) b[n++] = uint8_t(offset_sec);
    put_uint(n);
    out.append(reinterpret_cast<const char*>(b), n);
    return true;
  }

  bool put_interface(const r::TypeInfo& t, const void* p) {
    const r::TypeInfo* dt = t.iface->dyn_type(p);
    if (!dt) {
      put_uint(0);
      return true;
    }
    std::string_view name = name_for(*dt);
    if (name.empty()) return failf("gob: type not registered for interface: " + wire::GoTypeName(*dt));
    put_string(name);
    send_descriptor(*dt);
    put_int(type_id(*dt));
    open_region();
    const void* obj = t.iface->dyn_ptr(p);
    bool good;
    if (dt->kind == r::Kind::Struct) {
      good = put_struct(*dt, obj);
    } else {
      put_uint(0);
      good = put_value(*dt, obj);
    }
    if (!good) return false;
    close_region();
    return true;
  }

  bool put_any(const Any& a) {
    std::string_view name;
    int64_t id;
    switch (a.v.index()) {
      case 0: put_uint(0); return true;
      case 1: name = "bool"; id = wire::kBool; break;
      case 2: name = "float64"; id = wire::kFloat; break;
      case 3: name = "string"; id = wire::kString; break;
      case 6: name = "int"; id = wire::kInt; break;
      case 7: name = "uint"; id = wire::kUint; break;
      case 4: return failf("gob: type not registered for interface: []interface {}");
      default: return failf("gob: type not registered for interface: map[string]interface {}");
    }
    put_string(name);
    put_int(id);
    open_region();
    put_uint(0);  // a single value travels as field 0 of a one-field record
    switch (a.v.index()) {
      case 1: put_uint(a.as<bool>() ? 1 : 0); break;
      case 2: put_uint(wire::FloatBits(a.as<double>())); break;
      case 3: put_string(a.as<std::string>()); break;
      case 6: put_int(a.as<int64_t>()); break;
      case 7: put_uint(a.as<uint64_t>()); break;
    }
    close_region();
    return true;
  }

  bool put_value(const r::TypeInfo& t, const void* p) {
    switch (t.kind) {
      case r::Kind::Bool: put_uint(*static_cast<const bool*>(p) ? 1 : 0); return true;
      case r::Kind::Int: case r::Kind::Int64: put_int(*static_cast<const int64_t*>(p)); return true;
      case r::Kind::Int8: put_int(*static_cast<const int8_t*>(p)); return true;
      case r::Kind::Int16: put_int(*static_cast<const int16_t*>(p)); return true;
      case r::Kind::Int32: put_int(*static_cast<const int32_t*>(p)); return true;
      case r::Kind::Duration: put_int(static_cast<const Duration*>(p)->ns); return true;
      case r::Kind::Uint: case r::Kind::Uint64: put_uint(*static_cast<const uint64_t*>(p)); return true;
      case r::Kind::Uint8: put_uint(*static_cast<const uint8_t*>(p)); return true;
      case r::Kind::Uint16: put_uint(*static_cast<const uint16_t*>(p)); return true;
      case r::Kind::Uint32: put_uint(*static_cast<const uint32_t*>(p)); return true;
      case r::Kind::Float32: put_uint(wire::FloatBits(double(*static_cast<const float*>(p)))); return true;
      case r::Kind::Float64: put_uint(wire::FloatBits(*static_cast<const double*>(p))); return true;
      case r::Kind::String: put_string(*static_cast<const std::string*>(p)); return true;
      case r::Kind::Bytes: put_string(static_cast<const Bytes*>(p)->data); return true;
      case r::Kind::Struct: return put_struct(t, p);
      case r::Kind::Slice: {
        Plan* elem_plan = nullptr;
        return put_slice(t, t.elem(), p, t.slice->size(p), elem_plan);
      }
      case r::Kind::Map: {
        put_uint(t.map->size(p));
        // One pointer of capture keeps the callback within std::function's inline storage.
        struct Ctx {
          State* self;
          const r::TypeInfo* et;
          bool good;
        } ctx{this, &t.elem(), true};
        t.map->for_each(p, [c = &ctx](const std::string& k, const void* v) {
          c->self->put_string(k);
          c->good = c->self->put_value(*c->et, v);
          return c->good;
        });
        return ctx.good;
      }
      case r::Kind::Optional: {
        const void* v = t.optional->get(p);
        if (!v) return failf("gob: encodeArray: nil element");
        return put_value(t.elem(), v);
      }
      case r::Kind::Interface: return put_interface(t, p);
      case r::Kind::Any: return put_any(*static_cast<const Any*>(p));
      case r::Kind::Time: return put_time(*static_cast<const Time*>(p));
      case r::Kind::BigInt: {
        // big.Int's GobEncode: version 1 shifted left, the sign in the low bit, then the
        // big-endian magnitude.
        auto& b = *static_cast<const BigInt*>(p);
        std::string bytes(1, char((1 << 1) | (b.negative && !b.IsZero() ? 1 : 0)));
        bytes += b.magnitude;
        put_string(bytes);
        return true;
      }
    }
    return failf("gob: cannot encode " + wire::GoTypeName(t));
  }

  bool encode_top(const void* p, const r::TypeInfo& t0) {
    const r::TypeInfo* t = &t0;
    while (t->kind == r::Kind::Optional) {
      p = t->optional->get(p);
      if (!p) return failf("gob: cannot encode nil pointer of type " + wire::GoTypeName(t0));
      t = &t->elem();
    }
    regions.clear();
    open_region();
    send_descriptor(*t);
    put_int(type_id(*t));
    if (t->kind == r::Kind::Struct) {
      if (!put_struct(*t, p)) return false;
    } else {
      put_uint(0);  // a single value travels as field 0 of a one-field record
      if (!put_value(*t, p)) return false;
    }
    close_region();
    return true;
  }
};

Encoder::Encoder(const Registry& registry) : s_(std::make_unique<State>(registry)) {}
Encoder::~Encoder() = default;

Status Encoder::Encode(const void* value, const r::TypeInfo& type) {
  State& s = *s_;
  size_t mark = s.out.size();
  size_t ntypes = s.types.size();
  int64_t next = s.next_id;
  s.err.clear();
  if (s.encode_top(value, type)) return ok();
  s.out.resize(mark);
  s.types.resize(ntypes);
  s.next_id = next;
  return fail(kGobError, std::move(s.err));
}

std::string_view Encoder::bytes() const { return s_->out.view(); }

std::string Encoder::take() {
  std::string b(s_->out.view());
  Reset();
  return b;
}

void Encoder::Reset() {
  s_->out.clear();
  s_->types.clear();
  s_->next_id = wire::kFirstSentId;
}

Status Encode(std::string& out, const void* value, const r::TypeInfo& type, const Registry& registry) {
  if (&registry == &Registry::Default()) {
    thread_local Encoder enc;  // keeps its buffers between calls
    enc.Reset();
    Status st = enc.Encode(value, type);
    if (st) out.append(enc.bytes());
    return st;
  }
  Encoder enc(registry);
  Status st = enc.Encode(value, type);
  if (st) out.append(enc.bytes());
  return st;
}

}  // namespace platform::gob
