// Requests per second through the authentication and authorization wrappers, for each kind of
// credential repeated on kept-alive TLS connections (root token, client certificate, ID token,
// session), against the same route without the wrappers, measured in the same run with 1 and
// 8 clients; and, apart, the first use of each credential (bcrypt, signature and key set).
// Usage: kova_bench_auth [seconds per run]; with NO_OIDC set the OpenID Connect authenticator is
// left out of the chain (a session bearer token then skips its refusal and log line);
// AUTH_BENCH_KINDS="session ID token" narrows the credential kinds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "auth/authentication/authenticators/openIdConnect/openIdConnect.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authentication/services.hpp"
#include "auth/authorization/permissions/backends/backends.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "auth/credentials.hpp"
#include "auth/oidc_provider.hpp"
#include "appUtils/appUtils.hpp"
#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"
#include "tls_support/pki.hpp"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;
using Clock = std::chrono::steady_clock;

struct Kind {
  std::string name, header, cert;
  std::string path = "/api/v1/vm";
};

double Rate(const std::string& base, const Kind& k, int clients, double seconds, const platform::tls::CertPool& roots,
            const std::string& pkiDir) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&] {
      hc::TransportOptions t;
      t.TLS.RootCAs = roots;
      if (!k.cert.empty())
        t.TLS.Certificates.push_back(*platform::tls::LoadX509KeyPair(pkiDir + "/" + k.cert + ".pem", pkiDir + "/" + k.cert + ".key"));
      hc::Client c(std::move(t), platform::Duration(10s));
      hc::Request req;
      req.URL = base + k.path;
      if (!k.header.empty()) req.Headers.Set("Authorization", k.header);
      long n = 0;
      while (Clock::now() < end) {
        auto r = c.Do(req);
        if (!r || r->StatusCode != 200) {
          failed = true;
          break;
        }
        ++n;
      }
      done += n;
    });
  for (auto& t : ts) t.join();
  if (failed) std::printf("  (%s: a request failed)\n", k.name.c_str());
  return double(done.load()) / seconds;
}

