// The HTTP server against real clients: curl for the ordinary traffic (keep-alive, chunked and
// streamed answers, uploads, oversized headers, blocking and faulting handlers) and a raw TCP
// socket for request lines that curl would never send.
#include <utility>

#include "platform/httpserver/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/router/router.hpp"
#include "support/proc.hpp"
#include "support/raw_conn.hpp"

namespace {

namespace hs = platform::httpserver;
using hs::Request;
using hs::ResponseWriter;

std::filesystem::path TempDir() {
  auto d = std::filesystem::temp_directory_path() /
           ("kova-http-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(d);
  return d;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    auto& r = router_;
    r.HandleFunc("/hello", [](ResponseWriter& w, Request&) { (void)w.Write("hello\n"); });
    r.HandleFunc("/stream", [](ResponseWriter& w, Request&) {
      for (int i = 1; i <= 3; ++i) {
        (void)w.Write("part" + std::to_string(i) + "\n");
        w.Flush();
      }
    });
    r.HandleFunc("/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(100000, 'b')); });
    r.HandleFunc("/sized", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Length", "100000");
      (void)w.Write(std::string(100000, 's'));
    });
    r.HandleFunc("/status", [](ResponseWriter& w, Request&) {
      w.header().Set("X-Before", "1");
      w.WriteHeader(418);
      w.header().Set("X-After", "1");  // too late: not sent
      (void)w.Write("teapot");
    });
    r.HandleFunc("/block", [this](ResponseWriter& w, Request& req) {
      entered_ = true;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!released_ && std::chrono::steady_clock::now() < until) {
        if (req.WaitDone(std::chrono::milliseconds(20))) {
          client_gone_ = true;
          return;
        }
      }
      (void)w.Write(released_ ? "released" : "timeout");
    });
    r.HandleFunc("/throw", [](ResponseWriter& w, Request&) -> void {
      throw std::runtime_error("handler fault");
    });
    r.HandleFunc("/throw-late", [](ResponseWriter& w, Request&) -> void {
      (void)w.Write("partial");
      w.Flush();
      throw std::runtime_error("late fault");
    });
    r.HandleFunc("/abort", [](ResponseWriter&, Request&) -> void { throw hs::AbortHandler(); });
    r.HandleFunc("/echo", [](ResponseWriter& w, Request& req) {
      auto b = req.ReadAll();
      if (!b) {
        hs::Error(w, b.error().text(), 413);
        return;
      }
      (void)w.Write("len=" + std::to_string(b->size()) + " cl=" + std::to_string(req.content_length) +
                    " head=" + b->substr(0, 8));
    }).BodyLimit(8 << 20);
    r.HandleFunc("/headersize", [](ResponseWriter& w, Request& req) {
      (void)w.Write(std::to_string(req.header.Get("X-Big").size()));
    });
    r.HandleFunc("/info", [](ResponseWriter& w, Request& req) {
      (void)w.Write(req.method + " " + req.url.Path + " q=" + req.url.Query().Get("q") + " " + req.proto);
    });
    hs::ServerOptions o;
    o.error_log = [this](std::string_view s) {
      std::lock_guard lk(log_mu_);
      log_ += std::string(s) + "\n";
    };
    server_ = std::make_unique<hs::Server>(router_.AsHandler(), o);
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value()) << p.error().text();
    port_ = *p;
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lk(log_mu_);
      std::cerr << "server log:\n" << log_;
    }
    released_ = true;
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string Curl(const std::string& args) { return testsupport::Run("curl -s " + args).out; }

  // Sends raw bytes and returns everything the server answers until it closes.
  std::string Raw(const std::string& bytes) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(s, boost::asio::buffer(bytes));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  std::filesystem::path dir_;
  platform::router::Router router_;
  std::unique_ptr<hs::Server> server_;
  uint16_t port_ = 0;
  std::string base_;
  std::atomic<bool> entered_{false}, released_{false}, client_gone_{false};
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  auto r = testsupport::Run("curl -sv " + base_ + "/hello " + base_ + "/hello " + base_ + "/info?q=x%20y");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Connection: close"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< Content-Length: 6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< Content-Type: text/plain; charset=utf-8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GET /info q=x y HTTP/1.1"), std::string::npos) << r.out;
  // HTTP/1.0 without keep-alive gets its answer and a closed connection.
  auto r10 = testsupport::Run("curl -sv --http1.0 " + base_ + "/hello");
  EXPECT_NE(r10.out.find("HTTP/1.0 200 OK"), std::string::npos) << r10.out;
  EXPECT_NE(r10.out.find("Closing connection"), std::string::npos) << r10.out;
}

