// The reverse proxy between two real servers on loopback: a front whose handler cuts "/p"
// from the path and hands the rest to the proxy, and an upstream whose handler each test
// chooses. Clients are curl (the program and the library) and raw sockets where a test must
// read as bytes arrive or close at a chosen moment.
#include "platform/revproxy/revproxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "support/eventually.hpp"
#include "support/proc.hpp"
#include "support/raw_conn.hpp"

namespace {

namespace hs = platform::httpserver;
namespace rp = platform::revproxy;
namespace hc = platform::httpclient;
using namespace std::chrono_literals;
using testsupport::Eventually;

// One request as the upstream received it.
struct Seen {
  std::string method, uri, host, body;
  hs::Header header;
};

// A server on a free loopback port running the handler the test sets.
class Peer {
 public:
  // The handler is copied under the lock but runs outside it, so Set never waits for a slow
  // request, and a running request keeps the handler it began with.
  Peer() {
    server_ = std::make_unique<hs::Server>([this](hs::ResponseWriter& w, hs::Request& r) {
      hs::Handler h;
      {
        std::lock_guard lk(mu_);
        h = handler_;
      }
      h(w, r);
    });
    // Port 0 lets the system choose; the chosen number is what Listen returns.
    port_ = *server_->Listen("127.0.0.1:0");
    (void)server_->Start();
  }
  ~Peer() { server_->Stop(); }
  // Applies to requests whose handler has not been fetched yet.
  void Set(hs::Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::mutex mu_;
  // Does nothing, so a request that arrives before Set still has something to call.
  hs::Handler handler_ = [](hs::ResponseWriter&, hs::Request&) {};
  std::unique_ptr<hs::Server> server_;
  uint16_t port_ = 0;
};

class RevProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The upstream by default records what reached it and answers "up".
    upstream_.Set([this](hs::ResponseWriter& w, hs::Request& r) {
      // A failed body read leaves a marker text, which then shows up as a mismatch in the test.
      Seen s{r.method, r.request_uri, r.host, r.ReadAll().value_or("<read failed>"), r.header};
      {
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(s));
      }
      (void)w.Write("up");
    });
    UseProxy({});
    // The copied shared_ptr keeps this request's proxy alive even if UseProxy installs another one
    // meanwhile.
    front_.Set([this](hs::ResponseWriter& w, hs::Request& r) {
      std::shared_ptr<rp::ReverseProxy> p;
      {
        std::lock_guard lk(mu_);
        p = proxy_;
      }
      ++active_;
      // Set before the proxy runs, so it is already there when upstream fields are added, and it
      // remains on a 502.
      w.header().Set("Content-Type", "application/json");
      std::string_view path = r.url.Path;
      // "/p/files/a" becomes "/files/a", and a bare "/p" becomes an empty path.
      if (path.rfind("/p", 0) == 0) path.remove_prefix(2);
      try {
        p->Serve(w, r, path);
      } catch (...) {
        // Lowers the count on this way out too, then passes the exception on so that the server
        // still sees it.
        --active_;
        throw;
      }
      --active_;
    });
  }

  // Installs a proxy to the upstream (or to opts.base when set).
  void UseProxy(rp::Options opts) {
    // The options are taken by value, so the caller's copy keeps its empty base and can be changed
    // and used again.
    if (opts.base.empty()) opts.base = upstream_.url();
    opts.error_log = [this](std::string_view s) {
      // The log is called while requests are served on other threads, hence the lock.
      std::lock_guard lk(mu_);
      errors_.emplace_back(s);
    };
    auto p = rp::ReverseProxy::New(std::move(opts));
    // A fatal assertion leaves only this function: the calling test goes on with the previous
    // proxy installed.
    ASSERT_TRUE(p.has_value()) << p.error().text();
    std::lock_guard lk(mu_);
    proxy_ = *p;
  }

  // Empties the list as it returns it, so the next check sees only later requests. Errors, by
  // contrast, accumulate.
  std::vector<Seen> TakeSeen() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

  // Sends one request through the front. A transport failure is recorded without stopping the
  // test, and the caller gets a default response.
  hc::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    hc::Request r;
    r.Method = method;
    r.URL = front_.url() + target;
    r.Body = body;
    for (auto& [k, v] : headers) r.Headers.Add(k, v);
    auto a = client_.Do(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text());
    return a ? *a : hc::Response{};
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> errors_;
  std::shared_ptr<rp::ReverseProxy> proxy_;
  std::atomic<int> active_{0};
  // The servers are declared after the lock, the lists and the proxy, so they are destroyed first
  // and their handlers do not outlive the state they use.
  Peer upstream_;
  Peer front_;
  hc::Client client_{{}, platform::Duration{}};
};

