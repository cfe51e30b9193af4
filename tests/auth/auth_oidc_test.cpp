// The OpenID Connect authenticator and the discovery route against a real provider
// (oauth2-mock-server), with tokens no provider should accept forged by the test.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/config_interface.hpp"
#include "auth/b64url.hpp"
#include "auth/authentication/authenticators/openIdConnect/jwt.hpp"
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.hpp"
#include "auth/credentials.hpp"
#include "auth/oidc_provider.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/recorder.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::httpserver::Request;
namespace oidc = auth::authentication::authenticators::openIdConnect;

using authtest::B64URL;

std::string Segment(const std::string& token, int i) {
  size_t a = 0;
  for (int k = 0; k < i; ++k) a = token.find('.', a) + 1;
  size_t b = token.find('.', a);
  return token.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

json Payload(const std::string& token) { return json::parse(*auth::Base64URLDecode(Segment(token, 1))); }

Request WithAuth(const std::string& method, const std::string& header, const std::string& cookie = {}) {
  Request r;
  r.method = method;
  if (!header.empty()) r.header.Set("Authorization", header);
  if (!cookie.empty()) r.header.Set("Cookie", cookie);
  return r;
}

class OIDC : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { provider_ = new testoidc::Provider(); }
  static void TearDownTestSuite() {
    delete provider_;
    provider_ = nullptr;
  }
  std::shared_ptr<oidc::Authenticator> Make(std::string userClaim = {}, std::string groupsClaim = {},
                                            oidc::ProviderOptions opts = {2000ms, 100ms}) {
    auto a = oidc::NewAuthenticator({provider_->issuer, "kova", userClaim, groupsClaim, "Login"}, opts);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    return a ? *a : nullptr;
  }
  static testoidc::Provider* provider_;
};
testoidc::Provider* OIDC::provider_ = nullptr;

TEST_F(OIDC, ConfigurationErrors) {
  EXPECT_EQ(oidc::NewAuthenticator({"", "x"}).error().text(), "Missing Provider URL");
  EXPECT_EQ(oidc::NewAuthenticator({"http://localhost:1", ""}).error().text(), "Missing Client ID");
  // The issuer must be the address discovery started at: 127.0.0.1 is not localhost.
  auto other = oidc::NewAuthenticator({"http://127.0.0.1:" + std::to_string(provider_->port), "kova"});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("issuer did not match"), std::string::npos);
  auto closed = oidc::NewAuthenticator({"http://localhost:" + std::to_string(testsupport::ClosedPort()), "kova"},
                                       {1000ms, 100ms});
  EXPECT_FALSE(closed);
}

TEST_F(OIDC, ClaimsMapToUser) {
  auto a = Make();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->UserNameClaimKey(), "name");
  EXPECT_EQ(a->GroupsClaimKey(), "groups");
  struct Case {
    const char* what;
    json claims;
    json remove;
    bool ok;
    std::string name;
    std::vector<std::string> groups;
    std::string err;
  } cases[] = {
      {"groups as list", {{"aud", "kova"}, {"name", "ann"}, {"groups", {"devs", "ops"}}}, json::array(), true, "ann", {"devs", "ops"}, ""},
      {"groups as string", {{"aud", "kova"}, {"name", "ann"}, {"groups", "devs"}}, json::array(), true, "ann", {"devs"}, ""},
      {"audience list", {{"aud", {"other", "kova"}}, {"name", "ann"}, {"groups", json::array()}}, json::array(), true, "ann", {}, ""},
      {"null name", {{"aud", "kova"}, {"name", nullptr}, {"groups", {"g"}}}, json::array(), true, "", {"g"}, ""},
      {"groups number", {{"aud", "kova"}, {"name", "ann"}, {"groups", 7}}, json::array(), false, "", {}, "Could not parse Groups claim in groups"},
      {"no groups", {{"aud", "kova"}, {"name", "ann"}}, json::array(), false, "", {}, "No Groups claim in groups"},
      {"no name", {{"aud", "kova"}, {"groups", {"g"}}}, json::array(), false, "", {}, "No Username claim in name"},
      {"name not text", {{"aud", "kova"}, {"name", 5}, {"groups", {"g"}}}, json::array(), false, "", {}, "User name could not be parsed from name"},
      {"other audience", {{"aud", "someone-else"}, {"name", "ann"}, {"groups", {"g"}}}, json::array(), false, "", {}, "oidc: expected audience"},
      {"other issuer", {{"aud", "kova"}, {"iss", "http://localhost:1"}, {"name", "ann"}, {"groups", {"g"}}}, json::array(), false, "", {}, "oidc: id token issued by a different provider"},
      {"no expiry", {{"aud", "kova"}, {"name", "ann"}, {"groups", {"g"}}}, json::array({"exp"}), false, "", {}, "oidc: token is expired"},
  };
  for (auto& c : cases) {
    std::string token = provider_->Token(c.claims, 3600, c.remove);
    auto o = a->Authenticate(WithAuth("GET", "Bearer " + token));
    EXPECT_EQ(o.ok, c.ok) << c.what << (o.err ? ": " + o.err->text() : "");
    if (c.ok && o.user) {
      EXPECT_EQ(o.user->Name, c.name) << c.what;
      EXPECT_EQ(o.user->Groups, c.groups) << c.what;
      EXPECT_FALSE(o.user->IsSuperUser());
    }
    if (!c.ok && o.err) {
      EXPECT_EQ(o.err->text().rfind(c.err, 0), 0u) << c.what << ": " << o.err->text();
    }
  }
  // A custom user-name claim and groups claim.
  auto custom = Make("preferred_username", "roles");
  std::string t = provider_->Token({{"aud", "kova"}, {"preferred_username", "bo"}, {"roles", {"r1"}}});
  auto o = custom->Authenticate(WithAuth("GET", "Bearer " + t));
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.user->Name, "bo");
  EXPECT_EQ(o.user->Groups, std::vector<std::string>{"r1"});
}

