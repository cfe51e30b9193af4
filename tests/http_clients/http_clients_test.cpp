// The outgoing clients against local test servers. The API-key client (the hand/shake) is
// the authentication services' part; here a token source stands in for it and records what
// it was asked.
#include "http_clients/http_clients.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "config/config.hpp"
#include "tls_support/test_server.hpp"

using namespace http_clients;
using platform::Duration;
using tls_support::MakeReply;
using tls_support::Seen;
using tls_support::TestServer;

namespace {

struct Asked {
  bool force;
  std::string base;
};

// Hands out "tok<N>" for a base address; a forced refresh makes a new token.
class Tokens : public APIKeysClient {
 public:
  // The log belongs to the caller and is held by raw pointer, so it must outlive this client. In
  // these tests it is the fixture's `asked`.
  explicit Tokens(std::vector<Asked>* log, bool failing = false) : log_(log), failing_(failing) {}
  // The call is logged before the failure check, so a failing source still shows that it was
  // asked. An unforced call returns tok1 on first use and tok1 again after that, and a forced one
  // then gives tok2.
  platform::Result<std::string> GetAuthToken(bool force, const std::string& base) override {
    log_->push_back({force, base});
    if (failing_) return platform::fail("hand request failed");
    if (force || token_.empty()) token_ = "tok" + std::to_string(++made_);
    return token_;
  }

 private:
  std::vector<Asked>* log_;
  bool failing_;
  std::string token_;
  // Counted per object and raised before use, so each new client starts at tok1 whatever other
  // clients have handed out.
  int made_ = 0;
};

// Installs a process-wide factory for API-key clients and counts what it makes. The factory
// captures `this`, so the fixture must stay at one address and outlive any request that may still
// create a client.
struct Fixture {
  std::vector<Asked> asked;
  int made = 0;
  // Read when the factory runs, not when the token is asked for: a test has to set it before the
  // API-key client is made.
  bool failing = false;
  Fixture() {
    SetAPIKeyClientFactory([this](const std::string& key, const std::string& id, std::shared_ptr<BaseHttpClient> plain)
                               -> platform::Result<std::shared_ptr<APIKeysClient>> {
      if (key == "not-a-key") return platform::fail("failed decoding private key");
      EXPECT_EQ(id, "key-id");
      EXPECT_TRUE(plain);
      ++made;
      return std::make_shared<Tokens>(&asked, failing);
    });
  }
  // The callbacks refer to this fixture and to locals of the test, so both are cleared here;
  // otherwise the next test could call into dead objects.
  ~Fixture() {
    SetAPIKeyClientFactory(nullptr);
    SetAPIKeyTargets(nullptr);
  }
  // Saves the configuration globally and then builds the client from it, so the settings stay in
  // force for later GetDefaultClient calls. The default timeout is zero.
  std::shared_ptr<KovaHttpClient> Client(Duration timeout = {}) {
    KovaHTTPClientConfig conf;
    conf.UseAPIKeyAuthentication = true;
    conf.APIKeyId = "key-id";
    conf.APIKeyString = "a2V5";
    conf.RequestTimeout = timeout;
    SetClientConfiguration(conf);
    return GetDefaultClient();
  }
};

// Accepts only the bearer token `good`; answers 401 otherwise.
tls_support::Handler Guarded(std::string good) {
  // `good` is captured by copy because the handler runs after this function has returned. The
  // accepted answer echoes the body, which lets a test see exactly what arrived.
  return [good](const Seen& s) {
    if (s.Header("Authorization") == "Bearer " + good) return MakeReply(200, "hello " + s.body);
    return MakeReply(401, "unauthorized");
  };
}

}  // namespace

