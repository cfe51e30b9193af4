// Deferred answers: a handler returns without answering and the answer is written later from
// another thread, while the connection holds no handler thread. Driven by raw TCP clients (to
// control keep-alive, pipelining and closing exactly) and by curl over TLS.
#include "defer_support.hpp"

namespace {

using namespace defer_support;

TEST_F(DeferTest, AnswersFinishedLaterOrDroppedAndTheConnectionGoesOn) {
  enum class How { kLaterFinish, kLaterDrop, kNow, kDropNow };
  struct Case {
    const char* name;
    const char* path;
    How how;
    std::string status_line, body;
  };
  const Case cases[] = {
      {"finished from another thread", "/later", How::kLaterFinish, "HTTP/1.1 201 Created", "later"},
      {"dropped on another thread", "/later", How::kLaterDrop, "HTTP/1.1 500 Internal Server Error",
       "Internal Server Error\n"},
      {"finished before the handler returned", "/now", How::kNow, "HTTP/1.1 202 Accepted", "now"},
      {"dropped in the handler", "/drop", How::kDropNow, "HTTP/1.1 500 Internal Server Error",
       "Internal Server Error\n"},
  };
  size_t handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t returned = ++handled;
    auto s = Connect();
    std::string pending;
    Send(*s, c.path);
    std::thread finisher;
    std::atomic<int> sent{-1};
    if (c.how == How::kLaterFinish || c.how == How::kLaterDrop) {
      auto d = parked_.Take();
      ASSERT_NE(d, nullptr);
      finisher = std::thread([this, d = std::move(d), how = c.how, returned, &sent]() mutable {
        parked_.WaitReturned(returned);
        if (how == How::kLaterDrop) {
          // Half an answer, then the owner lets go: none of it is sent.
          d->Writer().header().Set("X-Mine", "no");
          (void)d->Writer().Write("partial");
        } else {
          d->Writer().header().Set("X-Mine", "yes");
          d->Writer().WriteHeader(201);
          (void)d->Writer().Write("lat");
          (void)d->Writer().Write("er");
          d->Finish([&sent](bool ok) { sent = ok; });
          d->Finish([&sent](bool) { sent = 7; });  // a second Finish is ignored
        }
        d.reset();
      });
    }
    auto a = ReadAnswer(*s, pending);
    if (finisher.joinable()) finisher.join();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status_line, c.status_line);
    EXPECT_EQ(a.body, c.body);
    // The header set before deferring goes with the answer; a dropped answer is the server's
    // own plain 500, as for a handler fault.
    bool dropped = c.how == How::kLaterDrop || c.how == How::kDropNow;
    EXPECT_EQ(a.head.find("\r\nX-Early: 1") != std::string::npos, !dropped) << a.head;
    EXPECT_EQ(a.head.find("X-Late"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("\r\nContent-Length: " + std::to_string(c.body.size())), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("X-Mine: no"), std::string::npos) << a.head;
    if (c.how == How::kLaterFinish) {
      EXPECT_NE(a.head.find("\r\nX-Mine: yes"), std::string::npos) << a.head;
      // Reported once the write completed (the client may read the bytes a moment earlier).
      EXPECT_TRUE(Eventually([&] { return sent.load() != -1; }));
      EXPECT_EQ(sent.load(), 1);
    }
    // Keep-alive: the same connection serves the next request.
    Send(*s, "/hello");
    auto b = ReadAnswer(*s, pending);
    EXPECT_TRUE(b.complete);
    EXPECT_EQ(b.body, "hello");
  }
}

