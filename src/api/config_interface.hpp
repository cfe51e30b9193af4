// The public authentication-configuration routes: which login methods are enabled, and the
// OpenID Connect provider's discovery document and key set fetched on the client's behalf.
#pragma once

#include <chrono>
#include <memory>

#include "auth/authentication/auth_config.hpp"
#include "platform/router/router.hpp"

namespace platform::httpclient {
class Client;
}

namespace api {

class ConfigInterface {
 public:
  // `fetchTimeout` bounds each provider fetch of the discovery route.
  explicit ConfigInterface(std::shared_ptr<auth::authentication::AuthConfig> authConfig,
                           std::chrono::milliseconds fetchTimeout = std::chrono::seconds(10));
  ~ConfigInterface();

  // GET and OPTIONS of /config/v1/auth and /config/v1/oidc/discovery (paths relative to the
  // router: it is mounted at /config).
  void RegisterRoutes(platform::router::Router& router);

  void GetAuthConfig(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void getOidcDiscovery(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);

 private:
  std::shared_ptr<auth::authentication::AuthConfig> authConfig;
  std::shared_ptr<platform::httpclient::Client> client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace api
