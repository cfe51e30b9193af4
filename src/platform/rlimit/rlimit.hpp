// Process resource limits: the open-descriptor limit, the one limit the servers read or change.
// getrlimit and setrlimit are POSIX, but RLIMIT_NOFILE's hard limit differs per system (macOS
// caps it): these two functions are the only place that reads or changes it.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/errors/error.hpp"

namespace platform {

// Raises the soft limit of open descriptors to the hard limit, as Go programs do at start: a
// server holding many idle keep-alive connections must not run out of descriptors at the
// distribution's default soft limit (often 1024). Returns the soft limit in force afterwards.
inline Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur != lim.rlim_max) {
    struct rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return fail(std::string("setrlimit: ") + std::strerror(errno));
    lim = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
}

// The soft limit of open descriptors in force (UINT64_MAX when unlimited or unknown).
inline uint64_t OpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(lim.rlim_cur);
}

}  // namespace platform
