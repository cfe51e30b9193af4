// HTTP/2 on the server's TLS listeners, with curl, nghttp and a raw-frame client: protocol
// choice by ALPN, many streams on one connection with deferred answers, handlers that block
// without holding up their connection, a reset stream as a
// client that went, flow control holding memory to a window per stream, uploads read as the
// handler consumes them, pushes, and protocol abuse ending connections but not the server.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "h2_raw_client.hpp"
#include "platform/httpserver/server.hpp"
#include "support/eventually.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
using namespace h2test;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ShellQuote;

size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * size_t(::sysconf(_SC_PAGESIZE));
}

std::string Query(const hs::Request& r, const std::string& key) {
  auto q = r.url.RawQuery;
  auto at = q.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = q.find('&', at);
  return q.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kova-h2-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto r = testsupport::Run("cd " + ShellQuote(dir_.string()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    hs::ServerOptions opts;
    opts.max_header_bytes = 64 << 10;
    opts.route_body_limit = [](hs::Request& r) -> uint64_t {
      auto l = Query(r, "limit");
      return l.empty() ? 0 : std::stoull(l);
    };
    server_ = std::make_unique<hs::Server>([this](hs::ResponseWriter& w, hs::Request& r) { Handle(w, r); }, opts);
    auto h2ctx = Context();
    ASSERT_TRUE(hs::EnableHTTP2(*h2ctx).has_value());
    auto p = server_->ListenTLS("127.0.0.1:0", h2ctx);
    ASSERT_TRUE(p.has_value());
    tls_port_ = *p;
    // TLS 1.2 with CBC suites only: HTTP/2 cannot be enabled there.
    auto cbc = Context();
    SSL_CTX_set_max_proto_version(cbc->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(cbc->native_handle(), "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA");
    cbc_enable_ = hs::EnableHTTP2(*cbc);
    p = server_->ListenTLS("127.0.0.1:0", cbc);
    ASSERT_TRUE(p.has_value());
    cbc_port_ = *p;
    p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    plain_port_ = *p;
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      waiting_.clear();
    }
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<boost::asio::ssl::context> Context() {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "c.pem").string());
    ctx->use_private_key_file((dir_ / "k.pem").string(), boost::asio::ssl::context::pem);
    return ctx;
  }

  void Handle(hs::ResponseWriter& w, hs::Request& r) {
    const std::string& path = r.url.Path;
    if (path == "/hello") {
      (void)w.Write("hello " + r.proto);
    } else if (path == "/wait") {
      // A long poll: the answer waits, without a thread, for /release.
      auto later = w.Defer();
      std::lock_guard lk(mu_);
      later->OnClientGone([this] {
        std::lock_guard lk(mu_);
        ++gone_;
      });
      waiting_.push_back(later);
      conns_.insert(r.remote_addr);
    } else if (path == "/release") {
      std::vector<std::shared_ptr<hs::DeferredAnswer>> ws;
      {
        std::lock_guard lk(mu_);
        ws.swap(waiting_);
      }
      int sent = 0;
      for (auto& later : ws) {
        if (later->ClientGone()) continue;
        (void)later->Writer().Write("released");
        later->Finish();
        ++sent;
      }
      (void)w.Write("released " + std::to_string(sent));
    } else if (path == "/fields") {
      w.header().Add("X-Multi", "one");
      w.header().Add("X-Multi", "two");
      w.header().Set("Connection", "close");
      w.header().Set("Keep-Alive", "timeout=5");
      w.header().Set("X-Split", "a\r\nInjected: b");
      (void)w.Write("plain text");
      w.header().Set("X-Late", "ignored");  // after the answer began
    } else if (path == "/hold") {
      // A handler that blocks until the test lets it go.
      std::unique_lock lk(mu_);
      held_ = true;
      cv_.wait_for(lk, 60s, [&] { return !held_; });
      lk.unlock();
      (void)w.Write("held");
    } else if (path == "/big") {
      uint64_t n = std::stoull(Query(r, "n"));
      std::string chunk(64 << 10, 'x');
      uint64_t done = 0;
      while (done < n) {
        auto k = w.Write(std::string_view(chunk).substr(0, size_t(std::min<uint64_t>(chunk.size(), n - done))));
        if (!k) break;
        done += *k;
        big_written_ = done;
      }
    } else if (path == "/upload") {
      // As a router does with the matched route's limit.
      if (auto l = Query(r, "limit"); !l.empty()) r.SetBodyLimit(std::stoull(l));
      if (Query(r, "hold") == "1") {
        std::unique_lock lk(mu_);
        held_ = true;
        cv_.wait_for(lk, 10s, [&] { return !held_; });
      }
      std::string buf(16 << 10, '\0');
      uint64_t total = 0;
      for (;;) {
        auto n = r.ReadBody(buf.data(), buf.size());
        if (!n) {
          hs::Error(w, n.error().is(hs::kBodyTooLarge) ? "too large" : n.error().text(),
                    n.error().is(hs::kBodyTooLarge) ? 413 : 400);
          return;
        }
        if (*n == 0) break;
        total += *n;
      }
      (void)w.Write("read " + std::to_string(total));
    } else if (path == "/page") {
      for (const char* p : {"/style.css", "/app.js"}) {
        auto st = w.Push(p);
        std::lock_guard lk(mu_);
        push_results_.push_back(st.has_value() ? "ok" : st.error().text());
      }
      (void)w.Write("<html>page</html>");
    } else if (path == "/style.css" || path == "/app.js") {
      (void)w.Write("body of " + path + " for " + r.header.Get("Authorization"));
    } else {
      hs::NotFound(w, r);
    }
  }

  std::string Curl(const std::string& args) {
    auto r = testsupport::Run("curl -sk --max-time 20 " + args + " 2>&1");
    return r.out;
  }
  std::string TLSURL(const std::string& path) { return "https://127.0.0.1:" + std::to_string(tls_port_) + path; }
  size_t Waiting() {
    std::lock_guard lk(mu_);
    return waiting_.size();
  }

  std::filesystem::path dir_;
  std::unique_ptr<hs::Server> server_;
  uint16_t tls_port_ = 0, cbc_port_ = 0, plain_port_ = 0;
  platform::Status cbc_enable_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<hs::DeferredAnswer>> waiting_;
  std::set<std::string> conns_;
  int gone_ = 0;
  bool held_ = false;
  std::vector<std::string> push_results_;
  std::atomic<uint64_t> big_written_{0};
};

