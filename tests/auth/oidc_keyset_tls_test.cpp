// The discovery route's key-set fetch goes out with the controller's client TLS settings: a
// provider (oauth2-mock-server) behind a private CA serves its key set over HTTPS, reached only
// when the stored client settings trust that CA. The discovery document itself comes from a
// small plain-HTTP server that names the provider's key-set address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/config_interface.hpp"
#include "appUtils/appUtils.hpp"
#include "auth/oidc_provider.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "support/http_do.hpp"
#include "tls_support/pki.hpp"

namespace {

TEST(OidcKeySet, FetchedWithTheClientTLSSettings) {
  tls_support::Pki pki;
  ASSERT_TRUE(pki.Make(false));
  testoidc::Provider provider(pki.Path("server.key"), pki.Path("server.pem"));
  ASSERT_EQ(provider.issuer.rfind("https://localhost:", 0), 0u) << provider.issuer;
  const std::string jwksURI = provider.issuer + "/jwks";

  // The discovery document over plain HTTP, naming the provider's key set.
  platform::router::Router docRouter;
  docRouter.HandleFunc("/.well-known/openid-configuration",
                       [&](platform::httpserver::ResponseWriter& w, platform::httpserver::Request&) {
                         (void)w.Write(R"({"issuer":"x","jwks_uri":")" + jwksURI + "\"}");
                       });
  platform::httpserver::Server doc(docRouter.AsHandler());
  auto docPort = doc.Listen("127.0.0.1:0");
  ASSERT_TRUE(docPort);
  ASSERT_TRUE(doc.Start());

  auto cfg = std::make_shared<auth::authentication::AuthConfig>();
  auto oidc = nlohmann::json{{"provider_url", "http://127.0.0.1:" + std::to_string(*docPort)},
                             {"client_id", "kova"},
                             {"display_name", ""}};
  platform::Any parsed;
  ASSERT_TRUE(platform::json::Unmarshal(oidc.dump(), parsed));
  ASSERT_TRUE(cfg->Register("oidc", platform::reflect::CRef(parsed)));
  api::ConfigInterface ci(cfg);
  platform::router::Router root;
  ci.RegisterRoutes(root.PathPrefix("/config").Subrouter());
  platform::httpserver::Server front(root.AsHandler());
  auto port = front.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  ASSERT_TRUE(front.Start());
  platform::httpclient::Client http({}, platform::Duration(20 * platform::Duration::Second));
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/config/v1/oidc/discovery";

  // Client settings that do not trust the private CA: the fetch fails on the certificate.
  appUtils::TLSCerts none;
  http_clients::KovaHTTPClientConfig conf;
  conf.TLSClientConfig = *appUtils::TLSClientConfiguration(none);
  http_clients::SetClientConfiguration(conf);
  auto refused = testsupport::HttpDo(http, "GET", url);
  EXPECT_EQ(refused.StatusCode, 500) << refused.Body;

  // With ca-cert naming the CA, the key set arrives.
  appUtils::TLSCerts withCA;
  withCA.CACert = pki.Path("ca.pem");
  auto tls = appUtils::TLSClientConfiguration(withCA);
  ASSERT_TRUE(tls) << tls.error().text();
  conf.TLSClientConfig = *tls;
  http_clients::SetClientConfiguration(conf);
  auto ok = testsupport::HttpDo(http, "GET", url);
  ASSERT_EQ(ok.StatusCode, 200) << ok.Body;
  auto j = nlohmann::json::parse(ok.Body);
  EXPECT_EQ(j["doc"]["jwks_uri"], jwksURI);
  ASSERT_TRUE(j["jwks"]["keys"].is_array());
  EXPECT_EQ(j["jwks"]["keys"][0]["kid"], provider.kid);

  front.Stop();
  (void)front.Wait();
  doc.Stop();
  (void)doc.Wait();
}

}  // namespace
