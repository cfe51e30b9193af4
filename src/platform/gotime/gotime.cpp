/*
 * Implements arithmetic, clock reading and text forms for a Time and a Duration with Go's
 * semantics. A Time holds seconds from an internal epoch, nanoseconds within the second and a zone
 * offset; kUnixToInternal converts between that epoch and the Unix one. The clock readers and
 * ParseTime go through Time::Unix, which normalises the nanoseconds, and then set the zone where
 * needed. Format undoes the shift and splits the result with the civil date helpers, which are the
 * inverse of those used in parsing. Parsing failures are returned as results with Go's error
 * wording.
 */
#include "platform/gotime/gotime.hpp"

#include <ctime>
#include <string>

namespace platform {

// Brings nsec into 0..999999999 by moving whole seconds into unix_sec. C++ division truncates
// toward zero, so a negative remainder borrows a second: Unix(0, -1) becomes second -1 with
// 999999999 ns. The result is marked UTC.
Time Time::Unix(int64_t unix_sec, int64_t nsec) {
  unix_sec += nsec / 1000000000LL;
  nsec %= 1000000000LL;
  if (nsec < 0) {
    nsec += 1000000000LL;
    --unix_sec;
  }
  return Time{unix_sec + kUnixToInternal, int32_t(nsec), 0, true};
}

// As Go's: the seconds saturate rather than wrap.
Time Time::Add(Duration d) const {
  Time t = *this;
  // Only the remainder of d is added to nsec, so the sum stays below two seconds and cannot
  // overflow. With nsec 200000000 and d of -0.5 s, total is -300000000, which becomes 700000000
  // with one second borrowed.
  int64_t total = int64_t(nsec) + d.ns % 1000000000LL;
  int64_t dsec = d.ns / 1000000000LL + total / 1000000000LL;
  total %= 1000000000LL;
  if (total < 0) {
    total += 1000000000LL;
    --dsec;
  }
  if (__builtin_add_overflow(t.sec, dsec, &t.sec)) {
    t.sec = dsec > 0 ? INT64_MAX : INT64_MIN;
  }
  t.nsec = int32_t(total);
  return t;
}

// As Go's: a difference beyond what a Duration holds is the largest (or smallest) Duration.
Duration Time::Sub(Time o) const {
  // The difference in seconds times 10^9 can exceed 64 bits, so the clamping below needs the wider
  // type to see the true value.
  __int128 d = (__int128(sec) - o.sec) * 1000000000 + (nsec - o.nsec);
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(int64_t(d));
}

}  // namespace platform

// ---- Text forms (Go's time.Duration.String / ParseDuration, RFC 3339) ----


namespace platform {
namespace {

// fmtFrac of Go's time package: the fraction v/10^prec without trailing zeros, written
// backwards into buf ending at w.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // print turns true at the first non-zero digit from the right, which drops trailing zeros, and
  // the point if no digit was written. v is left holding the whole part for the caller: 1500 with
  // prec 3 writes ".5" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v backwards, ending just before w, and returns the new start. Zero needs its own branch
// because the loop would write nothing.
int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

// The quoting of Go's time package error texts.
std::string TimeQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // The whole (possibly invalid) UTF-8 sequence is written as \x escapes.
      size_t width = 1;
      if (c >= 0x80) {
        size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        size_t k = 1;
        while (k < want && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) k++;
        // A broken sequence advances by one byte. Its continuation bytes are at least 0x80 as
        // well, so later turns escape them the same way.
        width = k == want ? want : 1;
      }
      for (size_t j = 0; j < width; j++) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
      }
      i += width;
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(char(c));
      i++;
    }
  }
  out.push_back('"');
  return out;
}

// The magnitude of the smallest int64, one more than the largest positive value. Parsing works on
// unsigned magnitudes up to this limit so that the smallest Duration can be read back.
constexpr uint64_t kMaxNeg = uint64_t(1) << 63;

// Consumes leading digits into x. No digits is still a success with x 0, so the caller compares
// lengths to tell. On overflow it returns false and leaves s where it was.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying, since the product could otherwise wrap and look small.
    if (x > kMaxNeg / 10) return false;
    x = x * 10 + uint64_t(c - '0');
    if (x > kMaxNeg) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads fraction digits so that the value is x / scale: "25" gives 25 and 100. Digits that no
