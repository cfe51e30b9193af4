// Go's fmt printing: Sprintf, Sprint and Sprintln with Go's verbs, flags, widths and its
// error forms (%!d(string=x), %!d(MISSING), %!(EXTRA int=1)), so that texts written in Go
// printf notation come out byte for byte as a Go program prints them.
//
// Arguments are type-erased at the call site into a small array of `fmtdetail::Arg`; the
// formatting itself is ordinary code in gofmt.cpp. Supported arguments:
//   bool, integers (char is a rune, as Go's rune), enums (their number), float and double,
//   anything convertible to std::string_view, platform::Bytes and std::vector<uint8_t>
//   (Go's []byte), platform::Error and any type with an Error() member (printed by its text),
//   platform::Duration (an int64 with a String method), platform::Time, std::chrono
//   durations, any type with a String() member, std::optional / smart pointers / raw pointers
//   (the value, or <nil>), nullptr (<nil>), ranges such as std::vector ([a b c]), maps
//   (map[k:v], in key order), platform::Any (as Go prints an interface{} value), records with a
//   field table ({a b}, %+v {Name:a Size:b}). Go prints the address of a pointer inside a
//   composite value; we print the value it points to (or <nil>), since addresses mean nothing
//   to the reader of a log line.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace platform {
namespace fmtdetail {

class Printer;

// One type-erased argument. It refers to the caller's object, which lives until the end of
// the full expression that formats it.
struct Arg {
  enum Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kStringer, kComposite };
  Kind kind = kNil;
  uint8_t float_bits = 64;
  const char* type = nullptr;  // Go's type name, for %T and %!verb(type=value)
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  std::string_view s;          // kString, kBytes
  const void* obj = nullptr;   // kError, kStringer, kComposite
  // Error() or String() of the value; used for %v %s %q %x %X as Go's handleMethods does.
  std::string (*text)(const Arg&) = nullptr;
  // Prints a composite value (list, map, ...) element by element with the given verb.
  void (*print)(Printer&, const void*, char32_t verb) = nullptr;
  // A record described by a field table (printed as Go prints a struct).
  const reflect::TypeInfo* rtype = nullptr;

  Arg() : i(0) {}
};

// The formatting state; composite printers call back into it for their elements.
class Printer {
 public:
  explicit Printer(std::string& out) : buf_(out) {}
  void doPrintf(std::string_view format, std::span<const Arg> args);
  void doPrint(std::span<const Arg> args);
  void doPrintln(std::span<const Arg> args);
  // Prints one element of a composite value (depth > 0: nil prints as <nil>).
  void printElem(const Arg& a, char32_t verb);
  // Prints a value described by a field table (records, and their members).
  void printReflect(const reflect::TypeInfo& t, const void* v, char32_t verb);
  void write(std::string_view s) { buf_.append(s); }
  void writeByte(char c) { buf_.push_back(c); }
  bool wrapErrs = false;  // %w accepted as %v (Errorf)

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plusV = false, sharpV = false;
    bool widPresent = false, precPresent = false;
    int wid = 0, prec = 0;
  };
  void printArg(const Arg& a, char32_t verb);
  void badVerb(const Arg& a, char32_t verb);
  void fmtBool(bool v, const Arg& a, char32_t verb);
  void fmtInteger(uint64_t v, bool isSigned, const Arg& a, char32_t verb);
  void fmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, bool upper);
  void fmtFloat(double v, int size, const Arg& a, char32_t verb);
  void fmtFloatImpl(double v, int size, char verb, int prec);
  void fmtString(std::string_view v, const Arg& a, char32_t verb);
  void fmtBytes(std::string_view v, const Arg& a, char32_t verb);
  void fmtS(std::string_view s);
  void fmtSbx(std::string_view s, bool upper);
  void fmtQ(std::string_view s);
  void fmtC(uint64_t c);
  void fmtQc(uint64_t c);
  void fmtUnicode(uint64_t u);
  void pad(std::string_view s);
  void writePadding(int n);
  std::string_view truncate(std::string_view s) const;

  std::string& buf_;
  Flags f_;
  int depth_ = 0;
  bool erroring_ = false;
  bool reordered_ = false;
  bool goodArgNum_ = true;
};

template <class T>
Arg MakeArg(const T& v);