TEST_F(ServerTest, ChunkedStreamedAndSizedAnswers) {
  auto s = Curl("-i --raw " + base_ + "/stream");
  EXPECT_NE(s.find("Transfer-Encoding: chunked"), std::string::npos) << s;
  EXPECT_NE(s.find("6\r\npart1\n\r\n6\r\npart2\n\r\n6\r\npart3\n\r\n0\r\n\r\n"), std::string::npos) << s;
  auto big = Curl("-i --raw " + base_ + "/big");
  EXPECT_NE(big.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(Curl(base_ + "/big"), std::string(100000, 'b'));
  auto sized = Curl("-i " + base_ + "/sized");
  EXPECT_NE(sized.find("Content-Length: 100000"), std::string::npos);
  EXPECT_EQ(sized.find("Transfer-Encoding"), std::string::npos);
  auto st = Curl("-i " + base_ + "/status");
  EXPECT_NE(st.find("HTTP/1.1 418 I'm a teapot"), std::string::npos) << st;
  EXPECT_NE(st.find("X-Before: 1"), std::string::npos);
  EXPECT_EQ(st.find("X-After"), std::string::npos);
  // HEAD: the headers of GET, no body.
  auto head = testsupport::Run("curl -sI " + base_ + "/hello").out;
  EXPECT_NE(head.find("Content-Length: 6"), std::string::npos) << head;
}

TEST_F(ServerTest, BlockedHandlerHoldsNoOtherRequest) {
  std::string blocked_out;
  std::thread t([&] { blocked_out = Curl(base_ + "/block"); });
  while (!entered_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // While it blocks, other requests (sequential and concurrent) are answered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl(base_ + "/hello"), "hello\n");
  std::vector<std::thread> par;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    par.emplace_back([&] {
      if (Curl(base_ + "/hello") == "hello\n") ++good;
    });
  for (auto& p : par) p.join();
  EXPECT_EQ(good.load(), 8);
  released_ = true;
  t.join();
  EXPECT_EQ(blocked_out, "released");
}

TEST_F(ServerTest, HandlerLearnsThatTheClientHasGone) {
  auto r = testsupport::Run("curl -s --max-time 1 " + base_ + "/block");
  EXPECT_EQ(r.exit_code, 28);  // curl's time-out
  for (int i = 0; i < 500 && !client_gone_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client_gone_.load());
}

TEST_F(ServerTest, FaultingHandlersDoNotEndTheProcess) {
  auto r = Curl("-i " + base_ + "/throw");
  EXPECT_NE(r.find("HTTP/1.1 500 Internal Server Error"), std::string::npos) << r;
  EXPECT_NE(r.find("Internal Server Error\n"), std::string::npos);
  {
    std::lock_guard lk(log_mu_);
    EXPECT_NE(log_.find("handler fault"), std::string::npos) << log_;
  }
  // A fault after the answer began closes the connection; an abort closes it silently.
  auto late = testsupport::Run("curl -s " + base_ + "/throw-late");
  EXPECT_NE(late.exit_code, 0);
  auto ab = testsupport::Run("curl -s " + base_ + "/abort");
  EXPECT_EQ(ab.exit_code, 52) << ab.out;  // empty reply from server
  EXPECT_EQ(Curl(base_ + "/hello"), "hello\n");
}

TEST_F(ServerTest, HeaderLimitIsAboutOneMegabyte) {
  auto write = [&](const std::string& name, size_t n) {
    auto p = dir_ / name;
    std::ofstream(p) << "X-Big: " << std::string(n, 'a') << "\n";
    return p.string();
  };
  std::string ok_file = write("ok.txt", 900000);
  EXPECT_EQ(Curl("-H @" + ok_file + " " + base_ + "/headersize"), "900000");
  // curl itself refuses to send a header over 1 MB, so the oversized one goes over a raw socket.
  std::string r = Raw("GET /headersize HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << r.substr(0, 200);
  // The server goes on serving.
  EXPECT_EQ(Curl(base_ + "/hello"), "hello\n");
}

TEST_F(ServerTest, MalformedRequestsAre400) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/1.1 extra\r\nHost: a\r\n\r\n",
      "GET /hello\r\n\r\n",
      "GET /hello HTTP/9.z\r\nHost: a\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET hello HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",  // no Host
      "GET /hello HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
  };
  for (const char* c : cases) {
    std::string out = Raw(c);
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c << " -> " << out;
  }
  std::string ex = Raw("GET /hello HTTP/1.1\r\nHost: a\r\nExpect: something-else\r\n\r\n");
  EXPECT_EQ(ex.rfind("HTTP/1.1 417 Expectation Failed\r\n", 0), 0u) << ex;
  // Pipelined requests on one connection are answered in order.
  std::string two = Raw("GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("hello\n"), std::string::npos) << two;
  EXPECT_NE(two.find("GET /info q= HTTP/1.1"), std::string::npos) << two;
}

TEST_F(ServerTest, BodiesAreStreamedWithLimits) {
  auto big = dir_ / "body.bin";
  std::ofstream(big) << std::string(3 << 20, 'x');
  // Over 1 MB curl asks "Expect: 100-continue" first.
  auto r = testsupport::Run("curl -sv --data-binary @" + big.string() + " " + base_ + "/echo");
  EXPECT_NE(r.out.find("len=3145728 cl=3145728 head=xxxxxxxx"), std::string::npos) << r.out.substr(r.out.size() - 300);
  EXPECT_NE(r.out.find("100 Continue"), std::string::npos);
  auto ch = Curl("-H 'Transfer-Encoding: chunked' --data-binary @" + big.string() + " " + base_ + "/echo");
  EXPECT_EQ(ch, "len=3145728 cl=-1 head=xxxxxxxx");
  auto huge = dir_ / "huge.bin";
  std::ofstream(huge) << std::string(9 << 20, 'y');
  auto over = Curl("-i --data-binary @" + huge.string() + " " + base_ + "/echo");
  EXPECT_NE(over.find("HTTP/1.1 413"), std::string::npos) << over.substr(0, 300);
  EXPECT_NE(over.find("http: request body too large"), std::string::npos);
  // A handler that ignores a small body leaves the connection usable.
  auto r2 = testsupport::Run("curl -sv -d abc " + base_ + "/hello " + base_ + "/hello");
  EXPECT_NE(r2.out.find("Re-using existing connection"), std::string::npos) << r2.out;
}

// One kept-alive connection through the ways a client's bytes arrive after an answer: the
// next request after a pause, in pieces, pipelined, sent before the answer was read, a body
// larger than the first read, and the client's end arriving with its last request. Each answer must come (a read wait that missed new bytes
// would leave the client waiting: the socket's receive limit fails the case instead).
TEST_F(ServerTest, KeptAliveConnectionSeesEveryNextRequest) {
  namespace asio = boost::asio;
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string body(200000, 'z');
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Step {
    std::vector<std::string> pieces;  // written with a pause between them
    std::vector<std::string> answers;  // bodies expected, in order
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  auto repeat = [](Step s, int n) { return std::vector<Step>(size_t(n), s); };
  std::vector<Case> cases = {
      {"one at a time", repeat({{hello}, {"hello\n"}}, 20)},
      {"in pieces", repeat({{"GET /hel", "lo HTTP/1.1\r\nHo", "st: a\r\n\r\n"}, {"hello\n"}}, 3)},
      {"pipelined, then one more", {{{hello + hello}, {"hello\n", "hello\n"}}, {{hello}, {"hello\n"}}}},
      {"next sent before the answer is read", {{{hello, hello}, {"hello\n", "hello\n"}}, {{hello}, {"hello\n"}}}},
      {"large body, then a small request",
       {{{post}, {"len=200000 cl=200000 head=zzzzzzzz"}}, {{hello}, {"hello\n"}}, {{post}, {"len=200000 cl=200000 head=zzzzzzzz"}}}},
  };
  for (auto& c : cases) {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    s.set_option(asio::ip::tcp::no_delay(true));
    timeval limit{10, 0};
    ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::string in;
    size_t step = 0;
    for (auto& st : c.steps) {
      ++step;
      for (size_t i = 0; i < st.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::write(s, asio::buffer(st.pieces[i]));
      }
      for (auto& want : st.answers) {
        // One answer: its header, then Content-Length bytes.
        // Plain recv: its receive limit (SO_RCVTIMEO) holds, where asio's reads would wait on.
        size_t end;
        char buf[65536];
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
          ASSERT_GT(n, 0) << c.what << ", step " << step << ": " << std::strerror(errno);
          in.append(buf, size_t(n));
        }
        auto cl = in.find("Content-Length: ");
        ASSERT_NE(cl, std::string::npos) << in;
        size_t len = std::stoul(in.substr(cl + 16));
        while (in.size() < end + 4 + len) {
          ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
          ASSERT_GT(n, 0) << c.what << ", step " << step << ": " << std::strerror(errno);
          in.append(buf, size_t(n));
        }
        EXPECT_EQ(in.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.what << ": " << in.substr(0, 100);
        EXPECT_EQ(in.substr(end + 4, len), want) << c.what << ", step " << step;
        in.erase(0, end + 4 + len);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(in, "") << c.what;
  }
  // A client that half-closes right after its request (both arrive in one read): the answer
  // comes, then the server sees the end and closes (it must not wait for bytes that the
  // client will never send).
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port_});
  timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  // Corked, the request leaves with the end in one segment: the server sees both at once.
  int cork = 1;
  ASSERT_EQ(::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
  asio::write(s, asio::buffer(hello));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  EXPECT_EQ(n, 0) << "no end of the connection: " << std::strerror(errno);
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\nhello\n")) << all;
}

}  // namespace

namespace {

// The I/O threads listen on one port with a socket each; the port is still taken for anyone
// else, a second server and a plain socket alike, and every thread's socket serves.
TEST(ServerListen, PortSharedByTheIOThreadsOnlyAndEachServes) {
  namespace asio = boost::asio;
  hs::ServerOptions o;
  o.io_threads = 4;
  hs::Server server([](hs::ResponseWriter& w, hs::Request&) { (void)w.Write("one"); }, o);
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  std::string addr = "127.0.0.1:" + std::to_string(*port);

  hs::Server second([](hs::ResponseWriter& w, hs::Request&) { (void)w.Write("two"); }, o);
  auto taken = second.Listen(addr);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "listen tcp " + addr + ": bind: Address already in use");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);

  // Many connections at once, so the kernel hands some to every listening socket.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < 8; ++k)
        if (testsupport::Run("curl -s -m 10 http://" + addr + "/").out == "one") ++good;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 64);
  server.Stop();
  // Once stopped, the port is free again.
  hs::Server third([](hs::ResponseWriter& w, hs::Request&) { (void)w.Write("three"); }, o);
  auto again = third.Listen(addr);
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

// One I/O thread: a request is served on it, and while a handler blocks there, another thread
// takes over the other connections; with the takeover off, requests go to the handler pool.
// Either way a blocked handler holds no other request, and the server goes on serving after.
TEST(ServerOneLoop, BlockedHandlerOnTheIOThreadHoldsNoOtherRequest) {
  for (auto after : {std::chrono::microseconds(1000), std::chrono::microseconds(0)}) {
    SCOPED_TRACE("loop_takeover_after " + std::to_string(after.count()) + "us");
    std::atomic<bool> entered{false}, released{false};
    std::atomic<int> served{0};
    hs::ServerOptions o;
    o.io_threads = 1;
    o.loop_takeover_after = after;
    hs::Server server(
        [&](hs::ResponseWriter& w, hs::Request& req) {
          if (req.url.Path == "/block") {
            entered = true;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!released && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            (void)w.Write(released ? "released" : "timeout");
            return;
          }
          ++served;
          (void)w.Write("hi");
        },
        o);
    auto port = server.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    ASSERT_TRUE(server.Start().has_value());
    std::string base = "http://127.0.0.1:" + std::to_string(*port);
    std::string blocked_out;
    std::thread blocked([&] { blocked_out = testsupport::Run("curl -s -m 30 " + base + "/block").out; });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Keep-alive requests on one connection, then separate and concurrent ones.
    EXPECT_EQ(testsupport::Run("curl -s -m 10 " + base + "/a " + base + "/b " + base + "/c").out, "hihihi");
    std::vector<std::thread> par;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
      par.emplace_back([&] {
        if (testsupport::Run("curl -s -m 10 " + base + "/x").out == "hi") ++good;
      });
    for (auto& p : par) p.join();
    EXPECT_EQ(good.load(), 8);
    released = true;
    blocked.join();
    EXPECT_EQ(blocked_out, "released");
    // The thread that served the blocked request has left the loop or runs it again; one way
    // or the other the server answers, many times over.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(testsupport::Run("curl -s -m 10 " + base + "/y").out, "hi");
    EXPECT_EQ(served.load(), 31);
    server.Stop();
  }
}

// One I/O thread: a handler that blocks on it has its loop taken over by a spare thread. The
// thread it ran on then serves that connection's next requests itself, as a handler task
// would (they arrive within the keep-alive linger), instead of handing the connection back to
// the loop, where each slow one would cost another takeover; the loop meanwhile serves the
// others. After three quick answers in a row the connection is the loop's again.
TEST(ServerOneLoop, ThreadRelievedOfItsLoopServesItsConnectionsNextRequests) {
  std::mutex mu;
  std::map<std::string, std::thread::id> served_on;
  std::atomic<bool> entered{false}, other_served{false};
  hs::ServerOptions o;
  o.io_threads = 1;
  // A grace that the quick requests stay far below even on a loaded machine (the blocking
  // one waits for the takeover, however long).
  o.loop_takeover_after = std::chrono::milliseconds(500);
  o.keep_alive_linger = std::chrono::seconds(5);
  hs::Server server(
      [&](hs::ResponseWriter& w, hs::Request& req) {
        if (req.url.Path == "/slow") {
          entered = true;
          // Blocks until the loop, taken over by then, has served the other connection.
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!other_served && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        {
          std::lock_guard lk(mu);
          served_on[req.url.Path] = std::this_thread::get_id();
        }
        (void)w.Write("done" + req.url.Path + ";");
      },
      o);
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  int a = testsupport::Dial(*port, 10), b = testsupport::Dial(*port, 10);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"; };
  std::string got_a, got_b;
  // Short requests first: each sets the takeover timer or finds it set; the blocking one
  // after them must still be taken over.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(testsupport::SendAll(b, get("/short")));
    ASSERT_TRUE(testsupport::ReadUntil(b, got_b, "done/short;"));
    got_b.clear();
  }
  ASSERT_TRUE(testsupport::SendAll(a, get("/slow")));
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(testsupport::SendAll(b, get("/other")));
  ASSERT_TRUE(testsupport::ReadUntil(b, got_b, "done/other;"));
  other_served = true;
  ASSERT_TRUE(testsupport::ReadUntil(a, got_a, "done/slow;"));
  for (std::string path : {"/next1", "/next2", "/next3", "/next4"}) {
    ASSERT_TRUE(testsupport::SendAll(a, get(path)));
    ASSERT_TRUE(testsupport::ReadUntil(a, got_a, "done" + path + ";"));
  }
  // And the loop still serves the other connection.
  ASSERT_TRUE(testsupport::SendAll(b, get("/other2")));
  ASSERT_TRUE(testsupport::ReadUntil(b, got_b, "done/other2;"));
  ::close(a);
  ::close(b);
  server.Stop();
  std::lock_guard lk(mu);
  // The other request was served while /slow blocked: on the thread that took the loop over.
  EXPECT_NE(served_on["/other"], served_on["/slow"]);
  for (const char* path : {"/next1", "/next2", "/next3"})
    EXPECT_EQ(served_on[path], served_on["/slow"]) << path;
  EXPECT_EQ(served_on["/next4"], served_on["/other"]);
  EXPECT_EQ(served_on["/other2"], served_on["/other"]);
}

// With only four handler tasks allowed, fifty open keep-alive connections that each had an
// answer and now sit idle must not hold any of them: a fifty-first client is still served.
TEST(ServerIdle, IdleKeepAliveConnectionsHoldNoHandlerTask) {
  namespace asio = boost::asio;
  hs::ServerOptions o;
  o.max_handlers = 4;
  hs::Server server([](hs::ResponseWriter& w, hs::Request&) { (void)w.Write("hi"); }, o);
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 50; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(ioc);
    s->connect({asio::ip::make_address("127.0.0.1"), *port});
    asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\nhi") == std::string::npos) {
      size_t n = s->read_some(asio::buffer(buf));
      got.append(buf, n);
    }
    idle.push_back(std::move(s));
  }
  EXPECT_EQ(server.OpenConnections(), 50u);
  EXPECT_LE(server.HandlerThreads(), 4u);
  auto r = testsupport::Run("curl -s -m 10 http://127.0.0.1:" + std::to_string(*port) + "/");
  EXPECT_EQ(r.out, "hi");
  // The idle connections are still usable afterwards.
  asio::write(*idle[0], asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
  std::string tail;
  boost::system::error_code ec;
  char buf[1024];
  for (;;) {
    size_t n = idle[0]->read_some(asio::buffer(buf), ec);
    if (ec) break;
    tail.append(buf, n);
  }
  EXPECT_NE(tail.find("\r\n\r\nhi"), std::string::npos) << tail;
  server.Stop();
}

}  // namespace
