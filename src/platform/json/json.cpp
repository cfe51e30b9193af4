/*
 * Converts between values described by reflect::TypeInfo and JSON text, following the output and
 * error texts of Go's encoding/json. Encoding runs from Marshal through AppendJSON to a Writer,
 * which switches on the kind of each value and appends to one string. Decoding takes two passes: a
 * Scanner checks the whole text, then a Reader fills the target and relies on that check instead
 * of testing for the end of input itself. Both directions take a record's keys from plan_of, which
 * builds the field list once per type and caches it. DecodeFirst cuts the first value off a longer
 * text and passes it to Unmarshal.
 */
#include "platform/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::json {

using reflect::Field;
using reflect::Kind;
using reflect::TypeInfo;

// ============================================================================================
// Field plans: the JSON view of a record, with embedded records' fields promoted.
// ============================================================================================
namespace {

// One JSON key of a record and the route to its value. A field promoted from an embedded record
// has several steps in path. The Field pointers are borrowed from the type descriptions, which
// must outlive the plan.
struct PlanField {
  std::vector<const Field*> path;  // embedded records first, the field itself last
  const TypeInfo* type;
  std::string name;        // JSON key
  std::string key_prefix;  // "key": escaped, ready to append
  // Writer::record leaves the key out when is_empty_value holds for the field; decoding ignores
  // this flag.
  bool omit_empty;
  // Makes an empty list, map or byte string print as [], {} or "" where it would otherwise print
  // as null.
  bool non_nil;
  // Number of embedded records passed on the way; 0 for the record's own fields. Smaller wins when
  // two fields share a key.
  size_t depth;
  // True when the key was given in json_key; decides between fields of equal depth.
  bool tagged;
  std::vector<size_t> index;  // position of each step, for declaration order
};

// The values in exact are positions in fields, so fields must not be reordered or shortened once
// the map is filled.
struct Plan {
  std::vector<PlanField> fields;
  std::unordered_map<std::string, size_t> exact;  // key -> field
};

// Walks the fields depth first in declaration order. path and index work as stacks: each step
// pushes one entry and pops it again, and a finished PlanField takes a copy. seen holds the
// records on the current route, not all those visited, so one record type may be embedded through
// two branches but not inside itself.
void collect(const TypeInfo& t, std::vector<const Field*>& path, std::vector<size_t>& index,
             std::vector<PlanField>& out, size_t depth, std::vector<const TypeInfo*>& seen) {
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const Field& f = t.fields[i];
    if (f.has(reflect::NoJSON)) continue;
    const TypeInfo& ft = f.type();
    path.push_back(&f);
    index.push_back(i);
    // An embedded record that has a json_key of its own is not promoted; it goes to the else
    // branch and becomes an ordinary nested object under that key.
    if (f.has(reflect::Embedded) && f.json_key.empty() && ft.kind == Kind::Struct) {
      // A record that embeds itself, directly or through others, adds nothing at the point where
      // the circle closes. Without this test the recursion would not end.
      bool cycle = false;
      for (auto* s : seen) cycle |= s == &ft;
      if (!cycle) {
        seen.push_back(&ft);
        collect(ft, path, index, out, depth + 1, seen);
        seen.pop_back();
      }
    } else {
      PlanField pf;
      pf.path = path;
      pf.type = &ft;
      pf.name = std::string(f.key());
      pf.omit_empty = f.has(reflect::OmitEmpty);
      pf.non_nil = f.has(reflect::NonNil);
      pf.depth = depth;
      pf.tagged = !f.json_key.empty();
      pf.index = index;
      // The key is escaped once here, so that Writer::record can copy "id": in one append for each
      // value it writes.
      AppendQuoted(pf.key_prefix, pf.name);
      pf.key_prefix.push_back(':');
      out.push_back(std::move(pf));
    }
    path.pop_back();
    index.pop_back();
  }
}

// Returns a plan on the heap that the caller owns; plan_of keeps it for the life of the process.
// Comparing each pair of fields is quadratic, but the cost falls once per type.
const Plan* build_plan(const TypeInfo& t) {
  std::vector<PlanField> all;
  std::vector<const Field*> path;
  std::vector<size_t> index;
  std::vector<const TypeInfo*> seen{&t};
  collect(t, path, index, all, 0, seen);
  // Go's dominance: among fields with one key, the shallowest wins; at equal depth a tagged
  // field beats untagged ones; otherwise (a tie) the key is dropped altogether.
  auto plan = new Plan;
  // A losing field still counts against others: two untagged ID fields at depth 1 remove each
  // other and also hide an ID at depth 2, so the key disappears. With a further ID at depth 0,
  // that one alone remains.
  std::vector<bool> keep(all.size(), true);
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      if (i == j || all[i].name != all[j].name) continue;
      const auto &a = all[i], &b = all[j];
      if (b.depth < a.depth || (b.depth == a.depth && b.tagged && !a.tagged)) keep[i] = false;
      else if (b.depth == a.depth && b.tagged == a.tagged) keep[i] = false;
    }
  }
  // Moving starts only after all comparisons are finished, since a moved-from name would no longer
  // compare correctly.
  for (size_t i = 0; i < all.size(); ++i)
    if (keep[i]) plan->fields.push_back(std::move(all[i]));
  // At most one field per key is left by now, so emplace meets no duplicates.
  for (size_t i = 0; i < plan->fields.size(); ++i) plan->exact.emplace(plan->fields[i].name, i);
  return plan;
}

// Looks in a per-thread map first, which needs no lock, and goes to the shared map under the mutex
// on a miss. Both maps use the address of the TypeInfo as key, so a description must stay at its
// address. The returned reference remains valid because plans are not freed.
const Plan& plan_of(const TypeInfo& t) {
  thread_local std::unordered_map<const TypeInfo*, const Plan*> local;
  if (auto it = local.find(&t); it != local.end()) return *it->second;
  static std::mutex mu;
  static std::unordered_map<const TypeInfo*, const Plan*> global;  // plans live for the process
  const Plan* p;
  {
    // The lock is held while the plan is built, so two threads cannot build the same type twice.
    // build_plan must not call plan_of, as this mutex is not recursive.
    std::lock_guard lk(mu);
    auto& slot = global[&t];
    if (!slot) slot = build_plan(t);
    p = slot;
  }
  local.emplace(&t, p);
  return *p;
}

