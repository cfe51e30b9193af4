// Downloads over TLS whose clients stop reading: HTTP/2 streams under a zero window and
// HTTP/1.1 connections that never read. A stalled reader costs its connection's buffers, not a
// thread: the handlers return, the threads and memory stay flat, other clients are answered,
// and the stalled connections end at the write stall limit.
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string_view>
#include <thread>

#include "h2_raw_client.hpp"
#include "platform/httpserver/server.hpp"
#include "support/eventually.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
using namespace h2test;
using namespace std::chrono_literals;

constexpr int64_t kImageBytes = int64_t(100) << 20;
constexpr int64_t kBigBytes = int64_t(24) << 20;

int64_t StatusValue(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  return -1;
}

// A TLS client that asks for the image and then never reads.
class StalledHTTP1 {
 public:
  ~StalledHTTP1() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Start(SSL_CTX* ctx, uint16_t port, std::string_view path = "/image") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive buffer, so the server meets the stall early.
    int small = 16 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    return SSL_write(ssl_, req.data(), int(req.size())) == int(req.size());
  }
  // Reads the whole answer at a steady pace of `step` bytes every `pause`; returns the body
  // bytes taken once the connection closes (the answer asks for the close).
  int64_t ReadPaced(size_t step, std::chrono::milliseconds pause) {
    std::string all;
    std::vector<char> buf(step);
    for (;;) {
      size_t got = 0;
      while (got < step) {
        int k = SSL_read(ssl_, buf.data(), int(step - got));
        if (k <= 0) {
          auto head = all.find("\r\n\r\n");
          return head == std::string::npos ? -1 : int64_t(all.size() - head - 4);
        }
        all.append(buf.data(), size_t(k));
        got += size_t(k);
      }
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kova-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto r = testsupport::Run("cd " + testsupport::ShellQuote(dir_.string()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                              "-subj /CN=127.0.0.1 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // A sparse image: its bytes cost no disk.
    image_ = (dir_ / "image").string();
    int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kImageBytes), 0);
    ::close(fd);
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(client_ctx_, alpn, 9);
  }
  // Starts the server with the given write stall limit (and the limit of the writes a handler
  // waits on where that is zero).
  void StartServer(std::chrono::milliseconds stall_limit, std::chrono::milliseconds handler_limit = 60s) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "c.pem").string());
    ctx->use_private_key_file((dir_ / "k.pem").string(), boost::asio::ssl::context::pem);
    ASSERT_TRUE(hs::EnableHTTP2(*ctx).has_value());
    hs::ServerOptions opts;
    opts.write_idle_timeout = stall_limit;
    opts.handler_write_timeout = handler_limit;
    opts.idle_handler_timeout = 200ms;
    server_ = std::make_unique<hs::Server>(
        [this](hs::ResponseWriter& w, hs::Request& r) {
          if (r.url.Path == "/stream") {
            // An answer written piece by piece, not from a file, more than the socket buffers
            // hold.
            const std::string piece(64 << 10, 's');
            for (int i = 0; i < 256; ++i)
              if (!w.Write(piece)) break;
            return;
          }
          if (r.url.Path == "/big") {
            // One large write, which the server sends in many steps.
            w.header().Set("Connection", "close");
            w.header().Set("Content-Length", std::to_string(kBigBytes));
            (void)w.Write(std::string(size_t(kBigBytes), 'b'));
            return;
          }
          if (r.url.Path != "/image") {
            (void)w.Write("small " + r.proto);
            return;
          }
          int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return hs::Error(w, "no image", 500);
          w.header().Set("Content-Type", "application/octet-stream");
          w.header().Set("Content-Length", std::to_string(kImageBytes));
          (void)w.WriteFile(fd, 0, kImageBytes);
          ::close(fd);
        },
        opts);
    auto p = server_->ListenTLS("127.0.0.1:0", ctx);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    ASSERT_TRUE(server_->Start().has_value());
    ::malloc_trim(0);
    threads0_ = StatusValue("Threads:");
    rss0_ = StatusValue("VmRSS:");
  }
  void TearDown() override {
    if (server_) server_->Stop();
    SSL_CTX_free(client_ctx_);
    std::filesystem::remove_all(dir_);
  }
  // Another client is answered meanwhile, over both protocols.
  void OthersAreServed() {
    auto base = "https://127.0.0.1:" + std::to_string(port_) + "/";
    EXPECT_EQ(testsupport::Run("curl -sk --max-time 10 --http2 " + base + " 2>&1").out, "small HTTP/2.0");
    EXPECT_EQ(testsupport::Run("curl -sk --max-time 10 --http1.1 " + base + " 2>&1").out, "small HTTP/1.1");
  }
  // Threads and memory stay flat: the handlers have returned.
  void Flat() {
    EXPECT_TRUE(testsupport::Eventually([&] { return server_->HandlerThreads() <= 8; }, 20s))
        << server_->HandlerThreads() << " handler threads";
    EXPECT_LT(StatusValue("Threads:") - threads0_, 40);
    ::malloc_trim(0);
    EXPECT_LT(StatusValue("VmRSS:") - rss0_, 100 * 1024) << "KiB more";
  }

  std::filesystem::path dir_;
  std::string image_;
  std::unique_ptr<hs::Server> server_;
  uint16_t port_ = 0;
  SSL_CTX* client_ctx_ = nullptr;
  int64_t threads0_ = 0, rss0_ = 0;
};

