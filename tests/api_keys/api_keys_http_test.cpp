// API keys end to end over a real etcd and real HTTP: the routes' texts and statuses, logging in
// through the hand/shake, the outgoing client's token cache and refresh, revocation by update
// and deletion, replays, and the cleaner.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api_keys_fixture.hpp"
#include "config/config.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/json/json.hpp"
#include "platform/tls/tls.hpp"
#include "support/etcd_suite.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace sessions = auth::authentication::authenticators::sessions;
using apikeystest::KeyServer;
using apikeystest::RootAuth;
using platform::Duration;
using testsupport::HttpDo;

class ApiKeysHTTP : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty());
    dao = apikeystest::Dao(endpoint_);
    ASSERT_TRUE(dao);
  }
  void TearDown() override {
    server.reset();
    for (const char* p : {"/apiKeys", "/sessions", "tap/key/"}) (void)dao->RemoveFromPrefix(p);
    dao->Shutdown();
  }
  void Serve(Duration sessionTTL = Duration(300 * Duration::Second), tap::Clock clock = nullptr) {
    server = std::make_unique<KeyServer>(dao, sessionTTL, clock);
  }
  platform::httpclient::Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                                      const std::string& auth = RootAuth()) {
    return HttpDo(http, method, server->Base() + path, auth, body);
  }
  // The envelope's (status, message) and the body's JSON text ("" when absent).
  static std::tuple<std::string, std::string, std::string> Envelope(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return {"<not json>", text, ""};
    return {j.value("status", ""), j.value("message", ""), j.contains("body") ? j["body"].dump() : ""};
  }
  // Creates a key and returns its key text (the private key).
  std::string Create(const std::string& id, int64_t ttl, const std::string& groups = R"(["ops"])") {
    auto r = Call("POST", "/api/v1/apikey",
                  R"({"id":")" + id + R"(","ttl":)" + std::to_string(ttl) + R"(,"groups":)" + groups + "}");
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    auto j = nlohmann::json::parse(r.Body, nullptr, false);
    return j.is_discarded() ? "" : j.value("body", "");
  }
  // The bearer header of a new session for the key, by one hand and one shake.
  platform::Result<std::string> Login(const std::string& id, const std::string& keyText) {
    auto plain = std::make_shared<http_clients::PlainHttpClient>(platform::httpclient::TransportOptions{},
                                                                 Duration(10 * Duration::Second));
    auto c = api_keys::NewAPIKeyClient(keyText, id, plain);
    if (!c) return platform::fail(c.error());
    auto token = (*c)->GetAuthToken(false, server->Base());
    if (!token) return platform::fail(token.error());
    return "Bearer " + *token;
  }
  int64_t StoredSessions(const std::string& user) {
    auto keys = dao->GetKeysWithPrefix("/sessions/" + user + "/");
    return keys ? int64_t(keys->size()) : -1;
  }

  std::shared_ptr<db::EtcdClient> dao;
  std::unique_ptr<KeyServer> server;
  platform::httpclient::Client http{platform::httpclient::TransportOptions{}, Duration(30 * Duration::Second)};
};

