/*
 * Runs the HTTP client against local test servers and checks both sides: what the client returned,
 * and often what the server recorded of the requests and connections. Each server gets a lambda
 * that builds its replies, so a test picks the status, body or delay the client must cope with. A
 * global environment creates the certificate files before the first test, and the TLS test loads
 * them through the shared pointer. The URL test at the end needs no server.
 */
#include "platform/httpclient/httpclient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tls_support/pki.hpp"
#include "tls_support/test_server.hpp"

using namespace platform;
using namespace platform::httpclient;
using tls_support::MakeReply;
using tls_support::Seen;
using tls_support::TestServer;

namespace {

tls_support::Pki* pki = nullptr;
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // Assigned before the assertion, so TearDown still frees the object when making the files
    // fails.
    pki = new tls_support::Pki;
    ASSERT_TRUE(pki->Make(false));
  }
  void TearDown() override { delete pki; }
};
// Registered during static initialization, before the tests run; googletest takes ownership of the
// Env and deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Uses EXPECT because the ASSERT macros return void and cannot be used in a function that returns
// a value.
tls::CertPool CAPool() {
  tls::CertPool p;
  EXPECT_TRUE(p.AppendCertsFromPEM(tls_support::Slurp(pki->Path("ca.pem"))));
  return p;
}

}  // namespace

TEST(HttpClient, KeepsConnectionsAndSendsBodiesWhole) {
  TestServer srv([](const Seen& s) { return MakeReply(200, "echo:" + std::to_string(s.body.size())); });
  Client c({}, Duration(5 * Duration::Second));
  std::string big(3 * 1024 * 1024 + 7, 'x');  // large enough for libcurl to want "Expect: 100-continue"
  // Even rounds post the 3145735-byte body and expect "echo:3145735"; odd rounds send a GET
  // without a body and expect "echo:0".
  for (int i = 0; i < 4; ++i) {
    auto r = i % 2 ? c.Get(srv.Base() + "/get?i=" + std::to_string(i)) : c.Post(srv.Base() + "/post", "application/json", big);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Status, "200 OK");
    EXPECT_EQ(r->Body, "echo:" + std::to_string(i % 2 ? 0 : big.size()));
  }
  EXPECT_EQ(srv.Connections(), 1) << "requests must reuse one connection";
  EXPECT_EQ(c.IdleHandles("http://127.0.0.1:" + std::to_string(srv.Port())), 1u);
  auto seen = srv.Requests();
  // Must stop the test here on a mismatch, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, big);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/get?i=1");
  // libcurl adds Accept by itself, and Expect for large bodies; neither may reach the server.
  for (const auto& s : seen) {
    EXPECT_FALSE(s.HasHeader("Expect"));
    EXPECT_FALSE(s.HasHeader("Accept"));
  }
  // The GET follows a POST on the same connection, so this catches a header left over from the
  // earlier request.
  EXPECT_FALSE(seen[1].HasHeader("Content-Type"));
}

