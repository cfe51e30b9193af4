// Key and client-id parsing, queue-name checks, job ids and the timer pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "kovaqueue/keys.hpp"
#include "kovaqueue/encoding.hpp"
#include "kovaqueue/records.hpp"
#include "kovaqueue/runtime.hpp"

namespace kovaqueue {
namespace {

// Checks how store keys and client ids split into queue, state, priority and task id, which queue
// names pass, how job ids sort, and how the runtime orders, cancels and drops work. The key tests
// call plain functions and compare fields or exact error texts. The runtime tests share counters
// and a list with callbacks run by the runtime, so that state is guarded by a mutex or held in
// atomics.
TEST(QueueKeys, ParsesStoreKeys) {
  struct Case {
    std::string key;
    bool ok;
    std::string err;
    QueueKey want;
  };
  // Five parts are needed, and the part count is judged before the priority: "queue/q/ready/1" has
  // four and fails as a key, while "queue/q/ready//t" has five with an empty fourth and fails as a
  // priority. The priority takes the full unsigned 64-bit range, so 2^64-1 parses and 2^64 is
  // refused rather than wrapped.
  const Case cases[] = {
      {"queue/cmd/ready/1000/17_abc", true, "", {"cmd", "ready", 1000, "17_abc"}},
      {"x/node-a/reserved/1/id", true, "", {"node-a", "reserved", 1, "id"}},  // first part not examined
      {"queue/q/ready/18446744073709551615/t", true, "", {"q", "ready", 18446744073709551615ull, "t"}},
      {"queue/q/ready/18446744073709551616/t", false, "could not understand priority for key queue/q/ready/18446744073709551616/t", {}},
      {"queue/q/ready/-1/t", false, "could not understand priority for key queue/q/ready/-1/t", {}},
      {"queue/q/ready/12a/t", false, "could not understand priority for key queue/q/ready/12a/t", {}},
      {"queue/q/ready//t", false, "could not understand priority for key queue/q/ready//t", {}},
      {"queue/q/ready/1", false, "could not understand key queue/q/ready/1", {}},
      {"queue/q/ready/1/t/extra", false, "could not understand key queue/q/ready/1/t/extra", {}},
      {"", false, "could not understand key ", {}},
  };
  for (const auto& c : cases) {
    auto k = queueKeyfromString(c.key);
    // Asserted, because the lines below read either the error or the value, and only one of them
    // exists.
    ASSERT_EQ(k.has_value(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_EQ(k.error().text(), c.err);
      EXPECT_TRUE(k.error().is(kMalformedKeyError)) << c.key;
      continue;
    }
    EXPECT_EQ(k->QueueName, c.want.QueueName);
    EXPECT_EQ(k->State, c.want.State);
    EXPECT_EQ(k->Priority, c.want.Priority);
    EXPECT_EQ(k->TaskID, c.want.TaskID);
  }
}

TEST(QueueKeys, ParsesClientIdsAndFormsKeys) {
  // A client id has three parts, state, priority and task id; the queue name comes from the
  // caller.
  auto k = queueKeyFromQueueID("node-a", "reserved/1000/99_u");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->StoreKey(), "queue/node-a/reserved/1000/99_u");
  EXPECT_EQ(k->ClientID(), "reserved/1000/99_u");
  EXPECT_EQ(k->WithState("ready").StoreKey(), "queue/node-a/ready/1000/99_u");
  auto any_state = queueKeyFromQueueID("q", "whatever/7/t");
  ASSERT_TRUE(any_state);
  EXPECT_EQ(any_state->State, "whatever");

  // The error text quotes the client id alone, without the queue name.
  const std::pair<std::string, std::string> bad[] = {
      {"ready/1000", "could not understand key ready/1000"},
      {"a/b/c/d", "could not understand key a/b/c/d"},
      {"ready/x/t", "could not understand priority for key ready/x/t"},
  };
  for (auto& [id, err] : bad) {
    auto r = queueKeyFromQueueID("q", id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), err);
  }
}

TEST(QueueKeys, QueueNamesFromPathsAreChecked) {
  // The limit is inclusive: 256 bytes pass and 257 fail. The name with a zero byte is built with
  // its length, since the bare literal would end at the zero and test the valid name "a".
  const std::pair<std::string, bool> cases[] = {
      {"cmd", true},
      {"controller", true},
      {"6f1c1f2e-2d1b-4c55-9a55-0e6b1d7c2a11", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (auto& [name, ok] : cases) EXPECT_EQ(ValidQueueName(name), ok) << name;
  // The sweep lock never lies in the task range nor at the top of the key space.
  EXPECT_EQ(SweepLockPrefix("instances"), "sweeplocks/queue/instances/");
  EXPECT_FALSE(SweepLockPrefix("cmd").starts_with("queue"));
  EXPECT_EQ(QueuePrefix("a"), "queue/a/");
}

TEST(QueueKeys, JobIdsAreTimeAndUuid) {
  auto a = createJobID();
  auto b = createJobID();
  ASSERT_TRUE(a && b);
  // A fixed width of 19 digits makes text order equal to number order.
  std::regex re("^[0-9]{19}_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(*a, re)) << *a;
  EXPECT_NE(*a, *b);
  // Not strictly less: two ids made in quick succession may share a time, and then only the uuid
  // tells them apart.
  EXPECT_LE(a->substr(0, 19), b->substr(0, 19));
}

TEST(QueueRuntime, TimersRunInOrderAndCancelledOnesNever) {
  Runtime rt(2);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  std::atomic<int> left{3};
  // The returned callback copies v, which is gone once record returns, and refers to the test's
  // own variables for the rest.
  auto record = [&](int v) {
    return [&, v] {
      {
        std::lock_guard lk(mu);
        order.push_back(v);
      }
      // Counted down after the push, so when the wait ends all three values are in the list.
      if (--left == 0) all.set_value();
    };
  };
  using platform::Duration;
  // Armed out of order, at 60, 10, 20 and 0 ms, so the expected 1, 2, 3 can come only from the due
  // times.
  rt.After(Duration(60 * Duration::Millisecond), record(3));
  auto cancelled = rt.After(Duration(10 * Duration::Millisecond), record(99));
  rt.After(Duration(20 * Duration::Millisecond), record(2));
  rt.After(Duration(0), record(1));
  EXPECT_TRUE(rt.Cancel(cancelled));
  // A timer can be cancelled once; the second call finds nothing pending.
  EXPECT_FALSE(rt.Cancel(cancelled));
  all.get_future().wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rt.pending_timers(), 0u);
}

TEST(QueueRuntime, StopDropsPendingTimersAndJoins) {
  std::atomic<int> ran{0};
  {
    Runtime rt(1);
    rt.After(platform::Duration(3600 * platform::Duration::Second), [&] { ++ran; });
    rt.Post([&] { ++ran; });
    rt.Stop();
    rt.Post([&] { ran += 100; });  // dropped after Stop
  }
  // Exactly 1: the job posted before Stop ran, the one-hour timer would have made it 2, and the
  // late post would have added 100.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kovaqueue
