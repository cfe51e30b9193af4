// Runtime type descriptions of our records: one field table per record, shared by the JSON
// writer and reader and by the record encoding (Go's gob format). The walkers are ordinary
// (non-template) code over these tables; only the small per-type descriptors below are
// templates, so adding a record costs one table and no code generation.
//
// Describing a record:
//
//   // header
//   struct USBDevice { std::string Name; bool IsBusy = false; };
//   KOVA_DECLARE_TYPE(cent_common::USBDevice);          // at global namespace scope
//
//   // source file
//   KOVA_DEFINE_RECORD(cent_common::USBDevice, "USBDevice",
//       KOVA_FIELD(Name, "name"),
//       KOVA_FIELD(IsBusy, "is_busy"));
//
// Field options are flags after the key: KOVA_FIELD(Tag, "tag", reflect::OmitEmpty).
// A key of "" means "no declared key: use the field name"; reflect::NoJSON leaves the field
// out of JSON entirely (Go's `json:"-"`). KOVA_EMBED(HasRequestId) describes an embedded
// (anonymous) record: JSON promotes its fields, gob sends it as a field named after its type.
//
// Supported member types: bool, the fixed-width integers, float, double, std::string,
// platform::Bytes, records, std::vector<T>, std::map<std::string, T>, std::optional<T>
// (Go's pointer: absent = nil), std::shared_ptr<I> where I derives from reflect::Dynamic
// (Go's interface values), platform::Any (interface{}), platform::Time, platform::Duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/gotime/gotime.hpp"

namespace platform {

// Go's []byte.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Go's interface{} as the JSON decoder fills it: null, bool, float64, string, []any,
// map[string]any. Integers are kept apart from floats only for values that we create
// ourselves and want printed as integers (gob's int/uint values decoded into any).
struct Any {
  using Array = std::vector<Any>;
  using Object = std::map<std::string, Any>;
  std::variant<std::monostate, bool, double, std::string, Array, Object, int64_t, uint64_t> v;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v(b) {}
  Any(double d) : v(d) {}
  Any(int i) : v(int64_t(i)) {}
  Any(int64_t i) : v(i) {}
  Any(uint64_t u) : v(u) {}
  Any(const char* s) : v(std::string(s)) {}
  Any(std::string s) : v(std::move(s)) {}
  Any(Array a) : v(std::move(a)) {}
  Any(Object o) : v(std::move(o)) {}

  bool is_null() const { return v.index() == 0; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T& as() const { return std::get<T>(v); }
  friend bool operator==(const Any&, const Any&) = default;
};

// Go's *big.Int, as RSA moduli travel: sign and big-endian magnitude without leading zero
// bytes (zero is the empty magnitude). JSON carries it as an integer number of any length,
// the record encoding as big.Int's GobEncoder bytes.
struct BigInt {
  bool negative = false;
  std::string magnitude;

  bool IsZero() const { return magnitude.empty(); }
  // Decimal text, "-" first when negative.
  std::string Decimal() const;
  // From an optional "-" and decimal digits (no other sign, no fraction or exponent); false
  // on anything else.
  static bool ParseDecimal(std::string_view text, BigInt& out);
  // From big-endian bytes (leading zero bytes dropped).
  static BigInt FromBytes(std::string_view bigEndian, bool negative = false);
  friend bool operator==(const BigInt& a, const BigInt& b) {
    return a.magnitude == b.magnitude && (a.IsZero() || a.negative == b.negative);
  }
};

}  // namespace platform

namespace platform::reflect {

enum class Kind : uint8_t {
  Bool,
  Int, Int8, Int16, Int32, Int64,          // Go int is 64-bit here
  Uint, Uint8, Uint16, Uint32, Uint64,
  Float32, Float64,
  String,
  Bytes,      // platform::Bytes
  Struct,     // a record with a field table
  Slice,      // std::vector<T>
  Map,        // std::map<std::string, T>
  Optional,   // std::optional<T>: Go pointer
  Interface,  // std::shared_ptr<I>, I derived from Dynamic
  Any,        // platform::Any
  Time,       // platform::Time
  Duration,   // platform::Duration (Go int64 kind)
  BigInt,     // platform::BigInt (Go *big.Int, a GobEncoder)
};

enum FieldFlags : uint32_t {
  NoFlags = 0,
  OmitEmpty = 1u << 0,  // json ",omitempty"
  NoJSON = 1u << 1,     // json "-"
  Embedded = 1u << 2,   // anonymous member (Go embedding)
  NoGob = 1u << 3,      // not sent in the record encoding (Go: unexported)
  NonNil = 1u << 4,     // JSON: an empty list or map is written [] / {} (Go code makes it non-nil)
};

struct TypeInfo;

struct Field {
  std::string_view name;      // Go field name
  std::string_view json_key;  // declared JSON key; empty = the field name
  uint32_t flags;
  const TypeInfo& (*type)();  // resolved lazily: no static-initialisation order issues
  void* (*addr)(void* record);