TEST_F(ApiKeysHTTP, RouteTextsAndStatuses) {
  Serve();
  struct Row {
    std::string method, path, body;
    int code;
    std::string status, message;
  } rows[] = {
      {"POST", "/api/v1/apikey", R"({"id":"a","groups":["g"]})", 400, "FAIL", "missing TTL"},
      {"POST", "/api/v1/apikey", R"({"id":"a","ttl":0,"groups":["g"]})", 400, "FAIL", "missing TTL"},
      {"POST", "/api/v1/apikey", R"({"id":"a","ttl":60})", 400, "FAIL", "expecting at least one group to be set"},
      {"PUT", "/api/v1/apikey", R"({"id":"a","ttl":60,"groups":[]})", 400, "FAIL",
       "expecting at least one group to be set"},
      {"POST", "/api/v1/apikey", "{not json", 400, "FAIL", "invalid request body"},
      {"PUT", "/api/v1/apikey", "", 400, "FAIL", "invalid request body"},
      {"DELETE", "/api/v1/apikey", "[", 400, "FAIL", "invalid request body"},
      {"POST", "/api/v1/apikey", R"({"id":"","ttl":60,"groups":["g"]})", 400, "FAIL", "Invalid ID"},
      {"PUT", "/api/v1/apikey", R"({"id":"","ttl":60,"groups":["g"]})", 400, "FAIL", ""},
      {"DELETE", "/api/v1/apikey", R"({"id":""})", 400, "FAIL", "Bad Request"},
      {"POST", "/api/v1/apikey", R"({"id":"a","ttl":60,"groups":["g"],"publicKey":"***"})", 400, "FAIL",
       "Public key not in valid base64 format"},
      {"POST", "/api/v1/apikey", R"({"id":"a","ttl":60,"groups":["g"],"publicKey":"AAAA"})", 400, "FAIL",
       "Public key not in valid PKIX, ASN.1 DER format"},
      {"PUT", "/api/v1/apikey", R"({"id":"unknown","ttl":60,"groups":["g"]})", 500, "FAIL", "failed updating API key"},
      {"DELETE", "/api/v1/apikey", R"({"id":"unknown"})", 200, "OK", ""},
      {"GET", "/api/v1/apikey?id=unknown", "", 200, "OK", ""},
  };
  for (const auto& r : rows) {
    auto a = Call(r.method, r.path, r.body);
    auto [status, message, body] = Envelope(a.Body);
    EXPECT_EQ(a.StatusCode, r.code) << r.method << " " << r.body << " " << a.Body;
    EXPECT_EQ(status, r.status) << r.method << " " << r.body;
    EXPECT_EQ(message, r.message) << r.method << " " << r.body;
    EXPECT_EQ(a.Headers.Get("Cache-Control"), "no-store");
  }
  // Identifiers with "_", "." or "/" on every route, with each route's own message.
  for (std::string id : {"a_b", "a.b", "a/b"}) {
    auto post = Call("POST", "/api/v1/apikey", R"({"id":")" + id + R"(","ttl":60,"groups":["g"]})");
    EXPECT_EQ(post.StatusCode, 400);
    EXPECT_EQ(std::get<1>(Envelope(post.Body)), "Invalid ID");
    auto put = Call("PUT", "/api/v1/apikey", R"({"id":")" + id + R"(","ttl":60,"groups":["g"]})");
    EXPECT_EQ(put.StatusCode, 400);
    EXPECT_EQ(std::get<1>(Envelope(put.Body)), "");
    auto del = Call("DELETE", "/api/v1/apikey", R"({"id":")" + id + R"("})");
    EXPECT_EQ(del.StatusCode, 400);
    EXPECT_EQ(std::get<1>(Envelope(del.Body)), "Bad Request");
    auto get = Call("GET", "/api/v1/apikey?id=" + (id == "a/b" ? std::string("a%2Fb") : id));
    EXPECT_EQ(get.StatusCode, 400) << id;
    EXPECT_EQ(std::get<1>(Envelope(get.Body)), "Invalid ID");
  }
  // An unknown key lists as an empty list; nothing was stored by any refusal.
  EXPECT_EQ(std::get<2>(Envelope(Call("GET", "/api/v1/apikey?id=unknown").Body)), "[]");
  EXPECT_EQ(std::get<2>(Envelope(Call("GET", "/api/v1/apikey").Body)), "[]");
  // Without credentials the key routes are refused.
  EXPECT_EQ(Call("GET", "/api/v1/apikey", "", "").StatusCode, 401);
}

