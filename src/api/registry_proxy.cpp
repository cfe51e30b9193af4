// The registry's revert, file and log routes reached through the controller: a reverse proxy
// to the local registry address, streaming both ways, flushing every 100 ms so followed logs
// arrive as they are written. The caller's Authorization goes along, so the registry applies
// its own checks; only paths under the registry's /registry/revert, /files and /log are
// forwarded.
#include "api/controller_api.hpp"
#include "api/handler_util.hpp"
#include "controller/controller.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/revproxy/revproxy.hpp"
#include "sevlog/sevlog.hpp"

namespace api {

namespace {

// Whether the path is the tree itself or lies below it ("/log" and "/log/x", not "/logs").
bool Under(std::string_view path, std::string_view tree) {
  return path.starts_with(tree) && (path.size() == tree.size() || path[tree.size()] == '/');
}

// Proxies the request with `prefix` cut from its path to the controller's local registry.
void proxyToRegistry(controller::Controller& ctl, ResponseWriter& w, Request& r, std::string_view prefix,
                     std::initializer_list<std::string_view> trees) {
  std::string address = ctl.LocalRegAddr();
  sevlog::Info("Proxying registry request to ", sevlog::Untrusted(address));
  platform::revproxy::Options opts;
  opts.base = address;
  opts.flush_interval = std::chrono::milliseconds(100);
  opts.error_log = [](std::string_view line) { sevlog::Error(sevlog::Untrusted(line)); };
  auto proxy = platform::revproxy::ReverseProxy::New(std::move(opts));
  if (!proxy) {
    sevlog::Error(sevlog::Untrusted(proxy.error().text()));
    WriteFail(w, 500, proxy.error().text());
    return;
  }
  std::string path = r.url.Path;
  if (path.starts_with(prefix)) path.erase(0, prefix.size());
  sevlog::Info("Proxy path: ", sevlog::Untrusted(path));
  std::string joined = platform::revproxy::JoinPath("", path);
  bool allowed = false;
  for (auto tree : trees) allowed = allowed || Under(joined, tree);
  if (!allowed) {
    // A prefix route also matches "/v1/registry/logs…": nothing outside the trees is reached.
    w.WriteHeader(404);
    return;
  }
  (*proxy)->Serve(w, r, path);
}

}  // namespace

void ControllerApiV1::handleRegistryRevertProxy(ResponseWriter& w, Request& r) {
  proxyToRegistry(*controller, w, r, "/api/v1/", {"/registry/revert"});
}

void ControllerApiV1::handleRegistryFilesProxy(ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  proxyToRegistry(*controller, w, r, "/api/v1/registry", {"/files", "/log"});
}

}  // namespace api
