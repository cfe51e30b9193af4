#include "controllermain/front.hpp"

#include <unistd.h>

#include <thread>

#include "adminDashboard/admin_assets.hpp"
#include "agentpackages/pkgs.hpp"
#include "api_keys/api_keys.hpp"
#include "api_keys/routes.hpp"
#include "appUtils/appUtils.hpp"
#include "api/config_interface.hpp"
#include "api/controller_api.hpp"
#include "auth/authentication/auth_config.hpp"
#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authorization/permission_interface.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "controller/controller.hpp"
#include "controllermain/lifecycle.hpp"
#include "controllermain/options.hpp"
#include "controllermain/startup.hpp"
#include "cronjob/cronjob.hpp"
#include "dashboard/assets.hpp"
#include "kovaqueue/api.hpp"
#include "kovaqueue/manager.hpp"
#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/fileserver/fileserver.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "platform/tls/tls.hpp"
#include "sevlog/sevlog.hpp"
#include "tap/api.hpp"
#include "tap/tap.hpp"

namespace controllermain {

namespace hs = platform::httpserver;
using platform::router::Router;

namespace {

std::vector<std::string> pushPaths;

// Everything the front builds, kept for the life of the process.
struct Front {
  std::shared_ptr<auth::authentication::AuthConfig> authConfig;
  std::unique_ptr<api::ConfigInterface> configInterface;
  std::unique_ptr<api::ControllerApiV1> apiV1;
  std::unique_ptr<auth::authorization::PermissionInterface> permissionInterface;
  Router mainRouter;
  Router queueRouter;  // only with queue-addr
  std::unique_ptr<kovaqueue::QueueAPI> queueAPI;
  std::unique_ptr<hs::Server> mainServer;
  std::unique_ptr<hs::Server> queueServer;
  std::thread queueTask;
  // API keys (enable-api-keys).
  std::shared_ptr<auth::authentication::authenticators::sessions::Authenticator> sessions;
  std::shared_ptr<tap::Manager> tap;
  std::unique_ptr<tap::tapAPIV1> tapAPI;
  std::shared_ptr<api_keys::ApiKeyManager> apiKeys;
  std::unique_ptr<api_keys::apiKeyV1> apiKeyAPI;
};

hs::ServerOptions FrontServerOptions(platform::router::Router& router) {
  hs::ServerOptions opts;
  // Nothing is reported to a plain log: the process keeps only the levelled log.
  // The matched route's body limit lets the server read a short body on its I/O threads
  // before the handler runs, and refuse an oversized one unread.
  opts.route_body_limit = [&router](hs::Request& r) { return router.RouteBodyLimit(r); };
  return opts;
}

// The TLS context of a listener; SetTLS ends the process when the settings cannot be built.
std::shared_ptr<boost::asio::ssl::context> TLSContext(const appUtils::ServerTLSConfig& cfg) {
  auto ctx = platform::tls::NewServerContext(appUtils::SetTLS(cfg));
  if (!ctx) sevlog::Fatal(ctx.error().text());
  // HTTP/2 beside HTTP/1.1; settings that leave it nothing to use keep HTTP/1.1 only.
  (void)hs::EnableHTTP2(**ctx);
  return *ctx;
}

// Opens, starts and waits on one listener; returns only when the process is stopping.
void Serve(hs::Server& server, const std::string& address, std::shared_ptr<boost::asio::ssl::context> tls) {
  auto port = tls ? server.ListenTLS(address, tls) : server.Listen(address);
  if (!port) sevlog::Fatal(port.error().text());
  if (auto st = server.Start(); !st) sevlog::Fatal(st.error().text());
  auto st = server.Wait();
  if (Stopping()) return;
  sevlog::Fatal(st ? std::string("http: Server closed") : st.error().text());
}

// Go's FileServer over a table that lives for the process.
const hs::Handler& DashboardFiles() {
  static const hs::Handler h = platform::fileserver::FileServer(dashboard::Assets());
  return h;
}
const hs::Handler& AdminFiles() {
  static const hs::Handler h =
      platform::fileserver::StripPrefix("/admin/ui", platform::fileserver::FileServer(adminDashboard::AdminAssets()));
  return h;
}
const hs::Handler& PackageFiles() {
  static const hs::Handler h =
      platform::fileserver::StripPrefix("/pkg", platform::fileserver::FileServer(agentpackages::Pkgs()));
  return h;
}

// With use-https, a request whose target names the plain scheme is sent to the secure one.
bool RedirectToHTTPS(hs::ResponseWriter& w, hs::Request& r) {
  if (!useHttps.Get() || r.url.Scheme != "http") return false;
  hs::URL u = r.url;
  u.Scheme = "https";
  hs::Redirect(w, r, u.String(), 301);
  return true;
}

// The authentication set-up of enable-auth: permission groups in the store, the root token,
// OpenID Connect, the permission administration routes, every named route as a permission,
// and the authentication (and authorization) wrappers on the API chain and, when asked, on the
// separate queue listener's chain.
// API keys: sessions over the store in the authenticator chain and their cleaning job, the
// hand/shake exchange on "/tap" (open chain), the API-key routes on "/api" (wrapped with the
// API chain later, with the REST routes) and the key cleaning job.
void setUpAPIKeys(Front& f, std::shared_ptr<cent_common::DAO> dao, middleware::Chain& openChain, Router& api) {
  namespace sessions = auth::authentication::authenticators::sessions;
  sevlog::Info("Enabling API keys authentication");
  f.sessions = std::make_shared<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(dao),
                                                         apiKeysSessionTTL.Get());
  auth::authentication::authenticator::GetInstance().Register(f.sessions);
  (void)cronjob::RegisterSessionCleaningTask(f.sessions, apiKeysCleanInterval.Get());
  f.tap = tap::NewManager(std::make_shared<tap::keys::KeyETCDBackend>(dao));
  Router& tapRouter = f.mainRouter.PathPrefix("/tap").Subrouter();
  tapRouter.Use(middleware::jsonHandler);
  f.tapAPI = std::make_unique<tap::tapAPIV1>(f.tap);
  f.tapAPI->RegisterRoutes(tapRouter);
  openChain.RegisterAllRoutesToMiddleware(tapRouter, {});
  f.apiKeys = api_keys::NewApiKeyManager(std::make_shared<api_keys::backends::EtcdBackend>(dao), f.sessions, f.tap);
  f.apiKeyAPI = std::make_unique<api_keys::apiKeyV1>(f.apiKeys);
  f.apiKeyAPI->RegisterRoutes(api);
  (void)cronjob::RegisterAPIKeyCleaningTask(f.apiKeys, apiKeysCleanInterval.Get());
  f.authConfig->RegisterEnabled("api_keys");
}

void setUpAuthentication(Front& f, std::shared_ptr<cent_common::DAO> dao, middleware::Chain& apiChain,
                         middleware::Chain& openChain, middleware::Chain& queueChain, Router& admin, Router& api,
                         Router& queueMount, bool separateQueue) {
  namespace authn = auth::authentication;
  auto groups = auth::authorization::permissions::InitAuthorizationForController(dao);
  f.permissionInterface = std::make_unique<auth::authorization::PermissionInterface>(groups);
  if (!rootToken.Get().empty()) {
    if (auto st = authn::authenticators::superUser::SetToken(rootToken.Get()); !st) sevlog::Fatal(st.error().text());
    f.authConfig->RegisterEnabled("superuser");
  }
  if (!oidcProviderUrl.Get().empty() && !oidcClientId.Get().empty()) {
    authn::authenticators::openIdConnect::OpenIDConnectConfig oidc;
    oidc.ProviderUrl = oidcProviderUrl.Get();
    oidc.ClientID = oidcClientId.Get();
    oidc.UserNameClaim = oidcUserNameClaim.Get();
    oidc.GroupsClaim = oidcGroupsClaim.Get();
    oidc.DisplayName = oidcDisplayName.Get();
    auto a = authn::authenticators::openIdConnect::NewAuthenticator(oidc);
    if (!a) sevlog::Fatal(a.error().text());
    authn::authenticator::GetInstance().Register(*a);
    if (auto st = f.authConfig->Register("oidc", platform::reflect::CRef(oidc)); !st)
      sevlog::Error(st.error().text());
  }
  if (enableApiKeyAuth.Get()) setUpAPIKeys(f, dao, openChain, api);
  f.permissionInterface->RegisterRoutes(admin);
  auth::authorization::permissions::RegisterPermissions(admin, {});
  auth::authorization::permissions::RegisterPermissions(api, {});
  auth::authorization::permissions::RegisterPermissions(queueMount, {});
  apiChain.Append(middleware::authHandler);
  if (enableControllerAuthorization.Get()) apiChain.Append(middleware::authorizationHandler);
  if (separateQueue && queueEnableAuth.Get()) {
    queueChain.Append(middleware::authHandler);
    if (enableControllerAuthorization.Get()) queueChain.Append(middleware::authorizationHandler);
  }
  apiChain.RegisterAllRoutesToMiddleware(admin, {});
}

}  // namespace

