// The built controller with enable-auth on an external etcd: the login configuration routes,
// the root token, an OpenID Connect provider (oauth2-mock-server), groups administered over
// /admin and taking effect on /queue, the administration application's guard, and the
// start-up refusals (short root token), and API keys shared by two controllers on one store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "auth/credentials.hpp"
#include "tap/keys/rsa.hpp"
#include "auth/oidc_provider.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/http_do.hpp"
#include "controllermain/controller_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

using controllertest::Controller;
using controllertest::LogIn;
using controllertest::Login;

void Start(Controller& c, const testproc::TempDir& dir, const testsupport::EtcdServer& etcd,
           std::vector<std::string> args, const std::string& tag) {
  args.insert(args.begin(), "-allow-empty-registry");
  controllertest::StartController(c, dir, etcd, std::move(args), tag);
}

const std::string kRoot = "controller-root-token";

TEST(ControllerAuth, RoutesGroupsAndProvider) {
  testproc::TempDir dir;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  testoidc::Provider provider;
  Controller c;
  Start(c, dir, *etcd,
        {"-enable-auth", "-root-token=" + kRoot, "-enable-controller-authorization",
         "-oidc-provider-url=" + provider.issuer, "-oidc-client-id=kova", "-oidc-display-name=Company login"},
        "auth");
  ASSERT_TRUE(c.WaitReady("")) << c.proc.Stderr();
  std::string root = "Basic " + auth::Base64Encode("admin:" + kRoot);

  auto cfg = c.Do("GET", "/config/v1/auth");
  EXPECT_EQ(cfg.Body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"oidc\":{\"provider_url\":\"" + provider.issuer +
                          "\",\"client_id\":\"kova\",\"groups_field\":\"groups\",\"display_name\":\"Company login\"},"
                          "\"superuser\":{\"enabled\":true}}}\n");
  EXPECT_EQ(cfg.Headers.Get("Content-Type"), "application/json");
  auto disc = c.Do("GET", "/config/v1/oidc/discovery");
  EXPECT_EQ(disc.StatusCode, 200);
  EXPECT_NE(disc.Body.find("\"jwks\":{\"keys\":["), std::string::npos) << disc.Body;

  // The queue needs credentials; the root token passes everything.
  auto none = c.Do("GET", "/queue/v1/status");
  EXPECT_EQ(none.StatusCode, 401);
  EXPECT_EQ(none.Body, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n");
  EXPECT_EQ(c.Do("GET", "/queue/v1/status", root).StatusCode, 200);
  EXPECT_EQ(c.Do("GET", "/queue/v1/status", "Basic " + auth::Base64Encode("admin:wrong-token-x")).StatusCode, 401);
  EXPECT_EQ(c.Do("OPTIONS", "/admin/v1/api/permission").StatusCode, 200);

  // The permissions of /admin, /api and /queue, in that order.
  auto perms = c.Do("GET", "/admin/v1/api/permission", root);
  EXPECT_EQ(perms.StatusCode, 200);
  EXPECT_EQ(perms.Body.find("{\"name\":\"view_permissions\"}"), perms.Body.find("[") + 1) << perms.Body;
  EXPECT_NE(perms.Body.find("{\"name\":\"queue_status\"}"), std::string::npos) << perms.Body;

  // A user of the provider: refused until a group grants the route, then allowed.
  std::string ann = "Bearer " + provider.Token({{"aud", "kova"}, {"name", "ann"}, {"groups", {"ops"}}});
  EXPECT_EQ(c.Do("GET", "/queue/v1/status", ann).StatusCode, 403);
  EXPECT_EQ(c.Do("GET", "/admin/ui/", ann).StatusCode, 401);
  auto saved = c.Do("POST", "/admin/v1/api/permission/group", root,
                    "{\"name\":\"Ops\",\"permissions\":[\"queue_status\",\"view_prmission_groups\"]}");
  EXPECT_EQ(saved.Body, "{\"status\":\"OK\",\"message\":\"Saved\"}\n");
  EXPECT_EQ(c.Do("GET", "/queue/v1/status", ann).StatusCode, 200);
  EXPECT_EQ(c.Do("GET", "/queue/v1/inspect", ann).StatusCode, 403);
  EXPECT_EQ(c.Do("GET", "/admin/ui/", ann).StatusCode, 200);
  auto bad = c.Do("POST", "/admin/v1/api/permission/group", root, "{\"name\":\"a/b\",\"permissions\":[]}");
  EXPECT_EQ(bad.StatusCode, 400);
  EXPECT_EQ(c.Do("GET", "/admin/ui/").StatusCode, 401);
  EXPECT_EQ(c.Do("GET", "/admin/ui/", root).StatusCode, 200);
  c.proc.Signal(SIGTERM);
  c.proc.Wait();
  // No secret in what the controller wrote.
  std::string log = c.proc.Stderr() + c.proc.Stdout();
  EXPECT_EQ(log.find(kRoot), std::string::npos);
  EXPECT_EQ(log.find(ann.substr(7)), std::string::npos);
}

TEST(ControllerAuth, StartUpRefusals) {
  testproc::TempDir dir;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  Controller shortToken;
  Start(shortToken, dir, *etcd, {"-enable-auth", "-root-token=123456789"}, "short");
  EXPECT_EQ(shortToken.proc.Wait(), 255);
  EXPECT_NE(shortToken.proc.Stderr().find("Password is too short"), std::string::npos) << shortToken.proc.Stderr();
  // Without authentication the configuration is empty and the administration routes absent.
  Controller open;
  Start(open, dir, *etcd, {}, "open");
  ASSERT_TRUE(open.WaitReady("")) << open.proc.Stderr();
  EXPECT_EQ(open.Do("GET", "/config/v1/auth").Body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n");
  EXPECT_EQ(open.Do("GET", "/config/v1/oidc/discovery").StatusCode, 404);
  EXPECT_EQ(open.Do("GET", "/queue/v1/status").StatusCode, 200);
  EXPECT_EQ(open.Do("GET", "/admin/ui/").StatusCode, 401);
  open.proc.Signal(SIGTERM);
  open.proc.Wait();
}

TEST(ControllerAuth, APIKeysAcrossTwoControllersAndRestart) {
  testproc::TempDir dir;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  const std::vector<std::string> args = {"-enable-auth", "-root-token=" + kRoot, "-enable-api-keys",
                                         "-enable-controller-authorization", "-v=10"};
  Controller a, b;
  Start(a, dir, *etcd, args, "keys-a");
  Start(b, dir, *etcd, args, "keys-b");
  ASSERT_TRUE(a.WaitReady("")) << a.proc.Stderr();
  ASSERT_TRUE(b.WaitReady("")) << b.proc.Stderr();
  std::string root = "Basic " + auth::Base64Encode("admin:" + kRoot);
  EXPECT_NE(a.Do("GET", "/config/v1/auth").Body.find("\"api_keys\":{\"enabled\":true}"), std::string::npos);

  // A key made through A, with a group that may read the permissions.
  ASSERT_EQ(a.Do("POST", "/admin/v1/api/permission/group", root, R"({"name":"readers","permissions":["view_permissions","list_vms"]})")
                .StatusCode,
            200);
  auto made = a.Do("POST", "/api/v1/apikey", root, R"({"id":"ci-bot","ttl":3600,"groups":["readers"]})");
  ASSERT_EQ(made.StatusCode, 200) << made.Body;
  std::string keyText = nlohmann::json::parse(made.Body)["body"];
  // Logged in through B; the session works on both, and its group's permission is what counts.
  Login l = LogIn(b, "ci-bot", keyText);
  ASSERT_EQ(l.shakeStatus, 200);
  EXPECT_EQ(a.Do("GET", "/admin/v1/api/permission", l.bearer).StatusCode, 200);
  EXPECT_EQ(b.Do("GET", "/admin/v1/api/permission", l.bearer).StatusCode, 200);
  EXPECT_EQ(a.Do("GET", "/api/v1/apikey", l.bearer).StatusCode, 403);  // not in its groups
  auto vms = a.Do("GET", "/api/v1/vm", l.bearer);                      // a REST route it may use
  EXPECT_EQ(vms.StatusCode, 200) << vms.Body;
  // The session outlives a restart of A.
  a.proc.Signal(SIGTERM);
  (void)a.proc.Wait();
  std::string logA = a.proc.Stderr();
  Controller a2;
  Start(a2, dir, *etcd, args, "keys-a2");
  ASSERT_TRUE(a2.WaitReady("")) << a2.proc.Stderr();
  EXPECT_EQ(a2.Do("GET", "/admin/v1/api/permission", l.bearer).StatusCode, 200);
  // Deleted through B: refused by both, for logging in and for the session it had.
  ASSERT_EQ(b.Do("DELETE", "/api/v1/apikey", root, R"({"id":"ci-bot"})").StatusCode, 200);
  EXPECT_EQ(b.Do("GET", "/admin/v1/api/permission", l.bearer).StatusCode, 401);
  // A2 had the session in its cache: the store's deletion event takes it out there.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = a2.Do("GET", "/admin/v1/api/permission", l.bearer).StatusCode == 401;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  Login again = LogIn(a2, "ci-bot", keyText);
  EXPECT_EQ(again.handStatus, 400);

  for (Controller* c : {&a2, &b}) {
    c->proc.Signal(SIGTERM);
    (void)c->proc.Wait();
  }
  // At verbosity 10 no private key, hand token, secret or session token reaches the log.
  EXPECT_NE(b.proc.Stderr().find("TAP: validating token for ci-bot"), std::string::npos);  // verbosity 10 logs
  for (const std::string& log : {logA, a2.proc.Stderr(), b.proc.Stderr()}) {
    for (const std::string& secret : {keyText, keyText.substr(100, 40), l.handToken, l.secret, l.sessionToken}) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