TEST_F(OIDC, ForgedAndMisplacedTokensAreRefused) {
  auto a = Make();
  std::string good = provider_->Token({{"aud", "kova"}, {"name", "ann"}, {"groups", {"g"}}});
  std::string expired = provider_->Token({{"aud", "kova"}, {"name", "ann"}, {"groups", {"g"}}}, -30);
  json payload = Payload(good);
  std::string body = B64URL(payload.dump());
  auto header = [&](const json& h) { return B64URL(h.dump()); };
  std::string none = header({{"alg", "none"}, {"kid", provider_->kid}}) + "." + body + ".";
  // HS256 keyed with the provider's public key (the classic confusion attack).
  std::string pem = provider_->Command({{"op", "publicpem"}})["pem"].get<std::string>();
  std::string hsInput = header({{"alg", "HS256"}, {"kid", provider_->kid}, {"typ", "JWT"}}) + "." + body;
  unsigned char mac[32];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), pem.data(), int(pem.size()), reinterpret_cast<const unsigned char*>(hsInput.data()), hsInput.size(),
       mac, &macLen);
  std::string hs = hsInput + "." + B64URL(std::string(reinterpret_cast<char*>(mac), macLen));
  // A valid signature moved under a key id the provider does not have.
  std::string unknownKid = header({{"alg", "RS256"}, {"kid", "no-such-key"}, {"typ", "JWT"}}) + "." +
                           Segment(good, 1) + "." + Segment(good, 2);
  // The payload changed under the original signature.
  json changed = payload;
  changed["name"] = "root";
  std::string tampered = Segment(good, 0) + "." + B64URL(changed.dump()) + "." + Segment(good, 2);
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {{"expired", expired}, {"alg none", none}, {"HS256 with public key", hs}, {"unknown kid", unknownKid},
               {"tampered", tampered}, {"garbage", "abc.def"}, {"session-like", auth::Base64Encode("{\"userName\":\"x\"}")}};
  for (auto& c : cases) {
    auto o = a->Authenticate(WithAuth("GET", "Bearer " + c.token));
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_TRUE(o.err) << c.what;
  }
  // Bearer and cookie; the cookie counts on GET and HEAD only; a Basic header is tried whole.
  EXPECT_TRUE(a->Authenticate(WithAuth("GET", "Bearer " + good)).ok);
  EXPECT_TRUE(a->Authenticate(WithAuth("GET", "", "id_token=" + good)).ok);
  EXPECT_TRUE(a->Authenticate(WithAuth("HEAD", "", "id_token=" + good)).ok);
  auto post = a->Authenticate(WithAuth("POST", "", "id_token=" + good));
  EXPECT_FALSE(post.ok);
  EXPECT_FALSE(post.err);
  EXPECT_TRUE(a->Authenticate(WithAuth("GET", "Basic abc")).err);
  auto nothing = a->Authenticate(WithAuth("GET", ""));
  EXPECT_FALSE(nothing.ok);
  EXPECT_FALSE(nothing.err);
}