// The server accepts only tok2. The first request carries tok1 and gets a 401, a forced refresh
// makes tok2, and the repeat succeeds. The echoed body would expose a resend that was empty or cut
// short.
TEST(ApiKeyClient, A401RenewsTheTokenOnceAndSendsTheWholeBodyAgain) {
  Fixture f;
  TestServer registry(Guarded("tok2"));
  // Tokens go only to registry addresses, so the test server has to be configured as one before
  // the request.
  config::GetConfigInstance().Set("config/LocalRegistryAddress", registry.Base());
  auto c = f.Client();
  ASSERT_TRUE(c);
  std::string body(200000, 'b');
  auto r = c->Post(registry.Base() + "/registry/vm", "application/json", body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "hello " + body);
  auto seen = registry.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok1");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer tok2");
  for (const auto& s : seen) {
    EXPECT_EQ(s.body, body);
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
  }
  ASSERT_EQ(f.asked.size(), 2u);
  EXPECT_FALSE(f.asked[0].force);
  EXPECT_TRUE(f.asked[1].force);
  EXPECT_EQ(f.asked[0].base, registry.Base());
  // The renewed token is kept: the next request goes out once, with it.
  auto again = c->Get(registry.Base() + "/x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->StatusCode, 200);
  EXPECT_EQ(registry.Requests().size(), 3u);
}

TEST(ApiKeyClient, Two401sGiveTheRetryError) {
  Fixture f;
  // No generated token is ever "never", so tok1 and the forced tok2 are both refused. After the
  // second 401 the caller gets an error, not the 401 response.
  TestServer registry(Guarded("never"));
  config::GetConfigInstance().Set("config/LocalRegistryAddress", registry.Base());
  auto r = f.Client()->Get(registry.Base() + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exceeded 2 authentication retries");
  EXPECT_EQ(registry.Requests().size(), 2u);
}

TEST(ApiKeyClient, PresetAuthorizationIsLeftAlone) {
  Fixture f;
  // Echoes the received header inside a 401. The caller must get that answer unchanged: no token
  // is asked for and nothing is sent a second time.
  TestServer registry([](const Seen& s) { return MakeReply(401, s.Header("Authorization")); });
  config::GetConfigInstance().Set("config/LocalRegistryAddress", registry.Base());
  platform::httpclient::Request req;
  req.URL = registry.Base() + "/registry/vm";
  req.Headers.Set("Authorization", "Basic dXNlcjpwYXNz");
  auto r = f.Client()->Do(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StatusCode, 401);
  EXPECT_EQ(r->Body, "Basic dXNlcjpwYXNz");
  EXPECT_EQ(registry.Requests().size(), 1u);
  EXPECT_TRUE(f.asked.empty());
}

TEST(ApiKeyClient, NoTokenAndNoHandShakeForHostsThatAreNotTheRegistry) {
  Fixture f;
  TestServer registry(Guarded("tok1"));
  // Reports the Authorization header it received, so "auth=[]" proves that none was sent.
  TestServer foreign([](const Seen& s) { return MakeReply(200, "auth=[" + s.Header("Authorization") + "]"); });
  config::GetConfigInstance().Set("config/LocalRegistryAddress", registry.Base());
  config::GetConfigInstance().Set("config/RemoteRegistryAddress", std::string("http://registry.invalid:8089"));
  auto c = f.Client();
  auto r = c->Get(foreign.Base() + "/event");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Body, "auth=[]");
  EXPECT_TRUE(f.asked.empty()) << "the hand/shake must not run against a foreign host";
  // The registry still gets its token.
  auto reg = c->Get(registry.Base() + "/registry");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->StatusCode, 200);
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0].base, registry.Base());
}

TEST(ApiKeyClient, OneTokenPerHandShakeAddress) {
  Fixture f;
  TestServer a(Guarded("tok1")), b(Guarded("tok1"));
  // The second address ends in a slash, yet the token source is asked with b.Base(), without it: a
  // trailing slash must not make a different base.
  SetAPIKeyTargets([&] { return std::vector<std::string>{a.Base(), b.Base() + "/"}; });
  auto c = f.Client();
  // Two rounds over two servers make four requests and four unforced questions, but only two
  // clients. Both servers can expect tok1 because each client numbers its own tokens.
  for (int i = 0; i < 2; ++i) {
    for (auto* s : {&a, &b}) {
      auto r = c->Get(s->Base() + "/x");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->StatusCode, 200);
    }
  }
  EXPECT_EQ(f.made, 2) << "one API-key client per base address";
  ASSERT_EQ(f.asked.size(), 4u);
  EXPECT_EQ(f.asked[0].base, a.Base());
  EXPECT_EQ(f.asked[1].base, b.Base());
  for (const auto& q : f.asked) EXPECT_FALSE(q.force);
}

