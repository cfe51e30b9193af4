// Waiting in tests on a condition rather than on a clock.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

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

// The same with the limit as a duration of the system's own kind (anything with .chrono(),
// such as platform::Duration).
template <class F, class L>
  requires requires(const L& l) { l.chrono(); }
bool Eventually(F cond, const L& limit) {
  return Eventually(std::move(cond), std::chrono::duration_cast<std::chrono::milliseconds>(limit.chrono()));
}

}  // namespace testsupport
