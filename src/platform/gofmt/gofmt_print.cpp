// Go's fmt verbs applied to one argument: padding, integers, floats, strings, bytes.
#include "platform/gofmt/gofmt.hpp"
#include "platform/gofmt/gofmt_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace platform {

using namespace gofmt_text;

namespace fmtdetail {

// Formats a single operand for its verb. printArg is the hub: it settles %T and nil first, then
// replaces a value that has a text function by that text where the verb allows it, and otherwise
// dispatches on the kind to the fmt methods, which build the text and pad it. Composite values
// come back through printElem or printReflect for their elements. The methods read the flags f_
// set beforehand and restore those they change. An unsuitable verb leads to badVerb, which prints
// the value again under %v with erroring_ set.
std::string ErrorText(const Arg& a) { return static_cast<const Error*>(a.obj)->text(); }

// MakeArg stores a Duration as its nanosecond count, not as a pointer, so the value is rebuilt
// from a.i.
std::string DurationText(const Arg& a) { return Duration(a.i).String(); }

std::string TimeText(const Arg& a) {
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  const Time& t = *static_cast<const Time*>(a.obj);
  std::string s = t.Format();  // 2006-01-02T15:04:05.999999999Z07:00
  size_t tpos = s.find('T');
  if (tpos != std::string::npos) s[tpos] = ' ';
  // Cut the zone suffix of the RFC 3339 form.
  size_t end = s.size();
  // The suffix is either a single Z or six characters such as +02:00.
  if (!s.empty() && s.back() == 'Z') {
    end = s.size() - 1;
  } else if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
    end = s.size() - 6;
  }
  s.resize(end);
  int off = t.utc ? 0 : t.offset_sec;
  // The offset is split in whole minutes with the sign taken off first: -12600 seconds is -210
  // minutes and prints as -0330.
  int m = off / 60;
  char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", sign, m / 60, m % 60);
  s += ' ';
  s += zone;
  s += ' ';
  if (t.utc) {
    s += "UTC";
    return s;
  }
  // A time in the local zone prints the zone's abbreviation, any other fixed offset the offset.
  time_t secs = time_t(t.UnixSec());
  struct tm lt;
  // The abbreviation is used only if the local zone has this same offset at this very instant, so
  // daylight saving on that date counts. Otherwise the offset appears twice, as in +0200 +0200.
  if (localtime_r(&secs, &lt) && lt.tm_gmtoff == t.offset_sec && lt.tm_zone && lt.tm_zone[0])
    s += lt.tm_zone;
  else
    s += zone;
  return s;
}

void PrintAny(Printer& p, const void* obj, char32_t verb) {
  const Any& v = *static_cast<const Any*>(obj);
  // Null, arrays and objects are written directly; other alternatives become an Arg and go through
  // printElem, which counts them as nested.
  std::visit(
      [&](const auto& x) {
        using X = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          p.write("<nil>");
        } else if constexpr (std::is_same_v<X, Any::Array>) {
          PrintRange<Any::Array>(p, &x, verb);
        } else if constexpr (std::is_same_v<X, Any::Object>) {
          PrintMap<Any::Object>(p, &x, verb);
        } else {
          p.printElem(MakeArg(x), verb);
        }
      },
      v.v);
}

// Zero or negative counts write nothing, so callers needn't check for text wider than the field.
// Callers that must not pad with zeros clear f_.zero first.
void Printer::writePadding(int n) {
  if (n <= 0) return;
  buf_.append(size_t(n), f_.zero ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // Width counts runes, not bytes: é in a width of 3 gets two blanks although it takes two bytes.
  int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    writePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    writePadding(width);
  }
}

// Precision counts runes and the cut falls between them: 2 on "héllo" returns "hé", which is three
// bytes.
std::string_view Printer::truncate(std::string_view s) const {
  if (f_.precPresent) {
    int n = f_.prec;
    size_t i = 0;
    while (i < s.size()) {
      n--;
      if (n < 0) return s.substr(0, i);
      i += size_t(DecodeRune(s.substr(i)).second);
    }
  }
  return s;
}

void Printer::fmtS(std::string_view s) { pad(truncate(s)); }