TEST(ApiKeyClient, WithoutATokenTheRequestGoesOutWithoutAuthorization) {
  Fixture f;
  // A token source that fails does not fail the request, which is still sent, only without the
  // header.
  f.failing = true;
  TestServer registry([](const Seen& s) { return MakeReply(200, "auth=[" + s.Header("Authorization") + "]"); });
  config::GetConfigInstance().Set("config/LocalRegistryAddress", registry.Base());
  auto r = f.Client()->Get(registry.Base() + "/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Body, "auth=[]");
}

TEST(DefaultClient, ConfigurationAndFailures) {
  // Puts a string where the client configuration is kept. Reading it back must give an error, and
  // GetDefaultClient a null pointer, not a client with default settings.
  config::GetConfigInstance().Set(kClientConfKey, std::string("not a configuration"));
  auto none = GetClientConfiguration();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Could not get saved TLS configuration");
  EXPECT_EQ(GetDefaultClient(), nullptr);

  {
    // Scoped so that the fixture's factory is removed before the plain clients below are tested.
    Fixture f;
    KovaHTTPClientConfig conf;
    conf.UseAPIKeyAuthentication = true;
    conf.APIKeyId = "key-id";
    conf.APIKeyString = "not-a-key";
    SetClientConfiguration(conf);
    EXPECT_EQ(GetDefaultClient(), nullptr);
    // The null plain client is never looked at, because the factory rejects this key first. The
    // factory's own text must survive behind the prefix.
    auto direct = NewApiKeyHttpClient("key-id", "not-a-key", nullptr);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text(), "API Key Client cannot be initialized: failed decoding private key");
  }

  KovaHTTPClientConfig conf;
  // The limit is generous so that the fast requests meet it on a loaded machine; only /slow must not.
  conf.RequestTimeout = Duration(4 * Duration::Second);
  SetClientConfiguration(conf);
  conf.RequestTimeout = Duration(1);  // a later change of the caller's record does not reach the store
  EXPECT_EQ(GetClientConfiguration()->RequestTimeout, Duration(4 * Duration::Second));
  TestServer slow([](const Seen& s) {
    // Eight seconds is twice the 4-second limit, so /slow must time out while other targets answer
    // at once.
    if (s.target == "/slow") std::this_thread::sleep_for(std::chrono::seconds(8));
    return MakeReply(200, "ok");
  });
  // Each getter has to give a working client from the one stored configuration.
  for (auto c : {GetDefaultClient(), GetRegistryClient(), GetLogAgentClient(), GetEventLogClient()}) {
    ASSERT_TRUE(c);
    auto ok = c->Get(slow.Base() + "/fast");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Body, "ok");
  }
  auto late = GetDefaultClient()->Get(slow.Base() + "/slow");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(platform::httpclient::kTimeoutError)) << late.error().text();
}

TEST(DefaultClient, ZeroRequestTimeoutMeansFifteenSeconds) {
  SetClientConfiguration(KovaHTTPClientConfig{});
  // Declared before the server because its handler reads this flag by reference.
  std::atomic<bool> release{false};
  TestServer hang([&](const Seen&) {
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return MakeReply(200, "too late");
  });
  auto start = std::chrono::steady_clock::now();
  auto r = GetDefaultClient()->Get(hang.Base() + "/hang");
  auto took = std::chrono::steady_clock::now() - start;
  // Ends the handler's loop at its next 50 ms check, so it does not run out its 400 rounds.
  release = true;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(platform::httpclient::kTimeoutError));
  // The client gave up on its own (the server would have answered after 20 s), not early. The
  // transfer library keeps time with its own clock readings, which can end a hair before 15 s
  // of ours: 14 s still tells the 15-second limit from an early give-up.
  EXPECT_GE(took, std::chrono::seconds(14));
}

TEST(TapServerUrl, SchemeHostAndPort) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:8085/registry/vm?x=1", "http://127.0.0.1:8085"},
      {"https://registry.example.com/files/a", "https://registry.example.com:"},
      {"http://[::1]:8089/log", "http://[::1]:8089"},
      {"HTTP://Reg.Example:9000", "http://Reg.Example:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTapServerUrl(c.url), c.want) << c.url;
}