// longer fit are consumed but ignored, because they only add precision; unlike LeadingInt this is
// no error.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxNeg - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(c - '0');
    if (y > kMaxNeg) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last and keeps it from shifting the
  // month offsets.
  y -= m <= 2;
  // Rounds the 400-year era down for negative years too, so yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 y is 1969, era 4, yoe 369 and doy 306, so doe is 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so the calendar year is one
  // higher.
  y += m <= 2;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be in 1..12, as it indexes the table directly; ParseTime checks the month before calling.
unsigned DaysIn(unsigned m, int64_t y) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  return days[m - 1];
}

// Expects v in 0..99; a larger value would give a character that is not a digit.
void Append2(std::string& out, int v) {
  out.push_back(char('0' + v / 10));
  out.push_back(char('0' + v % 10));
}

}  // namespace

// Fills buf from the end, so units are written before their numbers and the smallest part comes
// first. The longest result, -2562047h47m16.854775808s, has 25 characters and fits.
std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = uint64_t(ns);
  bool neg = ns < 0;
  // Negating as unsigned is defined even for the smallest int64, which has no positive
  // counterpart.
  if (neg) u = uint64_t(0) - u;
  if (u < uint64_t(Second)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < uint64_t(Microsecond)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < uint64_t(Millisecond)) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign go in reversed because the buffer is filled
      // backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when needed, but lower ones are kept once they do: 90 s gives 1m30s
    // and 3600 s gives 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - size_t(w));
}

// Adds up number and unit pairs such as 1h30m after one optional sign that covers the whole text.
// Units may repeat or come in any order.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return fail("time: invalid duration " + TimeQuote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    if (!LeadingInt(s, v)) return invalid();
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      LeadingFraction(s, f, scale);
      post = pl2 != s.size();
    }
    // Digits on one side of the point are enough, so "1.s" and ".5s" pass, but a lone point does
    // not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return fail("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    // Microseconds have three spellings, since both the micro sign U+00B5 and the Greek letter mu
    // U+03BC are in use.
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = uint64_t(Duration::Microsecond);
    else if (u == "ms") unit = uint64_t(Duration::Millisecond);
    else if (u == "s") unit = uint64_t(Duration::Second);
    else if (u == "m") unit = uint64_t(Duration::Minute);
    else if (u == "h") unit = uint64_t(Duration::Hour);
    else return fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    if (v > kMaxNeg / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, which is 30 minutes.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxNeg) return invalid();
    }
    d += v;
    if (d > kMaxNeg) return invalid();
  }
  if (neg) return Duration(int64_t(uint64_t(0) - d));
  // A magnitude of exactly 2^63 is valid only with a minus sign, which has returned above.
  if (d > kMaxNeg - 1) return invalid();
  return Duration(int64_t(d));
}

Time Time::NowUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Unix(ts.tv_sec, ts.tv_nsec);
  struct tm lt;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &lt);
  // The offset is the one in force at this instant, daylight saving included, and stays fixed in
  // the Time.
  t.offset_sec = int32_t(lt.tm_gmtoff);
  t.utc = t.offset_sec == 0;
  return t;
}

std::string Time::Format() const {
  int off = utc ? 0 : offset_sec;
  int64_t local = sec - kUnixToInternal + off;
  // Rounds down so that rem stays in 0..86399: local -1 gives day -1 and rem 86399, or 23:59:59
  // the day before.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out;
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out.push_back('-');
  Append2(out, int(m));
  out.push_back('-');
  Append2(out, int(d));
  out.push_back('T');
  Append2(out, int(rem / 3600));
  out.push_back(':');
  Append2(out, int(rem / 60 % 60));
  out.push_back(':');
  Append2(out, int(rem % 60));
  if (nsec != 0) {
    char frac[10];
    int v = nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = char('0' + v % 10);
      v /= 10;
    }
    // Trailing zeros are cut, so 120000000 ns prints as .12.
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, size_t(n));
  }
  // Tests the offset, not the flag, so a zero offset prints as Z even when utc is false.
  if (off == 0) {
    out.push_back('Z');
  } else {
    int mins = off / 60;
    out.push_back(mins < 0 ? '-' : '+');
    if (mins < 0) mins = -mins;
    Append2(out, mins / 60);
    out.push_back(':');
    Append2(out, mins % 60);
  }
  return out;
}

