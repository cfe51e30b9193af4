/*
 * Keeps a two-way table between registered names and types, and derives from a reflect type the
 * names and ids used on the wire. Register changes both maps under one exclusive lock, so they
 * stay inverses of each other, while TypeFor and NameFor read them under a shared lock. The wire
 * functions hold no state and work from the type description alone; Register uses GoTypeName for
 * its error texts.
 */
#include <mutex>

#include "platform/gob/gob.hpp"
#include "platform/gob/wire.hpp"

namespace platform::gob {

namespace r = platform::reflect;

// Initialisation of a function-local static is thread-safe, so threads racing on the first call
// still get one table.
Registry& Registry::Default() {
  static Registry* reg = new Registry();  // never destroyed: used until the process ends
  return *reg;
}

// Types are compared by the address of their TypeInfo, not by name or layout. After "A" is bound
// to X, binding "A" to Y fails the first conflict check and binding "B" to X fails the second.
Status Registry::Register(std::string_view name, const r::TypeInfo& type) {
  if (name.empty()) return fail(kGobError, "gob: registering an empty name");
  if (type.kind != r::Kind::Struct && type.kind != r::Kind::Interface)
    return fail(kGobError, "gob: only records and interfaces can be registered, not " + wire::GoTypeName(type));
  std::unique_lock lock(mu_);
  auto n = by_name_.find(name);
  auto t = by_type_.find(&type);
  if (n != by_name_.end() && n->second != &type)
    return fail(kGobError, "gob: registering duplicate types for \"" + std::string(name) + "\": " +
                               wire::GoTypeName(*n->second) + " != " + wire::GoTypeName(type));
  if (t != by_type_.end() && t->second != name)
    return fail(kGobError, "gob: registering duplicate names for " + wire::GoTypeName(type) + ": \"" +
                               t->second + "\" != \"" + std::string(name) + "\"");
  // Both conflict checks come before either insert, so a refused call leaves the two maps
  // unchanged and in step.
  if (n == by_name_.end()) by_name_.emplace(std::string(name), &type);
  if (t == by_type_.end()) by_type_.emplace(&type, std::string(name));
  return ok();
}

const r::TypeInfo* Registry::TypeFor(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::string_view Registry::NameFor(const r::TypeInfo& type) const {
  std::shared_lock lock(mu_);
  // Rehashing moves no elements of an unordered_map, so later registrations leave the returned
  // view intact too.
  auto it = by_type_.find(&type);
  // Entries are never removed, so the text stays valid after the lock is released.
  return it == by_type_.end() ? std::string_view() : std::string_view(it->second);
}

namespace wire {

// Recurses through element types, so a slice of optional records named Rec gives "[]*Rec". Map
// keys are always written as string.
std::string GoTypeName(const r::TypeInfo& t) {
  switch (t.kind) {
    case r::Kind::Bool: return "bool";
    case r::Kind::Int: return "int";
    case r::Kind::Int8: return "int8";
    case r::Kind::Int16: return "int16";
    case r::Kind::Int32: return "int32";
    case r::Kind::Int64: return "int64";
    case r::Kind::Uint: return "uint";
    case r::Kind::Uint8: return "uint8";
    case r::Kind::Uint16: return "uint16";
    case r::Kind::Uint32: return "uint32";
    case r::Kind::Uint64: return "uint64";
    case r::Kind::Float32: return "float32";
    case r::Kind::Float64: return "float64";
    case r::Kind::String: return "string";
    case r::Kind::Bytes: return "[]uint8";
    case r::Kind::Struct: return std::string(t.name);
    case r::Kind::Slice: return "[]" + GoTypeName(t.elem());
    case r::Kind::Map: return "map[string]" + GoTypeName(t.elem());
    case r::Kind::Optional: return "*" + GoTypeName(t.elem());
    case r::Kind::Interface: return t.name.empty() ? std::string("interface {}") : std::string(t.name);
    case r::Kind::Any: return "interface {}";
    case r::Kind::Time: return "Time";
    case r::Kind::Duration: return "Duration";
    case r::Kind::BigInt: return "*big.Int";
  }
  // Reached only by a kind value that no case lists.
  return "?";
}

// Integer widths share one id per signedness, and Duration counts as signed. An optional takes the
// id of its element: optional Int8 gives kInt, optional Struct gives 0. Zero means the type has no
// built-in id, -1 an unlisted kind.
int64_t BuiltinId(const r::TypeInfo& t) {
  switch (t.kind) {
    case r::Kind::Bool: return kBool;
    case r::Kind::Int: case r::Kind::Int8: case r::Kind::Int16: case r::Kind::Int32: case r::Kind::Int64:
    case r::Kind::Duration:
      return kInt;
    case r::Kind::Uint: case r::Kind::Uint8: case r::Kind::Uint16: case r::Kind::Uint32: case r::Kind::Uint64:
      return kUint;
    case r::Kind::Float32: case r::Kind::Float64: return kFloat;
    case r::Kind::String: return kString;
    case r::Kind::Bytes: return kBytes;
    case r::Kind::Interface: case r::Kind::Any: return kInterface;
    case r::Kind::Optional: return BuiltinId(t.elem());
    case r::Kind::Struct: case r::Kind::Slice: case r::Kind::Map: case r::Kind::Time: case r::Kind::BigInt:
      return 0;
  }
  return -1;
}

// The result is a view into existing text, not a copy.
std::string_view FieldWireName(const r::Field& f) {
  if (f.has(r::Embedded)) {
    std::string_view n = f.type().name;
    if (!n.empty()) return n;
    n = f.name;
    // For an embedded field whose type is unnamed, the text after the last colon counts: "a:b:C"
    // gives "C". Without a colon the whole field name is used.
    if (auto p = n.rfind(':'); p != std::string_view::npos) n = n.substr(p + 1);
    return n;
  }
  return f.name;
}

}  // namespace wire
}  // namespace platform::gob
