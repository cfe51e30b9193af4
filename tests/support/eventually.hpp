// Waiting in tests on a condition rather than on a clock.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls cond every 10 ms, at most `limit` long; true once it holds. The limit is only a
// deadline for a condition that never comes: a passing test waits no longer than it must.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testsupport
