// Go's fmt printing rules, transcribed from the behaviour of Go's fmt package: verb
// dispatch per kind, flag handling, padding in runes, the bad-verb / missing / extra forms.
#include "platform/gofmt/gofmt.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

// Decodes one rune as Go's utf8.DecodeRuneInString: invalid input gives (U+FFFD, 1).
std::pair<char32_t, int> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0xFFFD, 0};
  unsigned c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return {char32_t(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
    return {0xFFFD, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

int RuneCount(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    s.remove_prefix(w);
    ++n;
  }
  return n;
}

// Go's strconv.IsPrint, close enough for the texts this system prints: letters, marks,
// numbers, punctuation and symbols are printable; controls, format characters, separators
// other than the ASCII blank, surrogates, private use and non-characters are not.
bool IsPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2) return false;
  if (r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  if (r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii) {
  out.push_back(quote);
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (w == 1 && r == 0xFFFD) {
      out += "\\x";
      unsigned char c = s[0];
      out.push_back(kLower[c >> 4]);
      out.push_back(kLower[c & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(w);
    if (r == char32_t(quote) || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
      continue;
    }
    if (ascii ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(kLower[(r >> 4) & 0xF]);
      out.push_back(kLower[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kLower[(r >> sh) & 0xF]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kLower[(r >> sh) & 0xF]);
    }
  }
  out.push_back(quote);
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    s.remove_prefix(w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == 0xFFFD) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// parsenum: digits at format[i..end).
struct Num {
  int num = 0;
  bool isnum = false;
  size_t newi = 0;
};
Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num n;
  if (start >= end) {
    n.newi = end;
    return n;
  }
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (TooLarge(n.num)) return Num{0, false, end};
    n.num = n.num * 10 + (s[i] - '0');
    n.isnum = true;
  }
  n.newi = i;
  return n;
}

// Shortest decimal digits of v (v finite, positive): digits without dot, and dp (position of
// the decimal point relative to the digits, as Go's decimal type).
void ShortestDigits(double v, int size, std::string& digits, int& dp) {
  char tmp[64];
  std::to_chars_result r = size == 32 ? std::to_chars(tmp, tmp + sizeof tmp, float(v), std::chars_format::scientific)
                                      : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  std::string_view sv(tmp, r.ptr - tmp);
  size_t e = sv.find('e');
  digits.clear();
  for (char c : sv.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sv.data() + e + 1 + (sv[e + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exp);
  dp = exp + 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

void AppendExp(std::string& out, int exp, char e) {
  out.push_back(e);
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// strconv.FormatFloat(v, fmt, prec, size) for finite and non-finite v, with an explicit sign
// always present ('+' or '-') as fmt.fmtFloat wants it.
std::string FormatFloat(double v, char verb, int prec, int size) {
  std::string out;
  if (std::isnan(v)) return "+NaN";  // the caller drops the '+'
  out.push_back(std::signbit(v) ? '-' : '+');
  if (std::isinf(v)) {
    out += "Inf";
    return out;
  }
  double a = std::fabs(v);
  bool upper = verb == 'E' || verb == 'G' || verb == 'X';
  char lv = char(verb | 0x20);
  if (lv == 'b') {
    uint64_t bits;
    int mantbits, bias;
    if (size == 32) {
      float fl = float(a);
      uint32_t b32;
      std::memcpy(&b32, &fl, 4);
      bits = b32;
      mantbits = 23;
      bias = -127;
    } else {
      std::memcpy(&bits, &a, 8);
      mantbits = 52;
      bias = -1023;
    }
    int expbits = size == 32 ? 8 : 11;
    int exp = int(bits >> mantbits) & ((1 << expbits) - 1);
    uint64_t mant = bits & ((uint64_t(1) << mantbits) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t(1) << mantbits;
    }
    exp += bias - mantbits;
    out += std::to_string(mant);
    out.push_back('p');
    if (exp >= 0) out.push_back('+');
    out += std::to_string(exp);
    return out;
  }
  if (lv == 'x') {
    char tmp[128];
    std::to_chars_result r =
        prec < 0 ? (size == 32 ? std::to_chars(tmp, tmp + sizeof tmp, float(a), std::chars_format::hex)
                               : std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::hex))
                 : (size == 32 ? std::to_chars(tmp, tmp + sizeof tmp, float(a), std::chars_format::hex, prec)
                               : std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::hex, prec));
    std::string_view sv(tmp, r.ptr - tmp);
    size_t p = sv.find('p');
    std::string mant(sv.substr(0, p));
    int exp = 0;
    std::from_chars(sv.data() + p + 1 + (sv[p + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exp);
    if (a == 0) exp = 0;
    out += upper ? "0X" : "0x";
    for (char& c : mant)
      if (upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    out += mant;
    AppendExp(out, exp, upper ? 'P' : 'p');
    return out;
  }
  if (prec < 0) {
    std::string digits;
    int dp = 0;
    if (a == 0) {
      digits = "0";
      dp = 1;
    } else {
      ShortestDigits(a, size, digits, dp);
    }
    int nd = int(digits.size());
    char form = lv;
    int eprec = 6;
    if (lv == 'g') {
      int exp = dp - 1;
      form = (exp < -4 || exp >= eprec) ? 'e' : 'f';
    }
    if (form == 'e') {
      out.push_back(digits[0]);
      if (nd > 1) {
        out.push_back('.');
        out.append(digits, 1);
      }
      AppendExp(out, a == 0 ? 0 : dp - 1, upper ? 'E' : 'e');
    } else {
      if (dp <= 0) {
        out += "0.";
        out.append(size_t(-dp), '0');
        out += digits;
      } else if (dp >= nd) {
        out += digits;
        out.append(size_t(dp - nd), '0');
      } else {
        out.append(digits, 0, size_t(dp));
        out.push_back('.');
        out.append(digits, size_t(dp));
      }
    }
    return out;
  }
  std::chars_format cf = lv == 'e'   ? std::chars_format::scientific
                         : lv == 'f' ? std::chars_format::fixed
                                     : std::chars_format::general;
  if (lv == 'g' && prec == 0) prec = 1;
  std::string tmp(size_t(prec) + 400, '\0');
  std::to_chars_result r = size == 32 ? std::to_chars(tmp.data(), tmp.data() + tmp.size(), float(a), cf, prec)
                                      : std::to_chars(tmp.data(), tmp.data() + tmp.size(), a, cf, prec);
  tmp.resize(size_t(r.ptr - tmp.data()));
  if (upper)
    for (char& c : tmp)
      if (c == 'e') c = 'E';
  out += tmp;
  return out;
}

}  // namespace

namespace fmtdetail {

std::string ErrorText(const Arg& a) { return static_cast<const Error*>(a.obj)->text(); }

std::string DurationText(const Arg& a) { return Duration(a.i).String(); }

std::string TimeText(const Arg& a) {
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  const Time& t = *static_cast<const Time*>(a.obj);
  std::string s = t.Format();  // 2006-01-02T15:04:05.999999999Z07:00
  size_t tpos = s.find('T');
  if (tpos != std::string::npos) s[tpos] = ' ';
  // Cut the zone suffix of the RFC 3339 form.
  size_t end = s.size();
  if (!s.empty() && s.back() == 'Z') {
    end = s.size() - 1;
  } else if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
    end = s.size() - 6;
  }
  s.resize(end);
  int off = t.utc ? 0 : t.offset_sec;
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
  if (localtime_r(&secs, &lt) && lt.tm_gmtoff == t.offset_sec && lt.tm_zone && lt.tm_zone[0])
    s += lt.tm_zone;
  else
    s += zone;
  return s;
}

void PrintAny(Printer& p, const void* obj, char32_t verb) {
  const Any& v = *static_cast<const Any*>(obj);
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

void Printer::writePadding(int n) {
  if (n <= 0) return;
  buf_.append(size_t(n), f_.zero ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    writePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    writePadding(width);
  }
}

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

void Printer::fmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  int length = int(s.size());
  if (f_.precPresent && f_.prec < length) length = f_.prec;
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
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

void Printer::fmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  bool negative = isSigned && int64_t(u) < 0;
  if (negative) u = uint64_t(0) - u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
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
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) digits--;
    }
    if (!hasDecimalPoint) {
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
  if (a.text && !erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    std::string t = a.text(a);
    Arg s;
    s.kind = Arg::kString;
    s.type = "string";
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
      if (a.rtype)
        printReflect(*a.rtype, a.obj, verb);
      else
        a.print(*this, a.obj, verb);
      break;
    case Arg::kNil: break;
  }
}

void Printer::printReflect(const reflect::TypeInfo& t, const void* v, char32_t verb) {
  using reflect::Kind;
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
    case Kind::Any: a = MakeArg(*static_cast<const Any*>(v)); break;
    case Kind::Struct: {
      buf_.push_back('{');
      bool first = true;
      for (const auto& fld : t.fields) {
        if (!first) buf_.push_back(' ');
        first = false;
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
          f_.sharp = f_.sharp || verb == 'x' || verb == 'X';
          fmtIntegerBase(0, verb == 'd' ? 10 : verb == 'o' ? 8 : verb == 'b' ? 2 : 16, false, verb, verb == 'X');
          f_.sharp = oldSharp;
        } else {
          buf_ += "%!";
          AppendRune(buf_, verb);
          buf_ += "(*";
          buf_.append(t.elem().name.empty() ? std::string_view("?") : t.elem().name);
          buf_ += "=<nil>)";
        }
        return;
      }
      const reflect::TypeInfo& e = t.elem();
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
  if (depth_ > 0)
    printElem(a, verb);
  else
    printArg(a, verb);
}

void Printer::doPrintf(std::string_view format, std::span<const Arg> a) {
  size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;
  reordered_ = false;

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
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        if (c >= 'a' && c <= 'z' && argNum < a.size()) {
          char32_t verb = c;
          if (c == 'v') {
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

    std::tie(argNum, i, afterIndex) = argNumber(argNum, i);

    if (i < end && format[i] == '*') {
      i++;
      argNum = intFromArg(argNum, f_.wid, f_.widPresent);
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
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