template <class T>
concept HasErrorMethod = requires(const T& t) {
  { t.Error() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;
template <class T>
concept PointerLike = requires(const T& t) {
  { static_cast<bool>(t) };
  { *t };
} && !std::ranges::range<T>;

// Go's name of a type, for %T and the error forms of composite values ([]int, map[string]int).
template <class T>
std::string GoTypeNameOf() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) return "bool";
  else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char32_t>) return "int32";
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>)
    return sizeof(D) == 1 ? "int8" : sizeof(D) == 2 ? "int16" : sizeof(D) == 4 ? "int" : "int64";
  else if constexpr (std::is_integral_v<D>)
    return sizeof(D) == 1 ? "uint8" : sizeof(D) == 2 ? "uint16" : sizeof(D) == 4 ? "uint32" : "uint64";
  else if constexpr (std::is_same_v<D, float>) return "float32";
  else if constexpr (std::is_floating_point_v<D>) return "float64";
  else if constexpr (std::is_convertible_v<const D&, std::string_view>) return "string";
  else if constexpr (std::is_same_v<D, Bytes>) return "[]uint8";
  else if constexpr (std::is_same_v<D, Duration>) return "time.Duration";
  else if constexpr (std::is_same_v<D, Time>) return "time.Time";
  else if constexpr (std::is_same_v<D, Any>) return "interface {}";
  else if constexpr (std::is_same_v<D, Error>) return "error";
  else if constexpr (requires { typename D::key_type; typename D::mapped_type; })
    return "map[" + GoTypeNameOf<typename D::key_type>() + "]" + GoTypeNameOf<typename D::mapped_type>();
  else if constexpr (std::ranges::range<D>) return "[]" + GoTypeNameOf<std::ranges::range_value_t<D>>();
  else if constexpr (requires { typename D::value_type; }) return "*" + GoTypeNameOf<typename D::value_type>();
  else return "?";
}
template <class T>
const char* GoTypeName() {
  static const std::string name = GoTypeNameOf<T>();
  return name.c_str();
}

template <class R>
void PrintRange(Printer& p, const void* obj, char32_t verb) {
  const R& r = *static_cast<const R*>(obj);
  p.writeByte('[');
  bool first = true;
  for (const auto& e : r) {
    if (!first) p.writeByte(' ');
    first = false;
    p.printElem(MakeArg(e), verb);
  }
  p.writeByte(']');
}

template <class M>
void PrintMap(Printer& p, const void* obj, char32_t verb) {
  const M& m = *static_cast<const M*>(obj);
  p.write("map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) p.writeByte(' ');
    first = false;
    p.printElem(MakeArg(k), verb);
    p.writeByte(':');
    p.printElem(MakeArg(v), verb);
  }
  p.writeByte(']');
}