TEST_F(OIDC, RotatedKeyAndDiscoveryRoute) {
  auto a = Make();
  std::string kid2 = provider_->Command({{"op", "key"}, {"alg", "RS256"}})["kid"].get<std::string>();
  std::this_thread::sleep_for(150ms);  // past the refetch pause
  std::string t = provider_->Token({{"aud", "kova"}, {"name", "rot"}, {"groups", {"g"}}}, 3600, json::array(), kid2);
  auto o = a->Authenticate(WithAuth("GET", "Bearer " + t));
  EXPECT_TRUE(o.ok) << (o.err ? o.err->text() : "");

  // Elliptic-curve keys of the key set verify their signatures (the provider does not
  // advertise ES256 for ID tokens, so the authenticator itself refuses them).
  std::string kid3 = provider_->Command({{"op", "key"}, {"alg", "ES256"}})["kid"].get<std::string>();
  std::string es = provider_->Token({{"aud", "kova"}}, 3600, json::array(), kid3);
  EXPECT_FALSE(a->Authenticate(WithAuth("GET", "Bearer " + es)).ok);
  platform::httpclient::Client keysClient({}, platform::Duration(5s));
  auto set = oidc::ParseKeySet(keysClient.Get(provider_->issuer + "/jwks")->Body);
  ASSERT_TRUE(set);
  auto jwt = oidc::ParseJWT(es);
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->alg, "ES256");
  bool verified = false;
  for (auto& k : *set) {
    if (k.kid == kid3) verified = oidc::VerifySignature(*jwt, k);
    if (k.kid != kid3) {
      EXPECT_FALSE(oidc::VerifySignature(*jwt, k));
    }
  }
  EXPECT_TRUE(verified);
  jwt->signingInput += "x";
  for (auto& k : *set) EXPECT_FALSE(oidc::VerifySignature(*jwt, k));

  auto cfg = std::make_shared<auth::authentication::AuthConfig>();
  api::ConfigInterface ci(cfg, 2000ms);
  platform::router::Router router;
  ci.RegisterRoutes(router.PathPrefix("/config").Subrouter());
  auto call = [&](const std::string& path) {
    Request r;
    r.method = "GET";
    r.url = *platform::httpserver::ParseRequestURI(path);
    platform::httpserver::ResponseRecorder w;
    router.ServeHTTP(w, r);
    return w;
  };
  auto notFound = call("/config/v1/oidc/discovery");
  EXPECT_EQ(notFound.Code(), 404);
  EXPECT_EQ(notFound.body, "not found");
  EXPECT_EQ(call("/config/v1/auth").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n");
  ASSERT_TRUE(cfg->Register("oidc", oidc::OpenIDConnectConfig{provider_->issuer, "kova", "", "", "Login"}));
  cfg->RegisterEnabled("superuser");
  EXPECT_EQ(call("/config/v1/auth").body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"oidc\":{\"provider_url\":\"" + provider_->issuer +
                "\",\"client_id\":\"kova\",\"display_name\":\"Login\"},\"superuser\":{\"enabled\":true}}}\n");
  auto disc = call("/config/v1/oidc/discovery");
  ASSERT_EQ(disc.Code(), 200) << disc.body;
  json got = json::parse(disc.body);
  platform::httpclient::Client c({}, platform::Duration(5s));
  json doc = json::parse(c.Get(provider_->issuer + "/.well-known/openid-configuration")->Body);
  EXPECT_EQ(got["doc"], doc);
  ASSERT_TRUE(got["jwks"].contains("keys"));
  EXPECT_EQ(got["jwks"]["keys"].size(), 3u);
}

