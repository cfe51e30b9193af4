// Deferred answers: a handler returns without answering and the answer is written later from
// another thread, while the connection holds no handler thread. Driven by raw TCP clients (to
// control keep-alive, pipelining and closing exactly) and by curl over TLS.
#include <utility>

#include "platform/httpserver/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Eventually;

struct Answer {
  std::string status_line;
  std::string head;  // the header lines
  std::string body;
  bool complete = false;
};

// Receives what is there (blocking); 0 when the connection ended or failed. A receive time-out
// set on the socket (BoundReads) ends the wait too, which asio's own reads would not.
size_t ReadSome(tcp::socket& s, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::recv(s.native_handle(), buf, n, 0);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? size_t(got) : 0;
}

// Reads one answer with a Content-Length from the socket.
Answer ReadAnswer(tcp::socket& s, std::string& pending) {
  Answer a;
  char buf[8192];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    size_t n = ReadSome(s, buf, sizeof buf);
    if (n == 0) return a;
    pending.append(buf, n);
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  a.status_line = head.substr(0, head.find("\r\n"));
  a.head = head;
  size_t len = 0;
  if (auto p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
  while (pending.size() < len) {
    size_t n = ReadSome(s, buf, sizeof buf);
    if (n == 0) return a;
    pending.append(buf, n);
  }
  a.body = pending.substr(0, len);
  pending.erase(0, len);
  a.complete = true;
  return a;
}

// True when the server closed the connection (the next read ends).
bool ServerClosed(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return bool(ec);
}

// Makes reads on s give up after a while, so that an answer that never comes fails the test
// instead of hanging it.
void BoundReads(tcp::socket& s) {
  struct timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// True when the server closed the connection; false when it stays open (reads bounded).
bool ClosedByServer(tcp::socket& s) {
  char c;
  ssize_t got;
  do {
    got = ::recv(s.native_handle(), &c, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// The handles that handlers deferred, in arrival order, for the test to finish.
class Parked {
 public:
  void Add(std::shared_ptr<hs::DeferredAnswer> d) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(d));
    ++count_;
    cv_.notify_all();
  }
  // The next handle (bounded wait; null when none came).
  std::shared_ptr<hs::DeferredAnswer> Take() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 20s, [&] { return !q_.empty(); })) return nullptr;
    auto d = std::move(q_.front());
    q_.pop_front();
    return d;
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return count_ >= n; });
  }
  void NoteGone() {
    std::lock_guard lk(mu_);
    ++gone_;
    cv_.notify_all();
  }
  bool WaitGone(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return gone_ >= n; });
  }
  size_t gone() {
    std::lock_guard lk(mu_);
    return gone_;
  }
  void Returned() {
    std::lock_guard lk(mu_);
    ++returned_;
    cv_.notify_all();
  }
  bool WaitReturned(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return returned_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<hs::DeferredAnswer>> q_;
  size_t count_ = 0, gone_ = 0, returned_ = 0;
};

// /later: defers (with a header set before), registers for the client's going, parks the
// handle. /now: defers and finishes before returning. /drop: defers and drops the handle.
// Anything else: "hello".
hs::Handler Handler(Parked& parked) {
  return [&parked](hs::ResponseWriter& w, hs::Request& r) {
    const std::string& path = r.url.Path;
    if (path == "/hello") {
      (void)w.Write("hello");
      return;
    }
    w.header().Set("X-Early", "1");
    auto d = w.Defer();
    if (!d) {
      hs::Error(w, "no deferral", 500);
      return;
    }
    EXPECT_TRUE(w.Deferred());
    // After the hand-over this writer ignores everything.
    w.header().Set("X-Late", "1");
    EXPECT_FALSE(w.Write("ignored").has_value());
    EXPECT_EQ(w.status(), 0);
    EXPECT_EQ(w.Defer(), nullptr);
    if (path == "/now") {
      d->Writer().WriteHeader(202);
      (void)d->Writer().Write("now");
      d->Finish();
    } else if (path == "/drop") {
      d.reset();
    } else {
      d->OnClientGone([&parked] { parked.NoteGone(); });
      parked.Add(std::move(d));
    }
    parked.Returned();
  };
}

class DeferTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve({}); }
  void TearDown() override { server_->Stop(); }

  // (Re)starts the server with these options.
  void Serve(hs::ServerOptions opts) {
    if (server_) server_->Stop();
    server_ = std::make_unique<hs::Server>(Handler(parked_), std::move(opts));
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    ASSERT_TRUE(server_->Start().has_value());
  }
  std::unique_ptr<tcp::socket> Connect() {
    auto s = std::make_unique<tcp::socket>(ioc_);
    s->connect({asio::ip::make_address("127.0.0.1"), port_});
    return s;
  }
  static void Send(tcp::socket& s, const std::string& path, bool close = false) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
    asio::write(s, asio::buffer(req));
  }

  asio::io_context ioc_;
  Parked parked_;
  std::unique_ptr<hs::Server> server_;
  uint16_t port_ = 0;
};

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

// Holds the thread of the loop that serves /block until the test opens the gate for it; each
// Open lets one held request go.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    size_t ticket = entered_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return opened_ > ticket; });
  }
  bool WaitEntered(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    ++opened_;
    cv_.notify_all();
  }
  // Lets every request go, now and later.
  void OpenAll() {
    std::lock_guard lk(mu_);
    opened_ = SIZE_MAX;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t entered_ = 0, opened_ = 0;
};

// The state of the server's side of the connection from the client's local port, as the
// kernel lists it (hex, "08" is CLOSE_WAIT); "" when it is listed no more.
std::string ServerSideState(uint16_t server_port, uint16_t client_port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want_local[8], want_remote[8];
  snprintf(want_local, sizeof want_local, ":%04X", unsigned(server_port));
  snprintf(want_remote, sizeof want_remote, ":%04X", unsigned(client_port));
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    if (local.ends_with(want_local) && remote.ends_with(want_remote)) return st;
  }
  return "";
}

// One loop thread that a test can hold with /block, so that only the thread finishing an answer
// can write it while the loop is held.
class DeferHeldLoopTest : public DeferTest {
 protected:
  void SetUp() override {
    hs::ServerOptions opts;
    opts.io_threads = 1;
    opts.loop_takeover_after = std::chrono::hours(1);  // no spare thread takes the loop over
    auto inner = Handler(parked_);
    Gate* gate = &gate_;
    server_ = std::make_unique<hs::Server>(
        [gate, inner](hs::ResponseWriter& w, hs::Request& r) {
          if (r.url.Path == "/block") {
            gate->Enter();
            (void)w.Write("unblocked");
            return;
          }
          inner(w, r);
        },
        opts);
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    gate_.OpenAll();
    DeferTest::TearDown();
  }
  // Holds the loop in a handler (the n-th held so far) on the given connection.
  void HoldLoop(tcp::socket& s, size_t n) {
    Send(s, "/block");
    ASSERT_TRUE(gate_.WaitEntered(n));
  }
  // Finishes d with body on a thread of its own; returns what `sent` reported by the time
  // Finish returned (-1: not yet).
  static int FinishElsewhere(std::shared_ptr<hs::DeferredAnswer> d, const std::string& body,
                             std::atomic<int>& sent) {
    int seen = -1;
    std::thread t([&] {
      (void)d->Writer().Write(body);
      d->Finish([&sent](bool ok) { sent = ok; });
      seen = sent.load();
      d.reset();
    });
    t.join();
    return seen;
  }

  Gate gate_;
};

TEST_F(DeferHeldLoopTest, FinishingThreadWritesTheAnswerAndTheLoopServesTheNextRequest) {
  struct Case {
    const char* name;
    bool next_first;  // the next request already waits on the socket when the answer is finished
  };
  const Case cases[] = {{"next request after the answer", false},
                        {"next request already waiting on the socket", true},
                        {"again, next request after the answer", false}};
  auto s = Connect();
  auto held = Connect();
  BoundReads(*s);
  BoundReads(*held);
  std::string pending, held_pending;
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    Send(*s, "/later");
    auto d = parked_.Take();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(parked_.WaitReturned(round));
    HoldLoop(*held, round);
    if (c.next_first) Send(*s, "/hello");
    // The server's only loop thread is held: the answer can only be written by the thread
    // that finishes it, and then `sent` has reported by the time Finish returns.
    std::atomic<int> sent{-1};
    const std::string body = "answer " + std::to_string(round);
    int seen = FinishElsewhere(std::move(d), body, sent);
    ASSERT_EQ(seen, 1);
    auto a = ReadAnswer(*s, pending);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.body, body);
    EXPECT_NE(a.head.find("\r\nX-Early: 1"), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("Connection: close"), std::string::npos) << a.head;
    // Freed, the loop serves the held request and the next one on the answered connection.
    gate_.Open();
    auto h = ReadAnswer(*held, held_pending);
    EXPECT_EQ(h.body, "unblocked");
    if (!c.next_first) Send(*s, "/hello");
    auto b = ReadAnswer(*s, pending);
    ASSERT_TRUE(b.complete);
    EXPECT_EQ(b.body, "hello");
  }
  EXPECT_EQ(parked_.gone(), 0u);
  EXPECT_EQ(server_->OpenConnections(), 2u);
}