// Each step turns the address of a record into the address of one member, which serves as the
// record for the next step. The second overload does the same for writing.
inline const void* field_addr(const PlanField& pf, const void* rec) {
  for (const Field* f : pf.path) rec = f->caddr(rec);
  return rec;
}
inline void* field_addr(const PlanField& pf, void* rec) {
  for (const Field* f : pf.path) rec = f->addr(rec);
  return rec;
}

// ---- time text (RFC 3339 with nanoseconds), Go's civil calendar

int64_t floor_div(int64_t a, int64_t b) {
  // C++ division rounds towards zero, but dates before 1970 need rounding down: floor_div(-1,
  // 86400) is -1, so the last second of 1969 falls on day -1 with 86399 seconds, not on day 0 with
  // a negative time.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to (y, m, d), proleptic Gregorian.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Starting years in March puts the leap day at the end of the year,
  // so month lengths need no leap case. Day 0 of 1970 becomes 719468, which is era 4, day 135080
  // of the era.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365. For doe 1460, the leap day that ends the
  // fourth year, (1460 - 1) / 365 gives year 3; plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  // Day of the year counted from 1 March, 0 to 365; doe 1460 gives 1460 - 1095 = 365.
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0; five months from March have 153 days. Day 365 gives (1825 + 2)
  // / 153 = 11, which is February, and the next line gives 365 - 337 + 1 = 29.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y += (m <= 2);
}

// Inverse of civil_from_days with the same March-based year. It does not check month or day, so
// parse_time tests both ranges before it calls this.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Writes exactly two digits; v must be below 100.
inline void put2(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
}

// t.sec is a UTC count from Time's own zero point. Removing kUnixToInternal and adding the offset
// gives the wall-clock time at that offset, which is then split into days and seconds of the day.
Status append_time(std::string& out, const Time& t) {
  int64_t local = t.sec - Time::kUnixToInternal + t.offset_sec;
  int64_t days = floor_div(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Four digits are written for the year, so others are refused here, before a single byte reaches
  // out.
  if (y < 0 || y > 9999)
    return fail(kMarshalerError,
                "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
  // The longest text takes 37 bytes: two quotes, 10 for the date, T, 8 for the time, a point with
  // 9 digits and 6 for the offset.
  char buf[48];
  char* p = buf;
  *p++ = '"';
  p[0] = char('0' + y / 1000);
  p[1] = char('0' + y / 100 % 10);
  p[2] = char('0' + y / 10 % 10);
  p[3] = char('0' + y % 10);
  p += 4;
  *p++ = '-';
  put2(p, m), p += 2;
  *p++ = '-';
  put2(p, d), p += 2;
  *p++ = 'T';
  put2(p, unsigned(secs / 3600)), p += 2;
  *p++ = ':';
  put2(p, unsigned(secs / 60 % 60)), p += 2;
  *p++ = ':';
  put2(p, unsigned(secs % 60)), p += 2;
  if (t.nsec != 0) {
    char frac[9];
    unsigned ns = unsigned(t.nsec);
    // Filled from the right so that leading zeros are kept: 5000 ns becomes 000005000. The
    // trailing zeros are then cut, which gives .000005.
    for (int i = 8; i >= 0; --i) frac[i] = char('0' + ns % 10), ns /= 10;
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, frac, size_t(n));
    p += n;
  }
  // The offset alone selects Z; t.utc is not consulted.
  if (t.offset_sec == 0) {
    *p++ = 'Z';
  } else {
    int off = t.offset_sec / 60;  // Go drops the seconds of an offset
    if (off < 0) *p++ = '-', off = -off;
    else *p++ = '+';
    put2(p, unsigned(off / 60)), p += 2;
    *p++ = ':';
    put2(p, unsigned(off % 60)), p += 2;
  }
  *p++ = '"';
  out.append(buf, size_t(p - buf));
  return {};
}

// Reads exactly n decimal digits starting at at. Returns false when the text is too short or
// another character is met; v may then hold part of the number.
bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 with an optional fraction, "Z" or a ±hh:mm offset.
Result<Time> parse_time(std::string_view s) {
  auto bad = [&](std::string why) {
    return fail(kMarshalerError, "parsing time " + Quote(s) + " as \"2006-01-02T15:04:05Z07:00\": " + why);
  };
  int y, mo, d, h, mi, se;
  // The first digits call checks its own bounds, and the size test must come next, because s[4] to
  // s[16] are read directly after it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return bad("cannot parse");
  if (mo < 1 || mo > 12) return bad("month out of range");
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table gives February 29 days, so 29 February in a common year needs the separate test:
  // 2000 is a leap year, 1900 is not.
  if (d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    // Value of the next digit in nanoseconds. For .25 the digits add 200000000 and 50000000. After
    // nine digits scale reaches 0, and further digits are accepted but have no effect.
    int64_t scale = 100000000;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      if (scale > 0) nsec += int32_t((s[j] - '0') * scale);
      scale /= 10;
      ++j;
    }
    if (j == i + 1) return bad("cannot parse fraction");
    i = j;
  }
  int offset = 0;
  bool utc = false;
  if (i < s.size() && s[i] == 'Z') {
    utc = true;
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Both numbers are bounds-checked by digits; the colon between them needs its own test before
    // it is read.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return bad("cannot parse zone");
    if (oh > 24 || om > 59) return bad("time zone offset out of range");
    // Seconds east of UTC: -05:30 gives (5 * 60 + 30) * 60 = 19800, negated.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad("cannot parse zone");
  }
  // The whole text must be used up; anything after the zone is an error.
  if (i != s.size()) return bad("extra text: " + Quote(s.substr(i)));
  int64_t local = days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se;
  Time t;
  // The text holds local time, so the offset is subtracted: 12:00+02:00 is stored as 10:00 UTC.
  // append_time adds the offset back for printing.
  t.sec = local - offset + Time::kUnixToInternal;
  t.nsec = nsec;
  t.offset_sec = utc ? 0 : offset;
  // A written offset of +00:00 counts as UTC, just like Z.
  t.utc = utc || offset == 0;
  return t;
}