TEST_F(ApiKeysHTTP, GeneratedKeyLogsInAndExistingIdIsRefused) {
  Serve();
  std::string keyText = Create("key-1", 3600, R"(["ops","dev"])");
  auto key = tap::keys::ParsePKCS1PrivateKey(*auth::Base64Decode(keyText));
  ASSERT_TRUE(key) << keyText;
  EXPECT_EQ(tap::keys::Bits(*key), 2048);
  auto again = Call("POST", "/api/v1/apikey", R"({"id":"key-1","ttl":60,"groups":["x"]})");
  EXPECT_EQ(again.StatusCode, 400);
  EXPECT_EQ(std::get<1>(Envelope(again.Body)), "API Key key-1 exists");

  auto bearer = Login("key-1", keyText);
  ASSERT_TRUE(bearer) << bearer.error().text();
  auto listed = Call("GET", "/api/v1/apikey?id=key-1", "", *bearer);
  ASSERT_EQ(listed.StatusCode, 200) << listed.Body;
  auto j = nlohmann::json::parse(std::get<2>(Envelope(listed.Body)));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["id"], "key-1");
  EXPECT_EQ(j[0]["groups"], nlohmann::json::parse(R"(["ops","dev"])"));
  EXPECT_EQ(StoredSessions("key-1"), 1);
  // The session record carries the key's groups and no token.
  auto ids = *dao->GetKeysWithPrefix("/sessions/key-1/");
  sessions::types::Session s;
  ASSERT_TRUE(*dao->Get(ids.at(0), s));
  EXPECT_EQ(s.User.Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_FALSE(s.User.isSuper);
}

TEST_F(ApiKeysHTTP, GivenPublicKeyRSAOnly) {
  Serve();
  auto priv = *tap::keys::GenerateKey(2048);
  // The SubjectPublicKeyInfo DER of the public half, as a client would send it.
  std::string pem = "/tmp/apikeys-pub-" + std::to_string(getpid());
  std::string der;
  {
    auto pub = *tap::keys::PublicOf(priv);
    auto k = *tap::keys::FromPublic(pub);
    unsigned char* out = nullptr;
    int n = i2d_PUBKEY(k.get(), &out);
    ASSERT_GT(n, 0);
    der.assign(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
  }
  auto ok = Call("POST", "/api/v1/apikey",
                 R"({"id":"given","ttl":600,"groups":["g"],"publicKey":")" + auth::Base64Encode(der) + "\"}");
  ASSERT_EQ(ok.StatusCode, 200) << ok.Body;
  EXPECT_EQ(std::get<2>(Envelope(ok.Body)), "");  // no body: the server never had the private key
  EXPECT_TRUE(Login("given", auth::Base64Encode(*tap::keys::MarshalPKCS1PrivateKey(priv))));
  // A client holding another private key cannot complete the exchange.
  auto other = *tap::keys::GenerateKey(2048);
  auto wrong = Login("given", auth::Base64Encode(*tap::keys::MarshalPKCS1PrivateKey(other)));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(StoredSessions("given"), 1);

  // An EC key is refused as not RSA.
  ASSERT_EQ(std::system(("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl pkey -pubout -outform DER -out " +
                         pem + " 2>/dev/null")
                            .c_str()),
            0);
  auto ec = platform::tls::ReadFile(pem);
  std::remove(pem.c_str());
  ASSERT_TRUE(ec);
  auto refused = Call("POST", "/api/v1/apikey",
                      R"({"id":"ec","ttl":600,"groups":["g"],"publicKey":")" + auth::Base64Encode(*ec) + "\"}");
  EXPECT_EQ(refused.StatusCode, 400);
  EXPECT_EQ(std::get<1>(Envelope(refused.Body)), "Public key not in RSA");
}