// A verified token is taken again without a check until its expiry or the authenticator's
// bound, whichever comes first, and only while the provider's key set stays the same. A new
// check shows here as the claim mapping changed meanwhile.
TEST_F(OIDC, RememberedTokensEndAtTheBoundTheExpiryOrAKeySetChange) {
  auto a = Make();
  ASSERT_TRUE(a);
  auto clock = std::chrono::system_clock::now();
  a->now = [&clock] { return clock; };
  a->verifiedFor = 60s;
  const json claims = {{"aud", "kova"}, {"name", "ann"}, {"email", "ann@example.com"}, {"groups", {"g"}}};
  struct Case {
    const char* what;
    int expiresIn;
    std::chrono::seconds stillRemembered, checkedAgain;
  } cases[] = {
      {"bound first", 3600, 59s, 61s},
      {"expiry first", 30, 25s, 35s},
  };
  for (auto& c : cases) {
    a->userNameClaimKey = "name";
    const auto start = clock = std::chrono::system_clock::now();
    std::string t = "Bearer " + provider_->Token(claims, c.expiresIn, json::array(), provider_->kid);
    auto first = a->Authenticate(WithAuth("GET", t));
    ASSERT_TRUE(first.ok) << c.what << (first.err ? ": " + first.err->text() : "");
    EXPECT_EQ(first.user->Name, "ann") << c.what;
    a->userNameClaimKey = "email";
    clock = start + c.stillRemembered;
    auto kept = a->Authenticate(WithAuth("GET", t));
    ASSERT_TRUE(kept.ok) << c.what;
    EXPECT_EQ(kept.user->Name, "ann") << c.what;
    clock = start + c.checkedAgain;
    auto again = a->Authenticate(WithAuth("GET", t));
    ASSERT_TRUE(again.ok) << c.what << (again.err ? ": " + again.err->text() : "");
    EXPECT_EQ(again.user->Name, "ann@example.com") << c.what;
  }

  // The provider withdraws the key a remembered token was signed with; a token naming a key
  // the authenticator does not know makes it fetch the key set, which has changed: the
  // remembered token is checked again, and refused.
  a->userNameClaimKey = "name";
  clock = std::chrono::system_clock::now();
  // Signed with the first key by name (the provider takes its keys in turn otherwise).
  std::string good = provider_->Token(claims, 3600, json::array(), provider_->kid);
  ASSERT_TRUE(a->Authenticate(WithAuth("GET", "Bearer " + good)).ok);
  std::string other = provider_->Token(claims, 3600, json::array(), provider_->kid);
  ASSERT_TRUE(a->Authenticate(WithAuth("GET", "Bearer " + other)).ok);
  ASSERT_EQ(provider_->Command({{"op", "hidekey"}, {"kid", provider_->kid}})["ok"], true);
  struct Unhide {
    testoidc::Provider* p;
    ~Unhide() { p->Command({{"op", "hidekey"}, {"kid", p->kid}, {"hidden", false}}); }
  } unhide{provider_};
  EXPECT_TRUE(a->Authenticate(WithAuth("GET", "Bearer " + good)).ok);  // nothing fetched yet
  std::this_thread::sleep_for(150ms);  // past the refetch pause
  std::string unknownKid = B64URL(json({{"alg", "RS256"}, {"kid", "not-in-the-set"}}).dump()) + "." +
                           Segment(good, 1) + "." + Segment(good, 2);
  EXPECT_FALSE(a->Authenticate(WithAuth("GET", "Bearer " + unknownKid)).ok);
  auto revoked = a->Authenticate(WithAuth("GET", "Bearer " + good));
  EXPECT_FALSE(revoked.ok);
  ASSERT_TRUE(revoked.err);
  EXPECT_EQ(revoked.err->text(), "failed to verify signature: failed to verify id token signature");
  EXPECT_FALSE(a->Authenticate(WithAuth("GET", "Bearer " + other)).ok);
}

// The ERROR log lines of this process that report a failed key-set fetch.
std::vector<std::string> KeyFetchFailures() {
  sevlog::Flush();
  std::ifstream in(sevlog::LogDir() + "/" + sevlog::Program() + ".ERROR");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find("oidc: get keys failed: ") != std::string::npos) out.push_back(line);
  return out;
}

// Runs last in the suite: the provider stops answering (frozen), then stops.
TEST_F(OIDC, ZProviderStoppedAfterStartUp) {
  // The refetch pause is long enough that the second unknown key id below surely falls in it.
  const auto pause = 2000ms;
  auto a = Make("", "", {1500ms, pause});
  std::string good = provider_->Token({{"aud", "kova"}, {"name", "ann"}, {"groups", {"g"}}});
  provider_->Pause();
  // Known keys still verify (a token not seen before, so the signature is checked).
  auto o = a->Authenticate(WithAuth("GET", "Bearer " + good));
  EXPECT_TRUE(o.ok) << (o.err ? o.err->text() : "");
  // An unknown key id, past the pause that follows the start-up fetch, fetches the key set
  // again; that fetch ends at its time-out (the provider never answers) and the token is
  // refused: no hang.
  std::string forged = B64URL(json({{"alg", "RS256"}, {"kid", "rotated-away"}}).dump()) + "." + Segment(good, 1) +
                       "." + Segment(good, 2);
  size_t before = KeyFetchFailures().size();
  std::this_thread::sleep_for(pause + 100ms);
  auto r = a->Authenticate(WithAuth("GET", "Bearer " + forged));
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "failed to verify signature: failed to verify id token signature");
  auto failures = KeyFetchFailures();
  ASSERT_EQ(failures.size(), before + 1);
  EXPECT_NE(failures.back().find("Client.Timeout exceeded"), std::string::npos) << failures.back();
  // Within the refetch pause a second unknown key id does not fetch again.
  EXPECT_FALSE(a->Authenticate(WithAuth("GET", "Bearer " + forged + "x")).ok);
  EXPECT_EQ(KeyFetchFailures().size(), before + 1);
  // Known keys still verify while the provider hangs.
  EXPECT_TRUE(a->Authenticate(WithAuth("HEAD", "Bearer " + good)).ok);
  provider_->Resume();
  provider_->Stop();
  EXPECT_TRUE(a->Authenticate(WithAuth("GET", "Bearer " + good)).ok);
}

}  // namespace