  std::string_view key() const { return json_key.empty() ? name : json_key; }
  bool has(FieldFlags f) const { return (flags & f) != 0; }
  const void* caddr(const void* record) const { return addr(const_cast<void*>(record)); }
};

struct SliceOps {
  size_t (*size)(const void* v);
  void (*resize)(void* v, size_t n);
  void* (*at)(void* v, size_t i);
};

// Maps are keyed by text throughout the system.
struct MapOps {
  size_t (*size)(const void* m);
  void (*clear)(void* m);
  // Calls fn for every entry in key order; fn returns false to stop.
  void (*for_each)(const void* m, const std::function<bool(const std::string&, const void*)>& fn);
  void* (*insert)(void* m, const std::string& key);  // value slot, default-constructed if new
};

struct OptionalOps {
  const void* (*get)(const void* o);  // nullptr when absent
  void* (*emplace)(void* o);          // makes it present (default value) and returns it
  void (*reset)(void* o);
};

class Dynamic;

struct InterfaceOps {
  // Dynamic type of the held value, nullptr for nil.
  const TypeInfo* (*dyn_type)(const void* slot);
  // Address of the held object (its most-derived start), nullptr for nil.
  const void* (*dyn_ptr)(const void* slot);
  // Stores d when its type implements this interface; false (slot unchanged) otherwise.
  bool (*assign)(void* slot, std::shared_ptr<Dynamic> d);
  void (*reset)(void* slot);
};

struct TypeInfo {
  Kind kind;
  std::string_view name;  // Go type name of records and interfaces; empty otherwise
  size_t size = 0;
  const TypeInfo& (*elem)() = nullptr;  // Slice, Map (value), Optional
  std::span<const Field> fields{};      // Struct
  const SliceOps* slice = nullptr;
  const MapOps* map = nullptr;
  const OptionalOps* optional = nullptr;
  const InterfaceOps* iface = nullptr;
  // For records that implement an interface: a new default value of this type.
  std::shared_ptr<Dynamic> (*make_dynamic)() = nullptr;
};

// Base of every record that can stand in an interface value (tasks, error records).
class Dynamic {
 public:
  virtual ~Dynamic() = default;
  virtual const TypeInfo& dynamic_type() const = 0;
};

// Inside a record that derives (indirectly) from Dynamic.
#define KOVA_DYNAMIC(T) \
  const ::platform::reflect::TypeInfo& dynamic_type() const override { return ::platform::reflect::type_of<T>(); }

template <class T, class = void>
struct TypeOf;  // specialised below and by KOVA_DECLARE_TYPE

template <class T>
const TypeInfo& type_of() {
  return TypeOf<std::remove_cv_t<T>>::get();
}

// ---- primitives (defined in reflect.cpp)
#define KOVA_REFLECT_PRIM(T)            \
  template <>                           \
  struct TypeOf<T> {                    \
    static const TypeInfo& get();       \
  }
KOVA_REFLECT_PRIM(bool);
KOVA_REFLECT_PRIM(int8_t);
KOVA_REFLECT_PRIM(int16_t);
KOVA_REFLECT_PRIM(int32_t);
KOVA_REFLECT_PRIM(int64_t);
KOVA_REFLECT_PRIM(uint8_t);
KOVA_REFLECT_PRIM(uint16_t);
KOVA_REFLECT_PRIM(uint32_t);
KOVA_REFLECT_PRIM(uint64_t);
KOVA_REFLECT_PRIM(float);
KOVA_REFLECT_PRIM(double);
KOVA_REFLECT_PRIM(std::string);
KOVA_REFLECT_PRIM(platform::Bytes);
KOVA_REFLECT_PRIM(platform::Any);
KOVA_REFLECT_PRIM(platform::Time);
KOVA_REFLECT_PRIM(platform::Duration);
KOVA_REFLECT_PRIM(platform::BigInt);
#undef KOVA_REFLECT_PRIM

// ---- containers
template <class T>
struct TypeOf<std::vector<T>> {
  static const TypeInfo& get() {
    static const SliceOps ops{
        [](const void* v) { return static_cast<const std::vector<T>*>(v)->size(); },
        [](void* v, size_t n) { static_cast<std::vector<T>*>(v)->resize(n); },
        [](void* v, size_t i) -> void* { return &(*static_cast<std::vector<T>*>(v))[i]; },
    };
    static const TypeInfo ti{.kind = Kind::Slice, .size = sizeof(std::vector<T>), .elem = &type_of<T>, .slice = &ops};
    return ti;
  }
};

template <class T>
struct TypeOf<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static const TypeInfo& get() {
    static const MapOps ops{
        [](const void* m) { return static_cast<const M*>(m)->size(); },
        [](void* m) { static_cast<M*>(m)->clear(); },
        [](const void* m, const std::function<bool(const std::string&, const void*)>& fn) {
          for (const auto& [k, v] : *static_cast<const M*>(m))
            if (!fn(k, &v)) break;
        },
        [](void* m, const std::string& k) -> void* { return &(*static_cast<M*>(m))[k]; },
    };
    static const TypeInfo ti{.kind = Kind::Map, .size = sizeof(M), .elem = &type_of<T>, .map = &ops};
    return ti;
  }
};

template <class T>
struct TypeOf<std::optional<T>> {
  using O = std::optional<T>;
  static const TypeInfo& get() {
    static const OptionalOps ops{
        [](const void* o) -> const void* {
          auto* p = static_cast<const O*>(o);
          return p->has_value() ? &**p : nullptr;
        },
        [](void* o) -> void* { return &static_cast<O*>(o)->emplace(); },
        [](void* o) { static_cast<O*>(o)->reset(); },
    };
    static const TypeInfo ti{.kind = Kind::Optional, .size = sizeof(O), .elem = &type_of<T>, .optional = &ops};
    return ti;
  }
};

// Interface values: std::shared_ptr<I> with I derived from Dynamic. I names its Go
// interface type through `static constexpr std::string_view kInterfaceName`.
template <class I>
struct TypeOf<std::shared_ptr<I>, std::enable_if_t<std::is_base_of_v<Dynamic, I>>> {
  using P = std::shared_ptr<I>;
  static const TypeInfo& get() {
    static const InterfaceOps ops{
        [](const void* s) -> const TypeInfo* {
          auto& p = *static_cast<const P*>(s);
          return p ? &static_cast<const Dynamic&>(*p).dynamic_type() : nullptr;
        },
        [](const void* s) -> const void* {
          auto& p = *static_cast<const P*>(s);
          return p ? dynamic_cast<const void*>(static_cast<const Dynamic*>(p.get())) : nullptr;
        },
        [](void* s, std::shared_ptr<Dynamic> d) -> bool {
          auto cast = std::dynamic_pointer_cast<I>(d);
          if (!cast) return false;
          *static_cast<P*>(s) = std::move(cast);
          return true;
        },
        [](void* s) { static_cast<P*>(s)->reset(); },
    };
    static const TypeInfo ti{.kind = Kind::Interface, .name = I::kInterfaceName, .size = sizeof(P), .iface = &ops};
    return ti;
  }
};

// The last component of a qualified C++ name: "cent_common::HasRequestId" -> "HasRequestId"
// (an embedded record's field is named after its type, without the namespace).
constexpr std::string_view unqualified(std::string_view name) {
  size_t p = name.rfind("::");
  return p == std::string_view::npos ? name : name.substr(p + 2);
}

// A described value passed without templates: its type and address. Made implicitly from
// any described lvalue, so interfaces can take "any record" (Go's interface{} arguments).
struct Ref {
  const TypeInfo* type;
  void* ptr;
  Ref(const TypeInfo& t, void* p) : type(&t), ptr(p) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, Ref> && !std::is_const_v<T>)
  Ref(T& v) : type(&type_of<T>()), ptr(&v) {}  // NOLINT: implicit on purpose
};
struct CRef {
  const TypeInfo* type;
  const void* ptr;
  CRef(const TypeInfo& t, const void* p) : type(&t), ptr(p) {}
  CRef(Ref r) : type(r.type), ptr(r.ptr) {}  // NOLINT
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, CRef> && !std::is_same_v<std::remove_cv_t<T>, Ref>)
  CRef(const T& v) : type(&type_of<T>()), ptr(&v) {}  // NOLINT
};