// An upstream that answers one connection with fixed bytes and closes it: for answers our
// own server would not send.
class RawUpstream {
 public:
  // Binding and listening happen before the thread starts, so a client may connect as soon as the
  // constructor returns; the connection waits in the queue until accept.
  explicit RawUpstream(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The address was bound with port 0, so the real port has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Also the way out when the destructor shuts the socket down before any client came.
      if (c < 0) return;
      std::string got;
      // Waits for the whole request head, so the answer never precedes the request.
      if (testsupport::ReadUntil(c, got, "\r\n\r\n")) testsupport::SendAll(c, answer);
      ::close(c);
    });
  }
  ~RawUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    // The order matters: shutdown wakes a blocked accept, join waits for the thread, and only then
    // is the descriptor closed, so its number cannot be reused while the thread still holds it.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(RevProxyTest, JoinsPathsWithOneSlashAndKeepsQueries) {
  struct Case {
    // want_uri is the request target the upstream must see. A base of "/reg/" and a rest of
    // "/registry/revert" meet in one slash, and the base's query comes before the client's, joined
    // by "&". The path is decoded on the way in, so "%2F" goes up as a plain slash, while "%3F"
    // and "%23" are escaped again.
    std::string base, method, target, body, want_uri;
  };
  const std::string up = upstream_.url();
  const std::vector<Case> cases = {
      {up, "GET", "/p/files/a/b?x=1", "", "/files/a/b?x=1"},
      {up + "/", "GET", "/p/log?service=s", "", "/log?service=s"},
      {up + "/reg/", "DELETE", "/p/registry/revert?id=t", "", "/reg/registry/revert?id=t"},
      {up + "/reg", "GET", "/p/files/", "", "/reg/files/"},
      {up + "/reg?k=v", "GET", "/p/files/x", "", "/reg/files/x?k=v"},
      {up + "/reg?k=v", "GET", "/p/files/x?a=1&a=2", "", "/reg/files/x?k=v&a=1&a=2"},
      {up, "GET", "/p", "", "/"},
      // Each element is escaped on its own: nothing in it can become a separator, a query
      // or a fragment upstream.
      {up, "GET", "/p/files/a%20b/c%3Fd%23e%25f%3Bg", "", "/files/a%20b/c%3Fd%23e%25f;g"},
      {up, "GET", "/p/files/a%2Fb", "", "/files/a/b"},
      {up, "POST", "/p/files/post?z=9", "body bytes", "/files/post?z=9"},
      {up, "PUT", "/p/files/empty", "", "/files/empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.method + " " + c.target);
    rp::Options o;
    o.base = c.base;
    UseProxy(o);
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.StatusCode, 200);
    EXPECT_EQ(a.Body, "up");
    auto seen = TakeSeen();
    // Exactly one request per case, so a repeat would fail here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].uri, c.want_uri);
    EXPECT_EQ(seen[0].body, c.body);
    if (c.method == "PUT") {
      // An empty PUT must state its length explicitly.
      EXPECT_EQ(seen[0].header.Get("Content-Length"), "0");
    }
  }
}

TEST_F(RevProxyTest, RefusesPathsThatLeaveTheirTree) {
  // (Literal dot elements never get here: clients squash them. Escaped ones do.)
  for (std::string target : {"/p/files/%2e%2e/x", "/p/files/%2E/x", "/p/%2E%2E", "/p/log/%2e%2e",
                             "/p/files/a%00b", "/p/files/a%0Ab", "/p/files/a%7Fb"}) {
    SCOPED_TRACE(target);
    hc::Request r;
    r.URL = front_.url() + target;
    auto a = client_.Do(r);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->StatusCode, 400);
    EXPECT_EQ(a->Body, "");
  }
  // The refusal happens before the upstream is contacted.
  EXPECT_TRUE(TakeSeen().empty());
  // Dots that are only part of a name are allowed; an element made solely of one or two dots is
  // not.
  auto st = rp::CheckPath("/files/a..b/.c/c./..d");
  EXPECT_TRUE(st.has_value());
}

