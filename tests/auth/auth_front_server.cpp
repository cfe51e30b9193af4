// A server process assembled like the controller's HTTP front with authentication on: the
// authenticator chain with the root token and the session authenticator over the store's
// session back end, the store-backed group controller, the permission administration routes
// under /admin and one named API route, all wrapped in the controller's middleware chain.
// Since the routes that create sessions come with the API keys, two test routes under
// /session (not wrapped) create a session for a user and revoke a user's sessions.
//
// Usage: auth_front_server ETCD_ENDPOINT ROOT_TOKEN
// Prints "port N" on standard output once it serves plain HTTP on 127.0.0.1:N; ends on SIGTERM.
// Its log goes to standard error and to files in the working directory.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api_envelope/standard_response.hpp"
#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authentication/services.hpp"
#include "auth/authorization/permission_interface.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "db/etcd_client.hpp"
#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "sevlog/sevlog.hpp"

using namespace std::chrono_literals;
namespace hs = platform::httpserver;
namespace sessions = auth::authentication::authenticators::sessions;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ETCD_ENDPOINT ROOT_TOKEN\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits the mask
  sevlog::SetLogDir(std::filesystem::current_path().string());

  auto dao = db::ConnectEtcdClient({argv[1]}, platform::Duration(5s), db::etcd::Config{}, false);
  if (!dao) sevlog::Fatal(dao.error().text());

  auth::authentication::InstallAuthServices();
  auto groups = auth::authorization::permissions::InitAuthorizationForController(*dao);
  auth::authorization::PermissionInterface permissionInterface(groups);
  if (auto st = auth::authentication::authenticators::superUser::SetToken(argv[2]); !st)
    sevlog::Fatal(st.error().text());
  auto sessionAuth = std::make_shared<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(*dao),
                                                               platform::Duration(3600s));
  auth::authentication::authenticator::GetInstance().Register(sessionAuth);

  platform::router::Router root;
  auto& admin = root.PathPrefix("/admin").Subrouter();
  admin.Use(middleware::jsonHandler);
  auto& api = root.PathPrefix("/api").Subrouter();
  api.Use(middleware::jsonHandler);
  api.HandleFunc("/v1/vm", [](hs::ResponseWriter& w, hs::Request&) { api_envelope::WriteOK(w, "listed"); })
      .Methods({"GET"})
      .Name("list_vms");
  permissionInterface.RegisterRoutes(admin);
  auth::authorization::permissions::RegisterPermissions(admin, {});
  auth::authorization::permissions::RegisterPermissions(api, {});
  middleware::Chain chain;
  chain.Append(middleware::recoverHandler).Append(middleware::authHandler).Append(middleware::authorizationHandler);
  chain.RegisterAllRoutesToMiddleware(api, {});
  chain.RegisterAllRoutesToMiddleware(admin, {});

  // Test routes: {"user": name, "groups": [...]} -> {"id", "token"}; {"user": name} -> revoked.
  auto parse = [](hs::Request& r) {
    auto body = r.ReadAll();
    auto j = nlohmann::json::parse(body ? *body : std::string(), nullptr, false);
    return j.is_object() && j.contains("user") && j["user"].is_string() ? j : nlohmann::json();
  };
  auto& test = root.PathPrefix("/session").Subrouter();
  test.HandleFunc("/create", [&](hs::ResponseWriter& w, hs::Request& r) {
    auto j = parse(r);
    if (j.is_null()) return api_envelope::WriteFail(w, 400, "bad request");
    auto made = sessionAuth->Create(
        auth::User{j["user"].get<std::string>(), j.value("groups", std::vector<std::string>{}), false});
    if (!made) return api_envelope::WriteFail(w, 500, made.error().text());
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(nlohmann::json{{"id", made->first}, {"token", made->second}}.dump());
  }).Methods({"POST"});
  test.HandleFunc("/revoke", [&](hs::ResponseWriter& w, hs::Request& r) {
    auto j = parse(r);
    if (j.is_null()) return api_envelope::WriteFail(w, 400, "bad request");
    if (auto st = sessionAuth->RevokeAllByUser(j["user"].get<std::string>()); !st)
      return api_envelope::WriteFail(w, 500, st.error().text());
    api_envelope::WriteOK(w, "revoked");
  }).Methods({"POST"});

  hs::Server server(root.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  if (!port) sevlog::Fatal(port.error().text());
  if (auto st = server.Start(); !st) sevlog::Fatal(st.error().text());
  std::printf("port %u\n", unsigned(*port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  (*dao)->Shutdown();
  sevlog::Flush();
  return 0;
}