// Deep comparison of two values of one described type, as Go's reflect.DeepEqual compares
// records (interface values by dynamic type and content, optionals by presence and value;
// times by instant and zone). Floats compare by value (NaN differs from itself).
bool DeepEqual(const TypeInfo& t, const void* a, const void* b);
template <class T>
bool DeepEqual(const T& a, const T& b) {
  return DeepEqual(type_of<T>(), &a, &b);
}

// ---- records
template <class T>
std::shared_ptr<Dynamic> make_dynamic_of() {
  if constexpr (std::is_base_of_v<Dynamic, T> && !std::is_abstract_v<T>)
    return std::make_shared<T>();
  else
    return nullptr;
}

template <class T>
constexpr std::shared_ptr<Dynamic> (*make_dynamic_ptr())() {
  if constexpr (std::is_base_of_v<Dynamic, T> && !std::is_abstract_v<T>)
    return &make_dynamic_of<T>;
  else
    return nullptr;
}

// Any type with a `Kind::Struct` description; helpers for walkers.
inline bool is_empty_value(const TypeInfo& t, const void* v);  // Go's omitempty rule, below

}  // namespace platform::reflect

// Declares the description of a record type (at global namespace scope).
#define KOVA_DECLARE_TYPE(T)                           \
  template <>                                          \
  struct platform::reflect::TypeOf<T> {                \
    static const ::platform::reflect::TypeInfo& get(); \
  }

