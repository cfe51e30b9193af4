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