TEST_F(ApiKeysHTTP, UpdateKeepsCreatedAndEndsSessions) {
  Serve();
  std::string keyText = Create("upd", 3600);
  auto before = nlohmann::json::parse(std::get<2>(Envelope(Call("GET", "/api/v1/apikey?id=upd").Body)))[0];
  auto bearer = *Login("upd", keyText);
  ASSERT_EQ(Call("GET", "/api/v1/apikey", "", bearer).StatusCode, 200);
  auto put = Call("PUT", "/api/v1/apikey", R"({"id":"upd","ttl":7200,"groups":["new"]})");
  ASSERT_EQ(put.StatusCode, 200) << put.Body;
  auto after = nlohmann::json::parse(std::get<2>(Envelope(Call("GET", "/api/v1/apikey?id=upd").Body)))[0];
  EXPECT_EQ(after["created"], before["created"]);
  EXPECT_NE(after["expiration"], before["expiration"]);
  EXPECT_EQ(after["groups"], nlohmann::json::parse(R"(["new"])"));
  EXPECT_EQ(Call("GET", "/api/v1/apikey", "", bearer).StatusCode, 401);
  EXPECT_EQ(StoredSessions("upd"), 0);
  // The key store's expiry moved with the record's.
  auto stored = *server->keyStore->Get("upd");
  ASSERT_TRUE(stored);
  EXPECT_EQ(platform::json::Marshal(stored->Expires).value(), "\"" + after["expiration"].get<std::string>() + "\"");
  // "ttl" 0 on an update is accepted and leaves a key that no longer logs in.
  ASSERT_EQ(Call("PUT", "/api/v1/apikey", R"({"id":"upd","ttl":0,"groups":["new"]})").StatusCode, 200);
  std::this_thread::sleep_for(2ms);
  auto hand = HttpDo(http, "POST", server->Base() + "/tap/v1/hand", "", R"({"id":"upd"})");
  EXPECT_EQ(hand.StatusCode, 400);
  EXPECT_EQ(hand.Body, "Key Expired");
}

TEST_F(ApiKeysHTTP, HandAndShakeRefusals) {
  platform::Time now = platform::Time::Now();
  std::mutex mu;
  Serve(Duration(300 * Duration::Second), [&] {
    std::lock_guard lk(mu);
    return now;
  });
  std::string keyText = Create("rp", 3600);
  auto key = *tap::keys::ParsePKCS1PrivateKey(*auth::Base64Decode(keyText));
  auto hand = [&](const std::string& body) { return HttpDo(http, "POST", server->Base() + "/tap/v1/hand", "", body); };
  auto shake = [&](const std::string& id, const std::string& secret) {
    return HttpDo(http, "POST", server->Base() + "/tap/v1/shake", "",
                  R"({"id":")" + id + R"(","secret":")" + secret + "\"}");
  };
  auto h = hand(R"({"id":"rp"})");
  ASSERT_EQ(h.StatusCode, 200);
  EXPECT_EQ(h.Body.size(), 344u);
  EXPECT_EQ(h.Headers.Get("Content-Type"), "application/json");
  std::string secret = *tap::keys::DecryptOAEP(key, *auth::Base64Decode(h.Body));
  auto s = shake("rp", secret);
  ASSERT_EQ(s.StatusCode, 200) << s.Body;
  EXPECT_EQ(s.Body.back(), '\n');
  auto j = nlohmann::json::parse(s.Body);
  EXPECT_EQ(j["id"], "rp");
  EXPECT_EQ(j["data"]["userName"], "rp");
  EXPECT_EQ(StoredSessions("rp"), 1);
  // Replay of a used secret, and a secret presented after its 10 seconds: 500, no session.
  auto replay = shake("rp", secret);
  EXPECT_EQ(replay.StatusCode, 500);
  EXPECT_EQ(replay.Body, "Internal Server Error");
  std::string late = *tap::keys::DecryptOAEP(key, *auth::Base64Decode(hand(R"({"id":"rp"})").Body));
  {
    std::lock_guard lk(mu);
    now = now.Add(Duration(10 * Duration::Second + 1));
  }
  EXPECT_EQ(shake("rp", late).StatusCode, 500);
  EXPECT_EQ(StoredSessions("rp"), 1);
  // Malformed, unknown and never-handed identifiers.
  struct Row {
    std::string body;
    int code;
    std::string text;
  } rows[] = {
      {"not json", 400, "Bad Request"},
      {R"({"id":"a_b"})", 400, "Bad Request"},
      {R"({"id":""})", 400, "Bad Request"},
      {R"({"id":"nobody"})", 400, "Bad Request"},
  };
  for (const auto& r : rows) {
    auto a = hand(r.body);
    EXPECT_EQ(a.StatusCode, r.code) << r.body;
    EXPECT_EQ(a.Body, r.text) << r.body;
  }
  EXPECT_EQ(shake("never-handed", "x").StatusCode, 500);
  EXPECT_EQ(shake("a_b", "x").StatusCode, 400);
  // A key created expired: the hand answers "Key Expired" and issues no secret.
  Create("gone", -5);
  size_t pending = server->tapManager->PendingSecrets();
  auto expired = hand(R"({"id":"gone"})");
  EXPECT_EQ(expired.StatusCode, 400);
  EXPECT_EQ(expired.Body, "Key Expired");
  EXPECT_EQ(server->tapManager->PendingSecrets(), pending);
}