// Defines it (in one source file, at global namespace scope).
#define KOVA_DEFINE_RECORD(T, GoName, ...)                                                        \
  const ::platform::reflect::TypeInfo& platform::reflect::TypeOf<T>::get() {                      \
    using Self_ = T;                                                                              \
    static const ::platform::reflect::Field fields_[] = {__VA_ARGS__};                            \
    static const ::platform::reflect::TypeInfo ti{.kind = ::platform::reflect::Kind::Struct,      \
                                                  .name = GoName,                                 \
                                                  .size = sizeof(T),                              \
                                                  .fields = fields_,                              \
                                                  .make_dynamic = ::platform::reflect::make_dynamic_ptr<T>()}; \
    return ti;                                                                                    \
  }                                                                                               \
  static_assert(true)

// A member field: KOVA_FIELD(Name, "json_key" [, flags]).
#define KOVA_FIELD(member, key, ...)                                                               \
  ::platform::reflect::Field {                                                                     \
    #member, key, ::platform::reflect::NoFlags __VA_OPT__(| __VA_ARGS__),                          \
        &::platform::reflect::type_of<decltype(Self_::member)>,                                    \
        [](void* o) -> void* { return &static_cast<Self_*>(o)->member; }                           \
  }

// An embedded record (a base class): KOVA_EMBED(HasRequestId [, flags]).
#define KOVA_EMBED(Base, ...)                                                                      \
  ::platform::reflect::Field {                                                                     \
    ::platform::reflect::unqualified(#Base), "", ::platform::reflect::Embedded __VA_OPT__(| __VA_ARGS__),                            \
        &::platform::reflect::type_of<Base>,                                                       \
        [](void* o) -> void* { return static_cast<Base*>(static_cast<Self_*>(o)); }                \
  }

namespace platform::reflect {

// Go's omitempty test: false, 0, "", nil pointer/interface, empty slice/map/bytes.
// Records, times and durations other than 0 are never empty (Go treats struct as non-empty).
inline bool is_empty_value(const TypeInfo& t, const void* v) {
  switch (t.kind) {
    case Kind::Bool: return !*static_cast<const bool*>(v);
    case Kind::Int: case Kind::Int64: return *static_cast<const int64_t*>(v) == 0;  // int64_t is described as Int
    case Kind::Int8: return *static_cast<const int8_t*>(v) == 0;
    case Kind::Int16: return *static_cast<const int16_t*>(v) == 0;
    case Kind::Int32: return *static_cast<const int32_t*>(v) == 0;
    case Kind::Uint: case Kind::Uint64: return *static_cast<const uint64_t*>(v) == 0;
    case Kind::Uint8: return *static_cast<const uint8_t*>(v) == 0;
    case Kind::Uint16: return *static_cast<const uint16_t*>(v) == 0;
    case Kind::Uint32: return *static_cast<const uint32_t*>(v) == 0;
    case Kind::Float32: return *static_cast<const float*>(v) == 0;
    case Kind::Float64: return *static_cast<const double*>(v) == 0;
    case Kind::String: return static_cast<const std::string*>(v)->empty();
    case Kind::Bytes: return static_cast<const Bytes*>(v)->data.empty();
    case Kind::Slice: return t.slice->size(v) == 0;
    case Kind::Map: return t.map->size(v) == 0;
    case Kind::Optional: return t.optional->get(v) == nullptr;
    case Kind::Interface: return t.iface->dyn_type(v) == nullptr;
    case Kind::Any: return static_cast<const Any*>(v)->is_null();
    case Kind::Duration: return static_cast<const Duration*>(v)->ns == 0;
    case Kind::BigInt: return static_cast<const BigInt*>(v)->IsZero();
    case Kind::Struct: case Kind::Time: return false;
  }
  return false;
}

}  // namespace platform::reflect
