// Internal constants and helpers shared by the gob encoder and decoder.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/reflect/reflect.hpp"

namespace platform::gob::wire {

// Type ids every stream knows without a definition.
inline constexpr int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6,
                         kComplex = 7, kInterface = 8;
// Ids below this are reserved; definitions carry ids from here on.
inline constexpr int64_t kFirstUserId = 64;
// Go's encoder numbers the first user type 65.
inline constexpr int64_t kFirstSentId = 65;

// Layout of the Time GobEncoder bytes.
inline constexpr uint8_t kTimeV1 = 1, kTimeV2 = 2;

inline uint64_t FloatBits(double f) { return std::byteswap(std::bit_cast<uint64_t>(f)); }
inline double FloatFromBits(uint64_t u) { return std::bit_cast<double>(std::byteswap(u)); }

inline uint64_t ZigZag(int64_t i) {
  return i < 0 ? (~uint64_t(i) << 1) | 1 : uint64_t(i) << 1;
}
inline int64_t UnZigZag(uint64_t u) {
  int64_t i = int64_t(u >> 1);
  return (u & 1) ? ~i : i;
}

// Gob's unsigned integer: one byte below 128, else the negated byte count and big-endian
// bytes. Writes into buf (at least 9 bytes) and returns the length.
inline size_t PutUint(uint8_t* buf, uint64_t x) {
  if (x < 0x80) {
    buf[0] = uint8_t(x);
    return 1;
  }
  int n = 8 - std::countl_zero(x) / 8;
  buf[0] = uint8_t(-n);
  for (int i = 0; i < n; ++i) buf[1 + i] = uint8_t(x >> (8 * (n - 1 - i)));
  return size_t(n) + 1;
}

// The Go-style name of a local type, for type definitions and error texts.
std::string GoTypeName(const reflect::TypeInfo& t);

// Builtin type id of a local kind, 0 when the kind needs a definition (records, slices,
// maps, times), -1 when the kind never travels.
int64_t BuiltinId(const reflect::TypeInfo& t);

// The declared name of a field in the stream: embedded records are named after their type.
std::string_view FieldWireName(const reflect::Field& f);

inline bool Travels(const reflect::Field& f) { return !f.has(reflect::NoGob); }

}  // namespace platform::gob::wire
