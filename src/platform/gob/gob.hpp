// Go's gob wire format, driven by the reflect field tables: streams that Go's encoding/gob
// reads and writes byte for byte in the same framing.
//
// A stream is a sequence of length-prefixed messages. The first message for a type carries
// its definition (wireType: struct fields by name and type id, slice, map, or the byte form
// of a GobEncoder such as time.Time); values follow as field-delta encoded records with zero
// values left out. Interface values (Go interfaces, error values, interface{}) travel as a
// registered type name, the type definitions not yet sent, the concrete type id and the
// length-prefixed value.
//
//   platform::gob::Registry::Default().Register("*pkg.Rec", reflect::type_of<Rec>());
//   std::string bytes;
//   auto st = platform::gob::Encode(bytes, rec);        // one fresh stream
//   Rec back;
//   auto st2 = platform::gob::Decode(bytes, back);      // one value from a stream
//
// The decoder is hardened for outside input: counts are never trusted beyond the bytes that
// are left, nesting is bounded, undefined and duplicate type ids are refused, and malformed
// input is an error (kGobError), never a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

namespace platform::gob {

KOVA_ERROR_KIND(kGobError, "GobError");

// Names under which concrete records travel inside interface values, both ways.
class Registry {
 public:
  // The process-wide table that Encode/Decode use unless given another.
  static Registry& Default();

  // Binds name and record type both ways. Registering the same pair again changes nothing;
  // a name bound to another type, or a type bound to another name, is an error. The type
  // is a record, or an interface (Go registers pointers to interfaces too; such a name
  // can never be the concrete type of a received value).
  Status Register(std::string_view name, const reflect::TypeInfo& type);

  // The type registered under name, nullptr when none.
  const reflect::TypeInfo* TypeFor(std::string_view name) const;
  // The name under which type is registered, empty when none.
  std::string_view NameFor(const reflect::TypeInfo& type) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, const reflect::TypeInfo*, Hash, std::equal_to<>> by_name_;
  std::unordered_map<const reflect::TypeInfo*, std::string> by_type_;
};

// Writes one stream. Each Encode call appends one value (preceded by the definitions of
// the types it uses that this stream has not carried yet), exactly as one call of Go's
// Encoder.Encode does. Reusing one Encoder for several values makes one stream.
class Encoder {
 public:
  explicit Encoder(const Registry& registry = Registry::Default());
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // On error the bytes of the failed value are removed again.
  Status Encode(const void* value, const reflect::TypeInfo& type);
  template <class T>
  Status Encode(const T& value) {
    return Encode(&value, reflect::type_of<T>());
  }

  std::string_view bytes() const;  // valid until the next call
  std::string take();  // the bytes so far; the encoder starts a fresh stream
  void Reset();        // forget the stream: the next value starts a fresh one

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads values from one stream (a byte span that must outlive the decoder).
class Decoder {
 public:
  explicit Decoder(std::string_view stream = {}, const Registry& registry = Registry::Default());
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the next value into *value, which should hold a fresh (default) value of type.
  // At the end of the stream the error text is "EOF".
  Status Decode(void* value, const reflect::TypeInfo& type);
  template <class T>
  Status Decode(T& value) {
    return Decode(&value, reflect::type_of<T>());
  }
  bool AtEnd() const;
  // The Go type name of the next value ("string", "int", "Instance", ...), read from the type
  // definitions ahead of it; the value itself is skipped, not decoded.
  Result<std::string> NextTypeName();
  // Starts over on another stream, forgetting the type definitions of the last one.
  void Reset(std::string_view stream);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One value as a fresh stream, appended to out.
Status Encode(std::string& out, const void* value, const reflect::TypeInfo& type,
              const Registry& registry = Registry::Default());
template <class T>
Status Encode(std::string& out, const T& value, const Registry& registry = Registry::Default()) {
  return Encode(out, &value, reflect::type_of<T>(), registry);
}

// The Go type name of a stream's first value (see Decoder::NextTypeName).
Result<std::string> FirstTypeName(std::string_view stream, const Registry& registry = Registry::Default());

// The first value of a stream.
Status Decode(std::string_view stream, void* value, const reflect::TypeInfo& type,
              const Registry& registry = Registry::Default());
template <class T>
Status Decode(std::string_view stream, T& value, const Registry& registry = Registry::Default()) {
  return Decode(stream, &value, reflect::type_of<T>(), registry);
}

}  // namespace platform::gob