TEST(HttpClient, ConcurrentRequestsKeepAtMostTheIdleLimit) {
  TestServer srv([](const Seen&) {
    // Keeps the five requests overlapping; run one after another they could share a single handle
    // and never reach the idle limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return MakeReply(200, "ok");
  });
  TransportOptions t;
  // Limits only what is kept afterwards: all five requests must still succeed at once.
  t.MaxIdleConnsPerHost = 2;
  Client c(t, Duration(10 * Duration::Second));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i) ts.emplace_back([&] {
      auto r = c.Get(srv.Base() + "/");
      if (r && r->Body == "ok") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(c.IdleHandles("http://127.0.0.1:" + std::to_string(srv.Port())), 2u);
}

TEST(HttpClient, TimeLimitCoversTheWholeRequest) {
  TestServer srv([](const Seen&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return MakeReply(200, "late");
  });
  Client c({}, Duration(300 * Duration::Millisecond));
  auto r = c.Get(srv.Base() + "/slow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeoutError)) << r.error().text();
  // rfind with position 0 matches only at the start, so this is a prefix test; the reason after
  // the colon is left open.
  EXPECT_EQ(r.error().text().rfind("Get \"" + srv.Base() + "/slow\": ", 0), 0u) << r.error().text();
  // A limit under a millisecond is still a limit, not "none".
  Client tiny({}, Duration(1000));
  // Cut to whole milliseconds the limit would be 0, which libcurl takes as no time-out, and the
  // reply would arrive after 3 seconds.
  auto t = tiny.Get(srv.Base() + "/slow");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(kTimeoutError)) << t.error().text();
}

TEST(HttpClient, ProxyInTheEnvironmentIsIgnored) {
  TestServer proxy([](const Seen&) { return MakeReply(502, "via proxy"); });
  TestServer srv([](const Seen&) { return MakeReply(200, "direct"); });
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(v, proxy.Base().c_str(), 1);
  Client c({}, Duration(5 * Duration::Second));
  auto r = c.Get(srv.Base() + "/x");
  // Cleared before the assertions, because a failing ASSERT_TRUE leaves the test at once and later
  // tests would inherit the variables.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Body, "direct");
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(HttpClient, FollowsRedirectsAndReportsErrors) {
  TestServer srv([](const Seen& s) {
    if (s.target == "/old") {
      auto r = MakeReply(302, "");
      // A relative target, which the client has to resolve against the URL it requested.
      r.set("Location", "/new");
      return r;
    }
    return MakeReply(200, "at " + s.target);
  });
  Client c({}, Duration(5 * Duration::Second));
  auto r = c.Get(srv.Base() + "/old");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Body, "at /new");
  auto bad = c.Get("ftp://127.0.0.1/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// TLS: which roots are trusted, skip-verify, and the client certificate the server sees.
TEST(HttpClient, TlsRootsSkipVerifyAndClientCertificates) {
  TestServer srv([](const Seen& s) { return MakeReply(200, "cn=" + s.peerCommonName); },
                 tls_support::ServerContext(pki->Path("server.pem"), pki->Path("server.key"), pki->Path("ca.pem")));
  auto client = *tls::LoadX509KeyPair(pki->Path("client.pem"), pki->Path("client.key"));
  auto stranger = *tls::LoadX509KeyPair(pki->Path("stranger.pem"), pki->Path("stranger.key"));
  // wantBody counts only when wantOK is set. The server reports the common name of the client's
  // certificate, so "cn=" means none was presented.
  struct Case {
    std::string name;
    bool withCA, skip;
    std::vector<tls::Certificate> certs;
    bool wantOK;
    std::string wantBody;
  } cases[] = {
      {"system roots only", false, false, {}, false, ""},
      {"skip verify", false, true, {}, true, "cn="},
      {"extra root", true, false, {}, true, "cn="},
      {"client certificate", true, false, {client}, true, "cn=alice"},
      // The server names its CA: a certificate from another CA is not offered.
      {"chooses by CA names", true, false, {stranger, client}, true, "cn=alice"},
      {"nothing acceptable", true, false, {stranger}, true, "cn="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions t;
    if (c.withCA) t.TLS.RootCAs = CAPool();
    t.TLS.InsecureSkipVerify = c.skip;
    t.TLS.Certificates = c.certs;
    // A new client for each case, so no connection opened under other TLS settings can be reused.
    Client cl(t, Duration(5 * Duration::Second));
    // An IP address and a DNS name are matched against different certificate entries, so both are
    // tried.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto r = cl.Get("https://" + host + ":" + std::to_string(srv.Port()) + "/");
      ASSERT_EQ(bool(r), c.wantOK) << (r ? r->Body : r.error().text());
      if (r) { EXPECT_EQ(r->Body, c.wantBody); }
    }
  }
}

TEST(Url, OriginsFillDefaultPortsAndBracketIPv6) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://Example.COM/x", "http://example.com:80"},
      {"https://example.com", "https://example.com:443"},
      {"http://127.0.0.1:8085/registry", "http://127.0.0.1:8085"},
      {"http://[::1]:9000/a", "http://[::1]:9000"},
  };
  // A URL that fails to parse yields "?", which shows up as a mismatch instead of reading an empty
  // result.
  for (const auto& c : cases) EXPECT_EQ(Origin(c.url).value_or("?"), c.want) << c.url;
  EXPECT_FALSE(Origin("not a url"));
  auto p = ParseURL("http://[::1]/x");
  ASSERT_TRUE(p);
  // ParseURL strips the brackets and leaves a missing port empty; adding the default port and the
  // brackets is left to Origin.
  EXPECT_EQ(p->Host, "::1");
  EXPECT_EQ(p->Port, "");
}