// A stall limit far beyond the test: only the handlers' return can make the threads flat.
TEST_F(StallTest, HTTP2StreamsUnderAZeroWindowHoldNoThread) {
  StartServer(10min);
  constexpr int kConns = 4, kStreams = 240;
  std::vector<std::unique_ptr<RawH2>> conns;
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<RawH2>();
    ASSERT_TRUE(c->Connect(port_));
    // A zero initial window, never raised: no answer byte may be sent.
    ASSERT_TRUE(c->Hello(std::string("\x00\x04", 2) + Be32(0)));
    for (uint32_t s = 0; s < kStreams; ++s) ASSERT_TRUE(c->Request(1 + 2 * s, "GET", "/image", true));
    conns.push_back(std::move(c));
  }
  // Every stream's head comes: its handler ran.
  for (auto& c : conns) {
    for (int heads = 0; heads < kStreams; ++heads) ASSERT_TRUE(c->Until(kHeaders, std::nullopt, 20s)) << heads;
  }
  Flat();
  OthersAreServed();
  // The clients go: their connections, streams and files end.
  conns.clear();
  EXPECT_TRUE(testsupport::Eventually([&] { return server_->OpenConnections() == 0; }, 20s));
}

TEST_F(StallTest, HTTP1DownloadsNeverReadHoldNoThread) {
  StartServer(10min);
  constexpr int kConns = 400;
  std::vector<std::unique_ptr<StalledHTTP1>> conns;
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<StalledHTTP1>();
    ASSERT_TRUE(c->Start(client_ctx_, port_)) << i;
    conns.push_back(std::move(c));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return server_->OpenConnections() >= size_t(kConns); }, 20s));
  Flat();
  OthersAreServed();
  conns.clear();
  EXPECT_TRUE(testsupport::Eventually([&] { return server_->OpenConnections() == 0; }, 20s));
}

// With a short stall limit, stalled connections of both kinds end by themselves.
TEST_F(StallTest, StalledConnectionsEndAtTheStallLimit) {
  StartServer(1s);
  RawH2 h2;
  ASSERT_TRUE(h2.Connect(port_));
  ASSERT_TRUE(h2.Hello(std::string("\x00\x04", 2) + Be32(0)));
  for (uint32_t s = 0; s < 5; ++s) ASSERT_TRUE(h2.Request(1 + 2 * s, "GET", "/image", true));
  std::vector<std::unique_ptr<StalledHTTP1>> h1;
  for (int i = 0; i < 5; ++i) {
    h1.push_back(std::make_unique<StalledHTTP1>());
    ASSERT_TRUE(h1.back()->Start(client_ctx_, port_));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return server_->OpenConnections() == 0; }, 30s))
      << server_->OpenConnections() << " still open";
  while (h2.Read(10s)) {
  }
  EXPECT_TRUE(h2.Closed());
  OthersAreServed();
}

