// The VM report pool: a full pool holds the caller back instead of queueing without bound, and
// every report handed in runs, also those still queued when the pool stops.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller/vm_report_pool.hpp"

namespace {

using controller::VMReportPool;

TEST(VMReportPool, AFullPoolHoldsTheCallerBackAndLosesNothing) {
  constexpr int kReports = 50;
  VMReportPool pool(2, 3);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  std::atomic<int> submitted{0};
  std::thread feeder([&] {
    for (int i = 0; i < kReports; ++i) {
      pool.Submit([&] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open; });
        ++ran;
      });
      ++submitted;
    }
  });
  // The reports are held: the feeder gets three in and waits for room.
  while (pool.waits() == 0) std::this_thread::yield();
  EXPECT_EQ(submitted.load(), 3);
  EXPECT_EQ(ran.load(), 0);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  feeder.join();
  pool.Stop();
  EXPECT_EQ(ran.load(), kReports);
  EXPECT_LE(pool.max_pending(), 3u);
}

TEST(VMReportPool, StopRunsWhatWasHandedInAndLaterReportsRunInPlace) {
  VMReportPool pool(1, 8);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i)
    pool.Submit([&] {
      std::this_thread::yield();
      ++ran;
    });
  pool.Stop();
  EXPECT_EQ(ran.load(), 8);
  auto caller = std::this_thread::get_id();
  std::thread::id where;
  pool.Submit([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, caller);
}

}  // namespace
