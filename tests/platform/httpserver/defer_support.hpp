// Shared by the deferred-answer tests: raw-socket reading helpers, the handler that parks
// deferred answers, and the fixture that serves it.
#pragma once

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

namespace defer_support {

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
inline size_t ReadSome(tcp::socket& s, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::recv(s.native_handle(), buf, n, 0);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? size_t(got) : 0;
}

// Reads one answer with a Content-Length from the socket.
inline Answer ReadAnswer(tcp::socket& s, std::string& pending) {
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
inline bool ServerClosed(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return bool(ec);
}

// Makes reads on s give up after a while, so that an answer that never comes fails the test
// instead of hanging it.
inline void BoundReads(tcp::socket& s) {
  struct timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// True when the server closed the connection; false when it stays open (reads bounded).
inline bool ClosedByServer(tcp::socket& s) {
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
inline hs::Handler Handler(Parked& parked) {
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

}  // namespace defer_support
