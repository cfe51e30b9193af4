// Go-compatible Duration and Time values: the texts they print and parse are Go's
// (time.Duration.String / ParseDuration, time.Time in RFC 3339 with nanoseconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace platform {

// A signed count of nanoseconds, as Go's time.Duration.
struct Duration {
  int64_t ns = 0;

  static constexpr int64_t Nanosecond = 1;
  static constexpr int64_t Microsecond = 1000;
  static constexpr int64_t Millisecond = 1000 * Microsecond;
  static constexpr int64_t Second = 1000 * Millisecond;
  static constexpr int64_t Minute = 60 * Second;
  static constexpr int64_t Hour = 60 * Minute;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t n) : ns(n) {}
  template <class R, class P>
  constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit from chrono on purpose
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double Seconds() const { return double(ns) / 1e9; }
  constexpr friend auto operator<=>(Duration, Duration) = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns + o.ns); }
  constexpr Duration operator-(Duration o) const { return Duration(ns - o.ns); }

  // Go's Duration.String(): "1h0m0s", "1.5µs", "0s".
  std::string String() const;
};

// t + d, held at the clock's first or last instant instead of overflowing: a time limit from
// outside (a task's reservation timeout, a configured wait) can be as large as a Duration
// goes, and like Go's time arithmetic the sum then lies centuries ahead, never in the past.
template <class Clock, class Dur>
std::chrono::time_point<Clock, Dur> AddSat(std::chrono::time_point<Clock, Dur> t, Duration d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sum;
  if (__builtin_add_overflow(base, d.ns, &sum)) return d.ns > 0 ? TP::max() : TP::min();
  return TP(std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(sum)));
}

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs μs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// A point in time with nanosecond precision and a fixed zone offset, as Go's time.Time
// carries it after a JSON or binary round trip. The zero value is Go's zero time,
// "0001-01-01T00:00:00Z".
struct Time {
  // Seconds since 0001-01-01T00:00:00Z (Go's internal epoch), so the zero value is Go's zero.
  int64_t sec = 0;
  int32_t nsec = 0;          // 0..999999999
  int32_t offset_sec = 0;    // zone offset east of UTC, in seconds
  bool utc = true;           // true: the zone is UTC (printed "Z"); false: a fixed offset

  static constexpr int64_t kUnixToInternal = 62135596800LL;  // seconds from year 1 to 1970

  static Time Now();                                   // current time in the local zone
  // Current time in UTC, without the local zone's lookup (which takes libc's process-wide
  // zone lock): for comparisons on paths that every request takes.
  static Time NowUTC();
  static Time Unix(int64_t unix_sec, int64_t nsec = 0);  // in UTC
  int64_t UnixSec() const { return sec - kUnixToInternal; }
  int64_t UnixNano() const { return UnixSec() * 1000000000LL + nsec; }
  bool IsZero() const { return sec == 0 && nsec == 0; }
  Time UTC() const { return Time{sec, nsec, 0, true}; }
  Time Add(Duration d) const;
  Duration Sub(Time o) const;
  bool Before(Time o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool After(Time o) const { return o.Before(*this); }
  bool Equal(Time o) const { return sec == o.sec && nsec == o.nsec; }  // same instant
  friend bool operator==(const Time&, const Time&) = default;          // same instant and zone

  // RFC 3339 with as many fractional digits as needed, "Z" for UTC (time.RFC3339Nano).
  std::string Format() const;
};

// Parses RFC 3339 with optional fraction and "Z" or a ±hh:mm offset (Go's JSON form).
Result<Time> ParseTime(std::string_view s);

}  // namespace platform