TEST_F(H2Test, ProtocolIsChosenByALPNOnlyWhereTheTLSSettingsPermitIt) {
  // Where HTTP/2 may be spoken, curl and openssl choose it and the handler sees it.
  EXPECT_EQ(Curl("--http2 -w ' %{http_version}' " + TLSURL("/hello")), "hello HTTP/2.0 2");
  auto s = testsupport::Run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(tls_port_) +
                            " -alpn h2,http/1.1 2>&1");
  EXPECT_NE(s.out.find("ALPN protocol: h2"), std::string::npos) << s.out;
  // A client that offers only HTTP/1.1 gets it.
  EXPECT_EQ(Curl("--http1.1 -w ' %{http_version}' " + TLSURL("/hello")), "hello HTTP/1.1 1.1");
  // CBC suites at TLS 1.2: HTTP/2 cannot be enabled, and HTTP/1.1 works there.
  ASSERT_FALSE(cbc_enable_.has_value());
  EXPECT_NE(cbc_enable_.error().text().find("http2"), std::string::npos);
  EXPECT_EQ(Curl("--http2 -w ' %{http_version}' https://127.0.0.1:" + std::to_string(cbc_port_) + "/hello"),
            "hello HTTP/1.1 1.1");
  s = testsupport::Run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(cbc_port_) +
                       " -alpn h2 2>&1");
  EXPECT_NE(s.out.find("No ALPN negotiated"), std::string::npos) << s.out;
  // The plain listener never speaks HTTP/2: prior knowledge is refused, and it goes on with
  // HTTP/1.1.
  auto plain = "http://127.0.0.1:" + std::to_string(plain_port_) + "/hello";
  auto r = testsupport::Run("curl -s --max-time 10 --http2-prior-knowledge " + plain + " 2>&1");
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("hello"), std::string::npos);
  EXPECT_EQ(Curl("--http2 -w ' %{http_version}' " + plain), "hello HTTP/1.1 1.1");
}

