// The answer helpers both protocols and the file server share: HTML escaping (Go's
// html.EscapeString) and the reading of the Content-Length a handler declared; the handler
// pool's Drain.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/httpserver/content_length.hpp"
#include "platform/httpserver/html.hpp"
#include "platform/httpserver/pool.hpp"

namespace {

namespace hs = platform::httpserver;

TEST(HTMLEscape, EscapesTheFiveCharactersGoEscapesAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"plain/path?q=1", "plain/path?q=1"},
           {"<a href=\"x\">it's & more</a>", "&lt;a href=&#34;x&#34;&gt;it&#39;s &amp; more&lt;/a&gt;"},
           {"&amp;", "&amp;amp;"},  // already escaped text is escaped again
           {std::string("caf\xc3\xa9 \xff\x00z", 9), std::string("caf\xc3\xa9 \xff\x00z", 9)},
       }) {
    EXPECT_EQ(hs::HTMLEscape(c.in), c.want) << c.in;
  }
}

TEST(DeclaredContentLength, ACountIsKeptAnythingElseIsRemoved) {
  struct Case {
    const char* value;  // nullptr: no header
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {nullptr, -1},
           {"0", 0},
           {"5", 5},
           {"9223372036854775807", 9223372036854775807},
           {"9223372036854775808", -1},  // beyond 64 bits
           {"-1", -1},
           {"+5", -1},
           {" 5", -1},
           {"5 ", -1},
           {"5x", -1},
           {"0x10", -1},
       }) {
    hs::Header h;
    h.Set("Content-Type", "text/plain");
    if (c.value) h.Set("Content-Length", c.value);
    EXPECT_EQ(hs::DeclaredContentLength(h), c.want) << (c.value ? c.value : "(none)");
    EXPECT_EQ(h.Has("Content-Length"), c.want >= 0) << (c.value ? c.value : "(none)");
    EXPECT_EQ(h.Get("Content-Type"), "text/plain");
    if (c.want >= 0) {
      EXPECT_EQ(h.Get("Content-Length"), c.value);
    }
  }
}

// Drain returns only once every task it could see, and every task those submitted, has run:
// a running task held on a gate, tasks queued behind it, and one submitted from a task.
TEST(ElasticPool, DrainWaitsForRunningQueuedAndFollowOnTasks) {
  for (size_t threads : {1, 3}) {
    hs::ElasticPool pool(threads, std::chrono::seconds(5));
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<int> ran{0};
    pool.Submit([&, opened] {
      opened.wait();
      ++ran;
      pool.Submit([&] { ++ran; });
    });
    for (int i = 0; i < 5; ++i) pool.Submit([&] { ++ran; });
    auto drained = std::async(std::launch::async, [&] {
      pool.Drain();
      return ran.load();
    });
    // The gated task cannot finish, so neither can Drain.
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << threads;
    gate.set_value();
    EXPECT_EQ(drained.get(), 7) << threads;
    pool.Drain();  // nothing left: returns at once
    pool.Stop();
    pool.Drain();  // stopped: nothing runs and nothing will
    EXPECT_EQ(ran.load(), 7) << threads;
  }
}

}  // namespace