// The controller's own outgoing path: GetDefaultClient with API-key authentication.
TEST_F(ApiKeysHTTP, DefaultClientExchangesOnceRefreshesOn401AndFailsAfterDelete) {
  Serve(Duration(2 * Duration::Second));
  std::string keyText = Create("ctl", 3600);
  api_keys::InstallAPIKeyClientFactory();
  std::string base = server->Base();
  http_clients::SetAPIKeyTargets([base] { return std::vector<std::string>{base}; });
  http_clients::KovaHTTPClientConfig conf;
  conf.UseAPIKeyAuthentication = true;
  conf.APIKeyId = "ctl";
  conf.APIKeyString = keyText;
  http_clients::SetClientConfiguration(conf);
  auto client = http_clients::GetDefaultClient();
  ASSERT_TRUE(client);
  auto r = client->Get(base + "/api/v1/apikey");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200) << r->Body;
  EXPECT_EQ(server->hands.load(), 1);
  EXPECT_EQ(server->shakes.load(), 1);
  ASSERT_TRUE(client->Get(base + "/api/v1/apikey"));
  EXPECT_EQ(server->hands.load(), 1);
  // Once the session has expired the server answers 401; the client refreshes once.
  std::this_thread::sleep_for(2100ms);
  r = client->Get(base + "/api/v1/apikey");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200) << r->Body;
  EXPECT_EQ(server->hands.load(), 2);
  // After deletion: no sessions, the hand answers 400, the request fails after its retries.
  ASSERT_EQ(Call("DELETE", "/api/v1/apikey", R"({"id":"ctl"})").StatusCode, 200);
  EXPECT_EQ(StoredSessions("ctl"), 0);
  EXPECT_FALSE(*server->keyStore->Get("ctl"));
  r = client->Get(base + "/api/v1/apikey");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exceeded 2 authentication retries");
  http_clients::SetAPIKeyTargets(nullptr);
  http_clients::SetAPIKeyClientFactory(nullptr);
}

TEST_F(ApiKeysHTTP, CleanerRemovesExactlyTheExpiredKeysWithTheirSessions) {
  Serve();
  std::map<std::string, std::string> texts;
  for (auto id : {"live-1", "dead-1", "live-2", "dead-2"}) texts[id] = Create(id, 3600);
  for (auto& [id, text] : texts) ASSERT_TRUE(Login(id, text));
  // Expire two of them (ttl 0 on update: expired from then on) and give each a new session.
  for (auto id : {"dead-1", "dead-2"}) {
    ASSERT_TRUE(server->tapManager->UpdateKeyExpiration(id, platform::Time::Now().Add(Duration(60 * Duration::Second))));
    api_keys::APIKey k = (*server->manager->GetAPIKeys(id)).at(0);
    k.Expiration = platform::Time::Now().Add(Duration(-1));
    ASSERT_TRUE(api_keys::backends::EtcdBackend(dao).UpdateAPIKey(k));
    ASSERT_TRUE(Login(id, texts[id]).has_value() == false);  // the record's expiry refuses the shake
  }
  ASSERT_TRUE(server->manager->CleanExpiredAPIKeys());
  server->manager->WaitBackground();
  for (auto& [id, text] : texts) {
    bool dead = id.rfind("dead", 0) == 0;
    EXPECT_EQ((*server->manager->GetAPIKeys(id)).size(), dead ? 0u : 1u) << id;
    EXPECT_EQ(StoredSessions(id), dead ? 0 : 1) << id;
    EXPECT_EQ((*server->keyStore->Get(id)).has_value(), !dead) << id;
  }
}