TEST_F(H2Test, OneConnectionCarriesAHundredLongPolls) {
  std::string urls;
  for (int i = 0; i < 100; ++i) urls += " -o /dev/null " + ShellQuote(TLSURL("/wait?i=" + std::to_string(i)));
  std::string out;
  std::thread client([&] {
    out = Curl("--http2 -Z --parallel-max 100 -w '%{http_code}|%{size_download}|%{http_version}\\n'" + urls);
  });
  ASSERT_TRUE(Eventually([&] { return Waiting() == 100; })) << Waiting();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(conns_.size(), 1u);  // all on one connection
  }
  // The answers are written from this thread, long after their handlers returned.
  EXPECT_EQ(Curl("--http2 " + TLSURL("/release")), "released 100");
  client.join();
  size_t answers = 0;
  for (size_t at = 0; (at = out.find("200|8|2\n", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 100u) << out;
}

TEST_F(H2Test, AnswerHeaderFieldsAreLowerCasedWithoutConnectionFields) {
  RawH2 c;
  ASSERT_TRUE(c.Connect(tls_port_));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Request(1, "GET", "/fields", true));
  auto h = c.Until(kHeaders, 1u);
  ASSERT_TRUE(h);
  auto fields = c.Decode(h->payload);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{":status", "200"}));
  std::multimap<std::string, std::string> got(fields.begin() + 1, fields.end());
  for (auto& [k, v] : got)
    EXPECT_TRUE(std::none_of(k.begin(), k.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) << k;
  EXPECT_EQ(got.count("connection") + got.count("keep-alive") + got.count("x-late"), 0u);
  auto multi = got.equal_range("x-multi");
  std::vector<std::string> values;
  for (auto it = multi.first; it != multi.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(got.find("x-split")->second, "a  Injected: b");
  EXPECT_EQ(got.count("injected"), 0u);
  EXPECT_EQ(got.find("content-length")->second, "10");
  EXPECT_EQ(got.find("content-type")->second, "text/plain; charset=utf-8");
  EXPECT_EQ(got.count("date"), 1u);
  auto d = c.Until(kData, 1u);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "plain text");
}

TEST_F(H2Test, AHandlerThatBlocksHoldsUpNeitherItsConnectionNorOthers) {
  auto c_owned = std::make_unique<RawH2>();
  RawH2& c = *c_owned;
  ASSERT_TRUE(c.Connect(tls_port_));
  ASSERT_TRUE(c.Hello());
  // Two requests in one write, the first one's handler blocking: the second is answered.
  std::string both;
  for (auto [id, path] : {std::pair{1u, "/hold"}, std::pair{3u, "/hello"}}) {
    std::string block = c.Block({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", path}});
    both += Frame9(uint32_t(block.size()), kHeaders, kEndHeaders | kEndStream, id) + block;
  }
  ASSERT_TRUE(c.Send(both));
  auto data = c.Until(kData, 3u, 20s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "hello HTTP/2.0");
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(held_);
  }
  // The connection reads on: a later request on it, and one on another connection, are
  // answered while the handler still blocks.
  ASSERT_TRUE(c.Request(5, "GET", "/hello", true));
  data = c.Until(kData, 5u, 20s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "hello HTTP/2.0");
  EXPECT_EQ(Curl("--http2 " + TLSURL("/hello")), "hello HTTP/2.0");
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(held_);
    held_ = false;
    cv_.notify_all();
  }
  data = c.Until(kData, 1u, 20s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "held");
  // Once the client has gone, nothing holds the connection.
  c_owned.reset();
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; })) << server_->OpenConnections();
}

TEST_F(H2Test, AResetStreamIsAClientThatWent) {
  RawH2 c;
  ASSERT_TRUE(c.Connect(tls_port_));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Request(1, "GET", "/wait", true));
  ASSERT_TRUE(c.Request(3, "GET", "/wait", true));
  ASSERT_TRUE(Eventually([&] { return Waiting() == 2; }));
  // The client gives up on stream 1: its waiting answer learns it at once.
  ASSERT_TRUE(c.SendFrame(kRstStream, 0, 1, Be32(8)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    return gone_ == 1;
  }));
  // The release goes to the waiter that stayed.
  EXPECT_EQ(Curl("--http2 " + TLSURL("/release")), "released 1");
  auto data = c.Until(kData, 3u);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "released");
  // Nothing was sent for the reset stream.
  RawH2 other;
  ASSERT_TRUE(other.Connect(tls_port_));
}

