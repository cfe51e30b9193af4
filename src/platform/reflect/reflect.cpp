/*
 * Supplies the runtime descriptions of the built-in types, the conversions of BigInt between bytes
 * and decimal text, and a comparison driven by type descriptions. DeepEqual switches on a
 * description's kind: plain values are compared directly, while structs, slices, maps, optionals
 * and interfaces recurse through the accessors the description carries. BigInt holds a sign and a
 * big-endian magnitude, and parsing goes through FromBytes so that its results share one normal
 * form.
 */
#include "platform/reflect/reflect.hpp"
#include <vector>

namespace platform::reflect {

// The function-local static gives each type a single description, built on first use and safe
// under concurrent first calls. Its address can therefore stand for the type, which DeepEqual uses
// for interfaces.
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
KOVA_PRIM_DEF(platform::BigInt, BigInt)

#undef KOVA_PRIM_DEF

}  // namespace platform::reflect

namespace platform {

// Magnitudes are converted through little-endian 32-bit limbs: a 617-digit modulus takes a
// few thousand limb operations either way.
std::string BigInt::Decimal() const {
  if (magnitude.empty()) return "0";
  std::vector<uint32_t> limbs((magnitude.size() + 3) / 4, 0);
  for (size_t i = 0; i < magnitude.size(); ++i) {
    // The last byte is the least significant one and lands at bit 0. For the bytes 01 00 the first
    // goes to bit 8, giving 256.
    size_t bit = (magnitude.size() - 1 - i) * 8;
    limbs[bit / 32] |= uint32_t(uint8_t(magnitude[i])) << (bit % 32);
  }
  std::string digits;
  // Each pass divides the whole number by 10^9, from the top limb down, and the remainder holds
  // the next nine decimal digits from the right.
  while (!limbs.empty()) {
    uint64_t rem = 0;
    for (size_t i = limbs.size(); i-- > 0;) {
      // The remainder is below 10^9, so cur fits in 64 bits and its quotient in 32.
      uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = uint32_t(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    for (int d = 0; d < 9; ++d) {
      digits.push_back(char('0' + rem % 10));
      rem /= 10;
      // Only the topmost group may stop early; the lower ones need their zeros. 1000000005 first
      // yields 5 and eight zeros, then 1, all in reverse order.
      if (limbs.empty() && rem == 0) break;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Accepts an optional '-' and then digits only, so "+5" and "-" are refused. On failure out is
// left untouched. Leading zeros are allowed, and "-0" becomes plain zero.
bool BigInt::ParseDecimal(std::string_view text, BigInt& out) {
  bool neg = false;
  if (!text.empty() && text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::vector<uint32_t> limbs;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Multiplies the number so far by ten and adds the digit, passing the overflow of each limb on
    // to the next. Leading zeros add no limb.
    uint64_t carry = uint64_t(c - '0');
    for (auto& l : limbs) {
      uint64_t cur = uint64_t(l) * 10 + carry;
      l = uint32_t(cur);
      carry = cur >> 32;
    }
    if (carry) limbs.push_back(uint32_t(carry));
  }
  std::string bytes;
  for (size_t i = limbs.size(); i-- > 0;)
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(char(uint8_t(limbs[i] >> s)));
  out = FromBytes(bytes, neg);
  return true;
}

// Strips leading zero bytes and keeps the sign only for a nonzero number. Zero is thus an empty
// magnitude that is not negative, which Decimal prints as "0".
BigInt BigInt::FromBytes(std::string_view bigEndian, bool neg) {
  size_t z = 0;
  while (z < bigEndian.size() && bigEndian[z] == 0) ++z;
  BigInt b;
  b.magnitude = std::string(bigEndian.substr(z));
  b.negative = neg && !b.magnitude.empty();
  return b;
}

}  // namespace platform

namespace platform::reflect {

// Both pointers must refer to live objects of exactly the type t describes, as the casts are
// unchecked.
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
    // Floating-point rules apply: NaN differs even from itself, so a struct holding one is not
    // equal to itself, while 0.0 equals -0.0.
    case Kind::Float32: return *static_cast<const float*>(a) == *static_cast<const float*>(b);
    case Kind::Float64: return *static_cast<const double*>(a) == *static_cast<const double*>(b);
    case Kind::String: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case Kind::Bytes: return *static_cast<const Bytes*>(a) == *static_cast<const Bytes*>(b);
    case Kind::Any: return *static_cast<const Any*>(a) == *static_cast<const Any*>(b);
    case Kind::Time: return *static_cast<const Time*>(a) == *static_cast<const Time*>(b);
    case Kind::Duration: return static_cast<const Duration*>(a)->ns == static_cast<const Duration*>(b)->ns;
    case Kind::BigInt: return *static_cast<const BigInt*>(a) == *static_cast<const BigInt*>(b);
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
      // Entries are paired by position, not looked up by key, so this relies on for_each visiting
      // equal maps in the same key order.
      for (size_t i = 0; i < ea.size(); ++i)
        if (ea[i].first != eb[i].first || !DeepEqual(e, ea[i].second, eb[i].second)) return false;
      return true;
    }
    case Kind::Optional: {
      const void* pa = t.optional->get(a);
      const void* pb = t.optional->get(b);
      // With at least one side empty, the pointers match only when both are null.
      if (!pa || !pb) return pa == pb;
      return DeepEqual(t.elem(), pa, pb);
    }
    case Kind::Interface: {
      const TypeInfo* ta = t.iface->dyn_type(a);
      const TypeInfo* tb = t.iface->dyn_type(b);
      // Types are compared by the address of their description. Two interfaces holding nothing are
      // equal, and values of different types are not, even if they look alike.
      if (ta != tb) return false;
      if (!ta) return true;
      return DeepEqual(*ta, t.iface->dyn_ptr(a), t.iface->dyn_ptr(b));
    }
  }
  return false;
}

}  // namespace platform::reflect
