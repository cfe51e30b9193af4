#include "platform/readmostly/read_mostly.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::readmostly::ReadMostly;

// A thread that read a value before a write reads the new one after it; Update changes the
// value in place; Get and Read agree.
TEST(ReadMostly, ReadersSeeEachWrite) {
  ReadMostly<std::string> cell("a");
  EXPECT_EQ(cell.Read(), "a");
  std::string seen;
  std::thread([&] { seen = cell.Read(); }).join();
  EXPECT_EQ(seen, "a");
  cell.Set("b");
  EXPECT_EQ(cell.Read(), "b");
  cell.Update([](std::string& v) { v += "c"; });
  EXPECT_EQ(cell.Read(), "bc");
  EXPECT_EQ(cell.Get(), "bc");
}

// Cells of one type share each thread's copy: read in turn, each still gives its own value,
// and so does a cell made where an earlier one was (same address, same write count).
TEST(ReadMostly, CellsOfOneTypeKeepTheirOwnValues) {
  ReadMostly<int> one(1), two(2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one.Read(), 1);
    EXPECT_EQ(two.Read(), 2);
  }
  std::optional<ReadMostly<int>> cell;
  cell.emplace(10);
  EXPECT_EQ(cell->Read(), 10);
  const void* where = &*cell;
  cell.reset();
  cell.emplace(20);
  ASSERT_EQ(where, &*cell);
  EXPECT_EQ(cell->Read(), 20);
}

// Readers on several threads while a writer replaces a shared_ptr value: every read gives a
// whole value (never one already freed), values never go back, and the last write is what
// every reader ends on.
TEST(ReadMostly, ConcurrentReadersAndAWriter) {
  ReadMostly<std::shared_ptr<const std::vector<int>>> cell(std::make_shared<const std::vector<int>>(64, 0));
  constexpr int kWrites = 2000;
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      int last = 0;
      for (;;) {
        const auto& v = *cell.Read();
        int first = v.front();
        for (int x : v)
          if (x != first) bad = true;  // a torn or freed value
        if (first < last) bad = true;
        last = first;
        if (first == kWrites) break;
      }
    });
  for (int i = 1; i <= kWrites; ++i) cell.Set(std::make_shared<const std::vector<int>>(64, i));
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(cell.Read()->front(), kWrites);
}

}  // namespace
