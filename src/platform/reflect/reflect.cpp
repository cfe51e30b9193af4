#include "platform/reflect/reflect.hpp"

namespace platform::reflect {

#define KOVA_PRIM_DEF(T, K)                                                  \
  const TypeInfo& TypeOf<T>::get() {                                         \
    static const TypeInfo ti{.kind = Kind::K, .size = sizeof(T)};            \
    return ti;                                                               \
  }

KOVA_PRIM_DEF(bool, Bool)
KOVA_PRIM_DEF(int8_t, Int8)
KOVA_PRIM_DEF(int16_t, Int16)
KOVA_PRIM_DEF(int32_t, Int32)
KOVA_PRIM_DEF(int64_t, Int)  // Go's int
KOVA_PRIM_DEF(uint8_t, Uint8)
KOVA_PRIM_DEF(uint16_t, Uint16)
KOVA_PRIM_DEF(uint32_t, Uint32)
KOVA_PRIM_DEF(uint64_t, Uint)  // Go's uint
KOVA_PRIM_DEF(float, Float32)
KOVA_PRIM_DEF(double, Float64)
KOVA_PRIM_DEF(std::string, String)
KOVA_PRIM_DEF(platform::Bytes, Bytes)
KOVA_PRIM_DEF(platform::Any, Any)
KOVA_PRIM_DEF(platform::Time, Time)
KOVA_PRIM_DEF(platform::Duration, Duration)

#undef KOVA_PRIM_DEF

}  // namespace platform::reflect

namespace platform::reflect {

bool DeepEqual(const TypeInfo& t, const void* a, const void* b) {
  switch (t.kind) {
    case Kind::Bool: return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
    case Kind::Int: case Kind::Int64: return *static_cast<const int64_t*>(a) == *static_cast<const int64_t*>(b);
    case Kind::Int8: return *static_cast<const int8_t*>(a) == *static_cast<const int8_t*>(b);
    case Kind::Int16: return *static_cast<const int16_t*>(a) == *static_cast<const int16_t*>(b);
    case Kind::Int32: return *static_cast<const int32_t*>(a) == *static_cast<const int32_t*>(b);
    case Kind::Uint: case Kind::Uint64: return *static_cast<const uint64_t*>(a) == *static_cast<const uint64_t*>(b);
    case Kind::Uint8: return *static_cast<const uint8_t*>(a) == *static_cast<const uint8_t*>(b);
    case Kind::Uint16: return *static_cast<const uint16_t*>(a) == *static_cast<const uint16_t*>(b);
    case Kind::Uint32: return *static_cast<const uint32_t*>(a) == *static_cast<const uint32_t*>(b);
    case Kind::Float32: return *static_cast<const float*>(a) == *static_cast<const float*>(b);
    case Kind::Float64: return *static_cast<const double*>(a) == *static_cast<const double*>(b);
    case Kind::String: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case Kind::Bytes: return *static_cast<const Bytes*>(a) == *static_cast<const Bytes*>(b);
    case Kind::Any: return *static_cast<const Any*>(a) == *static_cast<const Any*>(b);
    case Kind::Time: return *static_cast<const Time*>(a) == *static_cast<const Time*>(b);
    case Kind::Duration: return static_cast<const Duration*>(a)->ns == static_cast<const Duration*>(b)->ns;
    case Kind::Struct:
      for (const Field& f : t.fields)
        if (!DeepEqual(f.type(), f.caddr(a), f.caddr(b))) return false;
      return true;
    case Kind::Slice: {
      size_t n = t.slice->size(a);
      if (n != t.slice->size(b)) return false;
      const TypeInfo& e = t.elem();
      for (size_t i = 0; i < n; ++i)
        if (!DeepEqual(e, t.slice->at(const_cast<void*>(a), i), t.slice->at(const_cast<void*>(b), i))) return false;
      return true;
    }
    case Kind::Map: {
      if (t.map->size(a) != t.map->size(b)) return false;
      std::vector<std::pair<std::string, const void*>> ea, eb;
      t.map->for_each(a, [&](const std::string& k, const void* v) { ea.emplace_back(k, v); return true; });
      t.map->for_each(b, [&](const std::string& k, const void* v) { eb.emplace_back(k, v); return true; });
      const TypeInfo& e = t.elem();
      for (size_t i = 0; i < ea.size(); ++i)
        if (ea[i].first != eb[i].first || !DeepEqual(e, ea[i].second, eb[i].second)) return false;
      return true;
    }
    case Kind::Optional: {
      const void* pa = t.optional->get(a);
      const void* pb = t.optional->get(b);
      if (!pa || !pb) return pa == pb;
      return DeepEqual(t.elem(), pa, pb);
    }
    case Kind::Interface: {
      const TypeInfo* ta = t.iface->dyn_type(a);
      const TypeInfo* tb = t.iface->dyn_type(b);
      if (ta != tb) return false;
      if (!ta) return true;
      return DeepEqual(*ta, t.iface->dyn_ptr(a), t.iface->dyn_ptr(b));
    }
  }
  return false;
}

}  // namespace platform::reflect
