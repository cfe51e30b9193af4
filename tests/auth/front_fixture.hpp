// A TLS front assembled as the controller's is: routers mounted at /api, /admin, /config and
// /queue with the same middleware chains, the permission administration API, the
// administration application's guard at /admin/ui, and route kinds that the authorization
// must cover (named, unnamed, GET+HEAD, routes sharing a name, path prefix, path variable,
// OPTIONS twins). Handlers count the requests that reach them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/config_interface.hpp"
#include "api_envelope/standard_response.hpp"
#include "appUtils/appUtils.hpp"
#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authorization/permission_interface.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/server.hpp"

namespace testfront {

using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// A request path that reaches a route, and whether an OPTIONS twin answers that path.
struct Probe {
  std::string path;
  bool twin = false;
};

// One route of the table: where it is mounted, its template, its methods besides OPTIONS,
// its name (the permission), whether it gets an OPTIONS twin (for its exact template), and
// the request paths that reach it.
struct RouteSpec {
  std::string kind;
  std::string mount;
  std::string tpl;  // registered template (relative to the mount)
  std::vector<std::string> methods;
  std::string name;
  bool optionsTwin = false;
  bool prefix = false;
  std::vector<Probe> probes;
};

// The route table the matrix walks; other subsystems add their rows.
inline std::vector<RouteSpec> DefaultRoutes() {
  return {
      {"named", "/api", "/v1/vm", {"GET"}, "list_vms", false, false, {{"/api/v1/vm", true}}},
      {"named", "/api", "/v1/vm", {"POST"}, "start_vm", true, false, {{"/api/v1/vm", true}}},
      {"unnamed", "/api", "/v1/status", {"GET"}, "", true, false, {{"/api/v1/status", true}}},
      {"GET+HEAD", "/api", "/v1/image", {"GET", "HEAD"}, "list_images", true, false, {{"/api/v1/image", true}}},
      {"shared name", "/api", "/v1/macaddr", {"GET"}, "mac_address", false, false, {{"/api/v1/macaddr", true}}},
      {"shared name", "/api", "/v1/macaddr", {"PUT"}, "mac_address", false, false, {{"/api/v1/macaddr", true}}},
      {"shared name", "/api", "/v1/macaddr", {"DELETE"}, "mac_address", true, false, {{"/api/v1/macaddr", true}}},
      {"prefix", "/api", "/v1/registry/files", {"GET"}, "get_registry_files", true, true,
       {{"/api/v1/registry/files", true}, {"/api/v1/registry/files/a/b.txt", false}, {"/api/v1/registry/filesx", false}}},
      {"path variable", "/api", "/v1/node/{id}", {"GET", "DELETE"}, "node_ops", true, false,
       {{"/api/v1/node/n-1", true}}},
      {"queue", "/queue", "/v1/{queue}", {"POST"}, "queue_reserve", false, false, {{"/queue/v1/cmd", false}}},
      {"queue unnamed", "/queue", "/v1/{queue}", {"GET"}, "", false, false, {{"/queue/v1/cmd", false}}},
  };
}

class Front {
 public:
  // Builds the routers and serves them over TLS with the given settings (client
  // certificates are asked for when the settings name a CA file).
  Front(std::shared_ptr<auth::authorization::permissions::GroupController> groups,
        std::shared_ptr<auth::authentication::AuthConfig> config, const appUtils::ServerTLSConfig& tls,
        std::vector<RouteSpec> routes = DefaultRoutes())
      : routes_(std::move(routes)), config_(std::move(config)), perm_(std::move(groups)) {
    auto& api = root_.PathPrefix("/api").Subrouter();
    api.Use(middleware::jsonHandler);
    auto& admin = root_.PathPrefix("/admin").Subrouter();
    admin.Use(middleware::jsonHandler);
    auto& cfg = root_.PathPrefix("/config").Subrouter();
    cfg.Use(middleware::jsonHandler);
    auto& queue = root_.PathPrefix("/queue").Subrouter();
    std::map<std::string, platform::router::Router*> mounts = {{"/api", &api}, {"/queue", &queue}};
    std::map<std::string, bool> twinDone;
    for (size_t i = 0; i < routes_.size(); ++i) {
      auto& r = routes_[i];
      auto& router = *mounts[r.mount];
      auto h = [this, i](ResponseWriter& w, Request&) {
        ++reached_[i];
        (void)w.Write("reached");
      };
      auto& route = r.prefix ? router.PathPrefix(r.tpl).HandlerFunc(h).Methods(r.methods)
                             : router.Path(r.tpl).HandlerFunc(h).Methods(r.methods);
      if (!r.name.empty()) route.Name(r.name);
      if (r.optionsTwin && !twinDone[r.mount + r.tpl]) {
        twinDone[r.mount + r.tpl] = true;
        router.HandleFunc(r.tpl, [this](ResponseWriter& w, Request& q) {
          ++preflights_;
          api_envelope::HandleOptions(w, q);
        }).Methods({"OPTIONS"});
      }
    }
    root_.PathPrefix("/admin/ui").HandlerFunc([this](ResponseWriter& w, Request& r) { AdminUI(w, r); });
    config_iface_ = std::make_unique<api::ConfigInterface>(config_);
    config_iface_->RegisterRoutes(cfg);
    perm_.RegisterRoutes(admin);
    auth::authorization::permissions::RegisterPermissions(admin, {});
    auth::authorization::permissions::RegisterPermissions(api, {});
    auth::authorization::permissions::RegisterPermissions(queue, {});
    middleware::Chain apiChain, openChain;
    apiChain.Append(middleware::recoverHandler).Append(middleware::authHandler).Append(middleware::authorizationHandler);
    openChain.Append(middleware::recoverHandler);
    apiChain.RegisterAllRoutesToMiddleware(api, {});
    apiChain.RegisterAllRoutesToMiddleware(admin, {});
    apiChain.RegisterAllRoutesToMiddleware(queue, {});
    openChain.RegisterAllRoutesToMiddleware(cfg, {});

    server_ = std::make_unique<platform::httpserver::Server>(root_.AsHandler());
    auto ctx = platform::tls::NewServerContext(appUtils::SetTLS(tls));
    if (!ctx) throw std::runtime_error(ctx.error().text());
    auto port = server_->ListenTLS("127.0.0.1:0", *ctx);
    if (!port) throw std::runtime_error(port.error().text());
    port_ = *port;
    if (auto st = server_->Start(); !st) throw std::runtime_error(st.error().text());
  }
  ~Front() { server_->Stop(); }