const std::vector<std::string>& PushPaths() { return pushPaths; }

void walkRoutes() {
  pushPaths.clear();
  (void)platform::fileserver::WalkDir(
      dashboard::Assets(), "/",
      [](const std::string& path, const platform::fileserver::FileInfo* info, const platform::Error* err) -> platform::Status {
        if (err || !info) return {};
        if (!info->is_dir) pushPaths.push_back(path);
        return {};
      });
}

void handleFrontend(hs::ResponseWriter& w, hs::Request& r) {
  sevlog::V(1).Info("Handling frontend");
  if (RedirectToHTTPS(w, r)) return;
  sevlog::V(1).Info("Req url: ", r.url.Path);
  if (r.url.Path.size() >= 9 && r.url.Path.compare(0, 9, "/admin/ui") == 0) {
    handleAdminFrontend(w, r);
    return;
  }
  // The page's files go along with "/" where the connection can push them (HTTP/2 only).
  if (r.url.Path == "/") {
    for (const auto& p : pushPaths) (void)w.Push(p);  // failures are ignored
  }
  DashboardFiles()(w, r);
}

void handleAdminFrontend(hs::ResponseWriter& w, hs::Request& r) {
  sevlog::V(1).Info("doing admin frontend handler");
  sevlog::V(1).Info("Doing auth handler");
  // The super user, or a user allowed to view the permission groups.
  auto outcome = auth::authentication::authenticator::GetInstance().Authenticate(r);
  bool granted = outcome.ok && outcome.user &&
                 (outcome.user->IsSuperUser() ||
                  auth::authorization::permissions::HasPermission(*outcome.user, "view_prmission_groups"));
  if (!granted) {
    w.WriteHeader(401);
    (void)w.Write("Unauthorized");
    return;
  }
  if (RedirectToHTTPS(w, r)) return;
  sevlog::V(1).Info("Req url: ", r.url.Path);
  AdminFiles()(w, r);
}

