// The log stores' set of follow tasks: a follow runs on its own task and is counted while it
// runs; a finished one is joined and dropped at the next start; Close stops the running ones
// through their stop call and returns only when every task has ended; nothing starts after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "centralLogging/follower_set.hpp"
#include "platform/chan/chan.hpp"
#include "support/eventually.hpp"

namespace {

using centralLogging::FollowerSet;
using Lines = std::shared_ptr<platform::Channel<int>>;

// A follow as the stores run one: it reads until its channel is closed, then (after a pause,
// so a Close that did not wait would be caught) marks itself returned.
struct Follow {
  Lines lines = std::make_shared<platform::Channel<int>>(0);
  std::atomic<int> stops{0};
  std::atomic<bool> returned{false};

  platform::Status StartIn(FollowerSet& set) {
    return set.Start([this] { ++stops, lines->Close(); },
                     [this] {
                       while (lines->Recv()) {
                       }
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       returned = true;
                     });
  }
};

TEST(FollowerSet, CountsRunningFollowsAndReapsFinishedOnesAtTheNextStart) {
  FollowerSet set;
  Follow a, b;
  ASSERT_TRUE(a.StartIn(set));
  ASSERT_TRUE(b.StartIn(set));
  EXPECT_EQ(set.Active(), 2);
  EXPECT_TRUE(a.lines->Send(1));  // the follow really runs: it takes what is sent

  // The reader ends a follow by closing its channel: the set's stop is not involved.
  a.lines->Close();
  ASSERT_TRUE(testsupport::Eventually([&] { return a.returned.load() && set.Active() == 1; }));

  // A finished follow stays in the set (its stop call kept) until the next start joins it.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  ASSERT_TRUE(set.Start([token] {}, [] {}));
  token.reset();
  ASSERT_TRUE(testsupport::Eventually([&] { return set.Active() == 1; }));
  EXPECT_FALSE(held.expired());
  Follow c;
  ASSERT_TRUE(c.StartIn(set));
  EXPECT_TRUE(held.expired()) << "a finished follow was not dropped at the next start";
  EXPECT_EQ(set.Active(), 2);

  set.Close();
  EXPECT_EQ(a.stops.load(), 0);  // ended by its reader, dropped before Close
  EXPECT_EQ(b.stops.load(), 1);
  EXPECT_EQ(c.stops.load(), 1);
}

TEST(FollowerSet, CloseStopsEveryFollowAndWaitsForItsTask) {
  std::vector<std::unique_ptr<Follow>> follows;
  FollowerSet set;
  for (int i = 0; i < 8; ++i) {
    follows.push_back(std::make_unique<Follow>());
    ASSERT_TRUE(follows.back()->StartIn(set));
  }
  ASSERT_EQ(set.Active(), 8);
  set.Close();
  for (auto& f : follows) {
    EXPECT_EQ(f->stops.load(), 1);
    EXPECT_TRUE(f->returned.load()) << "Close returned before a follow's task ended";
  }
  EXPECT_EQ(set.Active(), 0);
  set.Close();  // again, as the destructor does: nothing left to stop or join
  for (auto& f : follows) EXPECT_EQ(f->stops.load(), 1);
}

TEST(FollowerSet, NothingStartsOnceClosed) {
  FollowerSet set;
  set.Close();
  std::atomic<bool> ran{false};
  auto st = set.Start([] {}, [&] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "log store is closing");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(set.Active(), 0);
}

TEST(FollowerSet, DestructionStopsAndJoinsLikeClose) {
  Follow f;
  {
    FollowerSet set;
    ASSERT_TRUE(f.StartIn(set));
  }
  EXPECT_EQ(f.stops.load(), 1);
  EXPECT_TRUE(f.returned.load());
}

}  // namespace
