/*
 * Turns runes, strings and floating-point numbers into the text Go's formatting gives, appending
 * to a caller's string or returning a new one. Text is read through DecodeRune, whose width tells
 * the quoting and backquote code both how far to advance and whether U+FFFD was really in the
 * input or stands for a bad byte. FormatFloat takes its digits from std::to_chars and rearranges
 * them where Go's layout differs, with helpers for the shortest digits and the exponent. No state
 * is kept between calls.
 */
#include "platform/gofmt/gofmt_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace platform::gofmt_text {

void AppendRune(std::string& out, char32_t r) {
  // Replacing before the length is chosen makes a surrogate come out as the three bytes EF BF BD.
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
  // The bound is tested before the byte is read, so a sequence cut off by the end of the input
  // falls through to the invalid result.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return {char32_t(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Overlong forms and surrogates have a valid bit pattern and are caught only by value. E2 82
    // AC gives 0x2000 | 0x80 | 0x2C = 0x20AC and passes.
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
    return {0xFFFD, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

// An invalid byte counts as one rune. The loop ends because DecodeRune returns a width of at least
// 1 for non-empty input.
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
  // Catches the last two code points of a plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii) {
  out.push_back(quote);
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // Width 1 marks a bad byte, which is kept as \xNN so that no input is lost. A U+FFFD really
    // present has width 3 and is handled below as an ordinary rune.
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

// True if s can stand between backquotes unchanged, where no escapes exist. Tab is the one control
// character below the blank that is let through; a newline, a backquote, a byte order mark or
// invalid UTF-8 makes it false. Empty input gives true.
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

// Reads decimal digits from start and stops at the first other character, whose index goes into
// newi. Without digits isnum stays false. The caller must keep end within s.
Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num n;
  if (start >= end) {
    n.newi = end;
    return n;
  }
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Testing before the multiplication keeps num far from int overflow: at most 1000000 * 10 + 9
    // is ever stored. A longer number is dropped whole, and newi jumps to end.
    if (TooLarge(n.num)) return Num{0, false, end};
    n.num = n.num * 10 + (s[i] - '0');
    n.isnum = true;
  }
  n.newi = i;
  return n;
}


namespace {

// Shortest decimal digits of v (v finite, positive): digits without dot, and dp (position of
// the decimal point relative to the digits, as Go's decimal type).
void ShortestDigits(double v, int size, std::string& digits, int& dp) {
  char tmp[64];
  // The narrowing to float matters: the shortest digits of 0.1f are "1", while the same value as a
  // double needs many more.
  std::to_chars_result r = size == 32 ? std::to_chars(tmp, tmp + sizeof tmp, float(v), std::chars_format::scientific)
                                      : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  std::string_view sv(tmp, r.ptr - tmp);
  size_t e = sv.find('e');
  digits.clear();
  for (char c : sv.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // std::from_chars does not accept a leading '+', so it is skipped. For 125 the text 1.25e+02
  // gives digits "125", exponent 2 and dp 3.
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
  // Go writes at least two exponent digits, so 5 becomes e+05.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// strconv.FormatFloat(v, fmt, prec, size) for finite and non-finite v, with an explicit sign
// always present ('+' or '-') as fmt.fmtFloat wants it.

}  // namespace

std::string FormatFloat(double v, char verb, int prec, int size) {
  std::string out;
  if (std::isnan(v)) return "+NaN";  // the caller drops the '+'
  // signbit, unlike a comparison with zero, also sees the sign of negative zero.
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
    // A subnormal has no implicit leading bit but shares the exponent of the smallest normal
    // number, hence 1 instead of 0.
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t(1) << mantbits;
    }
    // The mantissa is printed as an integer, so the exponent drops by its fraction bits: 1.0 as a
    // double gives 4503599627370496p-52.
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
    // std::to_chars writes no 0x prefix and does not pad the exponent, so the text is split at 'p'
    // and rebuilt: 1.5 goes from 1.8p+0 to 0x1.8p+00.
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
      // In shortest form the switch to an exponent is fixed at 6, whatever the digit count: 123456
      // has exponent 5 and stays plain, 1000000 becomes 1e+06.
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
      // Places the point by dp: "1" with dp -3 gives 0.0001, "12" with dp 4 gives 1200, and "125"
      // with dp 2 gives 12.5.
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
  // The largest double has 309 digits before the point in fixed form, so 400 bytes beyond the
  // precision leave room for them and the point.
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

}  // namespace platform::gofmt_text
