// HTTP/2 clients that break the protocol, written as raw frames: each such connection ends
// with GOAWAY (or its stream with a reset), and the server goes on serving everyone else.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "h2_raw_client.hpp"
#include "platform/httpserver/server.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
using namespace h2test;
using namespace std::chrono_literals;

// Runs a TLS server with a throwaway certificate on a port the system picks, and drives it with
// hand-built HTTP/2 frames. The handler answers with the request's protocol, so the body shows
// which one was negotiated. Each table entry sends its bad frames over a fresh RawH2 connection;
// the loop then waits for the frame that must end it and fetches a page with curl. One server
// lives through a whole test, so damage left by one case shows up in the fetches after it.
class H2AbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kova-h2abuse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto r = testsupport::Run("cd " + testsupport::ShellQuote(dir_.string()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                              "-subj /CN=127.0.0.1 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "c.pem").string());
    ctx->use_private_key_file((dir_ / "k.pem").string(), boost::asio::ssl::context::pem);
    ASSERT_TRUE(hs::EnableHTTP2(*ctx).has_value());
    hs::ServerOptions opts;
    opts.max_header_bytes = 16 << 10;
    server_ = std::make_unique<hs::Server>([](hs::ResponseWriter& w, hs::Request& r) { (void)w.Write("ok " + r.proto); },
                                           opts);
    auto p = server_->ListenTLS("127.0.0.1:0", ctx);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<hs::Server> server_;
  uint16_t port_ = 0;
};

std::string Field(size_t n, char c) { return std::string(n, c); }

TEST_F(H2AbuseTest, ProtocolBreakersEndWithGoAwayAndOthersAreStillServed) {
  struct Case {
    const char* name;
    std::function<void(RawH2&)> abuse;
    uint8_t ends_with;  // GOAWAY, or RST_STREAM for a fault confined to one stream
    uint32_t code = 0;  // the error code it must carry (0: any error)
  } cases[] = {
      {"bad preface", [](RawH2& c) { c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); },
       kGoAway},
      {"frame larger than the advertised maximum",
       [](RawH2& c) {
         c.Hello();
         // 20000 is over 16384, the protocol's initial frame size limit, and a PING payload must
         // be exactly 8 bytes anyway.
         c.Send(Frame9(20000, kPing, 0, 0) + std::string(20000, 'p'));
       },
       kGoAway},
      {"never-ending CONTINUATION with fields",
       [](RawH2& c) {
         c.Hello();
         c.SendFrame(kHeaders, 0, 1, c.Block({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}));
         // Without END_HEADERS the block stays open. Uncompressed, the fifth 4000-byte value
         // brings the total to 20000, past the 16384 set in SetUp; a failed write ends the loop
         // early.
         for (int i = 0; i < 200 && !c.Closed(); ++i)
           if (!c.SendFrame(kContinuation, 0, 1, c.Block({{"x-f" + std::to_string(i), Field(4000, 'c')}}))) break;
       },
       kGoAway},
      {"never-ending empty CONTINUATION",
       [](RawH2& c) {
         c.Hello();
         c.SendFrame(kHeaders, 0, 1, c.Block({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}));
         // Empty frames add no header bytes, so a limit on header size alone would never end this.
         for (int i = 0; i < 5000; ++i)
           if (!c.SendFrame(kContinuation, 0, 1, "")) break;
       },
       kGoAway},
      {"stream id reused",
       [](RawH2& c) {
         c.Hello();
         c.Request(3, "GET", "/", true);
         c.Until(kData, 3u);
         c.Request(3, "GET", "/", true);
       },
       kGoAway},
      {"stream id below one already used",
       [](RawH2& c) {
         c.Hello();
         c.Request(5, "GET", "/", true);
         c.Until(kData, 5u);
         // Opening stream 5 implicitly closes the unused lower client ids, so 1 can no longer be
         // opened.
         c.Request(1, "GET", "/", true);
       },
       kGoAway},
      {"connection window overflow",
       [](RawH2& c) {
         c.Hello();
         // The window starts at 65535; adding 2147483647 takes it past the allowed maximum of
         // 2^31-1.
         c.SendFrame(kWindowUpdate, 0, 0, Be32(0x7fffffff));
       },
       kGoAway},
      {"stream window overflow",
       [](RawH2& c) {
         c.Hello();
         // No END_STREAM, so the client's side of the stream is still open when the update
         // arrives.
         c.Request(1, "POST", "/", false);
         c.SendFrame(kWindowUpdate, 0, 1, Be32(0x7fffffff));
       },
       kRstStream},
      {"rapid resets",
       [](RawH2& c) {
         c.Hello();
         std::string burst;
         for (uint32_t id = 1; id < 2 * 4000; id += 2) {
           // Blocks share one HPACK table, so they must be sent in the order they are encoded.
           std::string block = c.Block({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}});
           burst += Frame9(uint32_t(block.size()), kHeaders, kEndHeaders | kEndStream, id) + block;
           burst += Frame9(4, kRstStream, 0, id) + Be32(8);
         }
         c.Send(burst);
       },
       kGoAway, kEnhanceYourCalm},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawH2 c;
    ASSERT_TRUE(c.Connect(port_));
    tc.abuse(c);
    // Write failures during the abuse are ignored, since the server may close midway; the verdict
    // is the frame read here, with others skipped.
    auto f = c.Until(tc.ends_with, std::nullopt, 10s);
    ASSERT_TRUE(f) << "the connection ended without " << (tc.ends_with == kGoAway ? "GOAWAY" : "RST_STREAM");
    // GOAWAY carries the last stream id in bytes 0-3 and the code in 4-7; RST_STREAM holds only
    // the code.
    uint32_t code = ReadBe32(f->payload, f->type == kGoAway ? 4 : 0);
    EXPECT_NE(code, 0u) << "ended without an error code";
    if (tc.code != 0) {
      EXPECT_EQ(code, tc.code);
    }
    // Others are still served, over both protocols.
    auto r = testsupport::Run("curl -sk --max-time 10 --http2 https://127.0.0.1:" + std::to_string(port_) + "/ 2>&1");
    // A fallback to HTTP/1.1 would also succeed, but with a different body.
    EXPECT_EQ(r.out, "ok HTTP/2.0");
  }
  auto r = testsupport::Run("curl -sk --max-time 10 --http1.1 https://127.0.0.1:" + std::to_string(port_) + "/ 2>&1");
  EXPECT_EQ(r.out, "ok HTTP/1.1");
}

TEST_F(H2AbuseTest, AHeaderListOverTheLimitIsAnswered431) {
  RawH2 c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Hello());
  // Huffman coding shrinks the 20000 bytes to about 12500, under the 16384 limit, so only the
  // uncompressed size can trigger the refusal.
  ASSERT_TRUE(c.Request(1, "GET", "/", true, {{"x-big", Field(20000, 'a')}}));
  auto h = c.Until(kHeaders, 1u);
  ASSERT_TRUE(h);
  auto d = c.Until(kData, 1u);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "431 Request Header Fields Too Large");
  // The connection goes on.
  ASSERT_TRUE(c.Request(3, "GET", "/", true));
  d = c.Until(kData, 3u);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "ok HTTP/2.0");
}

}  // namespace