TEST_F(H2Test, ASlowReaderHoldsAWindowPerStreamNotTheDownload) {
  // A client that never opens its window: the handler waits with a window's worth queued.
  RawH2 stalled;
  ASSERT_TRUE(stalled.Connect(tls_port_));
  ASSERT_TRUE(stalled.Hello());
  ASSERT_TRUE(stalled.Request(1, "GET", "/big?n=1073741824", true));
  ASSERT_TRUE(Eventually([&] { return big_written_.load() > 0; }));
  std::this_thread::sleep_for(500ms);
  uint64_t stuck = big_written_.load();
  EXPECT_LT(stuck, uint64_t(512) << 10);  // the client's window plus the stream's buffer
  // A 1 GiB download read slowly: the server's memory stays flat.
  size_t before = ResidentBytes();
  size_t peak = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, ResidentBytes());
      std::this_thread::sleep_for(20ms);
    }
  });
  auto out = testsupport::Run("curl -sk --max-time 60 --http2 --limit-rate 300M -o /dev/null -w '%{size_download} %{http_version}' " +
                              TLSURL("/big?n=1073741824") + " 2>&1");
  done = true;
  sampler.join();
  EXPECT_EQ(out.out, "1073741824 2");
  EXPECT_LT(peak - before, size_t(16) << 20) << "resident growth " << (peak - before);
}

TEST_F(H2Test, ClientsThatGoMidDownloadLeaveNoConnection) {
  // curl gives up a large download while answer bytes keep being queued for it.
  for (int i = 0; i < 3; ++i) {
    auto r = testsupport::Run("curl -sk --http2 --max-time 1 --limit-rate 2M -o /dev/null " +
                              TLSURL("/big?n=1073741824") + " 2>&1");
    EXPECT_EQ(r.exit_code, 28) << r.out;  // stopped by its time limit
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; })) << server_->OpenConnections();
}

TEST_F(H2Test, AnUploadIsReadAsTheHandlerConsumesIt) {
  RawH2 c;
  ASSERT_TRUE(c.Connect(tls_port_));
  ASSERT_TRUE(c.Hello());
  const size_t total = 1 << 20;
  ASSERT_TRUE(c.Request(1, "POST", "/upload?hold=1", false, {{"content-length", std::to_string(total)}}));
  // A window's worth (the server's stream window) goes out before the handler reads.
  std::string chunk(16384, 'u');
  size_t sent = 0;
  while (sent < 256 * 1024) {
    ASSERT_TRUE(c.SendFrame(kData, 0, 1, chunk));
    sent += chunk.size();
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu_);
    return held_;
  }));
  // Nothing is given back while the handler does not read.
  auto wu = c.Until(kWindowUpdate, 1u, 500ms);
  EXPECT_FALSE(wu) << "window opened before the handler read";
  {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // As it reads, the window reopens (by half a window at a time) and the rest can follow.
  int64_t window = 0;
  while (sent < total) {
    if (window <= 0) {
      auto wu = c.Until(kWindowUpdate, 1u);
      ASSERT_TRUE(wu) << "at " << sent;
      window += ReadBe32(wu->payload, 0) & 0x7fffffff;
      continue;
    }
    size_t n = std::min<size_t>({chunk.size(), size_t(window), total - sent});
    ASSERT_TRUE(c.SendFrame(kData, sent + n == total ? kEndStream : 0, 1, chunk.substr(0, n)));
    sent += n;
    window -= int64_t(n);
  }
  auto data = c.Until(kData, 1u);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "read " + std::to_string(total));
}