void handlePackages(hs::ResponseWriter& w, hs::Request& r) {
  sevlog::Info("Handling packages");
  PackageFiles()(w, r);
}

void startHTTPServer(std::shared_ptr<controller::Controller> ctl, std::shared_ptr<cent_common::DAO> dao,
                     std::shared_ptr<kovaqueue::HTTPQueueManager> queueManager) {
  static Front f;
  const bool separateQueue = !queueAddr.Get().empty();

  // 1-2. The main router and its JSON mounts.
  sevlog::Info("Starting http server");
  Router& api = f.mainRouter.PathPrefix("/api").Subrouter();
  api.Use(middleware::jsonHandler);
  Router& admin = f.mainRouter.PathPrefix("/admin").Subrouter();
  admin.Use(middleware::jsonHandler);
  Router& config = f.mainRouter.PathPrefix("/config").Subrouter();
  config.Use(middleware::jsonHandler);

  // 3. The queue mount: on the separate queue router, or on the main router.
  middleware::Chain queueChain;
  Router* queueMount;
  if (separateQueue) {
    queueMount = &f.queueRouter.PathPrefix("/queue").Subrouter();
    queueChain.Append(middleware::recoverHandler);
  } else {
    queueMount = &f.mainRouter.PathPrefix("/queue").Subrouter();
  }

  // 4. The agent package.
  Router& pkg = f.mainRouter.PathPrefix("/pkg").Subrouter();
  pkg.Path("/").Methods({"GET", "HEAD"}).HandlerFunc(handlePackages);
  pkg.PathPrefix("/").Methods({"GET", "HEAD"}).HandlerFunc(handlePackages);

  // 5. The dashboard: "/" with any method, every other path with GET.
  Router& root = f.mainRouter.PathPrefix("/").Subrouter();
  root.Path("/").HandlerFunc(handleFrontend);
  root.PathPrefix("/").Methods({"GET"}).HandlerFunc(handleFrontend);

  // 6. The REST API on "/api" (before authentication reads the route names as permissions).
  f.apiV1 = std::make_unique<api::ControllerApiV1>(ctl, ctl->Version, vramThreshold.Get());
  f.apiV1->RegisterRoutes(api);

  // 7. The queue API.
  f.queueAPI = std::make_unique<kovaqueue::QueueAPI>(queueManager);
  f.queueAPI->RegisterRoutes(*queueMount);

  // 8. The API chain and the open chain.
  middleware::Chain apiChain, openChain;
  apiChain.Append(middleware::recoverHandler);
  openChain.Append(middleware::recoverHandler);
  if (allow_cors.Get()) {
    apiChain.Append(middleware::corsHandler);
    openChain.Append(middleware::corsHandler);
  }

  // 9. The authentication configuration and its routes on "/config".
  f.authConfig = std::make_shared<auth::authentication::AuthConfig>();
  f.configInterface = std::make_unique<api::ConfigInterface>(f.authConfig);
  f.configInterface->RegisterRoutes(config);

  // 10. Authentication.
  if (enableAuth.Get())
    setUpAuthentication(f, dao, apiChain, openChain, queueChain, admin, api, *queueMount, separateQueue);

  // 11-13. Every route is registered: wrap them with their chains.
  apiChain.RegisterAllRoutesToMiddleware(api, {});
  (separateQueue ? queueChain : apiChain).RegisterAllRoutesToMiddleware(*queueMount, {});
  openChain.RegisterAllRoutesToMiddleware(config, {});
  openChain.RegisterAllRoutesToMiddleware(root, {});

  // 14. The separate queue listener.
  if (separateQueue) {
    std::shared_ptr<boost::asio::ssl::context> tls;
    if (useQueueTLS.Get()) {
      bool own = !queueServerCert.Get().empty() && !queueServerKey.Get().empty();
      tls = TLSContext(own ? queueTLSConfig : serverTLSConfig);
      sevlog::Info("Using tls for queue server");
    } else {
      sevlog::Info("!! Not Using tls for queue server");
    }
    f.queueServer = std::make_unique<hs::Server>(f.queueRouter.AsHandler(), FrontServerOptions(f.queueRouter));
    f.queueTask = std::thread([tls] { Serve(*f.queueServer, queueAddr.Get(), tls); });
    OnStop("queue listener", [] {
      f.queueServer->Stop();
      f.queueTask.join();
    });
  }

  // 15-16. The main listener.
  sevlog::Info("Use https: ", useHttps.Get() ? "true" : "false");
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (useHttps.Get()) {
    tls = TLSContext(serverTLSConfig);
    sevlog::Info("Using tls");
  } else {
    sevlog::Info("!! Not Using tls");
  }
  f.mainServer = std::make_unique<hs::Server>(f.mainRouter.AsHandler(), FrontServerOptions(f.mainRouter));
  OnStop("main listener", [] { f.mainServer->Stop(); });
  Serve(*f.mainServer, listen_addr.Get(), tls);
  // Stopping: the stop thread ends the process once its actions are done.
  while (true) ::pause();
}

}  // namespace controllermain
