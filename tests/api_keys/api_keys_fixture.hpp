// A server assembled as the controller's front assembles API keys: the authenticator chain with
// the root token and sessions over a real etcd, the API-key routes on "/api" behind the
// authentication wrapper, the hand/shake routes on "/tap" without it, served over HTTP on a
// free port. The hand and shake requests are counted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "api_keys/api_keys.hpp"
#include "api_keys/routes.hpp"
#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authentication/services.hpp"
#include "auth/credentials.hpp"
#include "db/etcd_client.hpp"
#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "support/etcd_fixture.hpp"
#include "support/http_do.hpp"
#include "tap/api.hpp"
#include "tap/keys/keys.hpp"

namespace apikeystest {

namespace sessions = auth::authentication::authenticators::sessions;
inline const std::string kRootToken = "root-token-0123456789";

inline std::string RootAuth() { return "Basic " + auth::Base64Encode("root:" + kRootToken); }

inline std::shared_ptr<db::EtcdClient> Dao(const std::string& endpoint) {
  auto c = db::ConnectEtcdClient({endpoint}, platform::Duration(5 * platform::Duration::Second), db::etcd::Config{},
                                 false);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

// The process-wide chain holds one session authenticator, as in a real process: it answers
// for the session authenticator of the server that runs now (a test makes one at a time).
class CurrentSessions : public auth::authentication::authenticator::Authenticator {
 public:
  static CurrentSessions& Instance() {
    static auto* one = [] {
      auto a = std::make_shared<CurrentSessions>();
      auth::authentication::authenticator::GetInstance().Register(a);
      return a.get();
    }();
    return *one;
  }
  void Set(std::shared_ptr<sessions::Authenticator> a) {
    std::lock_guard lk(mu_);
    current_ = std::move(a);
  }
  std::string GetName() const override { return "Session"; }
  auth::authentication::authenticator::Outcome Authenticate(const platform::httpserver::Request& req) override {
    std::shared_ptr<sessions::Authenticator> a;
    {
      std::lock_guard lk(mu_);
      a = current_;
    }
    return a ? a->Authenticate(req) : auth::authentication::authenticator::Outcome::NotMine();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<sessions::Authenticator> current_;
};

class KeyServer {
 public:
  // `apiKeys` replaces the API-key store over `dao` (the benchmark's store without revisions).
  KeyServer(std::shared_ptr<cent_common::DAO> dao, platform::Duration sessionTTL, tap::Clock clock = nullptr,
            std::shared_ptr<api_keys::backends::ApiKeyBackend> apiKeys = nullptr) {
    auth::authentication::InstallAuthServices();
    (void)auth::authentication::authenticators::superUser::SetToken(kRootToken);
    sessionAuth = std::make_shared<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(dao),
                                                            sessionTTL);
    CurrentSessions::Instance().Set(sessionAuth);
    keyStore = std::make_shared<tap::keys::KeyETCDBackend>(dao);
    tapManager = tap::NewManager(keyStore, clock);
    if (!apiKeys) apiKeys = std::make_shared<api_keys::backends::EtcdBackend>(dao);
    manager = api_keys::NewApiKeyManager(apiKeys, sessionAuth, tapManager, clock);
    auto& api = root.PathPrefix("/api").Subrouter();
    api.Use(middleware::jsonHandler);
    routes = std::make_unique<api_keys::apiKeyV1>(manager);
    routes->RegisterRoutes(api);
    auto& tapRouter = root.PathPrefix("/tap").Subrouter();
    tapRouter.Use(middleware::jsonHandler);
    tapRouter.Use([this](platform::httpserver::Handler next) {
      return [this, next](platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r) {
        (r.url.Path.ends_with("/hand") ? hands : shakes)++;
        next(w, r);
      };
    });
    tapAPI = std::make_unique<tap::tapAPIV1>(tapManager);
    tapAPI->RegisterRoutes(tapRouter);
    middleware::Chain apiChain, openChain;
    apiChain.Append(middleware::recoverHandler).Append(middleware::authHandler);
    openChain.Append(middleware::recoverHandler);
    apiChain.RegisterAllRoutesToMiddleware(api, {});
    openChain.RegisterAllRoutesToMiddleware(tapRouter, {});
    server = std::make_unique<platform::httpserver::Server>(root.AsHandler());
    auto p = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(p);
    port = p ? *p : 0;
    EXPECT_TRUE(server->Start());
  }
  ~KeyServer() {
    CurrentSessions::Instance().Set(nullptr);
    server->Stop();
    (void)server->Wait();
    manager->WaitBackground();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<sessions::Authenticator> sessionAuth;
  std::shared_ptr<tap::keys::KeyETCDBackend> keyStore;
  std::shared_ptr<tap::Manager> tapManager;
  std::shared_ptr<api_keys::ApiKeyManager> manager;
  std::atomic<int> hands{0}, shakes{0};

 private:
  platform::router::Router root;
  std::unique_ptr<api_keys::apiKeyV1> routes;
  std::unique_ptr<tap::tapAPIV1> tapAPI;
  std::unique_ptr<platform::httpserver::Server> server;
  uint16_t port = 0;
};

}  // namespace apikeystest
