/*
 * Checks the channel first from one thread, then between threads: order and draining, blocking
 * sends, unbuffered hand-over, timed receives and many threads at once. Threads are joined before
 * their results are compared, so the checks don't depend on scheduling.
 */
#include "platform/chan/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using platform::Channel;

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  // Close refuses new values but keeps the buffered ones: 1, 2 and 3 still come out before
  // nullopt.
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, SenderBlocksWhileFull) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(2);
    sent = true;
  });
  // The second send can only finish once the first value is taken.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, UnbufferedIsARendezvous) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits
  std::atomic<int> received{0};
  std::thread r([&] {
    // Dereferencing unchecked relies on the channel staying open until 100 sends have met these
    // 100 receives.
    for (int i = 0; i < 100; ++i) received += *ch.Recv();
  });
  int sum = 0;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(ch.Send(i));
    sum += i;
  }
  r.join();
  EXPECT_EQ(received.load(), sum);
  // A sender blocked without receiver is released by Close and told so.
  std::atomic<int> result{-1};
  std::thread s([&] { result = ch.Send(7) ? 1 : 0; });
  while (ch.Len() == 0) std::this_thread::yield();
  // Len() is nonzero once the sender waits, even at capacity 0, so Close meets a blocked Send.
  ch.Close();
  s.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, RecvWithDeadline) {
  Channel<std::string> ch(1);
  auto v = ch.RecvFor(std::chrono::milliseconds(5));
  EXPECT_FALSE(v);
  // A time-out and a closed channel both give an empty result; Closed() tells them apart.
  EXPECT_FALSE(ch.Closed());
  std::thread t([&] { ch.Send("x"); });
  auto got = ch.RecvFor(std::chrono::seconds(30));
  t.join();
  EXPECT_EQ(got, "x");
  ch.Close();
  EXPECT_FALSE(ch.RecvFor(std::chrono::seconds(30)));  // closed: returns at once
}

TEST(Channel, ManyProducersManyConsumers) {
  Channel<int> ch(4);
  std::atomic<long> total{0};
  std::vector<std::thread> cons, prod;
  for (int c = 0; c < 3; ++c)
    cons.emplace_back([&] {
      while (auto v = ch.Recv()) total += *v;
    });
  for (int p = 0; p < 3; ++p)
    prod.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) ch.Send(i);
    });
  for (auto& t : prod) t.join();
  // Closing before the producers finish would drop values; joining consumers before closing would
  // hang, as their loops end only on nullopt.
  ch.Close();
  for (auto& t : cons) t.join();
  EXPECT_EQ(total.load(), 3L * 500500);
}