// Another controller on the same store changes or deletes a key while this one holds the key's
// record in its cache (between a hand and its shake, or before the hand): the shake's session
// is written only while the record is the one it was made from, so a deleted key gets no
// session and a changed one is read again (its new groups in the session; an extension
// honoured although the cached copy had expired).
TEST_F(ApiKeysHTTP, ShakeFollowsKeyChangedByAnotherControllerBetweenHandAndShake) {
  platform::Time now = platform::Time::Now();
  std::mutex mu;
  tap::Clock clock = [&] {
    std::lock_guard lk(mu);
    return now;
  };
  Serve(Duration(300 * Duration::Second), clock);
  auto otherSessions = std::make_shared<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(dao),
                                                                 Duration(300 * Duration::Second));
  auto otherTap = tap::NewManager(std::make_shared<tap::keys::KeyETCDBackend>(dao), clock);
  auto other = api_keys::NewApiKeyManager(std::make_shared<api_keys::backends::EtcdBackend>(dao), otherSessions,
                                          otherTap, clock);
  const Duration hour(3600 * Duration::Second);
  struct Row {
    std::string id;
    std::function<void(const std::string& id)> change;  // through the other controller
    bool beforeHand;
    int status;
    std::string groups;  // of the session made, when one is
  } rows[] = {
      {"upd", [&](const std::string& id) { ASSERT_TRUE(other->UpdateAPIKey(id, {"b"}, hour)); }, false, 200, R"(["b"])"},
      {"del", [&](const std::string& id) { ASSERT_TRUE(other->DeleteAPIKey(id)); }, false, 500, ""},
      // The cached copy expires (the clock passes it), the other controller extends the key.
      {"ext",
       [&](const std::string& id) {
         {
           std::lock_guard lk(mu);
           now = now.Add(Duration(120 * Duration::Second));
         }
         ASSERT_TRUE(other->UpdateAPIKey(id, {"c"}, hour));
       },
       true, 200, R"(["c"])"},
      {"same", [](const std::string&) {}, false, 200, R"(["a"])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    std::string keyText = Create(row.id, row.id == "ext" ? 60 : 3600, R"(["a"])");
    ASSERT_TRUE(Login(row.id, keyText));  // this controller now holds the record
    auto key = *tap::keys::ParsePKCS1PrivateKey(*auth::Base64Decode(keyText));
    if (row.beforeHand) row.change(row.id);
    auto hand = HttpDo(http, "POST", server->Base() + "/tap/v1/hand", "", R"({"id":")" + row.id + R"("})");
    ASSERT_EQ(hand.StatusCode, 200) << hand.Body;
    std::string secret = *tap::keys::DecryptOAEP(key, *auth::Base64Decode(hand.Body));
    if (!row.beforeHand) row.change(row.id);
    int64_t sessionsBefore = StoredSessions(row.id);
    auto shake = HttpDo(http, "POST", server->Base() + "/tap/v1/shake", "",
                        R"({"id":")" + row.id + R"(","secret":")" + secret + "\"}");
    ASSERT_EQ(shake.StatusCode, row.status) << shake.Body;
    if (row.status != 200) {
      EXPECT_EQ(StoredSessions(row.id), 0);
      continue;
    }
    EXPECT_EQ(StoredSessions(row.id), sessionsBefore + 1);
    auto data = nlohmann::json::parse(shake.Body)["data"];
    sessions::Session stored;
    auto found = dao->Get(sessions::backends::SessionKey(row.id, data["sessionId"].get<std::string>()), stored);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(nlohmann::json(stored.User.Groups), nlohmann::json::parse(row.groups));
  }
  other->WaitBackground();
}

}  // namespace
