/*
 * Parses numbers and booleans by Go's rules and with Go's error texts. Both integer paths end in
 * ParseUintImpl; ParseIntAs strips the sign, lets it read the magnitude and then applies the
 * signed limits. ParseFloat has GoFloatSyntax check the text and strip its underscores before
 * strtod computes the value. The optional produced outputs carry the clamped value on a range
 * error and 0 on a syntax error, as Go returns a value beside its error.
 */
#include "platform/strconv/strconv.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/gofmt/gofmt.hpp"

namespace platform::strconv {

namespace {

// Sets the bit that separates the cases in ASCII ('X' 0x58 gives 'x' 0x78). Other characters may
// change too, but only letters land in a to z, so callers compare the result with letters.
char Lower(char c) { return char(c | 0x20); }

Error NumError(const ErrorKind& kind, const char* fn, std::string_view num, std::string_view what) {
  return Error(kind, Sprintf("strconv.%s: parsing %s: %s", fn, Quote(num), what));
}
Error SyntaxError(const char* fn, std::string_view num) { return NumError(kSyntaxError, fn, num, "invalid syntax"); }
Error RangeError(const char* fn, std::string_view num) { return NumError(kRangeError, fn, num, "value out of range"); }

// Go's underscoreOK: underscores only between digits or after a base prefix, in a base-0
// literal.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '0' for a digit or base prefix, '_' for an underscore,
  // '!' for anything else, '^' at the start. An underscore needs '0' before it and a digit after
  // it: "0x_1F" passes, "_1", "1__0" and "1_" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's body; errors are reported for the function fn and the text s0 (ParseInt passes
// its own name and the text with the sign).
Result<uint64_t> ParseUintImpl(std::string_view s, int base, int bitSize, const char* fn, std::string_view s0,
                               uint64_t& produced) {
  // Stays 0 on a syntax error and becomes the largest value of bitSize on a range error, which
  // ParseIntAs relies on for clamping.
  produced = 0;
  if (s.empty()) return std::unexpected(SyntaxError(fn, s0));
  bool base0 = base == 0;
  // Kept with its prefix, because UnderscoreOK accepts an underscore right after one.
  std::string_view full = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" falls to the octal branch,
      // where 'x' is no valid digit. A lone "0" becomes empty there and gives 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return std::unexpected(NumError(kSyntaxError, fn, s0, "invalid base " + std::to_string(base)));
  }
  if (bitSize == 0) bitSize = 64;
  if (bitSize < 0 || bitSize > 64)
    return std::unexpected(NumError(kSyntaxError, fn, s0, "invalid bit size " + std::to_string(bitSize)));
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t maxVal = bitSize == 64 ? UINT64_MAX : (uint64_t(1) << bitSize) - 1;
  // The smallest n for which n * base overflows. For base 10 it is 1844674407370955162, and ten
  // times that is 5 above UINT64_MAX.
  const uint64_t cutoff = UINT64_MAX / uint64_t(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return std::unexpected(SyntaxError(fn, s0));
    }
    if (d >= base) return std::unexpected(SyntaxError(fn, s0));
    if (n >= cutoff) {
      produced = maxVal;
      return std::unexpected(RangeError(fn, s0));
    }
    n *= uint64_t(base);
    uint64_t n1 = n + uint64_t(d);
    // The sum can wrap past 64 bits (n1 < n) or just exceed a narrower size: with bitSize 8, "256"
    // reaches 256 > 255.
    if (n1 < n || n1 > maxVal) {
      produced = maxVal;
      return std::unexpected(RangeError(fn, s0));
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(full)) return std::unexpected(SyntaxError(fn, s0));
  produced = n;
  return n;
}

bool IsDigitIn(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
}

// Validates Go's float syntax (readFloat / special) and returns the text strtod should read.
bool GoFloatSyntax(std::string_view s, std::string& clean, bool& special) {
  special = false;
  clean.clear();
  size_t i = 0;
  std::string_view rest = s;
  bool sign = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = true;
    rest.remove_prefix(1);
  }
  auto lowerEq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (Lower(a[k]) != b[k]) return false;
    return true;
  };
  // NaN is accepted only without a sign, infinity with or without one.
  if (lowerEq(rest, "inf") || lowerEq(rest, "infinity") || (!sign && lowerEq(rest, "nan"))) {
    special = true;
    clean = std::string(s);
    return true;
  }
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    clean.push_back(s[0]);
    i = 1;
  }
  bool hex = false;
  // The third character is required, so "0x" alone is read as a decimal 0 followed by a stray 'x'
  // and fails at the end.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool sawdot = false, sawdigits = false, underscores = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    // Left out of clean, since strtod would stop at an underscore; their placement is checked
    // afterwards on the original text.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      clean.push_back(c);
      continue;
    }
    if (IsDigitIn(c, hex)) {
      sawdigits = true;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  if (underscores && !UnderscoreOK(s.substr(0, i))) return false;
  // In hexadecimal 'e' is a digit, so the exponent is marked by 'p'.
  char expChar = hex ? 'p' : 'e';
  bool sawexp = false;
  if (i < s.size() && Lower(s[i]) == expChar) {
    clean.push_back(s[i]);
    i++;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') clean.push_back(s[i++]);
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(s[i]);
    }
    sawexp = true;
  }
  // A hexadecimal float must have an exponent: "0x1.8" is refused, "0x1.8p1" is 3.
  if (hex && !sawexp) return false;
  // Anything left over is an error, such as the second dot in "1.2.3", where the loop above
  // stopped.
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  return true;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize, uint64_t* produced) {
  uint64_t p = 0;
  auto r = ParseUintImpl(s, base, bitSize, "ParseUint", s, p);
  if (produced) *produced = p;
  return r;
}

