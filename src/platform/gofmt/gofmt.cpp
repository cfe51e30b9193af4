// Go's fmt printing rules, transcribed from the behaviour of Go's fmt package: verb
// dispatch per kind, flag handling, padding in runes, the bad-verb / missing / extra forms.
#include "platform/gofmt/gofmt.hpp"
#include "platform/gofmt/gofmt_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace platform {

using namespace gofmt_text;

namespace fmtdetail {

// Turns format strings and operand lists into text, and prints values described by reflection
// tables. The functions ending in Args build a Printer over an output string and run doPrintf,
// doPrint or doPrintln, which set the flags f_ for an operand and pass it to printArg. Operands
// with a field table come back through printReflect, which wraps simple values in an Arg and
// recurses into records, slices, maps, optionals and interfaces. The flags stay in force for
// nested members, while depth_ tells a top-level value from a nested one.
void Printer::printReflect(const reflect::TypeInfo& t, const void* v, char32_t verb) {
  using reflect::Kind;
  // Kinds that map to one Arg fill it and go on to the dispatch at the bottom; the others write to
  // buf_ themselves and return.
  Arg a;
  switch (t.kind) {
    case Kind::Bool: a = MakeArg(*static_cast<const bool*>(v)); break;
    case Kind::Int:
    case Kind::Int64: a = MakeArg(*static_cast<const int64_t*>(v)); break;
    case Kind::Int8: a = MakeArg(*static_cast<const int8_t*>(v)); break;
    case Kind::Int16: a = MakeArg(*static_cast<const int16_t*>(v)); break;
    case Kind::Int32: a = MakeArg(*static_cast<const int32_t*>(v)); break;
    case Kind::Uint:
    case Kind::Uint64: a = MakeArg(*static_cast<const uint64_t*>(v)); break;
    case Kind::Uint8: a = MakeArg(*static_cast<const uint8_t*>(v)); break;
    case Kind::Uint16: a = MakeArg(*static_cast<const uint16_t*>(v)); break;
    case Kind::Uint32: a = MakeArg(*static_cast<const uint32_t*>(v)); break;
    case Kind::Float32: a = MakeArg(*static_cast<const float*>(v)); break;
    case Kind::Float64: a = MakeArg(*static_cast<const double*>(v)); break;
    case Kind::String: a = MakeArg(*static_cast<const std::string*>(v)); break;
    case Kind::Bytes: a = MakeArg(*static_cast<const Bytes*>(v)); break;
    case Kind::Time: a = MakeArg(*static_cast<const Time*>(v)); break;
    case Kind::Duration: a = MakeArg(*static_cast<const Duration*>(v)); break;
    // The decimal digits are appended whatever the verb, width or flags.
    case Kind::BigInt: buf_.append(static_cast<const BigInt*>(v)->Decimal()); return;
    case Kind::Any: a = MakeArg(*static_cast<const Any*>(v)); break;
    case Kind::Struct: {
      buf_.push_back('{');
      bool first = true;
      for (const auto& fld : t.fields) {
        if (!first) buf_.push_back(' ');
        first = false;
        // Only %+v sets plusV. It still holds during the recursion, so nested records show their
        // names too: {A:1 B:{C:2}}.
        if (f_.plusV) {
          buf_.append(fld.name);
          buf_.push_back(':');
        }
        ++depth_;
        printReflect(fld.type(), fld.caddr(v), verb);
        --depth_;
      }
      buf_.push_back('}');
      return;
    }
    case Kind::Slice: {
      const reflect::TypeInfo& e = t.elem();
      size_t n = t.slice->size(v);
      buf_.push_back('[');
      for (size_t i = 0; i < n; ++i) {
        if (i) buf_.push_back(' ');
        ++depth_;
        printReflect(e, t.slice->at(const_cast<void*>(v), i), verb);
        --depth_;
      }
      buf_.push_back(']');
      return;
    }
    case Kind::Map: {
      const reflect::TypeInfo& e = t.elem();
      buf_ += "map[";
      bool first = true;
      // Keys are printed with the same verb as the values, so %d writes a key k as %!d(string=k).
      // Pairs appear in the order for_each hands them out.
      t.map->for_each(v, [&](const std::string& k, const void* val) {
        if (!first) buf_.push_back(' ');
        first = false;
        printElem(MakeArg(k), verb);
        buf_.push_back(':');
        ++depth_;
        printReflect(e, val, verb);
        --depth_;
        return true;
      });
      buf_.push_back(']');
      return;
    }
    case Kind::Optional: {
      const void* p = t.optional->get(v);
      if (!p) {
        // A nil pointer: <nil> for %v, address 0 for the integer verbs, else a bad verb.
        if (verb == 'v') {
          pad("<nil>");
        } else if (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
          bool oldSharp = f_.sharp;
          // The hex verbs need the 0x prefix even without #, so %x gives 0x0 where %d gives 0. The
          // flag is put back because later members print with the same flags.
          f_.sharp = f_.sharp || verb == 'x' || verb == 'X';
          fmtIntegerBase(0, verb == 'd' ? 10 : verb == 'o' ? 8 : verb == 'b' ? 2 : 16, false, verb, verb == 'X');
          f_.sharp = oldSharp;
        } else {
          // With an element type named Foo, %s gives %!s(*Foo=<nil>).
          buf_ += "%!";
          AppendRune(buf_, verb);
          buf_ += "(*";
          buf_.append(t.elem().name.empty() ? std::string_view("?") : t.elem().name);
          buf_ += "=<nil>)";
        }
        return;
      }
      const reflect::TypeInfo& e = t.elem();
      // Only a top-level pointer to a record gets the ampersand; inside another value depth_ is
      // above 0 and the record prints as plain {...}.
      if (depth_ == 0 && e.kind == Kind::Struct) buf_.push_back('&');
      printReflect(e, p, verb);
      return;
    }
    case Kind::Interface: {
      const reflect::TypeInfo* dt = t.iface->dyn_type(v);
      const void* p = t.iface->dyn_ptr(v);
      if (!dt || !p) {
        buf_ += "<nil>";
        return;
      }
      if (depth_ == 0 && dt->kind == Kind::Struct) buf_.push_back('&');
      printReflect(*dt, p, verb);
      return;
    }
  }
  // The two paths differ for nil: printElem writes a bare <nil> under every verb, while printArg
  // pads it for %v and reports a bad verb for the others except %T.
  if (depth_ > 0)
    printElem(a, verb);
  else
    printArg(a, verb);
}

// Handles one directive per round: literal text, flags, width, precision, verb. argNum is the next
// operand and carries over between directives. Mistakes in the format are written into the output
// and scanning goes on, except when the format ends before a verb.
void Printer::doPrintf(std::string_view format, std::span<const Arg> a) {
  size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;
  reordered_ = false;

  // Reads an explicit index such as [3] at position i and returns the operand index, the position
  // behind it and whether an index was found. Indexes count from 1, so [3] gives operand 2. A bad
  // or out-of-range index keeps argn and clears goodArgNum_.
  auto argNumber = [&](size_t argn, size_t i) -> std::tuple<size_t, size_t, bool> {
    if (format.size() <= i || format[i] != '[') return {argn, i, false};
    reordered_ = true;
    // parseArgNumber
    std::string_view f = format.substr(i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    if (f.size() >= 3) {
      for (size_t j = 1; j < f.size(); ++j) {
        if (f[j] == ']') {
          Num n = ParseNum(f, 1, j);
          // The number must fill the brackets: [2x] is rejected because parsing stops before the
          // closing bracket.
          if (!n.isnum || n.newi != j) {
            wid = j + 1;
            ok = false;
          } else {
            index = n.num - 1;
            wid = j + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && size_t(index) < a.size()) return {size_t(index), i + wid, true};
    goodArgNum_ = false;
    return {argn, i + wid, ok};
  };
  // Fetches the operand for a * width or precision. A Duration is refused through its text pointer
  // although its kind is kInt, and values that change when narrowed to int leave isInt false. An
  // operand of the wrong kind is still consumed.
  auto intFromArg = [&](size_t argn, int& num, bool& isInt) -> size_t {
    num = 0;
    isInt = false;
    if (argn < a.size()) {
      const Arg& x = a[argn];
      if (x.kind == Arg::kInt && !x.text) {
        num = int(x.i);
        isInt = int64_t(num) == x.i;
      } else if (x.kind == Arg::kUint) {
        num = int(x.u);
        isInt = int64_t(x.u) >= 0 && uint64_t(num) == x.u;
      }
      argn++;
      if (TooLarge(num)) {
        num = 0;
        isInt = false;
      }
    }
    return argn;
  };

  size_t i = 0;
  while (i < end) {
    // Reset per directive, so a bad index spoils only the directive it stands in.
    goodArgNum_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;
    f_ = Flags{};
    bool simpleDone = false;
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Minus beats zero in either order: %-05d and %0-5d both pad with blanks on the right.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Short path for a lowercase verb right after the flags, as in %+d: no width, precision or
        // index to parse.
        if (c >= 'a' && c <= 'z' && argNum < a.size()) {
          char32_t verb = c;
          if (c == 'v') {
            // For %v the # and + move to their own fields, so that nested numbers don't take them
            // as prefix or sign: %+v prints {A:1}, not {A:+1}.
            f_.sharpV = f_.sharp;
            f_.sharp = false;
            f_.plusV = f_.plus;
            f_.plus = false;
          }
          if (c == 'w' && wrapErrs) verb = 'v';
          printArg(a[argNum], verb);
          argNum++;
          i++;
          simpleDone = true;
        }
        break;
      }
    }
    if (simpleDone) continue;

    // An index may precede a *: %[2]*[1]d with operands 7 and 5 takes 5 as the width and prints 7
    // right-aligned in five columns.
    std::tie(argNum, i, afterIndex) = argNumber(argNum, i);

    if (i < end && format[i] == '*') {
      i++;
      argNum = intFromArg(argNum, f_.wid, f_.widPresent);
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
      // A negative * width means left-justified: -5 acts like the flag - with width 5.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      Num n = ParseNum(format, i, end);
      f_.wid = n.num;
      f_.widPresent = n.isnum;
      i = n.newi;
      // An index must stand directly before a * or the verb, so %[2]5d ends as BADINDEX.
      if (afterIndex && f_.widPresent) goodArgNum_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum_ = false;
      std::tie(argNum, i, afterIndex) = argNumber(argNum, i);
      if (i < end && format[i] == '*') {
        i++;
        argNum = intFromArg(argNum, f_.prec, f_.precPresent);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        Num n = ParseNum(format, i, end);
        f_.prec = n.num;
        f_.precPresent = n.isnum;
        i = n.newi;
        // A dot without digits means precision 0: %.f prints 2.7 as 3.
        if (!f_.precPresent) {
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    if (!afterIndex) std::tie(argNum, i, afterIndex) = argNumber(argNum, i);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    auto [verb, size] = DecodeRune(format.substr(i));
    if (static_cast<unsigned char>(format[i]) < 0x80) {
      verb = static_cast<unsigned char>(format[i]);
      size = 1;
    }
    i += size_t(size);

    // Tested before the operand checks, so %% consumes no operand and works when none are left.
    if (verb == '%') {
      buf_.push_back('%');
    } else if (!goodArgNum_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= a.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      if (verb == 'w' && wrapErrs) verb = 'v';
      printArg(a[argNum], verb);
      argNum++;
    }
  }

  // A format with explicit indexes may leave operands unused, so it is exempt. Otherwise "a" with
  // operand 1 gives a%!(EXTRA int=1). The flags are cleared first to keep the last directive's
  // width out of this list.
  if (!reordered_ && argNum < a.size()) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = argNum; k < a.size(); ++k) {
      if (k > argNum) buf_ += ", ";
      if (a[k].kind == Arg::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += a[k].type ? a[k].type : "?";
        buf_.push_back('=');
        printArg(a[k], 'v');
      }
    }
    buf_.push_back(')');
  }
}

void Printer::doPrint(std::span<const Arg> a) {
  bool prevString = false;
  for (size_t k = 0; k < a.size(); ++k) {
    bool isString = a[k].kind == Arg::kString;
    // The blank needs a non-string on both sides: 1, 2, "a", 3 prints as 1 2a3.
    if (k > 0 && !isString && !prevString) buf_.push_back(' ');
    f_ = Flags{};
    printArg(a[k], 'v');
    prevString = isString;
  }
}

void Printer::doPrintln(std::span<const Arg> a) {
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0) buf_.push_back(' ');
    f_ = Flags{};
    printArg(a[k], 'v');
  }
  buf_.push_back('\n');
}

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  Printer p(out);
  p.doPrintf(format, args);
  return out;
}

void AppendSprintfArgs(std::string& out, std::string_view format, std::span<const Arg> args) {
  Printer p(out);
  p.doPrintf(format, args);
}

void AppendSprintArgs(std::string& out, std::span<const Arg> args) {
  Printer p(out);
  p.doPrint(args);
}

void AppendSprintlnArgs(std::string& out, std::span<const Arg> args) {
  Printer p(out);
  p.doPrintln(args);
}

std::string ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  Printer p(out);
  // Must be set before doPrintf runs, which reads it to turn %w into %v.
  p.wrapErrs = true;
  p.doPrintf(format, args);
  return out;
}

}  // namespace fmtdetail

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', true);
  return out;
}

}  // namespace platform