// An HTTP/2 answer written piece by piece to a client whose window stays shut: the write
// fails at the stall limit, the stream is reset and the handler's thread is free again.
TEST_F(StallTest, AStreamedHTTP2AnswerFailsAtTheStallLimit) {
  StartServer(1s);
  RawH2 c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Hello(std::string("\x00\x04", 2) + Be32(0)));
  for (uint32_t s = 0; s < 8; ++s) ASSERT_TRUE(c.Request(1 + 2 * s, "GET", "/stream", true));
  for (uint32_t s = 0; s < 8; ++s) {
    auto f = c.Until(kRstStream, std::nullopt, 30s);
    ASSERT_TRUE(f) << "stream reset " << s;
    EXPECT_EQ(ReadBe32(f->payload, 0), 0x8u);  // CANCEL
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return server_->HandlerThreads() <= 8; }, 20s));
  // The connection itself goes on.
  ASSERT_TRUE(c.Request(17, "GET", "/", true));
  EXPECT_TRUE(c.Until(kHeaders, 17u, 10s));
}

// Without a write stall limit (the controller's server), an answer streamed piece by piece to a
// client that stopped reading still ends at the handler write limit, over both protocols: the
// HTTP/1.1 connections close, the HTTP/2 streams are reset, and the handlers' threads are free.
TEST_F(StallTest, StreamedAnswersEndAtTheHandlerLimitWithoutAStallLimit) {
  StartServer(0ms, 1s);
  std::vector<std::unique_ptr<StalledHTTP1>> h1;
  for (int i = 0; i < 6; ++i) {
    h1.push_back(std::make_unique<StalledHTTP1>());
    ASSERT_TRUE(h1.back()->Start(client_ctx_, port_, "/stream")) << i;
  }
  RawH2 h2;
  ASSERT_TRUE(h2.Connect(port_));
  ASSERT_TRUE(h2.Hello(std::string("\x00\x04", 2) + Be32(0)));
  for (uint32_t s = 0; s < 6; ++s) ASSERT_TRUE(h2.Request(1 + 2 * s, "GET", "/stream", true));
  for (uint32_t s = 0; s < 6; ++s) {
    auto f = h2.Until(kRstStream, std::nullopt, 30s);
    ASSERT_TRUE(f) << "stream reset " << s;
    EXPECT_EQ(ReadBe32(f->payload, 0), 0x8u);  // CANCEL
  }
  // Only the HTTP/2 connection stays: it still serves.
  EXPECT_TRUE(testsupport::Eventually([&] { return server_->OpenConnections() == 1; }, 30s))
      << server_->OpenConnections() << " open";
  EXPECT_TRUE(testsupport::Eventually([&] { return server_->HandlerThreads() <= 8; }, 20s))
      << server_->HandlerThreads() << " handler threads";
  ASSERT_TRUE(h2.Request(13, "GET", "/", true));
  EXPECT_TRUE(h2.Until(kHeaders, 13u, 10s));
  OthersAreServed();
}

// The limit is on a stall, not on the answer's length: a client that keeps taking bytes gets a
// long answer whole although it takes several times the limit, with the limit set either way.
TEST_F(StallTest, AnAnswerThatProgressesOutlivesTheLimit) {
  struct Case {
    std::chrono::milliseconds stall_limit, handler_limit;
  };
  for (auto c : {Case{1s, 60s}, Case{0ms, 1s}}) {
    SCOPED_TRACE(std::to_string(c.stall_limit.count()) + " ms stall limit");
    StartServer(c.stall_limit, c.handler_limit);
    StalledHTTP1 reader;
    ASSERT_TRUE(reader.Start(client_ctx_, port_, "/big"));
    // 256 KiB every 40 ms: the answer takes about three seconds, each pause far under the limit.
    EXPECT_EQ(reader.ReadPaced(256 << 10, 40ms), kBigBytes);
    server_->Stop();
    server_.reset();
  }
}

}  // namespace
