// The built controller and API keys over real processes: its own outgoing calls to a registry
// that requires authentication (registry_server_main with authentication and API keys on),
// by a key given as a PEM file or as a string, and refused with a wrong key; and the periodic
// cleaners of both servers (the controller's scheduled jobs over etcd, the registry's loops
// over its file stores) removing an expired key with its sessions while they run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "auth/credentials.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "registry/http_interface/registry_http_fixture.hpp"
#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_do.hpp"
#include "controllermain/controller_process.hpp"
#include "support/proc.hpp"
#include "tap/keys/rsa.hpp"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

const std::string kRoot = "keys-root-token-0123";
const std::string kRootAuth = "Basic " + auth::Base64Encode("admin:" + kRoot);

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

using controllertest::Controller;

void Start(Controller& c, const testproc::TempDir& dir, const testsupport::EtcdServer& etcd,
           std::vector<std::string> args, const std::string& tag) {
  controllertest::StartController(c, dir, etcd, std::move(args), tag);
}

// A PKCS #1 private key as the base64 text the key routes answer, written as a PEM file.
std::string WritePem(const std::string& path, const std::string& keyText) {
  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (size_t i = 0; i < keyText.size(); i += 64) pem += keyText.substr(i, 64) + "\n";
  pem += "-----END RSA PRIVATE KEY-----\n";
  testproc::WriteFile(path, pem);
  return path;
}

TEST(ControllerAPIKeys, OutgoingRegistryCallsAuthenticateByKey) {
  testproc::TempDir dir;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  registryhttp::RegistryProcess reg;
  reg.Start(dir / "registry", {"auth=1", "root-token=" + kRoot, "api-keys=1", "access-logs=1"});
  hc::Client http({}, platform::Duration(20s));
  // The registry refuses an unauthenticated status request.
  EXPECT_EQ(testsupport::HttpDo(http, "GET", reg.Url("/registry/status")).StatusCode, 401);
  auto made = testsupport::HttpDo(http, "POST", reg.Url("/v1/apikey"), kRootAuth,
                                  R"({"id":"ctl","ttl":3600,"groups":["g"]})");
  ASSERT_EQ(made.StatusCode, 200) << made.Body << reg.Log();
  const std::string keyText = nlohmann::json::parse(made.Body)["body"];
  const std::string pem = WritePem(dir / "ctl.pem", keyText);
  auto other = tap::keys::GenerateKey(2048);
  ASSERT_TRUE(other);
  const std::string otherText = auth::Base64Encode(*tap::keys::MarshalPKCS1PrivateKey(*other));
  const std::string otherPem = WritePem(dir / "other.pem", otherText);

  struct Row {
    std::string name;
    std::vector<std::string> keyArgs;
    std::string registryStatus;
    int hands, shakes;       // exchanges the registry serves for the two status requests
    std::string logLine;     // a line the controller writes, "" for none
  };
  const std::vector<Row> rows = {
      {"key file", {"-api-key-id=ctl", "-api-key-file=" + pem}, "Running", 1, 1, "Using api key file at " + pem},
      {"key string", {"-api-key-id=ctl", "-api-key-string=" + keyText}, "Running", 1, 1, ""},
      // Another private key cannot read the secret, so no shake is sent: each request is
      // tried twice, the second time with a fresh hand, and then given up.
      {"wrong key file", {"-api-key-id=ctl", "-api-key-file=" + otherPem}, "FAIL", 4, 0,
       "could not get API Key token"},
      {"unknown key id", {"-api-key-id=nobody", "-api-key-string=" + keyText}, "FAIL", 4, 0,
       "TAP Hand request failed. Status Code: 400"},
      {"no key", {}, "FAIL", 0, 0, ""},
  };
  const std::string registry = "http://127.0.0.1:" + std::to_string(reg.Port());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Controller c;
    std::vector<std::string> args = {"-kova-registry=" + registry};
    args.insert(args.end(), row.keyArgs.begin(), row.keyArgs.end());
    Start(c, dir, *etcd, args, "ctl");
    ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
    const size_t hands = Count(reg.Log(), "POST /tap/v1/hand"), shakes = Count(reg.Log(), "POST /tap/v1/shake");
    for (int i = 0; i < 2; ++i) {
      auto status = c.Do("GET", "/api/v1/status");
      ASSERT_EQ(status.StatusCode, 200) << status.Body;
      EXPECT_EQ(nlohmann::json::parse(status.Body)["body"]["registry_status"], row.registryStatus) << status.Body;
    }
    // The registry writes its access lines to standard error from its log's writer thread,
    // a moment after it answers: wait for the expected lines before counting them exactly.
    (void)testsupport::Eventually([&] {
      const std::string l = reg.Log();
      return Count(l, "POST /tap/v1/hand") - hands >= size_t(row.hands) &&
             Count(l, "POST /tap/v1/shake") - shakes >= size_t(row.shakes);
    }, 10s);
    EXPECT_EQ(Count(reg.Log(), "POST /tap/v1/hand") - hands, size_t(row.hands)) << reg.Log();
    EXPECT_EQ(Count(reg.Log(), "POST /tap/v1/shake") - shakes, size_t(row.shakes));
    c.Stop();
    const std::string log = c.proc.Stderr();
    if (!row.logLine.empty()) {
      EXPECT_NE(log.find(row.logLine), std::string::npos) << log;
    }
    // Neither key reaches the controller's log.
    for (const std::string& secret : {keyText.substr(200, 40), otherText.substr(200, 40)})
      EXPECT_EQ(log.find(secret), std::string::npos);
  }
  reg.Stop();
}