// Hex dump of a string. Precision limits the input bytes here, not runes or digits.
void Printer::fmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  int length = int(s.size());
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  // The output length is worked out in advance because the digits go straight to buf_, past pad.
  // Three bytes under both blank and # take 6, doubled to 12, plus 2 separators: 14, as in 0x61
  // 0x62 0x63.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  // Without the blank flag this is the one prefix for the whole dump; with it, the loop repeats
  // the prefix before each further byte.
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    unsigned char c = static_cast<unsigned char>(s[size_t(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

void Printer::fmtQ(std::string_view s) {
  // Cut before quoting, so precision counts runes of the source and not the quotes or escapes.
  s = truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    pad(q);
    return;
  }
  std::string q;
  AppendQuotedWith(q, s, '"', f_.plus);
  pad(q);
}

void Printer::fmtC(uint64_t c) {
  // Negative integers arrive as huge unsigned values and so become U+FFFD as well.
  char32_t r = c > 0x10FFFF ? 0xFFFD : char32_t(c);
  std::string s;
  AppendRune(s, r);
  pad(s);
}

void Printer::fmtQc(uint64_t c) {
  char32_t r = c > 0x10FFFF ? 0xFFFD : char32_t(c);
  std::string s;
  if (f_.sharp && IsPrint(r)) {
    s.push_back('\'');
    AppendRune(s, r);
    s.push_back('\'');
  } else {
    std::string enc;
    AppendRune(enc, r);
    AppendQuotedWith(s, enc, '\'', f_.plus);
  }
  pad(s);
}

void Printer::fmtUnicode(uint64_t u) {
  std::string s = "U+";
  int prec = 4;
  // Precision can only raise the minimum of four digits: 0x41 prints as U+0041, and %#U adds the
  // character, U+0041 'A'.
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string hex;
  uint64_t x = u;
  do {
    hex.insert(hex.begin(), kUpper[x & 0xF]);
    x >>= 4;
  } while (x != 0);
  if (int(hex.size()) < prec) hex.insert(0, size_t(prec) - hex.size(), '0');
  s += hex;
  if (f_.sharp && u <= 0x10FFFF && IsPrint(char32_t(u))) {
    s += " '";
    AppendRune(s, char32_t(u));
    s += "'";
  }
  bool oldZero = f_.zero;
  // Padding goes in front of the U+, where zeros would garble the notation.
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

// Collects the digits from the lowest up, then zeros, prefix and sign, and reverses the whole once
// at the end. That is why the prefixes are appended backwards, such as "b0" for 0b.
void Printer::fmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  bool negative = isSigned && int64_t(u) < 0;
  // Negating as unsigned also gives the right magnitude for the smallest int64, which has no
  // positive counterpart.
  if (negative) u = uint64_t(0) - u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 with value 0 prints no digits, only blanks up to the width.
    if (prec == 0 && u == 0) {
      bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    // Zero padding is done as precision, so the zeros land behind the sign: %05d of -42 leaves one
    // column for the sign, makes 0042 and prints -0042. An explicit precision takes the other
    // branch and disables this.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;
  }
  std::string buf;
  do {
    buf.push_back(digits[u % uint64_t(base)]);
    u /= uint64_t(base);
  } while (u != 0);
  while (int(buf.size()) < prec) buf.push_back('0');
  if (f_.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8) {
      // A leading zero already supplied by the precision serves as the octal prefix.
      if (buf.back() != '0') buf.push_back('0');
    } else if (base == 16) {
      buf.push_back(digits[16]);
      buf.push_back('0');
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative)
    buf.push_back('-');
  else if (f_.plus)
    buf.push_back('+');
  else if (f_.space)
    buf.push_back(' ');
  std::string s(buf.rbegin(), buf.rend());
  bool oldZero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

void Printer::fmtInteger(uint64_t v, bool isSigned, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      // Under %#v unsigned numbers print in hex, 255 as 0xff, while signed ones stay decimal.
      if (f_.sharpV && !isSigned) {
        bool oldSharp = f_.sharp;
        f_.sharp = true;
        fmtIntegerBase(v, 16, false, 'v', false);
        f_.sharp = oldSharp;
      } else {
        fmtIntegerBase(v, 10, isSigned, verb, false);
      }
      break;
    case 'd': fmtIntegerBase(v, 10, isSigned, verb, false); break;
    case 'b': fmtIntegerBase(v, 2, isSigned, verb, false); break;
    case 'o':
    case 'O': fmtIntegerBase(v, 8, isSigned, verb, false); break;
    case 'x': fmtIntegerBase(v, 16, isSigned, verb, false); break;
    case 'X': fmtIntegerBase(v, 16, isSigned, verb, true); break;
    case 'c': fmtC(v); break;
    case 'q': fmtQc(v); break;
    case 'U': fmtUnicode(v); break;
    default: badVerb(a, verb);
  }
}

void Printer::fmtFloatImpl(double v, int size, char verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  std::string num = FormatFloat(v, verb, prec, size);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinity and NaN are padded with blanks even under the 0 flag. NaN also loses its sign
    // unless plus or blank was asked for.
    bool oldZero = f_.zero;
    f_.zero = false;
    std::string_view n = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) n.remove_prefix(1);
    pad(n);
    f_.zero = oldZero;
    return;
  }
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    // With # the g forms keep trailing zeros up to the precision, or six significant digits by
    // default: 1 prints as 1.00000. For the remaining verbs digits stays 0 and only a missing
    // decimal point is added.
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool hasDecimalPoint = false;
    bool sawNonzeroDigit = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside so that point and zeros go before it. In the hex forms e is a
        // digit, so only p ends the mantissa there.
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) digits--;
    }
    if (!hasDecimalPoint) {
      // A lone 0 was not counted in the loop but is a digit: %#g prints 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      digits--;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // The sign must come before the zeros: %+07.2f of 3.14159 writes +, two zeros, then 3.14.
    if (f_.zero && f_.widPresent && f_.wid > int(num.size())) {
      buf_.push_back(num[0]);
      writePadding(f_.wid - int(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::fmtFloat(double v, int size, const Arg& a, char32_t verb) {
  switch (verb) {
    // The last argument is the default precision, which an explicit one overrides.
    case 'v': fmtFloatImpl(v, size, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': fmtFloatImpl(v, size, char(verb), -1); break;
    case 'f':
    case 'e':
    case 'E': fmtFloatImpl(v, size, char(verb), 6); break;
    case 'F': fmtFloatImpl(v, size, 'f', 6); break;
    default: badVerb(a, verb);
  }
}

void Printer::fmtBool(bool v, const Arg& a, char32_t verb) {
  if (verb == 't' || verb == 'v')
    pad(v ? "true" : "false");
  else
    badVerb(a, verb);
}

void Printer::fmtString(std::string_view v, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV)
        fmtQ(v);
      else
        fmtS(v);
      break;
    case 's': fmtS(v); break;
    case 'x': fmtSbx(v, false); break;
    case 'X': fmtSbx(v, true); break;
    case 'q': fmtQ(v); break;
    default: badVerb(a, verb);
  }
}

void Printer::fmtBytes(std::string_view v, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      buf_.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        // The number flags apply to each byte, so %03d of "hi" gives [104 105] and a byte of 7
        // prints as 007.
        fmtIntegerBase(static_cast<unsigned char>(v[i]), 10, false, verb, false);
      }
      buf_.push_back(']');
      break;
    case 's': fmtS(v); break;
    case 'x': fmtSbx(v, false); break;
    case 'X': fmtSbx(v, true); break;
    case 'q': fmtQ(v); break;
    default: {
      buf_.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        // Other verbs treat each byte as a uint8 operand: %c of "hi" gives [h i], and an
        // unsuitable verb is reported per byte.
        Arg e;
        e.kind = Arg::kUint;
        e.type = "uint8";
        e.u = static_cast<unsigned char>(v[i]);
        ++depth_;
        printArg(e, verb);
        --depth_;
      }
      buf_.push_back(']');
      (void)a;
    }
  }
}

