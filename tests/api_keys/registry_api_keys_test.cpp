// API keys of the built-in registry, over two processes: the registry (registry_server_main,
// authentication and API keys on, file stores under its base path) and this test as the
// controller's outgoing side, sending through http_clients::GetDefaultClient() with API-key
// authentication. The registry's access log shows each hand it served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api_keys/api_keys.hpp"
#include "auth/credentials.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "registry/http_interface/registry_http_fixture.hpp"
#include "support/etcd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_do.hpp"

namespace {

using namespace std::chrono_literals;
const std::string kRoot = "registry-root-token";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(RegistryAPIKeys, DefaultClientLogsInOnceRefreshesAndFailsAfterDelete) {
  std::string dir = testsupport::MakeTempDir("registry-api-keys");
  registryhttp::RegistryProcess reg;
  reg.Start(dir + "/base", {"auth=1", "root-token=" + kRoot, "api-keys=1", "session-ttl=2s", "access-logs=1"});
  platform::httpclient::Client http({}, platform::Duration(20 * platform::Duration::Second));
  std::string root = "Basic " + auth::Base64Encode("admin:" + kRoot);
  EXPECT_NE(testsupport::HttpDo(http, "GET", reg.Url("/config/v1/auth")).Body.find("\"api_keys\":{\"enabled\":true}"),
            std::string::npos);
  auto made = testsupport::HttpDo(http, "POST", reg.Url("/v1/apikey"), root,
                                  R"({"id":"ctl","ttl":3600,"groups":["g"]})");
  ASSERT_EQ(made.StatusCode, 200) << made.Body << reg.Log();
  std::string keyText = nlohmann::json::parse(made.Body)["body"];

  api_keys::InstallAPIKeyClientFactory();
  std::string base = "http://127.0.0.1:" + std::to_string(reg.Port());
  http_clients::SetAPIKeyTargets([base] { return std::vector<std::string>{base}; });
  http_clients::KovaHTTPClientConfig conf;
  conf.UseAPIKeyAuthentication = true;
  conf.APIKeyId = "ctl";
  conf.APIKeyString = keyText;
  http_clients::SetClientConfiguration(conf);
  auto client = http_clients::GetDefaultClient();
  ASSERT_TRUE(client);
  const std::string hand = "POST /tap/v1/hand", shake = "POST /tap/v1/shake";
  // The registry writes its access lines to standard error from its log's writer thread, a
  // moment after it answers: wait until at least the expected lines are there, then count.
  auto settle = [&](size_t hands, size_t shakes) {
    (void)testsupport::Eventually(
        [&] {
          const std::string l = reg.Log();
          return Count(l, hand) >= hands && Count(l, shake) >= shakes;
        },
        10s);
  };

  auto r = client->Get(reg.Url("/registry/status"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200) << r->Body;
  settle(1, 1);
  EXPECT_EQ(Count(reg.Log(), hand), 1u);
  EXPECT_EQ(Count(reg.Log(), shake), 1u);
  ASSERT_TRUE(client->Get(reg.Url("/registry/status")));
  EXPECT_EQ(Count(reg.Log(), hand), 1u);
  // The session has run out: one 401, one forced refresh, success.
  std::this_thread::sleep_for(2100ms);
  r = client->Get(reg.Url("/registry/status"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  settle(2, 1);
  EXPECT_EQ(Count(reg.Log(), hand), 2u);
  // The stores are private to the registry's user.
  struct stat st;
  for (const char* d : {"/base/sessions", "/base/sessions/ctl", "/base/api_keys/ctl", "/base/tap/ctl"}) {
    ASSERT_EQ(::stat((dir + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  auto del = testsupport::HttpDo(http, "DELETE", reg.Url("/v1/apikey"), root, R"({"id":"ctl"})");
  ASSERT_EQ(del.StatusCode, 200) << del.Body;
  EXPECT_NE(::stat((dir + "/base/sessions/ctl").c_str(), &st), 0);
  auto h = testsupport::HttpDo(http, "POST", reg.Url("/tap/v1/hand"), "", R"({"id":"ctl"})");
  EXPECT_EQ(h.StatusCode, 400);
  EXPECT_EQ(h.Body, "Bad Request");
  r = client->Get(reg.Url("/registry/status"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exceeded 2 authentication retries");

  http_clients::SetAPIKeyTargets(nullptr);
  http_clients::SetAPIKeyClientFactory(nullptr);
  reg.Stop();
  testsupport::RemoveTree(dir);
}

}  // namespace