  std::string Base() const { return "https://localhost:" + std::to_string(port_); }
  const std::vector<RouteSpec>& Routes() const { return routes_; }
  int Reached(size_t i) const { return reached_[i].load(); }
  int Preflights() const { return preflights_.load(); }
  int AdminUIServed() const { return admin_ui_.load(); }

 private:
  // The guard of the administration application: the super user or a holder of
  // "view_prmission_groups"; anyone else gets 401 "Unauthorized".
  void AdminUI(ResponseWriter& w, Request& r) {
    auto o = auth::authentication::authenticator::GetInstance().Authenticate(r);
    if (o.err || !o.ok || !(o.user->IsSuperUser() ||
                            auth::authorization::permissions::HasPermission(*o.user, "view_prmission_groups"))) {
      w.WriteHeader(401);
      (void)w.Write("Unauthorized");
      return;
    }
    ++admin_ui_;
    (void)w.Write("admin ui");
  }

  std::vector<RouteSpec> routes_;
  std::shared_ptr<auth::authentication::AuthConfig> config_;
  auth::authorization::PermissionInterface perm_;
  std::unique_ptr<api::ConfigInterface> config_iface_;
  platform::router::Router root_;
  std::unique_ptr<platform::httpserver::Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> reached_[64] = {};
  std::atomic<int> preflights_{0};
  std::atomic<int> admin_ui_{0};
};

}  // namespace testfront