std::string LogIn(hc::Client& http, const std::string& base, const std::string& id, const std::string& keyText) {
  return controllertest::LogIn(http, base, id, keyText).bearer;
}

// One server with API keys on and its cleaners running every second.
struct KeyServer {
  std::string base;        // where /tap and the key routes are
  std::string keys;        // the key routes' path
  std::string guarded;     // a route that needs authentication
  std::function<std::string()> log;
};

void CleanersRemoveExpiredKeyWithItsSessions(hc::Client& http, const KeyServer& s) {
  auto make = [&](const std::string& id, int ttl) {
    auto made = testsupport::HttpDo(http, "POST", s.base + s.keys, kRootAuth,
                                    R"({"id":")" + id + R"(","ttl":)" + std::to_string(ttl) + R"(,"groups":["g"]})");
    EXPECT_EQ(made.StatusCode, 200) << made.Body;
    return made.StatusCode == 200 ? nlohmann::json::parse(made.Body)["body"].get<std::string>() : "";
  };
  const std::string shortKey = make("short-lived", 3), longKey = make("long-lived", 3600);
  ASSERT_FALSE(shortKey.empty());
  ASSERT_FALSE(longKey.empty());
  const std::string shortSession = LogIn(http, s.base, "short-lived", shortKey),
                    longSession = LogIn(http, s.base, "long-lived", longKey);
  ASSERT_FALSE(shortSession.empty()) << s.log();
  ASSERT_FALSE(longSession.empty());
  EXPECT_EQ(testsupport::HttpDo(http, "GET", s.base + s.guarded, shortSession).StatusCode, 200);
  auto listed = [&](const std::string& id) {
    auto all = testsupport::HttpDo(http, "GET", s.base + s.keys, kRootAuth);
    return all.Body.find("\"id\":\"" + id + "\"") != std::string::npos;
  };
  ASSERT_TRUE(listed("short-lived"));
  // Once the key has expired, a running cleaner removes it, its session and, last, its
  // key-store record: a hand is then refused as unknown ("Bad Request"), no longer as expired.
  auto hand = [&] { return testsupport::HttpDo(http, "POST", s.base + "/tap/v1/hand", "", R"({"id":"short-lived"})"); };
  EXPECT_TRUE(testsupport::Eventually([&] { return hand().Body == "Bad Request"; }, 120s)) << s.log();
  EXPECT_EQ(hand().StatusCode, 400);
  EXPECT_FALSE(listed("short-lived"));
  EXPECT_EQ(testsupport::HttpDo(http, "GET", s.base + s.guarded, shortSession).StatusCode, 401);
  // The key that has not expired stays, with its session.
  EXPECT_TRUE(listed("long-lived"));
  EXPECT_EQ(testsupport::HttpDo(http, "GET", s.base + s.guarded, longSession).StatusCode, 200);
}

TEST(ControllerAPIKeys, ScheduledCleanersRemoveExpiredKeyOverEtcd) {
  testproc::TempDir dir;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  Controller c;
  Start(c, dir, *etcd,
        {"-allow-empty-registry", "-enable-auth", "-root-token=" + kRoot, "-enable-api-keys",
         "-scheduler-interval=1s", "-api-keys-cleaning-interval=1s"},
        "cleaners");
  ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
  CleanersRemoveExpiredKeyWithItsSessions(
      c.client, {c.base, "/api/v1/apikey", "/queue/v1/status", [&] { return c.proc.Stderr(); }});
  // Removed from the store, not only from the controller's view of it.
  auto left = testsupport::Run("ETCDCTL_API=3 etcdctl --endpoints=" + etcd->endpoint() + " get --prefix --keys-only ''");
  EXPECT_EQ(left.out.find("short-lived"), std::string::npos) << left.out;
  EXPECT_NE(left.out.find("long-lived"), std::string::npos) << left.out;
  c.Stop();
}

TEST(ControllerAPIKeys, RegistryCleanerLoopsRemoveExpiredKeyOverFiles) {
  testproc::TempDir dir;
  registryhttp::RegistryProcess reg;
  reg.Start(dir / "registry", {"auth=1", "root-token=" + kRoot, "api-keys=1", "clean-interval=1s"});
  hc::Client http({}, platform::Duration(20s));
  CleanersRemoveExpiredKeyWithItsSessions(
      http, {"http://127.0.0.1:" + std::to_string(reg.Port()), "/v1/apikey", "/registry/status", [&] { return reg.Log(); }});
  struct stat st;
  for (const char* gone : {"/registry/api_keys/short-lived", "/registry/tap/short-lived", "/registry/sessions/short-lived"})
    EXPECT_NE(::stat((dir.path + gone).c_str(), &st), 0) << gone;
  for (const char* kept : {"/registry/api_keys/long-lived", "/registry/tap/long-lived", "/registry/sessions/long-lived"})
    EXPECT_EQ(::stat((dir.path + kept).c_str(), &st), 0) << kept;
  EXPECT_NE(reg.Log().find("running periodic api keys cleaner"), std::string::npos);
  EXPECT_NE(reg.Log().find("running periodic session cleaner"), std::string::npos);
  reg.Stop();
}

}  // namespace
