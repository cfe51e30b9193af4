// Load-test server: GET /json answers a small JSON body through the router and the API
// chain; GET /block holds the request for ?s= seconds (default 10). Prints its port.
#include <utility>

#include <chrono>
#include <cstdio>
#include <thread>

#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"

int main() {
  namespace hs = platform::httpserver;
  platform::router::Router root;
  auto& api = root.PathPrefix("/").Subrouter();
  api.Use(middleware::jsonHandler);
  api.HandleFunc("/json", [](hs::ResponseWriter& w, hs::Request&) {
    (void)w.Write("{\"status\":\"OK\",\"message\":\"running\"}\n");
  }).Methods({"GET"});
  api.HandleFunc("/block", [](hs::ResponseWriter& w, hs::Request& r) {
    int s = 10;
    if (auto v = r.url.Query().Get("s"); !v.empty()) s = std::atoi(v.c_str());
    r.WaitDone(std::chrono::seconds(s));
    (void)w.Write("done\n");
  }).Methods({"GET"});
  middleware::Chain chain;
  chain.Append(middleware::recoverHandler);
  chain.RegisterAllRoutesToMiddleware(root, {});
  hs::Server server(root.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  if (!port) return 1;
  std::printf("%u\n", unsigned(*port));
  std::fflush(stdout);
  (void)server.Start();
  (void)server.Wait();
}
