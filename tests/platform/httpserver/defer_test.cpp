// Deferred answers: a handler returns without answering and the answer is written later from
// another thread, while the connection holds no handler thread. Driven by raw TCP clients (to
// control keep-alive, pipelining and closing exactly) and by curl over TLS.
#include <utility>

#include "platform/httpserver/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Answer {
  std::string status_line;
  std::string head;  // the header lines
  std::string body;
  bool complete = false;
};

// Reads one answer with a Content-Length from the socket.
Answer ReadAnswer(tcp::socket& s, std::string& pending) {
  Answer a;
  boost::system::error_code ec;
  char buf[8192];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return a;
    pending.append(buf, n);
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  a.status_line = head.substr(0, head.find("\r\n"));
  a.head = head;
  size_t len = 0;
  if (auto p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
  while (pending.size() < len) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return a;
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
  // Waits (bounded) until cond holds.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    return cond();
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