TEST_F(DeferHeldLoopTest, ClientGoneBeforeFinishIsReportedUnsent) {
  struct Case {
    const char* name;
    bool reset;  // the client resets the connection instead of closing it
  };
  const Case cases[] = {{"client closed", false}, {"client reset", true}};
  auto held = Connect();
  BoundReads(*held);
  std::string held_pending;
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto s = Connect();
    uint16_t client_port = s->local_endpoint().port();
    Send(*s, "/later");
    auto d = parked_.Take();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(parked_.WaitReturned(round));
    HoldLoop(*held, round);
    // The loop cannot notice the client going: the finishing thread must.
    if (c.reset) s->set_option(asio::socket_base::linger(true, 0));
    s->close();
    // Until the server's side has seen the close.
    const char* want = c.reset ? "" : "08";
    ASSERT_TRUE(Eventually([&] { return ServerSideState(port_, client_port) == want; }))
        << ServerSideState(port_, client_port);
    std::atomic<int> sent{-1};
    FinishElsewhere(std::move(d), "nobody reads this", sent);
    gate_.Open();
    auto h = ReadAnswer(*held, held_pending);
    EXPECT_EQ(h.body, "unblocked");
    ASSERT_TRUE(Eventually([&] { return sent.load() != -1; }));
    EXPECT_EQ(sent.load(), 0);
    // The owner finished it: its gone callback does not run as well.
    EXPECT_EQ(parked_.gone(), 0u);
    EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  }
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

// Many keep-alive connections whose answers are finished by several threads as soon as they
// are deferred (before, while and after the loop starts watching), some with the next request
// sent along: every answer arrives whole and in order.
TEST(DeferRaceTest, AnswersFinishedAtOnceByOtherThreadsArriveInOrder) {
  struct Item {
    std::shared_ptr<hs::DeferredAnswer> d;
    std::string body;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> q;
  bool stop = false;
  hs::Server server([&](hs::ResponseWriter& w, hs::Request& r) {
    if (r.url.Path == "/hello") {
      (void)w.Write("hello");
      return;
    }
    auto d = w.Defer();
    ASSERT_NE(d, nullptr);
    std::lock_guard lk(mu);
    q.push_back({std::move(d), r.url.RawQuery});
    cv.notify_one();
  });
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  std::atomic<int> sent_ok{0}, sent_failed{0};
  std::vector<std::thread> finishers;
  for (int i = 0; i < 4; ++i)
    finishers.emplace_back([&] {
      for (;;) {
        Item it;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return stop || !q.empty(); });
          if (q.empty()) return;
          it = std::move(q.front());
          q.pop_front();
        }
        (void)it.d->Writer().Write(it.body);
        it.d->Finish([&](bool ok) { (ok ? sent_ok : sent_failed)++; });
      }
    });
  const int conns = 16, rounds = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < conns; ++c)
    clients.emplace_back([&, c] {
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect({asio::ip::make_address("127.0.0.1"), *port});
      BoundReads(s);
      std::string pending;
      for (int r = 0; r < rounds; ++r) {
        std::string q = "c=" + std::to_string(c) + "&r=" + std::to_string(r);
        bool along = (c + r) % 2 == 0;
        std::string req = "GET /later?" + q + " HTTP/1.1\r\nHost: a\r\n\r\n";
        if (along) req += "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
        asio::write(s, asio::buffer(req));
        auto a = ReadAnswer(s, pending);
        if (!a.complete || a.body != q) return;
        if (along && ReadAnswer(s, pending).body != "hello") return;
      }
      ++good;
    });
  for (auto& t : clients) t.join();
  {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  }
  for (auto& t : finishers) t.join();
  EXPECT_EQ(good.load(), conns);
  EXPECT_EQ(sent_ok.load(), conns * rounds);
  EXPECT_EQ(sent_failed.load(), 0);
  server.Stop();
}

