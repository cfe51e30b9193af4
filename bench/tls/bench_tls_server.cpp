// TLS load-test server: the HTTP server with SetTLS's settings (and HTTP/2 where they permit
// it), answering GET /json with a
// small body. Arguments: cert key [max-version [suite,suite,...]]. Prints its port.
#include <utility>

#include <cstdio>
#include <sstream>

#include "appUtils/appUtils.hpp"
#include "platform/httpserver/server.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s cert key [max-version [suites]]\n", argv[0]);
    return 2;
  }
  appUtils::ServerTLSConfig cfg;
  cfg.CertPath = argv[1];
  cfg.CertKeyPath = argv[2];
  if (argc > 3) cfg.MaxTLSVersion = argv[3];
  if (argc > 4) {
    std::stringstream ss(argv[4]);
    for (std::string s; std::getline(ss, s, ',');) cfg.CipherSuitNames.push_back(s);
  }
  auto ctx = platform::tls::NewServerContext(appUtils::SetTLS(cfg));
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().text().c_str());
    return 1;
  }
  namespace hs = platform::httpserver;
  // HTTP/2 offered as the controller offers it (clients without ALPN, like wrk, speak HTTP/1.1).
  (void)hs::EnableHTTP2(**ctx);
  hs::ServerOptions opts;  // one I/O thread per hardware thread, as nginx's "worker_processes auto"
  hs::Server server(
      [](hs::ResponseWriter& w, hs::Request&) {
        w.header().Set("Content-Type", "application/json");
        (void)w.Write("{\"status\":\"OK\",\"message\":\"running\"}\n");
      },
      opts);
  auto port = server.ListenTLS("127.0.0.1:0", *ctx);
  if (!port) return 1;
  std::printf("%u\n", unsigned(*port));
  std::fflush(stdout);
  (void)server.Start();
  (void)server.Wait();
}