// ============================================================================================
// Writer
// ============================================================================================

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are (HTML-safe, printable ASCII but " and \).
struct SafeTable {
  // Indexed by byte value. Entries from 0x80 up stay false; AppendQuoted sends those bytes to
  // decode_rune instead of looking them up.
  bool safe[256];
  constexpr SafeTable() : safe{} {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    // <, > and & are legal in JSON strings but get escaped, so that the output can stand inside an
    // HTML page without forming markup.
    safe[int('"')] = safe[int('\\')] = safe[int('<')] = safe[int('>')] = safe[int('&')] = false;
  }
};
constexpr SafeTable kSafe;

// Decodes one UTF-8 sequence as Go's utf8.DecodeRuneInString does; size 1 with rune -1 when
// invalid.
inline int decode_rune(const unsigned char* p, size_t n, size_t& size) {
  // Needs n of at least 1. Each return uses the comma operator to set size first and then yield
  // the rune. Invalid input reports size 1, so callers replace one byte and try again at the next.
  unsigned c = p[0];
  if (c < 0x80) return size = 1, int(c);
  // 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 would be overlong forms of ASCII, and
  // anything above 0xF4 lies beyond U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return size = 1, -1;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return size = 1, -1;
    return size = 2, int((c & 0x1F) << 6 | (p[1] & 0x3F));
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return size = 1, -1;
    if (c == 0xE0 && p[1] < 0xA0) return size = 1, -1;  // overlong
    if (c == 0xED && p[1] > 0x9F) return size = 1, -1;  // surrogates
    // Joins 4, 6 and 6 bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    return size = 3, int((c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
  }
  if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return size = 1, -1;
  // The second byte rules out overlong forms after 0xF0 and code points above U+10FFFF after 0xF4.
  if (c == 0xF0 && p[1] < 0x90) return size = 1, -1;
  if (c == 0xF4 && p[1] > 0x8F) return size = 1, -1;
  return size = 4, int((c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
}

}  // namespace

// Appends sv as a JSON string with its quotes. start marks the first byte not yet copied and i the
// reading position, so text that needs no escape is copied in whole runs. Each escape first writes
// out the pending run and then moves start past the input it replaced.
void AppendQuoted(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (kSafe.safe[b]) {
        ++i;
        continue;
      }
      out.append(sv.data() + start, i - start);
      switch (b) {
        case '\\': case '"': out.push_back('\\'); out.push_back(char(b)); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(e, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t size;
    int r = decode_rune(s + i, n - i, size);
    // A byte that is not valid UTF-8 is replaced by the escape for U+FFFD, one for each bad byte,
    // so the output remains valid UTF-8 and encoding does not fail.
    if (r < 0) {
      out.append(sv.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // These two line separators are legal in JSON, but older JavaScript engines treat them as line
    // ends inside string literals, so they are escaped.
    if (r == 0x2028 || r == 0x2029) {
      out.append(sv.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  // Writes the run after the last escape, or the whole text when nothing was escaped.
  out.append(sv.data() + start, n - start);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

template <class T>
inline void append_int(std::string& out, T v) {
  // The longest 64-bit number, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

// Prints the fewest digits that read back as the same F. The template keeps float apart from
// double: 0.1f prints as 0.1, while widening it to double first would print 0.10000000149011612.
// NaN and infinities have no JSON form and give an error.
template <class F>
Status append_float(std::string& out, F f) {
  constexpr int bits = sizeof(F) * 8;
  if (std::isnan(f) || std::isinf(f)) {
    const char* s = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
    return fail(kUnsupportedValueError, std::string("json: unsupported value: ") + s);
  }
  F a = std::fabs(f);
  // Very small and very large numbers keep the exponent form; zero is excluded because it would
  // otherwise count as very small.
  bool exp_form = a != 0 && (a < F(1e-6) || a >= F(1e21));
  (void)bits;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t n = size_t(r.ptr - buf);
  if (exp_form) {
    // to_chars writes at least two exponent digits, Go does not: 1e-07 becomes 1e-7. Positive
    // exponents start at 21 here and need no such change.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return {};
  }
  // 'f' form from the shortest digits: to_chars' own fixed form prints the exact binary value
  // of large numbers, Go pads the shortest digits with zeros.
  const char* q = buf;
  // Negative zero keeps its sign and prints as -0.
  if (*q == '-') out.push_back('-'), ++q;
  char digs[32];
  size_t nd = 0;
  const char* e = static_cast<const char*>(std::memchr(q, 'e', size_t(buf + n - q)));
  for (const char* c = q; c < e; ++c)
    if (*c != '.') digs[nd++] = *c;
  int exp = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is read as part of
  // the number.
  std::from_chars(e + 1 + (e[1] == '+'), buf + n, exp);
  // digs holds the digits without the point, and exp is the power of ten of the first one. 1e+20
  // has one digit and gets 20 zeros; 1.2345e+03 takes the next branch and becomes 1234.5; 1.2e-04
  // takes the last and becomes 0. followed by 000 and 12.
  if (exp >= int(nd) - 1) {
    out.append(digs, nd);
    out.append(size_t(exp - (int(nd) - 1)), '0');
  } else if (exp >= 0) {
    out.append(digs, size_t(exp) + 1);
    out.push_back('.');
    out.append(digs + exp + 1, nd - size_t(exp) - 1);
  } else {
    out.append("0.");
    out.append(size_t(-exp - 1), '0');
    out.append(digs, nd);
  }
  return {};
}

// Turns each three bytes into four characters of 6 bits each. The one or two bytes left over are
// padded with =: the single byte M, 0x4D, gives the values 19 and 16 and so TQ==. The alphabet has
// no character that JSON must escape, so the quotes are added directly.
void append_base64(std::string& out, std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  // Goes through uint8_t because char may be signed, and sign bits of bytes from 0x80 up would
  // spill into the other groups.
  auto u = [&](size_t k) { return uint32_t(uint8_t(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
    out.append(q, 4);
  }
  if (in.size() - i == 1) {
    uint32_t v = u(i) << 16;
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], '=', '='};
    out.append(q, 4);
  } else if (in.size() - i == 2) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8;
    char q[4] = {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], '='};
    out.append(q, 4);
  }
  out.push_back('"');
}

struct Writer {
  // The caller's string, appended to in place. After an error it still holds what was written up
  // to that point.
  std::string& out;

  // Writes a dynamic value. The case numbers are positions in the variant a.v, so they must be
  // kept in step with the order of its alternatives. Arrays and objects recurse, and the first
  // error ends the walk.
  Status any(const Any& a) {
    switch (a.v.index()) {
      case 0: out.append("null"); return {};
      case 1: out.append(std::get<bool>(a.v) ? "true" : "false"); return {};
      case 2: return append_float(out, std::get<double>(a.v));
      case 3: AppendQuoted(out, std::get<std::string>(a.v)); return {};
      case 4: {
        out.push_back('[');
        bool first = true;
        for (const Any& e : std::get<Any::Array>(a.v)) {
          if (!first) out.push_back(',');
          first = false;
          if (auto st = any(e); !st) return st;
        }
        out.push_back(']');
        return {};
      }
      case 5: {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : std::get<Any::Object>(a.v)) {
          if (!first) out.push_back(',');
          first = false;
          AppendQuoted(out, k);
          out.push_back(':');
          if (auto st = any(e); !st) return st;
        }
        out.push_back('}');
        return {};
      }
      case 6: append_int(out, std::get<int64_t>(a.v)); return {};
      case 7: append_int(out, std::get<uint64_t>(a.v)); return {};
    }
    return {};
  }

  // Writes the fields in plan order, those of embedded records included, as members of one object.
  Status record(const TypeInfo& t, const void* v) {
    const Plan& plan = plan_of(t);
    out.push_back('{');
    // A flag is needed in place of the loop position because omitted fields must not leave a comma
    // behind.
    bool first = true;
    for (const PlanField& pf : plan.fields) {
      const void* fv = field_addr(pf, v);
      if (pf.omit_empty && reflect::is_empty_value(*pf.type, fv)) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(pf.key_prefix);
      if (auto st = value(*pf.type, fv, pf.non_nil); !st) return st;
    }
    out.push_back('}');
    return {};
  }

  // Writes the value at v, which must really have the type t describes, since every case casts on
  // t.kind alone. non_nil affects this value only: the elements of a list or map are written with
  // the default, so an empty list inside a list prints as null.
  Status value(const TypeInfo& t, const void* v, bool non_nil = false) {
    switch (t.kind) {
      case Kind::Bool: out.append(*static_cast<const bool*>(v) ? "true" : "false"); return {};
      // Int and Uint are read as 64-bit values, so fields of these kinds must have that width.
      case Kind::Int: case Kind::Int64: append_int(out, *static_cast<const int64_t*>(v)); return {};
      case Kind::Int8: append_int(out, int(*static_cast<const int8_t*>(v))); return {};
      case Kind::Int16: append_int(out, *static_cast<const int16_t*>(v)); return {};
      case Kind::Int32: append_int(out, *static_cast<const int32_t*>(v)); return {};
      case Kind::Uint: case Kind::Uint64: append_int(out, *static_cast<const uint64_t*>(v)); return {};
      case Kind::Uint8: append_int(out, unsigned(*static_cast<const uint8_t*>(v))); return {};
      case Kind::Uint16: append_int(out, *static_cast<const uint16_t*>(v)); return {};
      case Kind::Uint32: append_int(out, *static_cast<const uint32_t*>(v)); return {};
      case Kind::Float32: return append_float(out, *static_cast<const float*>(v));
      case Kind::Float64: return append_float(out, *static_cast<const double*>(v));
      case Kind::String: AppendQuoted(out, *static_cast<const std::string*>(v)); return {};
      case Kind::Bytes: {
        const auto& b = static_cast<const Bytes*>(v)->data;
        if (b.empty() && !non_nil) {
          out.append("null");
          return {};
        }
        append_base64(out, b);
        return {};
      }
      case Kind::Struct: return record(t, v);
      case Kind::Slice: {
        size_t n = t.slice->size(v);
        if (n == 0 && !non_nil) {
          out.append("null");
          return {};
        }
        const TypeInfo& e = t.elem();
        out.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          // The const_cast is there because at takes a mutable pointer; the element is only read.
          if (auto st = value(e, t.slice->at(const_cast<void*>(v), i)); !st) return st;
        }
        out.push_back(']');
        return {};
      }
      case Kind::Map: {
        if (t.map->size(v) == 0 && !non_nil) {
          out.append("null");
          return {};
        }
        const TypeInfo& e = t.elem();
        out.push_back('{');
        bool first = true;
        // Declared outside the lambda so that an element's error is still at hand after for_each.
        // The callback returns false on failure.
        Status st;
        t.map->for_each(v, [&](const std::string& k, const void* ev) {
          if (!first) out.push_back(',');
          first = false;
          AppendQuoted(out, k);
          out.push_back(':');
          st = value(e, ev);
          return bool(st);
        });
        if (!st) return st;
        out.push_back('}');
        return {};
      }
      case Kind::Optional: {
        const void* p = t.optional->get(v);
        if (!p) {
          out.append("null");
          return {};
        }
        // A list or map behind a present optional was made on purpose: never nil.
        return value(t.elem(), p, true);
      }
      case Kind::Interface: {
        // The held value is written without any mark of its type. This is why Reader::value_into
        // can fill an interface only when it already holds an object.
        const TypeInfo* dt = t.iface->dyn_type(v);
        if (!dt) {
          out.append("null");
          return {};
        }
        return value(*dt, t.iface->dyn_ptr(v));
      }
      case Kind::Any: return any(*static_cast<const Any*>(v));
      case Kind::Time: return append_time(out, *static_cast<const Time*>(v));
      case Kind::Duration: append_int(out, static_cast<const Duration*>(v)->ns); return {};
    }
    return {};
  }
};

}  // namespace

// Appends after the existing content of out and does not take back partial output on error.
// opts.non_nil applies to the outermost value.
Status AppendJSON(std::string& out, reflect::CRef value, const Options& opts) {
  Writer w{out};
  return w.value(*value.type, value.ptr, opts.non_nil);
}

// Works in a string of its own, so partial output is dropped when an error occurs.
Result<std::string> Marshal(reflect::CRef value, const Options& opts) {
  std::string out;
  out.reserve(256);
  if (auto st = AppendJSON(out, value, opts); !st) return std::unexpected(st.error());
  return out;
}

// ============================================================================================
// Reader
// ============================================================================================
namespace {

// Go's quoteChar: the offending byte as it appears in syntax error texts.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
  }
  char buf[16];
  // Remaining control characters are shown in hex: a zero byte appears as '\x00'.
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c < 0x80) return std::string("'") + char(c) + "'";
  if (c < 0xa1 || c == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  // The byte read as the code point U+00XX, written in UTF-8.
  return std::string("'") + char(0xC0 | (c >> 6)) + char(0x80 | (c & 0x3F)) + "'";
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A validating scanner with Go's error texts.
struct Scanner {
  // After a failure p stays at the byte the message quotes; after success it is just past the
  // value, which Reader::skip depends on.
  const char* p;
  const char* end;
  std::string err;

  bool eof() const { return p >= end; }
  void ws() {
    while (p < end && is_space(*p)) ++p;
  }
  // Returns false in every case, so that callers can report and leave in one statement. At the end
  // of the input the context is not used.
  bool fail_at(const std::string& context) {
    if (eof()) err = "unexpected end of JSON input";
    else err = "invalid character " + quote_char(static_cast<unsigned char>(*p)) + " " + context;
    return false;
  }
  // Inside a literal, a number or an escape, Go's scanner meets the end of the input as a
  // space and reports that character.
  bool fail_in(const std::string& context) {
    if (eof()) {
      err = "invalid character ' ' " + context;
      return false;
    }
    return fail_at(context);
  }

  // Checks the rest of true, false or null. The input tru yields: invalid character ' ' in literal
  // true (expecting 'e').
  bool literal(const char* word) {
    // word begins with the character already seen.
    ++p;
    for (const char* w = word + 1; *w; ++w) {
      if (eof() || *p != *w)
        return fail_in(std::string("in literal ") + word + " (expecting " + quote_char(static_cast<unsigned char>(*w)) + ")");
      ++p;
    }
    return true;
  }

  // Checks a string without decoding it. Bytes from 0x80 up pass unchecked, because
  // Reader::string_value replaces invalid UTF-8 later.
  bool string() {
    ++p;  // opening quote
    while (true) {
      if (eof()) return fail_at("");
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return fail_at("in string literal");
      if (c == '\\') {
        ++p;
        if (eof()) return fail_in("in string escape code");
        char e = *p;
        if (e == 'u') {
          ++p;
          // All four hex digits are required here; string_value later reads four characters
          // without looking.
          for (int i = 0; i < 4; ++i) {
            if (eof() || !std::isxdigit(static_cast<unsigned char>(*p))) return fail_in("in \\u hexadecimal character escape");
            ++p;
          }
          continue;
        }
        // strchr also finds the terminating zero of its list, so a zero byte after the backslash
        // must be refused separately.
        if (!std::strchr("\"\\/bfnrt", e) || e == 0) return fail_at("in string escape code");
        ++p;
        continue;
      }
      ++p;
    }
  }

  bool number() {
    if (*p == '-') {
      ++p;
      if (eof() || !std::isdigit(static_cast<unsigned char>(*p))) return fail_in("in numeric literal");
    }
    // A leading zero ends the integer part. For 01 the scan stops after 0, and document then
    // reports the 1 as an invalid character after the top-level value.
    if (*p == '0') {
      ++p;
    } else {
      while (!eof() && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    if (!eof() && *p == '.') {
      ++p;
      if (eof() || !std::isdigit(static_cast<unsigned char>(*p))) return fail_in("after decimal point in numeric literal");
      while (!eof() && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    if (!eof() && (*p == 'e' || *p == 'E')) {
      ++p;
      if (!eof() && (*p == '+' || *p == '-')) ++p;
      if (eof() || !std::isdigit(static_cast<unsigned char>(*p))) return fail_in("in exponent of numeric literal");
      while (!eof() && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    return true;
  }

  // Checks one value and leaves p behind it, recursing for members and elements.
  bool value(int depth) {
    ws();
    if (eof()) return fail_at("");
    // Bounds the recursion so that deep nesting cannot exhaust the stack. The Reader recurses over
    // the same text with no limit of its own and depends on this one.
    if (depth > 10000) {
      err = "exceeded max depth";
      return false;
    }
    char c = *p;
    switch (c) {
      case '{': {
        ++p;
        ws();
        if (eof()) return fail_at("");
        if (*p == '}') {
          ++p;
          return true;
        }
        while (true) {
          // A comma leads back here, where a quote is required, so a comma before the closing
          // brace is an error.
          ws();
          if (eof()) return fail_at("");
          if (*p != '"') return fail_at("looking for beginning of object key string");
          if (!string()) return false;
          ws();
          if (eof()) return fail_at("");
          if (*p != ':') return fail_at("after object key");
          ++p;
          if (!value(depth + 1)) return false;
          ws();
          if (eof()) return fail_at("");
          if (*p == ',') {
            ++p;
            continue;
          }
          if (*p == '}') {
            ++p;
            return true;
          }
          return fail_at("after object key:value pair");
        }
      }
      case '[': {
        ++p;
        ws();
        if (eof()) return fail_at("");
        if (*p == ']') {
          ++p;
          return true;
        }
        while (true) {
          // After a comma another value must follow; in [1,] this call meets the bracket and
          // reports it as an invalid beginning of a value.
          if (!value(depth + 1)) return false;
          ws();
          if (eof()) return fail_at("");
          if (*p == ',') {
            ++p;
            continue;
          }
          if (*p == ']') {
            ++p;
            return true;
          }
          return fail_at("after array element");
        }
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail_at("looking for beginning of value");
    }
  }

  // Accepts exactly one value with optional white space around it; an empty text fails.
  bool document() {
    if (!value(0)) return false;
    ws();
    if (!eof()) return fail_at("after top-level value");
    return true;
  }
};

// Go's type names in error texts.
std::string go_type_name(const TypeInfo& t) {
  // Containers build their name around that of the element: a list of optional strings is
  // []*string.
  switch (t.kind) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::Struct: return std::string(t.name);
    case Kind::Slice: return "[]" + go_type_name(t.elem());
    case Kind::Map: return "map[string]" + go_type_name(t.elem());
    case Kind::Optional: return "*" + go_type_name(t.elem());
    case Kind::Interface: return std::string(t.name);
    case Kind::Any: return "interface {}";
    case Kind::Time: return "time.Time";
    case Kind::Duration: return "time.Duration";
  }
  return "?";
}

// Appends the code point as UTF-8.
void put_utf8(std::string& out, uint32_t r) {
  // Does not refuse surrogates; string_value replaces them with U+FFFD before calling. U+20AC
  // takes the three-byte branch and gives E2 82 AC.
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

// Go's case-insensitive key match for our (ASCII) keys: letters fold, other bytes compare
// exactly, and as in Go the Kelvin sign U+212A matches k and the long s U+017F matches s.
bool key_equal_fold(std::string_view name, std::string_view key) {
  // The two texts advance separately because one letter of name can match two or three bytes of
  // key.
  size_t j = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (j >= key.size()) return false;
    unsigned char x = static_cast<unsigned char>(name[i]), y = static_cast<unsigned char>(key[j]);
    unsigned char lx = (x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x;
    // compare stops at the end of key, so a shorter rest simply does not match. j is below
    // key.size() here, as compare requires.
    if (lx == 'k' && key.compare(j, 3, "\xE2\x84\xAA") == 0) {
      j += 3;
      continue;
    }
    if (lx == 's' && key.compare(j, 2, "\xC5\xBF") == 0) {
      j += 2;
      continue;
    }
    unsigned char ly = (y >= 'A' && y <= 'Z') ? y - 'A' + 'a' : y;
    if (lx != ly) return false;
    ++j;
  }
  // Bytes left over in key mean no match: id does not match idx.
  return j == key.size();
}

// Value of one base64 digit, 0 to 63, or -1 for any other character, padding and line breaks
// included.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, as Go's base64.StdEncoding decodes it: line feeds and
// carriage returns are skipped; on failure the position is the one Go reports.
bool base64_decode(std::string_view src, std::string& out, size_t& bad_at) {
  out.clear();
  size_t si = 0;
  auto nl = [&](size_t i) { return src[i] == '\n' || src[i] == '\r'; };
  // Each round reads one group of four digits and yields up to three bytes. After a failure out
  // may hold earlier groups, so the caller must use it only on success.
  while (true) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out of text between groups is the normal end, and empty input gives an empty
        // result. Inside a group it means missing padding.
        if (j == 0) return true;
        bad_at = si - j;
        return false;
      }
      char in = src[si++];
      int v = base64_value(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // A line break does not use up a place in the group. At j = 0 the unsigned value wraps and
        // the loop's ++j brings it back to 0.
        --j;
        continue;
      }
      // Padding may stand only in the third or fourth place, since one byte already needs two
      // digits.
      if (in != '=' || j < 2) {
        bad_at = si - 1;
        return false;
      }
      if (j == 2) {
        while (si < src.size() && nl(si)) ++si;
        if (si == src.size()) {
          bad_at = src.size();
          return false;
        }
        if (src[si] != '=') {
          bad_at = si - 1;
          return false;
        }
        ++si;
      }
      while (si < src.size() && nl(si)) ++si;
      if (si < src.size()) {
        bad_at = si;  // trailing garbage
        return false;
      }
      // j is the number of real digits: two carry one byte, three carry two. For TQ== the digits
      // 19 and 16 make n = 0x4D0000, and its top byte is 0x4D, the letter M.
      dlen = j;
      end = true;
      break;
    }
    uint32_t n = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | uint32_t(dbuf[3]);
    if (dlen >= 2) out.push_back(char(n >> 16));
    if (dlen >= 3) out.push_back(char((n >> 8) & 0xFF));
    if (dlen >= 4) out.push_back(char(n & 0xFF));
    if (end) return true;
  }
}

// Decodes a valid document (the scanner has checked it) into the described values.
struct Reader {
  // The Reader looks at *p mostly without testing for the end, so the text must first have passed
  // Scanner::document.
  const char* p;
  const char* end;
  // Keys from the outermost record down to the current field, used in error texts. The views point
  // into cached plans, which are not freed.
  std::vector<std::string_view> field_stack;
  // The innermost record being filled, or null outside of records.
  const TypeInfo* cur_struct = nullptr;
  std::optional<Error> saved;  // first type error; decoding goes on
  std::optional<Error> fatal;  // an error that stops decoding (a time that does not parse)

  void ws() {
    while (p < end && is_space(*p)) ++p;
  }

  // Keeps the first mismatch and ignores later ones. The text names the innermost record but the
  // full key path: key b of record B, itself under key a, is reported as B.a.b.
  void type_error(std::string what, const TypeInfo& t) {
    if (saved) return;
    std::string msg = "json: cannot unmarshal " + what + " into Go ";
    if (cur_struct || !field_stack.empty()) {
      msg += "struct field ";
      if (cur_struct) msg += std::string(cur_struct->name);
      msg += ".";
      for (size_t i = 0; i < field_stack.size(); ++i) {
        if (i) msg += ".";
        msg += field_stack[i];
      }
    } else {
      msg += "value";
    }
    msg += " of type " + go_type_name(t);
    saved = Error(kUnmarshalTypeError, std::move(msg));
  }

  // Kind word of the value at p, for type errors.
  const char* kind_word() const {
    switch (*p) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "bool";
      // null does not get here, because value_into handles it before any kind is compared.
      default: return "number";
    }
  }

  void skip() {
    // Runs the Scanner again just to find where the value ends. The result can be ignored, as the
    // same text has passed before.
    Scanner s{p, end, {}};
    s.value(0);
    p = s.p;
  }

  std::string_view number_text() {
    const char* b = p;
    // Takes any run of number characters. In checked text this is exactly one number, because a
    // comma, a closing bracket, white space or the end must follow it.
    while (p < end && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.' ||
                       *p == 'e' || *p == 'E'))
      ++p;
    return std::string_view(b, size_t(p - b));
  }

  // Reads a string literal (p at the opening quote) with Go's unquoting: invalid UTF-8 and
  // lone surrogates become U+FFFD.
  void string_value(std::string& out) {
    out.clear();
    ++p;
    // run marks the first byte not yet copied, so stretches without escapes or bad bytes are
    // appended in one piece.
    const char* run = p;
    while (true) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.append(run, size_t(p - run));
        ++p;
        return;
      }
      if (c == '\\') {
        out.append(run, size_t(p - run));
        ++p;
        char e = *p++;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto hex4 = [&](const char* q) {
              uint32_t v = 0;
              for (int i = 0; i < 4; ++i) {
                char h = q[i];
                // Digits sort below letters in ASCII, and | 0x20 turns A to F into lower case, so
                // both cases give 10 to 15.
                v = v * 16 + uint32_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
              }
              return v;
            };
            uint32_t r = hex4(p);
            p += 4;
            if (r >= 0xD800 && r < 0xDC00) {
              if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                uint32_t r2 = hex4(p + 2);
                if (r2 >= 0xDC00 && r2 < 0xE000) {
                  p += 6;
                  put_utf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                  break;
                }
              }
              put_utf8(out, 0xFFFD);
            } else if (r >= 0xDC00 && r < 0xE000) {
              put_utf8(out, 0xFFFD);
            } else {
              put_utf8(out, r);
            }
            break;
          }
        }
        run = p;
        continue;
      }
      if (c >= 0x80) {
        size_t size;
        int r = decode_rune(reinterpret_cast<const unsigned char*>(p), size_t(end - p), size);
        if (r < 0) {
          out.append(run, size_t(p - run));
          out.append("\xEF\xBF\xBD");
          ++p;
          run = p;
          continue;
        }
        p += size;
        continue;
      }
      ++p;
    }
  }

  // Builds a dynamic value from the next JSON value. All numbers become double, so integers above
  // 2^53 may lose their last digits.
  Any any_value() {
    ws();
    char c = *p;
    switch (c) {
      case '{': {
        Any::Object obj;
        ++p;
        ws();
        if (*p == '}') {
          ++p;
          return Any(std::move(obj));
        }
        std::string key;
        while (true) {
          ws();
          string_value(key);
          ws();
          ++p;  // ':'
          // When a key is repeated, the later value replaces the earlier one.
          obj[key] = any_value();
          ws();
          // Steps over either the comma or the closing brace; the Scanner has made sure that it is
          // one of the two.
          if (*p++ == '}') break;
        }
        return Any(std::move(obj));
      }
      case '[': {
        Any::Array arr;
        ++p;
        ws();
        if (*p == ']') {
          ++p;
          return Any(std::move(arr));
        }
        while (true) {
          arr.push_back(any_value());
          ws();
          if (*p++ == ']') break;
        }
        return Any(std::move(arr));
      }
      case '"': {
        std::string s;
        string_value(s);
        return Any(std::move(s));
      }
      case 't': p += 4; return Any(true);
      case 'f': p += 5; return Any(false);
      case 'n': p += 4; return Any();
      default: {
        std::string_view num = number_text();
        double d = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), d);
        // from_chars reports this for numbers too large and too small alike, and strtod tells them
        // apart: 1e400 becomes infinity and is a type error, 1e-400 becomes 0 and is accepted.
        if (r.ec == std::errc::result_out_of_range) {
          d = std::strtod(std::string(num).c_str(), nullptr);
          if (std::isinf(d)) {
            type_error("number " + std::string(num), reflect::type_of<double>());
            return Any();
          }
        }
        return Any(d);
      }
    }
  }

  // Parses straight into T, so range and sign are checked by from_chars: 300 fails for int8_t and
  // -1 for uint8_t. The whole text must be used, which refuses 1.0 and 1e3. The target keeps its
  // old value on error.
  template <class T>
  void int_into(void* v, const TypeInfo& t) {
    std::string_view num = number_text();
    T x{};
    auto r = std::from_chars(num.data(), num.data() + num.size(), x);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
      type_error("number " + std::string(num), t);
      return;
    }
    *static_cast<T*>(v) = x;
  }

  template <class T>
  void float_into(void* v, const TypeInfo& t) {
    std::string_view num = number_text();
    T x{};
    auto r = std::from_chars(num.data(), num.data() + num.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow rounds to zero (or the nearest subnormal) as Go's ParseFloat does;
      // overflow is an error.
      double d = std::strtod(std::string(num).c_str(), nullptr);
      // The second test catches numbers that fit a double but not a float: 1e39 fails for float,
      // while 1e-50 is small and rounds to zero.
      if (std::isinf(d) || std::fabs(d) > 1) {
        type_error("number " + std::string(num), t);
        return;
      }
      x = T(d);
    }
    *static_cast<T*>(v) = x;
  }

  // Handles null for every kind: optionals, interfaces, lists, maps, bytes and dynamic values are
  // emptied.
  void null_into(const TypeInfo& t, void* v) {
    p += 4;
    switch (t.kind) {
      case Kind::Optional: t.optional->reset(v); break;
      case Kind::Interface: t.iface->reset(v); break;
      case Kind::Map: t.map->clear(v); break;
      case Kind::Slice: t.slice->resize(v, 0); break;
      case Kind::Bytes: static_cast<Bytes*>(v)->data.clear(); break;
      case Kind::Any: *static_cast<Any*>(v) = Any(); break;
      default: break;  // Go leaves other values as they are
    }
  }

  // Fills the fields named in the input; fields whose key is absent keep the value they had, and
  // unknown keys are skipped.
  void record_into(const TypeInfo& t, void* v) {
    const Plan& plan = plan_of(t);
    ++p;  // '{'
    ws();
    if (*p == '}') {
      ++p;
      return;
    }
    std::string key;
    while (true) {
      ws();
      string_value(key);
      ws();
      ++p;  // ':'
      ws();
      const PlanField* f = nullptr;
      // The exact key comes first, so with fields id and ID the input ID reaches the second one.
      // Otherwise the first field in plan order that matches without regard to case is taken.
      if (auto it = plan.exact.find(key); it != plan.exact.end()) {
        f = &plan.fields[it->second];
      } else {
        for (const auto& pf : plan.fields)
          if (key_equal_fold(pf.name, key)) {
            f = &pf;
            break;
          }
      }
      if (f) {
        // Restored after the field, so that a later mismatch in this record is not reported under
        // the name of a nested one.
        const TypeInfo* saved_struct = cur_struct;
        field_stack.push_back(f->name);
        cur_struct = &t;
        value_into(*f->type, field_addr(*f, v));
        field_stack.pop_back();
        cur_struct = saved_struct;
        // p may stand anywhere in the text after a fatal error, so every loop returns at once
        // without reading on.
        if (fatal) return;
      } else {
        skip();
      }
      ws();
      if (*p++ == '}') return;
    }
  }

  // Reads one value of any kind into v. A case that accepts the input consumes it and returns; a
  // mismatch breaks out to the end, where it is recorded and the value skipped, so that the
  // surrounding loop finds p in the right place.
  void value_into(const TypeInfo& t, void* v) {
    ws();
    char c = *p;
    // In checked text a value that starts with n can only be null.
    if (c == 'n') return null_into(t, v);
    switch (t.kind) {
      case Kind::Optional: {
        // An object already held by the optional is reused, so fields missing from the input keep
        // their values.
        void* inner = const_cast<void*>(t.optional->get(v));
        if (!inner) inner = t.optional->emplace(v);
        return value_into(t.elem(), inner);
      }
      case Kind::Interface: {
        const TypeInfo* dt = t.iface->dyn_type(v);
        // The input does not say which type to create, so an interface is filled through the
        // object it already holds; an empty one is a type mismatch.
        if (dt) return value_into(*dt, const_cast<void*>(t.iface->dyn_ptr(v)));
        type_error(kind_word(), t);
        return skip();
      }
      case Kind::Any: *static_cast<Any*>(v) = any_value(); return;
      case Kind::Struct:
        if (c != '{') break;
        return record_into(t, v);
      case Kind::Map: {
        if (c != '{') break;
        const TypeInfo& e = t.elem();
        ++p;
        ws();
        if (*p == '}') {
          ++p;
          return;
        }
        std::string key;
        while (true) {
          ws();
          string_value(key);
          ws();
          ++p;
          // The map is not cleared beforehand, so entries under keys that the input lacks stay in
          // place.
          value_into(e, t.map->insert(v, key));
          if (fatal) return;
          ws();
          if (*p++ == '}') return;
        }
      }
      case Kind::Slice: {
        if (c != '[') break;
        const TypeInfo& e = t.elem();
        // Emptied first, so that new elements are not merged into old ones.
        t.slice->resize(v, 0);
        ++p;
        ws();
        if (*p == ']') {
          ++p;
          return;
        }
        for (size_t i = 0;; ++i) {
          // The number of elements is not known in advance. The address is fetched after each
          // resize because growing may move the elements.
          t.slice->resize(v, i + 1);
          value_into(e, t.slice->at(v, i));
          if (fatal) return;
          ws();
          if (*p++ == ']') return;
        }
      }
      case Kind::String:
        if (c != '"') break;
        return string_value(*static_cast<std::string*>(v));
      case Kind::Bytes: {
        if (c != '"') break;
        std::string s, raw;
        // Unescaped before decoding, since the / of base64 may be written as \/ in JSON. The
        // target is replaced only when decoding succeeds.
        string_value(s);
        size_t bad_at = 0;
        if (base64_decode(s, raw, bad_at)) {
          static_cast<Bytes*>(v)->data = std::move(raw);
        } else if (!saved) {
          saved = Error(kUnmarshalTypeError, "illegal base64 data at input byte " + std::to_string(bad_at));
        }
        return;
      }
      case Kind::Time: {
        if (c != '"') {
          // Remembers where the value starts, so that its raw text can be quoted in the message
          // once skip has found the end.
          const char* b = p;
          skip();
          fatal = Error(kMarshalerError, "parsing time " + Quote(std::string_view(b, size_t(p - b))) +
                                             " as \"\\\"2006-01-02T15:04:05Z07:00\\\"\": cannot parse " +
                                             Quote(std::string_view(b, size_t(p - b))) + " as \"\\\"\"");
          return;
        }
        std::string s;
        string_value(s);
        auto tm = parse_time(s);
        if (!tm) {
          fatal = tm.error();
          return;
        }
        *static_cast<Time*>(v) = *tm;
        return;
      }
      case Kind::Bool:
        if (c == 't') {
          p += 4;
          *static_cast<bool*>(v) = true;
          return;
        }
        if (c == 'f') {
          p += 5;
          *static_cast<bool*>(v) = false;
          return;
        }
        break;
      default:
        if (c != '-' && !(c >= '0' && c <= '9')) break;
        switch (t.kind) {
          case Kind::Int: case Kind::Int64: return int_into<int64_t>(v, t);
          case Kind::Int8: return int_into<int8_t>(v, t);
          case Kind::Int16: return int_into<int16_t>(v, t);
          case Kind::Int32: return int_into<int32_t>(v, t);
          case Kind::Uint: case Kind::Uint64: return int_into<uint64_t>(v, t);
          case Kind::Uint8: return int_into<uint8_t>(v, t);
          case Kind::Uint16: return int_into<uint16_t>(v, t);
          case Kind::Uint32: return int_into<uint32_t>(v, t);
          case Kind::Float32: return float_into<float>(v, t);
          case Kind::Float64: return float_into<double>(v, t);
          // A duration is a plain count of nanoseconds, the same form Writer::value produces.
          case Kind::Duration: return int_into<int64_t>(&static_cast<Duration*>(v)->ns, reflect::type_of<Duration>());
          default: break;
        }
        break;
    }
    // A value of the wrong kind: remembered, skipped, and decoding goes on.
    type_error(kind_word(), t);
    skip();
  }
};

}  // namespace