TEST_F(RevProxyTest, HeadersBothWays) {
  upstream_.Set([this](hs::ResponseWriter& w, hs::Request& r) {
    {
      std::lock_guard lk(mu_);
      seen_.push_back({r.method, r.request_uri, r.host, "", r.header});
    }
    w.header().Set("Content-Type", "text/plain");
    w.header().Add("X-Up", "1");
    w.header().Add("X-Up", "2");
    w.header().Set("Proxy-Authenticate", "Basic");
    (void)w.Write("{}");
  });
  rp::Options o;
  // The hook gets the upstream's status and may edit the fields sent to the client.
  o.response_header = [](int status, hs::Header& h) {
    if (status == 200) h.Add("X-Hook", "seen");
  };
  UseProxy(o);
  auto a = Do("GET", "/p/files/h", "",
              {{"Authorization", "Bearer tok"},
               {"X-Forwarded-For", "10.0.0.1"},
               {"Connection", "X-Client-Hop"},
               {"X-Client-Hop", "no"},
               {"Te", "gzip"},
               {"Proxy-Authorization", "Basic abc"},
               {"X-Custom", "kept"}});
  ASSERT_EQ(a.StatusCode, 200);
  // The front's Content-Type first, then the upstream's own.
  EXPECT_EQ(a.Headers.Values("Content-Type"), (std::vector<std::string>{"application/json", "text/plain"}));
  // Repeated fields stay separate and in order.
  EXPECT_EQ(a.Headers.Values("X-Up"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(a.Headers.Get("X-Hook"), "seen");
  EXPECT_FALSE(a.Headers.Has("Proxy-Authenticate"));
  EXPECT_EQ(a.Body, "{}");

  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  const hs::Header& h = seen[0].header;
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(h.Get("X-Custom"), "kept");
  // The proxy appends its client's address to the list it was given, in one field.
  EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"10.0.0.1, 127.0.0.1"});
  // X-Client-Hop goes because the request's Connection field names it; the others are dropped
  // under their own names.
  for (const char* hop : {"X-Client-Hop", "Te", "Proxy-Authorization", "Connection"}) EXPECT_FALSE(h.Has(hop)) << hop;
  // libcurl adds nothing of its own that the client did not send.
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_FALSE(h.Has("Expect"));
  // The upstream sees the client's Host, as Go's proxy sends it.
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(front_.port()));

  // A request rewrite drops the credentials.
  o.request_header = [](hs::Header& h) { h.Del("Authorization"); };
  UseProxy(o);
  Do("GET", "/p/files/h", "", {{"Authorization", "Bearer tok"}});
  seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header.Has("Authorization"));
  // With no incoming list, the client's address stands alone.
  EXPECT_EQ(seen[0].header.Get("X-Forwarded-For"), "127.0.0.1");

  // Fields the upstream's Connection names stay on its side too.
  RawUpstream raw("HTTP/1.1 200 OK\r\nConnection: X-Secret-Hop, close\r\nX-Secret-Hop: no\r\n"
                  "Keep-Alive: timeout=5\r\nTrailer: X-T\r\nX-Up: raw\r\nContent-Length: 2\r\n\r\nok");
  // This upstream answers a single connection, so only one request can follow.
  UseProxy({.base = raw.url()});
  a = Do("GET", "/p/files/raw");
  EXPECT_EQ(a.StatusCode, 200);
  EXPECT_EQ(a.Body, "ok");
  EXPECT_EQ(a.Headers.Get("X-Up"), "raw");
  for (const char* hop : {"X-Secret-Hop", "Keep-Alive", "Trailer"}) EXPECT_FALSE(a.Headers.Has(hop)) << hop;
  // The front may send a Connection field of its own, so only the upstream's value is ruled out.
  EXPECT_NE(a.Headers.Get("Connection"), "X-Secret-Hop, close");
}

