#include "platform/gotime/gotime.hpp"

namespace platform {

Time Time::Unix(int64_t unix_sec, int64_t nsec) {
  unix_sec += nsec / 1000000000LL;
  nsec %= 1000000000LL;
  if (nsec < 0) {
    nsec += 1000000000LL;
    --unix_sec;
  }
  return Time{unix_sec + kUnixToInternal, int32_t(nsec), 0, true};
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t total = int64_t(nsec) + d.ns % 1000000000LL;
  t.sec += d.ns / 1000000000LL + total / 1000000000LL;
  total %= 1000000000LL;
  if (total < 0) {
    total += 1000000000LL;
    --t.sec;
  }
  t.nsec = int32_t(total);
  return t;
}

Duration Time::Sub(Time o) const { return Duration((sec - o.sec) * 1000000000LL + (nsec - o.nsec)); }

}  // namespace platform