// The latency of one request with a fresh client (new connection), in milliseconds.
double OneRequest(const std::string& base, const Kind& k, const platform::tls::CertPool& roots, const std::string& pkiDir) {
  hc::TransportOptions t;
  t.TLS.RootCAs = roots;
  if (!k.cert.empty())
    t.TLS.Certificates.push_back(*platform::tls::LoadX509KeyPair(pkiDir + "/" + k.cert + ".pem", pkiDir + "/" + k.cert + ".key"));
  hc::Client c(std::move(t), platform::Duration(10s));
  hc::Request req;
  req.URL = base + k.path;
  if (!k.header.empty()) req.Headers.Set("Authorization", k.header);
  (void)c.Do(hc::Request{"GET", base + "/open/v1/vm", {}, {}});  // connection set up first
  auto start = Clock::now();
  auto r = c.Do(req);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r || r->StatusCode != 200) std::printf("  (%s: first request failed)\n", k.name.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  sevlog::SetVerbosity("0");
  sevlog::SetSeverityThreshold("FATAL");
  std::string dir = testsupport::MakeTempDir("auth-bench");
  tls_support::Pki pki;
  pki.dir = dir;
  if (!(pki.MakeCA("ca", "Bench CA") &&
        pki.MakeCert("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth") &&
        pki.MakeCert("alice", "ca", "/CN=alice/O=admins", "extendedKeyUsage=clientAuth"))) {
    std::fprintf(stderr, "pki failed\n");
    return 1;
  }
  testoidc::Provider provider;

  auth::authentication::InstallAuthServices();
  const std::string rootToken = "bench-root-token-0123";
  if (!auth::authentication::authenticators::superUser::SetToken(rootToken)) return 1;
  namespace perms = auth::authorization::permissions;
  auto groups = perms::NewGroupController(std::make_shared<perms::backends::FileBackend>(dir + "/groups"));
  perms::SetGroupController(groups);
  (void)groups->Set(perms::Group{"admins", {"list_vms"}});
  auto oidcAuth = *auth::authentication::authenticators::openIdConnect::NewAuthenticator({provider.issuer, "kova"});
  if (!getenv("NO_OIDC")) auth::authentication::authenticator::GetInstance().Register(oidcAuth);
  namespace sessions = auth::authentication::authenticators::sessions;
  auto sessionAuth = std::make_shared<sessions::Authenticator>(*sessions::backends::NewFileBackend(dir + "/sessions"),
                                                               platform::Duration(3600s));
  auth::authentication::authenticator::GetInstance().Register(sessionAuth);

  platform::router::Router root;
  auto& open = root.PathPrefix("/open").Subrouter();
  open.Use(middleware::jsonHandler);
  open.HandleFunc("/v1/vm", [](auto& w, auto&) { (void)w.Write("{}"); }).Methods({"GET"}).Name("open_vms");
  auto& api = root.PathPrefix("/api").Subrouter();
  api.Use(middleware::jsonHandler);
  api.HandleFunc("/v1/vm", [](auto& w, auto&) { (void)w.Write("{}"); }).Methods({"GET"}).Name("list_vms");
  perms::RegisterPermissions(api, {});
  middleware::Chain chain;
  chain.Append(middleware::recoverHandler).Append(middleware::authHandler).Append(middleware::authorizationHandler);
  chain.RegisterAllRoutesToMiddleware(api, {});
  middleware::Chain openChain;
  openChain.Append(middleware::recoverHandler);
  openChain.RegisterAllRoutesToMiddleware(open, {});

  appUtils::ServerTLSConfig tls{pki.Path("server.pem"), pki.Path("server.key"), pki.Path("ca.pem"), true, "", "", {}};
  platform::httpserver::Server server(root.AsHandler());
  auto port = server.ListenTLS("127.0.0.1:0", *platform::tls::NewServerContext(appUtils::SetTLS(tls)));
  (void)server.Start();
  std::string base = "https://localhost:" + std::to_string(*port);
  platform::tls::CertPool roots;
  roots.AppendCertsFromPEM(tls_support::Slurp(pki.Path("ca.pem")));

  std::string idToken = provider.Token({{"aud", "kova"}, {"name", "ann"}, {"groups", {"admins"}}});
  // Made by another authenticator over the same store, so the chain's first use of it is a
  // store lookup and a bcrypt comparison, as after a restart.
  sessions::Authenticator maker(*sessions::backends::NewFileBackend(dir + "/sessions"), platform::Duration(3600s));
  auto [sid, stok] = *maker.Create(auth::User{"key-1", {"admins"}, false});
  sessions::types::AuthPayload payload{"key-1", stok, sid};
  std::string sessionBearer = "Bearer " + auth::Base64Encode(*platform::json::Marshal(payload) + "\n");

  std::vector<Kind> kinds = {
      {"root token", "Basic " + auth::Base64Encode("bench:" + rootToken), ""},
      {"client cert", "", "alice"},
      {"ID token", "Bearer " + idToken, ""},
      {"session", sessionBearer, ""},
  };
  Kind reference{"no credential, no wrappers", "", "", "/open/v1/vm"};
  if (const char* only = std::getenv("AUTH_BENCH_KINDS")) {  // e.g. "session": narrows a run
    std::vector<Kind> keep;
    for (auto& k : kinds)
      if (std::string(only).find(k.name) != std::string::npos) keep.push_back(k);
    kinds = keep;
  }

  std::printf("First use of each credential (one request on an open connection), against a repeat:\n");
  for (auto& k : kinds) {
    double first = OneRequest(base, k, roots, dir);
    double again = OneRequest(base, k, roots, dir);
    std::printf("  %-12s first %.2f ms, repeated %.2f ms\n", k.name.c_str(), first, again);
  }

  // In-process cost of one authentication (chain and each authenticator), without HTTP.
  {
    auto perCall = [](const char* what, auto&& fn) {
      const int n = 20000;
      auto start = Clock::now();
      for (int i = 0; i < n; ++i) fn();
      double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
      std::printf("  in-process %-40s %.2f us per call\n", what, us);
    };
    platform::httpserver::Request rq;
    rq.method = "GET";
    rq.header.Set("Authorization", sessionBearer);
    auto& chain = auth::authentication::authenticator::GetInstance();
    perCall("chain, session bearer", [&] { (void)chain.Authenticate(rq); });
    perCall("session authenticator alone", [&] { (void)sessionAuth->Authenticate(rq); });
    perCall("OpenID authenticator, session bearer", [&] { (void)oidcAuth->Authenticate(rq); });
    platform::httpserver::Request rid;
    rid.method = "GET";
    rid.header.Set("Authorization", "Bearer " + idToken);
    perCall("chain, ID token", [&] { (void)chain.Authenticate(rid); });
    platform::httpserver::Request rroot;
    rroot.method = "GET";
    rroot.header.Set("Authorization", "Basic " + auth::Base64Encode("bench:" + rootToken));
    perCall("chain, root token", [&] { (void)chain.Authenticate(rroot); });
    perCall("one error line of the log", [&] { sevlog::Error("oidc: malformed jwt: compact JWS format must have three parts"); });
  }
  // The machine is shared: each figure is the best of three runs, the reference measured
  // again right before each kind, so that both see the same load.
  const int rounds = 3;
  for (int clients : {1, 8}) {
    std::printf("%d client(s):\n", clients);
    for (auto& k : kinds) {
      double ref = 0, r = 0, same = 0;
      Kind sameHeader = reference;  // the kind's header on the route without the wrappers
      sameHeader.header = k.header;
      sameHeader.cert = k.cert;
      for (int i = 0; i < rounds; ++i) {
        ref = std::max(ref, Rate(base, reference, clients, seconds, roots, dir));
        same = std::max(same, Rate(base, sameHeader, clients, seconds, roots, dir));
        r = std::max(r, Rate(base, k, clients, seconds, roots, dir));
      }
      std::printf("  ratio %-12s %d client(s): %.0f requests/s, %.2fx the reference of %.0f/s (goal >= 0.70x); "
                  "%.2fx the same request without the wrappers\n",
                  k.name.c_str(), clients, r, r / ref, ref, r / same);
    }
  }
  server.Stop();
  testsupport::RemoveTree(dir);
  return 0;
}