TEST_F(RevProxyTest, HeadAndStatusPassThrough) {
  upstream_.Set([](hs::ResponseWriter& w, hs::Request& r) {
    // A HEAD answer announces 5 bytes that never come; the proxy must pass the length on without
    // waiting for them.
    w.header().Set("Content-Length", "5");
    w.WriteHeader(r.url.Path == "/missing" ? 404 : 200);
    if (r.method != "HEAD") (void)w.Write("hello");
  });
  auto a = Do("HEAD", "/p/files/x");
  EXPECT_EQ(a.StatusCode, 200);
  EXPECT_EQ(a.Headers.Get("Content-Length"), "5");
  EXPECT_EQ(a.Body, "");
  a = Do("GET", "/p/missing");
  EXPECT_EQ(a.StatusCode, 404);
  EXPECT_EQ(a.Body, "hello");
}

TEST_F(RevProxyTest, UnreachableUpstreamAnswers502WithEmptyBody) {
  uint16_t closed;
  {
    // Leaving the scope stops the server, after which nothing listens on the port.
    Peer gone;  // a port that was just free, closed again
    closed = gone.port();
  }
  rp::Options o;
  o.base = "http://127.0.0.1:" + std::to_string(closed) + "/reg";
  UseProxy(o);
  auto a = Do("GET", "/p/files/x");
  EXPECT_EQ(a.StatusCode, 502);
  EXPECT_EQ(a.Body, "");
  EXPECT_EQ(a.Headers.Get("Content-Type"), "application/json");
  auto errs = Errors();
  ASSERT_FALSE(errs.empty());
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(errs.back().rfind("http: proxy error: ", 0), 0u) << errs.back();
  // A base without a scheme, or with one other than HTTP, is refused at construction. New is
  // called directly because UseProxy asserts success.
  EXPECT_FALSE(rp::ReverseProxy::New({.base = "127.0.0.1:80"}).has_value());
  EXPECT_FALSE(rp::ReverseProxy::New({.base = "ftp://127.0.0.1/"}).has_value());
}

TEST_F(RevProxyTest, UpstreamFailingMidBodyIsNotPassedOffAsComplete) {
  upstream_.Set([](hs::ResponseWriter& w, hs::Request&) {
    w.header().Set("Content-Length", "100000");
    (void)w.Write(std::string(1000, 'x'));
    // Pushes the status and the first 1000 of the promised 100000 bytes out before the abort, so
    // the failure comes after the answer has begun.
    w.Flush();
    throw hs::AbortHandler();
  });
  // With a 200 possibly already sent, the status cannot report the failure; a transfer that ends
  // short is what makes curl exit with an error.
  auto r = testsupport::Run("curl -s -o /dev/null -w '%{http_code}' " + front_.url() + "/p/files/cut");
  EXPECT_NE(r.exit_code, 0) << r.out;  // curl: transfer closed with outstanding data
  EXPECT_TRUE(Eventually([&] { return active_ == 0; }));
}

TEST_F(RevProxyTest, GigabyteBothWaysInBoundedMemory) {
  constexpr int64_t kSize = int64_t(1) << 30;
  upstream_.Set([](hs::ResponseWriter& w, hs::Request& r) {
    if (r.method == "POST") {
      std::vector<char> buf(256 << 10);
      int64_t total = 0;
      for (;;) {
        auto n = r.ReadBody(buf.data(), buf.size());
        if (!n || *n == 0) break;
        total += int64_t(*n);
      }
      (void)w.Write(std::to_string(total));
      return;
    }
    if (r.url.Path != "/files/big") {
      (void)w.Write("small");
      return;
    }
    // 4096 of these 256 KiB chunks make exactly 1 GiB, which matches the announced length.
    static const std::string chunk(256 << 10, 'z');
    w.header().Set("Content-Length", std::to_string(kSize));
    for (int64_t sent = 0; sent < kSize; sent += int64_t(chunk.size()))
      if (!w.Write(chunk)) return;
  });
  // Warm up the threads and buffers both servers keep, then measure from here.
  Do("GET", "/p/warm");
  {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  }
  // The current size is the baseline; the peak is read after both transfers. Front and upstream
  // run in this process, so the difference covers both, while curl runs as a separate program.
  int64_t base = testsupport::ProcStatusKB("VmRSS:");
  auto down = testsupport::Run("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + front_.url() +
                               "/p/files/big");
  EXPECT_EQ(down.out, "200 " + std::to_string(kSize));
  // Reading from standard input, curl does not know the length beforehand, so the body goes up as
  // a stream. The upstream replies with the number of bytes it counted.
  auto up = testsupport::Run("head -c " + std::to_string(kSize) + " /dev/zero | curl -s -T - -X POST " +
                             front_.url() + "/p/files/upload");
  EXPECT_EQ(up.out, std::to_string(kSize));
  int64_t peak = testsupport::ProcStatusKB("VmHWM:");
  ASSERT_GT(base, 0);
  // The figures are in KiB, so the allowance is 16 MiB against 1 GiB each way.
  EXPECT_LT(peak - base, 16 * 1024) << "peak " << peak << " KiB, before " << base << " KiB";
}