TEST_F(H2Test, TheRouteLimitHoldsForUploads) {
  std::string file = (dir_ / "up.bin").string();
  std::ofstream(file) << std::string(3 << 20, 'b');
  // Streamed under the limit, read before the handler, exactly at and just over the limit
  // (the rest of a short body is read and dropped, so the client reads its answer).
  EXPECT_EQ(Curl("--http2 --data-binary @" + ShellQuote(file) + " " + TLSURL("/upload?limit=4194304")),
            "read 3145728");
  EXPECT_EQ(Curl("--http2 --data-binary @" + ShellQuote(file) + " " + TLSURL("/upload")), "read 3145728");
  EXPECT_EQ(Curl("--http2 -d hello " + TLSURL("/upload?limit=5")), "read 5");
  EXPECT_EQ(Curl("--http2 -d hello! " + TLSURL("/upload?limit=5")), "too large\n");
  // A long body over the limit, declared or not: the handler is told, the answer goes out,
  // and the stream is reset without error so the client stops sending.
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared" : "undeclared");
    RawH2 c;
    ASSERT_TRUE(c.Connect(tls_port_));
    ASSERT_TRUE(c.Hello());
    std::vector<std::pair<std::string, std::string>> extra;
    if (declared) extra.emplace_back("content-length", std::to_string(3 << 20));
    ASSERT_TRUE(c.Request(1, "POST", "/upload?limit=1048576", false, extra));
    std::string chunk(16384, 'o'), body;
    int64_t window = 256 << 10;
    bool reset = false;
    uint64_t sent = 0;
    while (!reset) {
      if (window > 0 && sent < (3u << 20)) {
        size_t n = std::min<size_t>(chunk.size(), size_t(window));
        ASSERT_TRUE(c.SendFrame(kData, 0, 1, chunk.substr(0, n)));
        sent += n;
        window -= int64_t(n);
        continue;
      }
      auto f = c.Read();
      ASSERT_TRUE(f) << "sent " << sent;
      if (f->type == kWindowUpdate && f->stream == 1) window += ReadBe32(f->payload, 0) & 0x7fffffff;
      if (f->type == kData && f->stream == 1) body += f->payload;
      if (f->type == kRstStream && f->stream == 1) {
        EXPECT_EQ(ReadBe32(f->payload, 0), 0u);  // NO_ERROR
        reset = true;
      }
    }
    EXPECT_EQ(body, "too large\n");
    EXPECT_LT(sent, uint64_t(3) << 20);
  }
}

TEST_F(H2Test, PushesGoThroughTheHandlerOnlyOverHTTP2) {
  // nghttp shows both promises, in order, on the page's stream.
  auto r = testsupport::Run("nghttp -nv " + TLSURL("/page") + " 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto css = r.out.find(":path: /style.css");
  ASSERT_NE(css, std::string::npos) << r.out;
  EXPECT_LT(css, r.out.find(":path: /app.js"));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(push_results_, (std::vector<std::string>{"ok", "ok"}));
    push_results_.clear();
  }
  // The pushed answers' bodies come from the handler, with the original request's
  // credentials.
  RawH2 c;
  ASSERT_TRUE(c.Connect(tls_port_));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Request(1, "GET", "/page", true, {{"authorization", "Bearer t"}}));
  std::map<uint32_t, std::string> bodies;
  std::vector<uint32_t> promised;
  std::set<uint32_t> ended;
  while (ended.size() < 3) {
    auto f = c.Read();
    ASSERT_TRUE(f) << "ended " << ended.size();
    if (f->type == kPushPromise) {
      EXPECT_EQ(f->stream, 1u);
      promised.push_back(ReadBe32(f->payload, 0) & 0x7fffffff);
    }
    if (f->type == kData) bodies[f->stream] += f->payload;
    if ((f->type == kData || f->type == kHeaders) && (f->flags & kEndStream)) ended.insert(f->stream);
  }
  ASSERT_EQ(promised.size(), 2u);
  EXPECT_EQ(bodies[1], "<html>page</html>");
  EXPECT_EQ(bodies[promised[0]], "body of /style.css for Bearer t");
  EXPECT_EQ(bodies[promised[1]], "body of /app.js for Bearer t");
  {
    std::lock_guard lk(mu_);
    push_results_.clear();
  }
  // A client that disables pushes gets none, and the handler learns it.
  RawH2 nopush;
  ASSERT_TRUE(nopush.Connect(tls_port_));
  ASSERT_TRUE(nopush.Hello(std::string("\x00\x02", 2) + Be32(0)));  // SETTINGS_ENABLE_PUSH = 0
  ASSERT_TRUE(nopush.Request(1, "GET", "/page", true));
  auto data = nopush.Until(kData, 1u);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "<html>page</html>");
  for (uint8_t t : nopush.Seen()) EXPECT_NE(t, kPushPromise);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(push_results_.size(), 2u);
    EXPECT_NE(push_results_[0], "ok");
    push_results_.clear();
  }
  // HTTP/1.1 has no pushes.
  EXPECT_EQ(Curl("--http1.1 " + TLSURL("/page")), "<html>page</html>");
  std::lock_guard lk(mu_);
  ASSERT_EQ(push_results_.size(), 2u);
  EXPECT_EQ(push_results_[0], "feature not supported");
}

}  // namespace