void PrintAny(Printer& p, const void* obj, char32_t verb);
std::string TimeText(const Arg& a);
std::string DurationText(const Arg& a);
std::string ErrorText(const Arg& a);

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return a;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::kBool;
    a.type = "bool";
    a.b = v;
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char32_t>) {
    a.kind = Arg::kInt;
    a.type = "int32";
    a.i = int64_t(v);
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::kInt;
    a.type = sizeof(D) == 1 ? "int8" : sizeof(D) == 2 ? "int16" : sizeof(D) == 4 ? "int" : "int64";
    a.i = int64_t(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::kUint;
    a.type = sizeof(D) == 1 ? "uint8" : sizeof(D) == 2 ? "uint16" : sizeof(D) == 4 ? "uint32" : "uint64";
    a.u = uint64_t(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::kFloat;
    a.float_bits = std::is_same_v<D, float> ? 32 : 64;
    a.type = std::is_same_v<D, float> ? "float32" : "float64";
    a.f = double(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) return a;
    a.kind = Arg::kString;
    a.type = "string";
    a.s = std::string_view(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::kString;
    a.type = "string";
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, Bytes>) {
    a.kind = Arg::kBytes;
    a.type = "[]uint8";
    a.s = v.data;
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    a.kind = Arg::kBytes;
    a.type = "[]uint8";
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::kError;
    // %T: Go's type of errors.New for plain errors, the kind's name for the others.
    a.type = v.is(kGenericError) ? "*errors.errorString" : v.kind().name.data();
    a.obj = &v;
    a.text = &ErrorText;
  } else if constexpr (std::is_same_v<D, Duration>) {
    a.kind = Arg::kInt;
    a.type = "time.Duration";
    a.i = v.ns;
    a.text = &DurationText;
  } else if constexpr (requires { typename D::rep; typename D::period; }) {
    return MakeArg(Duration(v));
  } else if constexpr (std::is_same_v<D, Time>) {
    a.kind = Arg::kStringer;
    a.type = "time.Time";
    a.obj = &v;
    a.text = &TimeText;
  } else if constexpr (std::is_same_v<D, Any>) {
    if (v.is_null()) return a;
    a.kind = Arg::kComposite;
    a.type = "interface {}";
    a.obj = &v;
    a.print = &PrintAny;
  } else if constexpr (HasErrorMethod<D>) {
    a.kind = Arg::kError;
    a.type = "error";
    a.obj = &v;
    a.text = [](const Arg& x) { return std::string(static_cast<const D*>(x.obj)->Error()); };
  } else if constexpr (HasStringMethod<D>) {
    a.kind = Arg::kStringer;
    a.type = "fmt.Stringer";
    a.obj = &v;
    a.text = [](const Arg& x) { return std::string(static_cast<const D*>(x.obj)->String()); };
  } else if constexpr (std::is_class_v<D> && !std::ranges::range<D> && requires { reflect::TypeOf<D>::get(); }) {
    a.kind = Arg::kComposite;
    a.rtype = &reflect::TypeOf<D>::get();
    a.type = a.rtype->name.data();
    a.obj = &v;
  } else if constexpr (MapLike<D>) {
    a.kind = Arg::kComposite;
    a.type = GoTypeName<D>();
    a.obj = &v;
    a.print = &PrintMap<D>;
  } else if constexpr (std::ranges::range<D>) {
    a.kind = Arg::kComposite;
    a.type = GoTypeName<D>();
    a.obj = &v;
    a.print = &PrintRange<D>;
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return a;
    return MakeArg(*v);
  } else if constexpr (PointerLike<D>) {
    if (!v) return a;
    return MakeArg(*v);
  } else {
    static_assert(sizeof(D) == 0, "platform::Sprintf: unsupported argument type");
  }
  return a;
}

std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
void AppendSprintfArgs(std::string& out, std::string_view format, std::span<const Arg> args);
void AppendSprintArgs(std::string& out, std::span<const Arg> args);
void AppendSprintlnArgs(std::string& out, std::span<const Arg> args);
std::string ErrorfArgs(std::string_view format, std::span<const Arg> args);

}  // namespace fmtdetail

// Go's fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmtdetail::SprintfArgs(format, {});
  } else {
    const fmtdetail::Arg a[] = {fmtdetail::MakeArg(args)...};
    return fmtdetail::SprintfArgs(format, a);
  }
}

// Appends Go's fmt.Sprintf result to out.
template <class... Args>
void AppendSprintf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    fmtdetail::AppendSprintfArgs(out, format, {});
  } else {
    const fmtdetail::Arg a[] = {fmtdetail::MakeArg(args)...};
    fmtdetail::AppendSprintfArgs(out, format, a);
  }
}

// Go's fmt.Sprint: operands in their %v form, a blank between two operands when neither is
// a string.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) > 0) {
    const fmtdetail::Arg a[] = {fmtdetail::MakeArg(args)...};
    fmtdetail::AppendSprintArgs(out, a);
  }
  return out;
}

// Go's fmt.Sprintln: operands in their %v form separated by blanks, then a line break.
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    out = "\n";
  } else {
    const fmtdetail::Arg a[] = {fmtdetail::MakeArg(args)...};
    fmtdetail::AppendSprintlnArgs(out, a);
  }
  return out;
}

// Go's fmt.Errorf: an Error whose text is the formatted message (%w prints as %v).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error(fmtdetail::ErrorfArgs(format, {}));
  } else {
    const fmtdetail::Arg a[] = {fmtdetail::MakeArg(args)...};
    return Error(fmtdetail::ErrorfArgs(format, a));
  }
}

// Go's strconv.Quote and strconv.QuoteToASCII.
std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);

}  // namespace platform