// Uses the same Scanner as Unmarshal, so text accepted here gives no syntax error there.
bool Valid(std::string_view data) {
  Scanner s{data.data(), data.data() + data.size(), {}};
  return s.document();
}

// A syntax error is returned before the target is touched. After a type mismatch the target holds
// everything that did fit, and after a fatal error what was read up to then. A fatal error is
// reported in preference to an earlier mismatch.
Status Unmarshal(std::string_view data, reflect::Ref value) {
  Scanner s{data.data(), data.data() + data.size(), {}};
  if (!s.document()) return fail(kSyntaxError, s.err);
  Reader r{data.data(), data.data() + data.size(), {}, nullptr, std::nullopt, std::nullopt};
  r.value_into(*value.type, value.ptr);
  if (r.fatal) return std::unexpected(*r.fatal);
  if (r.saved) return std::unexpected(*r.saved);
  return {};
}

namespace {
// Where the first JSON value of the text ends; npos when the text ends inside it.
size_t FirstValueEnd(std::string_view s, size_t i) {
  // Finds the end by counting brackets, without checking the syntax; Unmarshal does that on the
  // piece cut out. i must stand on a character that is not white space. For {"a":1} tail the
  // result is 7.
  int depth = 0;
  bool in_str = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"') {
        in_str = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': in_str = true; break;
      case '{': case '[': ++depth; break;
      case '}': case ']':
        // Braces and brackets share one counter. A closing one with nothing open also ends the
        // value here and is left for Unmarshal to refuse.
        if (--depth <= 0) return i + 1;
        break;
      case ' ': case '\t': case '\n': case '\r': case ',': case ':':
        // Outside brackets a separator ends a number or a literal; inside them it has no meaning
        // for the count.
        if (depth == 0) return i;
        break;
      default: break;
    }
  }
  // A number or literal can run to the end of the text and is then complete; an open string or
  // bracket means the text was cut.
  return depth == 0 && !in_str ? s.size() : std::string_view::npos;
}
}  // namespace

// Decodes the first value and ignores whatever follows it. A body with nothing but white space
// gives the error EOF.
Status DecodeFirst(std::string_view body, reflect::Ref target) {
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return fail("EOF");
  size_t end = FirstValueEnd(body, start);
  if (end == std::string_view::npos) {
    // Syntax errors before the cut are reported as such; a clean cut is "unexpected EOF".
    auto st = Unmarshal(body.substr(start), target);
    // For {"a":1 the Scanner reports the plain end of input, which is turned into unexpected EOF
    // below; any other error is passed on as it is.
    if (!st && st.error().text() != "unexpected end of JSON input") return st;
    return fail("unexpected EOF");
  }
  return Unmarshal(body.substr(start, end - start), target);
}

}  // namespace platform::json