// Stop while other threads go on finishing answers: each owner hears once, and an answer
// reported sent is one its client received whole.
TEST(DeferRaceTest, StopWhileAnswersAreFinished) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<hs::DeferredAnswer>> q;
  size_t deferred = 0;
  hs::Server server([&](hs::ResponseWriter& w, hs::Request&) {
    auto d = w.Defer();
    ASSERT_NE(d, nullptr);
    std::lock_guard lk(mu);
    q.push_back(std::move(d));
    ++deferred;
    cv.notify_all();
  });
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  const size_t n = 60;
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (size_t i = 0; i < n; ++i) {
    socks.push_back(std::make_unique<tcp::socket>(ioc));
    socks.back()->connect({asio::ip::make_address("127.0.0.1"), *port});
    BoundReads(*socks.back());
    asio::write(*socks.back(), asio::buffer(std::string("GET /later HTTP/1.1\r\nHost: a\r\n\r\n")));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return deferred == n; }));
  }
  std::atomic<size_t> reported{0}, sent_ok{0};
  std::vector<std::thread> finishers;
  for (int i = 0; i < 3; ++i)
    finishers.emplace_back([&] {
      for (;;) {
        std::shared_ptr<hs::DeferredAnswer> d;
        {
          std::lock_guard lk(mu);
          if (q.empty()) return;
          d = std::move(q.front());
          q.pop_front();
        }
        (void)d->Writer().Write("done");
        d->Finish([&](bool ok) {
          if (ok) ++sent_ok;
          ++reported;
        });
      }
    });
  // Stop once some answers went, while the rest are being finished.
  for (int i = 0; i < 20000 && reported.load() < n / 4; ++i) std::this_thread::sleep_for(1ms);
  server.Stop();
  for (auto& t : finishers) t.join();
  EXPECT_EQ(reported.load(), n);
  size_t received = 0;
  for (auto& s : socks) {
    std::string pending;
    auto a = ReadAnswer(*s, pending);
    if (a.complete && a.body == "done") ++received;
  }
  EXPECT_EQ(received, sent_ok.load());
}

class DeferTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kova-defer-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto r = testsupport::Run("cd " + testsupport::ShellQuote(dir_.string()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem -days 2"
                              " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "srv.pem").string());
    ctx->use_private_key_file((dir_ / "srv.key").string(), asio::ssl::context::pem);
    server_ = std::make_unique<hs::Server>(Handler(parked_));
    auto p = server_->ListenTLS("127.0.0.1:0", ctx);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    url_ = "https://127.0.0.1:" + std::to_string(*p);
    curl_ = "curl -s --cacert " + testsupport::ShellQuote((dir_ / "srv.pem").string()) + " ";
  }
  void TearDown() override {
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  Parked parked_;
  std::unique_ptr<hs::Server> server_;
  std::filesystem::path dir_;
  std::string url_, curl_;
};

TEST_F(DeferTLSTest, FinishedLaterOverTLSAndKeptAlive) {
  std::thread finisher([&] {
    auto d = parked_.Take();
    if (!d) return;
    parked_.WaitReturned(1);
    (void)d->Writer().Write("secret later");
    d->Finish();
  });
  auto r = testsupport::Run(curl_ + "-v " + url_ + "/later " + url_ + "/hello");
  finisher.join();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("secret later"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
}

TEST_F(DeferTLSTest, ClientGoneOverTLS) {
  auto r = testsupport::Run(curl_ + "--max-time 1 " + url_ + "/later");
  EXPECT_EQ(r.exit_code, 28) << r.out;  // curl's time-out
  auto d = parked_.Take();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(parked_.WaitGone(1));
  EXPECT_TRUE(d->ClientGone());
  std::atomic<int> sent{-1};
  d->Finish([&](bool ok) { sent = ok; });
  EXPECT_EQ(sent.load(), 0);
}

}  // namespace