// Walks the text from left to right and reports the first mismatch along with the layout element
// expected there. Fractional seconds are accepted although the layout has none.
Result<Time> ParseTime(std::string_view value) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  const std::string_view avalue = value;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return fail("parsing time " + TimeQuote(avalue) + " as " + TimeQuote(kLayout) + ": cannot parse " +
                TimeQuote(rest) + " as " + TimeQuote(elem));
  };
  auto range = [&](std::string_view what) {
    return fail("parsing time " + TimeQuote(avalue) + ": " + std::string(what) + " out of range");
  };
  auto isDigit = [](std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  // getnum: one or two digits; fixed requires two.
  auto getnum = [&](std::string_view& s, bool fixed, int& out) -> bool {
    if (!isDigit(s, 0)) return false;
    if (!isDigit(s, 1)) {
      if (fixed) return false;
      out = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  };
  auto literal = [&](std::string_view& s, char c) -> bool {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  std::string_view v = value;
  // 2006
  if (v.size() < 4) return cannot(v, "2006");
  int year = 0;
  for (int i = 0; i < 4; i++) {
    if (!isDigit(v, size_t(i))) return cannot(v, "2006");
    year = year * 10 + (v[size_t(i)] - '0');
  }
  v.remove_prefix(4);
  if (!literal(v, '-')) return cannot(v, "-");
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view hold = v;
  if (!getnum(v, true, month)) return cannot(hold, "01");
  if (month <= 0 || month > 12) return range("month");
  if (!literal(v, '-')) return cannot(v, "-");
  hold = v;
  if (!getnum(v, true, day)) return cannot(hold, "02");
  if (!literal(v, 'T')) return cannot(v, "T");
  hold = v;
  // The hour is the one field that may have a single digit.
  if (!getnum(v, false, hour)) return cannot(hold, "15");
  if (hour >= 24) return range("hour");
  if (!literal(v, ':')) return cannot(v, ":");
  hold = v;
  if (!getnum(v, true, minute)) return cannot(hold, "04");
  if (minute >= 60) return range("minute");
  if (!literal(v, ':')) return cannot(v, ":");
  hold = v;
  if (!getnum(v, true, second)) return cannot(hold, "05");
  if (second >= 60) return range("second");
  int32_t nsec = 0;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
    size_t n = 2;
    while (n < v.size() && isDigit(v, n)) n++;
    // Digits after the ninth are consumed but dropped, and fewer are scaled up: .5 becomes
    // 500000000.
    size_t digits = n - 1 > 9 ? 9 : n - 1;
    int64_t ns = 0;
    for (size_t i = 0; i < digits; i++) ns = ns * 10 + (v[1 + i] - '0');
    for (size_t i = digits; i < 9; i++) ns *= 10;
    nsec = int32_t(ns);
    v.remove_prefix(n);
  }
  hold = v;
  bool utc = false;
  int offset = 0;
  if (!v.empty() && v[0] == 'Z') {
    utc = true;
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':' || (v[0] != '+' && v[0] != '-')) return cannot(hold, "Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int h = 0, mi = 0;
    if (!getnum(hh, true, h) || !getnum(mm, true, mi)) return cannot(hold, "Z07:00");
    offset = (h * 60 + mi) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) {
    return fail("parsing time " + TimeQuote(avalue) + ": extra text: " + TimeQuote(v));
  }
  // The day is checked against its month only here, so a malformed zone or extra text is reported
  // before a 30 February.
  if (day < 1 || unsigned(day) > DaysIn(unsigned(month), year)) return range("day");
  int64_t days = DaysFromCivil(year, unsigned(month), unsigned(day));
  // The fields are local time, so the offset is subtracted: 02:00:00+02:00 is midnight UTC.
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  Time t = Time::Unix(unix, nsec);
  // Only Z sets utc; +00:00 leaves it false with offset 0.
  t.utc = utc;
  t.offset_sec = utc ? 0 : offset;
  return t;
}

}  // namespace platform
