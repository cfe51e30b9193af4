/*
 * Works out the JSON layout of record types and converts timestamps to and from text. A first
 * request for a type walks its field table, flattens embedded records into one list, drops the
 * keys that lose to others, and stores the result in caches that later requests hit. Plans point
 * into the type tables rather than copying them, so those tables must stay alive and unchanged.
 * The time half goes through a day count relative to 1970-01-01, with one pair of calendar
 * functions serving both directions.
 */
#include "platform/json/json_detail.hpp"

namespace platform::json::detail {

namespace {
// Depth-first walk in declaration order. path and index act as stacks: an entry is pushed per
// field, copied into the PlanField, and popped before the next sibling, so both are back to their
// original state on return.
void collect(const TypeInfo& t, std::vector<const Field*>& path, std::vector<size_t>& index,
             std::vector<PlanField>& out, size_t depth, std::vector<const TypeInfo*>& seen) {
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const Field& f = t.fields[i];
    if (f.has(reflect::NoJSON)) continue;
    const TypeInfo& ft = f.type();
    path.push_back(&f);
    index.push_back(i);
    // An embedded record with its own JSON key is not promoted; it becomes an ordinary field under
    // that key.
    if (f.has(reflect::Embedded) && f.json_key.empty() && ft.kind == Kind::Struct) {
      bool cycle = false;
      // seen holds just the types on the current path, so two siblings may embed the same record,
      // while a record that embeds itself ends the recursion and adds no fields.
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
      AppendQuoted(pf.key_prefix, pf.name);
      pf.key_prefix.push_back(':');
      out.push_back(std::move(pf));
    }
    path.pop_back();
    index.pop_back();
  }
}

const Plan* build_plan(const TypeInfo& t) {
  std::vector<PlanField> all;
  std::vector<const Field*> path;
  std::vector<size_t> index;
  std::vector<const TypeInfo*> seen{&t};
  collect(t, path, index, all, 0, seen);
  // Go's dominance: among fields with one key, the shallowest wins; at equal depth a tagged
  // field beats untagged ones; otherwise (a tie) the key is dropped altogether.
  auto plan = new Plan;
  // Losers are marked first and removed later, so a dropped field still hides deeper ones: two
  // untagged "ID" fields at depth 1 cancel each other and also suppress an "ID" at depth 2.
  std::vector<bool> keep(all.size(), true);
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      if (i == j || all[i].name != all[j].name) continue;
      const auto &a = all[i], &b = all[j];
      if (b.depth < a.depth || (b.depth == a.depth && b.tagged && !a.tagged)) keep[i] = false;
      else if (b.depth == a.depth && b.tagged == a.tagged) keep[i] = false;
    }
  }
  for (size_t i = 0; i < all.size(); ++i)
    if (keep[i]) plan->fields.push_back(std::move(all[i]));
  // Positions are taken after the filtering, since they index plan->fields and not all.
  for (size_t i = 0; i < plan->fields.size(); ++i) plan->exact.emplace(plan->fields[i].name, i);
  return plan;
}

}  // namespace

const Plan& plan_of(const TypeInfo& t) {
  // The plans used last, by address, ahead of the thread's map: a record and the records
  // nested in it are found without hashing.
  struct Recent {
    const TypeInfo* type;
    const Plan* plan;
  };
  thread_local Recent recent[8] = {};
  // The low four address bits are discarded and the next three pick the slot: an address ending in
  // 0x230 gives slot 3. Types sharing a slot overwrite each other, hence the pointer comparison
  // below.
  Recent& mine = recent[(reinterpret_cast<uintptr_t>(&t) >> 4) & 7];
  if (mine.type == &t) return *mine.plan;
  thread_local std::unordered_map<const TypeInfo*, const Plan*> local;
  if (auto it = local.find(&t); it != local.end()) {
    mine = {&t, it->second};
    return *it->second;
  }
  static std::mutex mu;
  static std::unordered_map<const TypeInfo*, const Plan*> global;  // plans live for the process
  const Plan* p;
  {
    // Building under the lock means one plan per type even when threads race. The map stores
    // pointers, so a rehash leaves returned references valid.
    std::lock_guard lk(mu);
    auto& slot = global[&t];
    if (!slot) slot = build_plan(t);
    p = slot;
  }
  local.emplace(&t, p);
  mine = {&t, p};
  return *p;
}

// ---- time text (RFC 3339 with nanoseconds), Go's civil calendar

namespace {
// Rounds toward negative infinity, where C++ division truncates toward zero. For -1 second,
// floor_div(-1, 86400) is -1, which leaves 86399 seconds: 23:59:59 on the previous day.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to (y, m, d), proleptic Gregorian.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01. Years starting in March put the leap day last, so month lengths
  // follow one formula. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving January 1 of
  // 1969 + 1 = 1970.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

// Inverse of civil_from_days. It does not check its arguments; parse_time validates month and day
// first.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

inline void put2(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
}

}  // namespace

Result<size_t> format_time(char* buf, const Time& t) {
  // Converts the internal epoch to Unix seconds, then adds the offset to get wall-clock time.
  int64_t local = t.sec - Time::kUnixToInternal + t.offset_sec;
  int64_t days = floor_div(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The year must fit the four digits written below; on failure buf is still untouched.
  if (y < 0 || y > 9999)
    return fail(kMarshalerError,
                "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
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
    // Fills nine digits from the right, then trims trailing zeros: 120000000 becomes ".12". Since
    // nsec is nonzero, at least one digit remains.
    for (int i = 8; i >= 0; --i) frac[i] = char('0' + ns % 10), ns /= 10;
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, frac, size_t(n));
    p += n;
  }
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
  return size_t(p - buf);
}

// Checks the length itself, so callers may probe past the end. v is meaningful only when true is
// returned.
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
  // The length test comes before the first direct index, and 19 characters cover every fixed
  // position up to the seconds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return bad("cannot parse");
  if (mo < 1 || mo > 12) return bad("month out of range");
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February; the last condition rejects the 29th outside leap years.
  if (d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    int64_t scale = 100000000;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      // ".5" adds 5 * 100000000. After nine digits scale is 0, so further digits are consumed but
      // truncated.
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
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return bad("cannot parse zone");
    if (oh > 24 || om > 59) return bad("time zone offset out of range");
    // "+05:30" gives 330 * 60 = 19800 seconds.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad("cannot parse zone");
  }
  if (i != s.size()) return bad("extra text: " + Quote(s.substr(i)));
  int64_t local = days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se;
  Time t;
  // Subtracting the offset undoes the addition in format_time.
  t.sec = local - offset + Time::kUnixToInternal;
  t.nsec = nsec;
  t.offset_sec = utc ? 0 : offset;
  // A numeric zero offset such as "+00:00" also counts as UTC, and format_time writes it back as
  // "Z".
  t.utc = utc || offset == 0;
  return t;
}

}  // namespace platform::json::detail
