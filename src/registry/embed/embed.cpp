/*
 * Builds a registry from one configuration and runs it inside the calling process. Its parts sit
 * in a single record that is never freed and is shared by the set-up, the listener tasks, the
 * cleaner threads and the stop. RegisterFlags has to run before RunRegistryServer, because the log
 * store is opened with the options it fills in. The set-up goes from stores to routes, then to
 * authentication and middleware, and opens the sockets last, so no request arrives before its
 * handlers exist. StopRegistryServer raises a flag that tells the threads the end is wanted, then
 * joins them.
 */
#include "registry/embed/embed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <iostream>
#include <memory>
#include <thread>

#include "api/config_interface.hpp"
#include "api_keys/api_keys.hpp"
#include "api_keys/routes.hpp"
#include "auth/authentication/auth_config.hpp"
#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authentication/services.hpp"
#include "auth/authorization/permission_interface.hpp"
#include "auth/authorization/permissions/backends/backends.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "centralLogging/formatable.hpp"
#include "middleware/chain.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "platform/stdlog/stdlog.hpp"
#include "platform/tls/tls.hpp"
#include "registry/backend/disk/disk.hpp"
#include "registry/file_server/file_server.hpp"
#include "registry/fileslogsloader/loader.hpp"
#include "registry/http_common/http_common.hpp"
#include "registry/http_interface/http_interface.hpp"
#include "registry/log_server/log_server.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "sevlog/sevlog.hpp"
#include "tap/api.hpp"
#include "tap/keys/keys.hpp"
#include "tap/tap.hpp"
#include "platform/flag/flag.hpp"