namespace {
// Errors name fn and quote s with its sign, so Atoi and ParseInt each report under their own name.
Result<int64_t> ParseIntAs(const char* fn, std::string_view s, int base, int bitSize, int64_t* produced) {
  if (produced) *produced = 0;
  if (s.empty()) return std::unexpected(SyntaxError(fn, s));
  std::string_view body = s;
  bool neg = false;
  if (s[0] == '+') {
    body.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  uint64_t un = 0;
  auto r = ParseUintImpl(body, base, bitSize, fn, s, un);
  // A range error goes on with un at the unsigned maximum, so the checks below can clamp it to the
  // signed limit. An invalid base or bit size returns here, before the shift that depends on it.
  if (!r && !r.error().is(kRangeError)) return std::unexpected(r.error());
  if (bitSize == 0) bitSize = 64;
  // The magnitude of the lowest value. With bitSize 8 it is 128: "200" clamps to 127, "-128" is
  // still accepted and "-129" clamps to -128.
  const uint64_t cutoff = uint64_t(1) << (bitSize - 1);
  if (!neg && un >= cutoff) {
    if (produced) *produced = int64_t(cutoff - 1);
    return std::unexpected(RangeError(fn, s));
  }
  if (neg && un > cutoff) {
    // Built in two steps because 2^63 itself does not fit in int64_t and so cannot be negated
    // there.
    if (produced) *produced = -int64_t(cutoff - 1) - 1;
    return std::unexpected(RangeError(fn, s));
  }
  // Negated as unsigned, where wrapping is defined, so the lowest value converts without signed
  // overflow.
  int64_t n = neg ? int64_t(uint64_t(0) - un) : int64_t(un);
  if (produced) *produced = n;
  return n;
}
}  // namespace

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize, int64_t* produced) {
  return ParseIntAs("ParseInt", s, base, bitSize, produced);
}

Result<int64_t> Atoi(std::string_view s, int bitSize) { return ParseIntAs("Atoi", s, 10, bitSize, nullptr); }

Result<double> ParseFloat(std::string_view s, double* produced) {
  if (produced) *produced = 0;
  std::string clean;
  bool special = false;
  if (!GoFloatSyntax(s, clean, special)) return std::unexpected(SyntaxError("ParseFloat", s));
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // mistaken for one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (produced) *produced = v;
  // ERANGE may also mean a result too small to represent; that is returned as strtod gives it,
  // without an error. Only overflow to infinity fails, while a written "inf" is a valid value.
  if (!special && errno == ERANGE && std::isinf(v)) return std::unexpected(RangeError("ParseFloat", s));
  return v;
}

// Only these exact spellings count: "tRUE", "yes" and an empty text are syntax errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(SyntaxError("ParseBool", s));
}

}  // namespace platform::strconv