void Printer::badVerb(const Arg& a, char32_t verb) {
  // While this is set, printArg skips the text function and shows the underlying value: a Duration
  // of 1000 ns under %f gives %!f(time.Duration=1000). Every kind accepts %v, so the call below
  // doesn't end up here again.
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_.push_back('(');
  if (a.kind == Arg::kNil) {
    buf_ += "<nil>";
  } else {
    buf_ += a.type ? a.type : "?";
    buf_.push_back('=');
    printArg(a, 'v');
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::printElem(const Arg& a, char32_t verb) {
  if (a.kind == Arg::kNil) {
    buf_ += "<nil>";
    return;
  }
  ++depth_;
  printArg(a, verb);
  --depth_;
}

void Printer::printArg(const Arg& a, char32_t verb) {
  if (verb == 'T') {
    fmtS(a.kind == Arg::kNil ? "<nil>" : (a.type ? a.type : "?"));
    return;
  }
  if (a.kind == Arg::kNil) {
    if (verb == 'v')
      pad("<nil>");
    else
      badVerb(a, verb);
    return;
  }
  // Verbs outside this set reach the value itself, so %d of a Duration prints its nanoseconds.
  if (a.text && !erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    std::string t = a.text(a);
    Arg s;
    s.kind = Arg::kString;
    s.type = "string";
    // The Arg only views the text, so t must live until fmtString returns.
    s.s = t;
    fmtString(t, s, verb);
    return;
  }
  switch (a.kind) {
    case Arg::kBool: fmtBool(a.b, a, verb); break;
    case Arg::kInt: fmtInteger(uint64_t(a.i), true, a, verb); break;
    case Arg::kUint: fmtInteger(a.u, false, a, verb); break;
    case Arg::kFloat: fmtFloat(a.f, a.float_bits, a, verb); break;
    case Arg::kString: fmtString(a.s, a, verb); break;
    case Arg::kBytes: fmtBytes(a.s, a, verb); break;
    // Reached for verbs that don't take the text: %d of an error "boom" gives &{%!d(string=boom)}.
    case Arg::kError: {
      // Go prints the struct behind errors.New: &{text} with the verb applied to the text.
      std::string t = a.text(a);
      Arg s;
      s.kind = Arg::kString;
      s.type = "string";
      s.s = t;
      buf_ += "&{";
      ++depth_;
      fmtString(t, s, verb);
      --depth_;
      buf_ += "}";
      break;
    }
    case Arg::kStringer: {
      std::string t = a.text(a);
      if (erroring_) {
        fmtS(t);
      } else {
        erroring_ = true;
        buf_ += "%!";
        AppendRune(buf_, verb);
        buf_.push_back('(');
        buf_ += a.type;
        buf_.push_back('=');
        fmtS(t);
        buf_.push_back(')');
        erroring_ = false;
      }
      break;
    }
    case Arg::kComposite:
      // MakeArg sets either rtype or print for a composite, so one of the two paths applies.
      if (a.rtype)
        printReflect(*a.rtype, a.obj, verb);
      else
        a.print(*this, a.obj, verb);
      break;
    case Arg::kNil: break;
  }
}

}  // namespace fmtdetail
}  // namespace platform