TEST_F(DeferTest, WaitingAnswersHoldNoHandlerThread) {
  // At most four handlers at a time: were a waiting answer to hold its thread, no more than
  // four of the requests would ever reach the handler.
  hs::ServerOptions opts;
  opts.max_handlers = 4;
  Serve(opts);
  const size_t n = 300;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (size_t i = 0; i < n; ++i) {
    socks.push_back(Connect());
    Send(*socks.back(), "/later?i=" + std::to_string(i));
  }
  ASSERT_TRUE(parked_.WaitCount(n));
  ASSERT_TRUE(parked_.WaitReturned(n));
  EXPECT_LE(server_->HandlerThreads(), 4u);
  // Other requests are served meanwhile.
  EXPECT_EQ(testsupport::Run("curl -s http://127.0.0.1:" + std::to_string(port_) + "/hello").out, "hello");
  // One thread answers them all.
  std::thread finisher([&] {
    for (size_t i = 0; i < n; ++i) {
      auto d = parked_.Take();
      if (!d) return;
      (void)d->Writer().Write("done");
      d->Finish();
    }
  });
  size_t good = 0;
  for (auto& s : socks) {
    std::string pending;
    auto a = ReadAnswer(*s, pending);
    if (a.complete && a.body == "done") ++good;
  }
  finisher.join();
  EXPECT_EQ(good, n);
  EXPECT_EQ(server_->OpenConnections(), n);
}

TEST_F(DeferTest, ClientGoneIsReportedAndTheAnswerIsNotSent) {
  auto s = Connect();
  Send(*s, "/later");
  auto d = parked_.Take();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(parked_.WaitReturned(1));
  EXPECT_FALSE(d->ClientGone());
  s->close();
  ASSERT_TRUE(parked_.WaitGone(1));
  EXPECT_TRUE(d->ClientGone());
  // A callback registered after the client went runs at once.
  std::atomic<bool> late{false};
  d->OnClientGone([&] { late = true; });
  EXPECT_TRUE(late.load());
  std::atomic<int> sent{-1};
  (void)d->Writer().Write("too late");
  d->Finish([&](bool ok) { sent = ok; });
  EXPECT_EQ(sent.load(), 0);
  d.reset();
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(DeferTest, PipelinedRequestWhileWaitingIsNotAGoneClient) {
  auto s = Connect();
  std::string pending;
  Send(*s, "/later");
  auto d = parked_.Take();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(parked_.WaitReturned(1));
  // The next request arrives before the answer: bytes wait on the socket, the client stays.
  Send(*s, "/hello");
  // Half a second of watching (the socket stays readable all the while) reports nothing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(parked_.gone(), 0u);
  EXPECT_FALSE(d->ClientGone());
  (void)d->Writer().Write("first");
  d->Finish();
  auto a = ReadAnswer(*s, pending);
  auto b = ReadAnswer(*s, pending);
  EXPECT_EQ(a.body, "first");
  EXPECT_EQ(b.body, "hello");
  // A "Connection: close" request answered later closes after its answer.
  Send(*s, "/later", true);
  auto d2 = parked_.Take();
  ASSERT_NE(d2, nullptr);
  (void)d2->Writer().Write("last");
  d2->Finish();
  auto c = ReadAnswer(*s, pending);
  EXPECT_EQ(c.body, "last");
  EXPECT_NE(c.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(ServerClosed(*s));
}

TEST_F(DeferTest, StopWithWaitingAnswers) {
  const size_t n = 20;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (size_t i = 0; i < n; ++i) {
    socks.push_back(Connect());
    Send(*socks.back(), "/later");
  }
  ASSERT_TRUE(parked_.WaitCount(n));
  ASSERT_TRUE(parked_.WaitReturned(n));
  std::vector<std::shared_ptr<hs::DeferredAnswer>> ds;
  for (size_t i = 0; i < n; ++i) ds.push_back(parked_.Take());
  server_->Stop();
  // Every owner learnt that its client is gone.
  EXPECT_TRUE(parked_.WaitGone(n));
  EXPECT_EQ(parked_.gone(), n);
  for (auto& s : socks) EXPECT_TRUE(ServerClosed(*s));
  // Finishing after Stop is harmless and reports that nothing was sent.
  std::atomic<int> unsent{0};
  for (size_t i = 0; i < n / 2; ++i) {
    (void)ds[i]->Writer().Write("after stop");
    ds[i]->Finish([&](bool ok) { unsent += ok ? 0 : 1; });
  }
  EXPECT_EQ(unsent.load(), int(n / 2));
  // So is dropping the rest after the server itself is gone.
  server_.reset();
  ds.clear();
  server_ = std::make_unique<hs::Server>(Handler(parked_));  // for TearDown
}


// A connection kept on one loop of a server with the usual loops: answers finished on another
// thread after the handler returned, for the ways a connection goes on or ends.
TEST_F(DeferTest, AnswerFinishedElsewhereKeepsOrClosesTheConnection) {
  struct Case {
    const char* name;
    std::string request;     // the deferred request (and what is sent along with it)
    bool answer_says_close;  // the owner sets "Connection: close" on its answer
    bool closes;             // the server closes the connection after the answer
    const char* version;
    std::string next_body;   // an answer that follows on the same connection ("": none)
  };
  const std::string get = "GET /later HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  const Case cases[] = {
      {"keep-alive", get, false, false, "HTTP/1.1", ""},
      {"request asks to close", "GET /later HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, true,
       "HTTP/1.1", ""},
      {"answer says close", get, true, true, "HTTP/1.1", ""},
      {"request body left unread", "POST /later HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde", false,
       true, "HTTP/1.1", ""},
      {"HTTP/1.0 without keep-alive", "GET /later HTTP/1.0\r\nHost: a\r\n\r\n", false, true, "HTTP/1.0", ""},
      {"next request sent along with it", get + hello, false, false, "HTTP/1.1", "hello"},
  };
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto s = Connect();
    BoundReads(*s);
    std::string pending;
    asio::write(*s, asio::buffer(c.request));
    auto d = parked_.Take();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(parked_.WaitReturned(round));
    std::atomic<int> sent{-1};
    std::thread finisher([&] {
      if (c.answer_says_close) d->Writer().header().Set("Connection", "close");
      (void)d->Writer().Write("answer");
      d->Finish([&sent](bool ok) { sent = ok; });
      d.reset();
    });
    finisher.join();
    auto a = ReadAnswer(*s, pending);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status_line, std::string(c.version) + " 200 OK");
    EXPECT_EQ(a.body, "answer");
    EXPECT_EQ(a.head.find("Connection: close") != std::string::npos, c.closes && c.version[7] == '1') << a.head;
    ASSERT_TRUE(Eventually([&] { return sent.load() != -1; }));
    EXPECT_EQ(sent.load(), 1);
    if (!c.next_body.empty()) {
      auto b = ReadAnswer(*s, pending);
      EXPECT_EQ(b.body, c.next_body);
    }
    if (c.closes) {
      EXPECT_TRUE(ClosedByServer(*s));
    } else {
      Send(*s, "/hello");
      auto b = ReadAnswer(*s, pending);
      EXPECT_EQ(b.body, "hello");
    }
  }
}