TEST_F(RevProxyTest, SlowStreamReachesTheClientPieceByPiece) {
  // The upstream sends the next line only once the client has the previous one: without the
  // proxy's flushes the lines would wait in the front's buffer and the stream would stall.
  std::mutex m;
  std::condition_variable cv;
  // Number of the last line the client has read; -1 means none yet.
  int client_has = -1;
  bool stalled = false;
  upstream_.Set([&](hs::ResponseWriter& w, hs::Request&) {
    w.header().Set("Content-Type", "text/plain");
    for (int i = 0; i < 5; ++i) {
      (void)w.Write("line-" + std::to_string(i) + "\n");
      w.Flush();
      std::unique_lock lk(m);
      // After line i the upstream waits until the client reports i. The time limit turns a stall
      // into a failed check instead of a hang.
      if (!cv.wait_for(lk, 20s, [&] { return client_has >= i; })) {
        stalled = true;
        return;
      }
    }
  });
  int fd = testsupport::Dial(front_.port(), 30);
  ASSERT_GE(fd, 0);
  std::string req = "GET /p/log?follow=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(testsupport::SendAll(fd, req));
  std::string got;
  for (int i = 0; i < 5; ++i) {
    // The text accumulates over the rounds, so it still includes the response head for the check
    // on chunked encoding.
    ASSERT_TRUE(testsupport::ReadUntil(fd, got, "line-" + std::to_string(i) + "\n")) << got;
    std::lock_guard lk(m);
    client_has = i;
    cv.notify_all();
  }
  ::close(fd);
  EXPECT_FALSE(stalled);
  // The upstream states no length, so the front has to frame the body in chunks.
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_TRUE(Eventually([&] { return active_ == 0; }));
}

TEST_F(RevProxyTest, ClientGoneEndsTheUpstreamRequest) {
  // A follower that has sent its first line and then waits: only the proxy noticing its
  // client's departure can end the upstream request.
  std::atomic<bool> upstream_saw_close{false};
  std::atomic<bool> upstream_done{false};
  upstream_.Set([&](hs::ResponseWriter& w, hs::Request& r) {
    (void)w.Write("first\n");
    w.Flush();
    // A true result is taken as the requester having gone; the 60 seconds bound the wait.
    if (r.WaitDone(60s)) upstream_saw_close = true;
    // Set last, so once a test sees it, the outcome above is already final.
    upstream_done = true;
  });
  // The first round keeps the default flush interval, the second sets it to 0.
  for (bool via_flush : {true, false}) {
    SCOPED_TRACE(via_flush ? "periodic flush" : "flush after every piece");
    rp::Options o;
    if (!via_flush) o.flush_interval = 0ms;
    UseProxy(o);
    upstream_saw_close = false;
    upstream_done = false;
    int fd = testsupport::Dial(front_.port(), 30);
    ASSERT_GE(fd, 0);
    std::string req = "GET /p/log HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(testsupport::SendAll(fd, req));
    std::string got;
    ASSERT_TRUE(testsupport::ReadUntil(fd, got, "first\n")) << got;
    // The front's handler is still inside the proxy, so the close that follows hits a request in
    // progress.
    EXPECT_EQ(active_, 1);
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return upstream_done.load(); }));
    EXPECT_TRUE(upstream_saw_close);
    // The count must be back at 0 before the next round, which expects exactly 1.
    EXPECT_TRUE(Eventually([&] { return active_ == 0; }));
  }
}

}  // namespace