namespace registry::embed {

namespace hs = platform::httpserver;
namespace hc = registry::http_common;
using platform::router::Router;

namespace {

// What RunRegistryServer hands to the log store. The cells below receive the parsed flags, and
// RegisterFlags copies them here once; a cell that changes later is not carried over.
centralLogging::LogWriterOptions logOptions;
platform::flag::Cell<bool> rotateAtEndOfDay{false};
platform::flag::Cell<bool> rotateAtMaxFileSize{true};
platform::flag::Cell<int64_t> maxLogSize{1024};
platform::flag::Cell<int64_t> keepLogsFor{7};

// Everything the set-up builds, kept for the life of the process.
struct Registry {
  // A copy, so the caller's object may go away after the start. RunRegistryServer fills in
  // LogDirName here when it is empty.
  RegistryEmbedConfig config;
  std::unique_ptr<Router> internalRouter;
  std::unique_ptr<Router> publicRouter;
  std::shared_ptr<registry::fileslogsloader::LogsAndFilesBackend> store;
  std::unique_ptr<registry::file_server::FileServer> fileServer;
  std::unique_ptr<registry::log_server::LogServer> logServer;
  std::shared_ptr<auth::authentication::AuthConfig> authConfig;
  std::unique_ptr<api::ConfigInterface> configInterface;
  std::unique_ptr<auth::authorization::PermissionInterface> permissionInterface;
  std::unique_ptr<hs::Server> publicServer;
  std::unique_ptr<hs::Server> internalServer;
  std::thread publicTask, internalTask;
  std::atomic<uint16_t> publicPort{0}, internalPort{0};
  // Tells a wanted end from a failure: the listener tasks check it when their server ends, and the
  // cleaners wait on it between rounds.
  std::atomic<bool> stopping{false};
  // API keys: sessions, the hand/shake exchange, the key routes and their two cleaners.
  std::shared_ptr<auth::authentication::authenticators::sessions::Authenticator> sessions;
  // Set by setUpAPIKeys, as are the sessions and the key objects, so these stay null unless
  // EnableAuth and EnableApiKeyAuth are both on.
  std::shared_ptr<tap::Manager> tap;
  std::unique_ptr<tap::tapAPIV1> tapAPI;
  std::shared_ptr<api_keys::ApiKeyManager> apiKeys;
  std::unique_ptr<api_keys::apiKeyV1> apiKeyAPI;
  std::mutex cleanersMu;
  std::condition_variable cleanersCv;
  std::thread sessionCleaner, apiKeyCleaner;
};

// Avoids a doubled slash: "/data" and "/data/" both give "/data/tap" for "tap". An empty base
// leaves the name relative to the working directory.
std::string BasePathJoin(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  return base.back() == '/' ? base + name : base + "/" + name;
}

// The first call builds the record, and the language makes that safe between threads. As it is
// never deleted, threads still running at exit keep a valid record, and no destructor meets a
// std::thread that is still joinable, which would terminate the process.
Registry& R() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

hs::ServerOptions ListenerOptions(Router& router) {
  hs::ServerOptions opts;
  // The lambda holds a reference, so the router has to outlive the server. Both belong to the
  // Registry record, which is never freed.
  opts.route_body_limit = [&router](hs::Request& r) { return router.RouteBodyLimit(r); };
  // A download whose client stopped reading would hold its file and connection for good.
  opts.write_idle_timeout = std::chrono::seconds(60);
  return opts;
}

// Opens a listener now (so a taken port ends the start-up), then serves it on a task.
void StartListener(std::unique_ptr<hs::Server>& server, Router& router, const std::string& address,
                   std::shared_ptr<boost::asio::ssl::context> tls, std::thread& task, std::atomic<uint16_t>& port) {
  server = std::make_unique<hs::Server>(router.AsHandler(), ListenerOptions(router));
  auto p = tls ? server->ListenTLS(address, tls) : server->Listen(address);
  if (!p) sevlog::Fatal(p.error().text());
  // Stores the port actually bound, which for an address with port 0 differs from the one asked
  // for. It is set before Start, so it is known by the time requests are served.
  port = *p;
  if (auto st = server->Start(); !st) sevlog::Fatal(st.error().text());
  hs::Server* s = server.get();
  task = std::thread([s] {
    // Blocks until the server ends. Unless a stop was asked for, that ends the process even when
    // Wait reports no error, since the registry would otherwise live on without its listener.
    auto st = s->Wait();
    if (R().stopping) return;
    sevlog::Fatal(st ? std::string("http: Server closed") : st.error().text());
  });
}

// A file store's base path that cannot be examined ends the start-up.
template <class T>
T mustOpen(platform::Result<T> r) {
  // The dereference below relies on Fatal not returning.
  if (!r) sevlog::Fatal(r.error().text());
  return std::move(*r);
}

// A cleaner of the registry: one interval after the start, then one interval after the end of
// each round, for the life of the process.
void StartCleaner(std::thread& task, platform::Duration interval, const char* startLine, const char* failLine,
                  std::function<platform::Status()> clean) {
  // A zero interval would clean without pause: no cleaner then, as the controller registers no job.
  if (interval.ns <= 0) return;
  // The thread outlives this call, so it takes everything by value. The two lines are bare
  // pointers, which is why callers pass string literals.
  task = std::thread([interval, startLine, failLine, clean = std::move(clean)] {
    auto& reg = R();
    while (true) {
      {
        std::unique_lock lk(reg.cleanersMu);
        auto wait = std::chrono::nanoseconds(interval.ns);
        // With a predicate, wait_for returns true only once stopping is set: a timeout goes on to
        // a round, and a spurious wake-up goes back to waiting. The lock ends with this block, so
        // a long round of one cleaner does not hold up the other.
        if (reg.cleanersCv.wait_for(lk, wait, [&] { return reg.stopping.load(); })) return;
      }
      sevlog::Info(startLine);
      // A failed round is only logged; the next one tries again after the usual interval.
      if (auto st = clean(); !st) sevlog::Error(failLine, st.error().text());
    }
  });
}

// Sessions, the hand/shake exchange and API keys over file stores under the base path.
void setUpAPIKeys(Registry& reg) {
  namespace authn = auth::authentication;
  const auto& c = reg.config;
  sevlog::Info("Enabling API keys authentication");
  auto sessionStore = mustOpen(authn::authenticators::sessions::backends::NewFileBackend(BasePathJoin(c.BaseDir, "sessions")));
  reg.sessions = std::make_shared<authn::authenticators::sessions::Authenticator>(sessionStore, c.ApiKeysSessionTTL);
  authn::authenticator::GetInstance().Register(reg.sessions);
  auto sessions = reg.sessions;
  // The cleaner's lambda holds its own shared pointer to the authenticator, so it does not depend
  // on the field in the record.
  StartCleaner(reg.sessionCleaner, c.ApiKeysCleanInterval, "running periodic session cleaner",
               "error while cleaning expired sessions: ", [sessions] { return sessions->CleanExpiredSessions(); });
  auto keyStore = mustOpen(tap::keys::NewKeyFileBackend(BasePathJoin(c.BaseDir, "tap")));
  reg.tap = tap::NewManager(keyStore);
  // The "/tap" prefix is repeated in the exclusion lists of RegisterPermissions and
  // RegisterAllRoutesToMiddleware; a change here has to be made in both.
  Router& tapRouter = reg.publicRouter->PathPrefix("/tap").Subrouter();
  reg.tapAPI = std::make_unique<tap::tapAPIV1>(reg.tap);
  reg.tapAPI->RegisterRoutes(tapRouter);
  auto apiKeyStore = mustOpen(api_keys::backends::NewFileBackend(BasePathJoin(c.BaseDir, "api_keys")));
  // The key manager takes both the session authenticator and the tap manager, which is why they
  // are built before it.
  reg.apiKeys = api_keys::NewApiKeyManager(apiKeyStore, reg.sessions, reg.tap);
  reg.apiKeyAPI = std::make_unique<api_keys::apiKeyV1>(reg.apiKeys);
  reg.apiKeyAPI->RegisterRoutes(*reg.publicRouter);
  auto keys = reg.apiKeys;
  StartCleaner(reg.apiKeyCleaner, c.ApiKeysCleanInterval, "running periodic api keys cleaner",
               "error while cleaning expired api keys: ", [keys] { return keys->CleanExpiredAPIKeys(); });
  reg.authConfig->RegisterEnabled("api_keys");
}

// Expects authConfig to exist and the template, file and log routes to be on the public router
// already. Registering the route permissions comes last, when the API key and group routes have
// been added too.
void setUpAuthentication(Registry& reg, Router& admin) {
  namespace authn = auth::authentication;
  namespace perms = auth::authorization::permissions;
  const auto& c = reg.config;
  if (!c.RootToken.empty()) {
    if (auto st = authn::authenticators::superUser::SetToken(c.RootToken); !st) {
      std::cout << st.error().text() << std::endl;
      sevlog::Fatal(st.error().text());
    }
    reg.authConfig->RegisterEnabled("superuser");
  }
  // Both the provider and the client ID are needed; with just one of them OIDC stays off and the
  // start-up goes on.
  if (!c.OidcProviderUrl.empty() && !c.OidcClientId.empty()) {
    authn::authenticators::openIdConnect::OpenIDConnectConfig oidc;
    oidc.ProviderUrl = c.OidcProviderUrl;
    oidc.ClientID = c.OidcClientId;
    oidc.UserNameClaim = c.OidcUserNameClaim;
    oidc.GroupsClaim = c.OidcGroupsClaim;
    auto a = authn::authenticators::openIdConnect::NewAuthenticator(oidc);
    if (!a) {
      std::cout << a.error().text() << std::endl;
      sevlog::Fatal(a.error().text());
    }
    authn::authenticator::GetInstance().Register(*a);
    // The authenticator is already registered at this point. Failing to record it in authConfig is
    // therefore logged and does not end the start-up, unlike a failure to create it.
    if (auto st = reg.authConfig->Register("oidc", platform::reflect::CRef(oidc)); !st)
      sevlog::Error(st.error().text());
  }
  if (c.EnableApiKeyAuth) setUpAPIKeys(reg);
  auto groups = perms::NewGroupController(std::make_shared<perms::backends::FileBackend>(BasePathJoin(c.BaseDir, "groups")));
  perms::SetGroupController(groups);
  reg.permissionInterface = std::make_unique<auth::authorization::PermissionInterface>(perms::GetGroupController());
  reg.permissionInterface->RegisterRoutes(admin);
  sevlog::Info("registering router permissions");
  perms::RegisterPermissions(*reg.publicRouter, {"/tap"});
}

}  // namespace

void RegisterFlags() {
  logOptions.RotateAtEndOfDay = false;
  logOptions.RotateAtMaxFileSize = true;
  logOptions.MaxFileSize = 1024;
  logOptions.DaysToKeepFiles = 7;
  auto& set = platform::flag::CommandLine();
  // One name stands for all four options, so a second call does not define them again.
  if (!set.Lookup("rotate-log-files-end-of-day")) {
    set.BoolVar(&rotateAtEndOfDay, "rotate-log-files-end-of-day", false, "Rotate log files at end of day");
    set.BoolVar(&rotateAtMaxFileSize, "rotate-log-files-at-max-file-size", true,
                "Rotate log files when they reach the size specified in max-log-size");
    set.IntVar(&maxLogSize, "max-log-size", 1024, "The maximum size for a log file in MB");
    set.IntVar(&keepLogsFor, "keep-logs-for", 7, "The number of days to keep logs");
  }
  // The command line as the start-up parsed it, once more now that these options exist.
  if (auto args = platform::flag::ProcessArguments()) (void)set.Parse(*args);
  // Read after the parse. Options missing from the command line leave the defaults in the cells:
  // rotation by size at 1024 MB, and 7 days of logs.
  logOptions.RotateAtEndOfDay = rotateAtEndOfDay.Get();
  logOptions.RotateAtMaxFileSize = rotateAtMaxFileSize.Get();
  logOptions.MaxFileSize = static_cast<int>(maxLogSize.Get());
  logOptions.DaysToKeepFiles = static_cast<int>(keepLogsFor.Get());
}

void RunRegistryServer(const RegistryEmbedConfig& config) {
  auto& reg = R();
  // 1. The configuration copy and the status route's version.
  reg.config = config;
  // Refers to the kept copy, so the default directory name written below does not reach the
  // caller's configuration.
  auto& c = reg.config;
  registry::http_interface::Version = c.Version;

  // 2-3. The template store over the base path, then the template operations.
  registry::disk::basePath.Store(c.BaseDir);
  sevlog::Info("Base path is: ", c.BaseDir);
  if (auto st = registry::registry_logic::Init({}); !st) {
    std::cout << "Error initializing registry storage: " << st.error().text() << std::endl;
    sevlog::Fatal(st.error().text());
  }

  // 4-5. The routers.
  if (c.LogDirName.empty()) c.LogDirName = "central-logs";
  reg.internalRouter = std::make_unique<Router>();
  reg.publicRouter = std::make_unique<Router>();
  // The admin and config subrouters hang off the public router alone, so the internal listener has
  // neither the permission routes nor the configuration routes.
  Router& admin = reg.publicRouter->PathPrefix("/admin").Subrouter();
  Router& configRouter = reg.publicRouter->PathPrefix("/config").Subrouter();

  // 6. The log-and-file store: the file area is B/central-logs, the log files lie below it.
  auto store = registry::fileslogsloader::LoadLogServerBackend("disk", c.BaseDir, c.LogDirName, c.LogDirName,
                                                               logOptions);
  if (!store) {
    std::cout << "Error initializing log server backend: " << store.error().text() << std::endl;
    // _Exit runs no destructors and flushes no streams, so pending log lines have to be flushed by
    // hand. The line on standard output was already flushed by std::endl.
    sevlog::Flush();
    std::_Exit(1);
  }
  reg.store = *store;

  // 7-8. The file routes and the log server, then every route on both routers.
  reg.fileServer = std::make_unique<registry::file_server::FileServer>(reg.store);
  reg.logServer = std::make_unique<registry::log_server::LogServer>(reg.store);
  // Both routers get the same handler objects over the same store, so a file uploaded through one
  // listener can be read through the other.
  for (Router* router : {reg.publicRouter.get(), reg.internalRouter.get()}) {
    registry::http_interface::RegisterRoutes(*router);
    reg.fileServer->RegisterRoutes(*router);
    reg.logServer->RegisterRoutes(*router);
  }

  // 9. The authentication configuration routes.
  reg.authConfig = std::make_shared<auth::authentication::AuthConfig>();
  // Built even with authentication off, so the /config routes exist either way. It shares
  // authConfig, to which the set-up below adds the methods it enables.
  reg.configInterface = std::make_unique<api::ConfigInterface>(reg.authConfig);
  reg.configInterface->RegisterRoutes(configRouter);

  // 10-11. Authentication, then the chain on every public route but /config and /tap.
  middleware::Chain chain;
  if (c.EnableAuth) {
    auth::authentication::InstallAuthServices();
    appUtils::AppendClientCertAuthenticatorsToChain();
    setUpAuthentication(reg, admin);
    chain.Append(hc::AuthHandler);
    chain.Append(hc::RecoverHandler);
    // Sits inside the EnableAuth branch, so EnableAuthorization has no effect by itself.
    if (c.EnableAuthorization) chain.Append(hc::AuthorizationHandler);
  }
  // By now the public router has all its routes. With EnableAuth off the chain is still empty at
  // this call.
  chain.RegisterAllRoutesToMiddleware(*reg.publicRouter, {"/config", "/tap"});

  // 12. Router-wide wrappers.
  if (c.AccessLogs) {
    // Access lines go to the levelled log (the plain logger is otherwise discarded).
    platform::stdlog::SetOutput([](std::string_view line) {
      // Cuts a single trailing newline. The test for an empty line comes first because back() on
      // an empty view is undefined.
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      sevlog::Info(line);
    });
    reg.publicRouter->Use(hc::Log);
  }
  reg.publicRouter->Use(hc::CorsHandler);
  reg.publicRouter->Use(hc::JsonHeader);
  reg.internalRouter->Use(hc::JsonHeader);

  // 13. The listeners.
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (c.UseHttps) {
    // Works on a copy, so the change below stays out of the kept configuration. Turning
    // authentication on also turns on AuthenticateClients, whatever the configuration says.
    auto tlsConfig = c.ServerTLSConfig;
    if (c.EnableAuth) tlsConfig.AuthenticateClients = true;
    auto ctx = platform::tls::NewServerContext(appUtils::SetTLS(tlsConfig));
    if (!ctx) sevlog::Fatal(ctx.error().text());
    // HTTP/2 offered beside HTTP/1.1 where the TLS settings permit it.
    (void)hs::EnableHTTP2(**ctx);
    tls = *ctx;
  } else {
    sevlog::Info("!! Not Using tls");
  }
  // Goes before the public listener, so a taken internal port ends the process before the public
  // one is opened. The null context keeps it on plain HTTP even when UseHttps is set.
  if (!c.InternalListenAddress.empty())
    StartListener(reg.internalServer, *reg.internalRouter, c.InternalListenAddress, nullptr, reg.internalTask,
                  reg.internalPort);
  if (tls) sevlog::Info("Using tls");
  StartListener(reg.publicServer, *reg.publicRouter, c.ListenAddress, tls, reg.publicTask, reg.publicPort);
}

uint16_t PublicPort() { return R().publicPort; }
uint16_t InternalPort() { return R().internalPort; }

void StopRegistryServer() {
  auto& reg = R();
  // Has to come before the Stop calls: they let Wait return in the listener tasks, and a task that
  // still read false would end the process through Fatal.
  reg.stopping = true;
  for (auto* s : {reg.publicServer.get(), reg.internalServer.get()})
    if (s) s->Stop();
  {
    // The flag was set without this mutex. Taking it now means that a cleaner which has just read
    // false is already waiting when the notification comes; otherwise the wake-up could fall
    // between its check and its wait, and the join would last for the rest of the interval, four
    // hours by default.
    std::lock_guard lk(reg.cleanersMu);
    reg.cleanersCv.notify_all();
  }
  // Threads that were never started are not joinable and are passed over: no internal address, no
  // API keys, or a zero interval. A cleaner in the middle of a round finishes it before its join
  // returns.
  for (auto* t : {&reg.publicTask, &reg.internalTask, &reg.sessionCleaner, &reg.apiKeyCleaner})
    if (t->joinable()) t->join();
}

}  // namespace registry::embed