// An answer larger than the socket can take while the client does not read: the finishing
// thread sends what fits, the loop the rest, and `sent` reports only once all of it left.
TEST_F(DeferTest, LargeAnswerFinishedElsewhereIsSentWhole) {
  auto s = Connect();
  BoundReads(*s);
  std::string pending;
  Send(*s, "/later");
  auto d = parked_.Take();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(parked_.WaitReturned(1));
  // More than the server's send buffer and the client's receive buffer can hold together.
  const size_t size = 64u << 20;
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = char('a' + (i * 7 + i / 4096) % 26);
  std::atomic<int> sent{-1};
  std::thread finisher([&] {
    (void)d->Writer().Write(body);
    d->Finish([&sent](bool ok) { sent = ok; });
    d.reset();
  });
  finisher.join();
  EXPECT_EQ(sent.load(), -1);  // the client has read nothing yet
  auto a = ReadAnswer(*s, pending);
  ASSERT_TRUE(a.complete);
  EXPECT_TRUE(a.body == body) << "body of " << a.body.size() << " bytes differs";
  ASSERT_TRUE(Eventually([&] { return sent.load() != -1; }));
  EXPECT_EQ(sent.load(), 1);
  Send(*s, "/hello");
  EXPECT_EQ(ReadAnswer(*s, pending).body, "hello");
}

}  // namespace
