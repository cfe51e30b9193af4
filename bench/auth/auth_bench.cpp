// Requests per second through the authentication and authorization wrappers, for each kind of
// credential repeated on kept-alive TLS connections (root token as Basic header and as cookie,
// client certificate, ID token as bearer and as cookie, session bearer), against the same route without the wrappers, measured in the same run with 1 and
// 8 clients, with the CPU time (server and clients) per request; and, apart, the first use of
// each credential (bcrypt, signature and key set) and the in-process cost of each
// authenticator on 1 and 8 threads. The log's files and standard error go to the run's
// temporary directory.
// Usage: kova_bench_auth [seconds per run]; with NO_OIDC set the OpenID Connect authenticator is
// left out of the chain (a session bearer token then skips its refusal and log line);
// AUTH_BENCH_KINDS="session ID token" narrows the credential kinds.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "platform/httpserver/recorder.hpp"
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
  std::string cookie;  // a "Cookie" header
};

// A cookie value as a browser sends what the UI stored: percent-escaped, so base64's "+", "/"
// and "=" survive the server's unescaping.
std::string CookieEscape(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

hc::Request MakeRequest(const std::string& base, const Kind& k) {
  hc::Request req;
  req.URL = base + k.path;
  if (!k.header.empty()) req.Headers.Set("Authorization", k.header);
  if (!k.cookie.empty()) req.Headers.Set("Cookie", k.cookie);
  return req;
}

// User plus system CPU seconds of this process (server and clients) so far.
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Measure {
  double rate = 0;    // requests per second
  double cpuUs = 0;   // CPU microseconds per request, the clients' share included
};

Measure Rate(const std::string& base, const Kind& k, int clients, double seconds, const platform::tls::CertPool& roots,
             const std::string& pkiDir) {
  double cpu0 = ProcessCpu();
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
      hc::Request req = MakeRequest(base, k);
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
  long n = std::max(1L, done.load());
  return {double(done.load()) / seconds, (ProcessCpu() - cpu0) * 1e6 / double(n)};
}

// The latency of one request with a fresh client (new connection), in milliseconds.
double OneRequest(const std::string& base, const Kind& k, const platform::tls::CertPool& roots, const std::string& pkiDir) {
  hc::TransportOptions t;
  t.TLS.RootCAs = roots;
  if (!k.cert.empty())
    t.TLS.Certificates.push_back(*platform::tls::LoadX509KeyPair(pkiDir + "/" + k.cert + ".pem", pkiDir + "/" + k.cert + ".key"));
  hc::Client c(std::move(t), platform::Duration(10s));
  hc::Request req = MakeRequest(base, k);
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
  // The log's files and its copy on standard error go to the run's directory, as a service's
  // standard error goes to a file; both are removed with it.
  sevlog::SetLogDir(dir);
  int savedStderr = dup(2);
  int errFile = open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFile >= 0) {
    dup2(errFile, 2);
    close(errFile);
  }
  tls_support::Pki pki;
  pki.dir = dir;
  if (!(pki.MakeCA("ca", "Bench CA") &&
        pki.MakeCert("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth") &&
        pki.MakeCert("alice", "ca", "/CN=alice/O=admins", "extendedKeyUsage=clientAuth"))) {
    std::printf("pki failed\n");
    return 1;
  }
  testoidc::Provider provider;

  auth::authentication::InstallAuthServices();
  // As the controller does: the client-certificate authenticator that SetTLS makes joins the
  // chain (after the others, as there).
  appUtils::AppendClientCertAuthenticatorsToChain();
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
      {"root cookie", "", "", "/api/v1/vm", "basic=" + CookieEscape(auth::Base64Encode("bench:" + rootToken))},
      {"client cert", "", "alice"},
      {"ID token", "Bearer " + idToken, ""},
      {"ID cookie", "", "", "/api/v1/vm", "id_token=" + idToken},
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
    // Calls per second on 1 thread and on 8 at once: a part that serializes its callers (a
    // lock held across a system call, say) shows as 8 threads doing little more than one.
    auto perCall = [](const char* what, auto&& fn) {
      auto rate = [&](int threads) {
        std::atomic<long> calls{0};
        std::vector<std::thread> ts;
        auto end = Clock::now() + 300ms;
        auto start = Clock::now();
        for (int t = 0; t < threads; ++t)
          ts.emplace_back([&] {
            long n = 0;
            for (; Clock::now() < end; ++n) fn();
            calls += n;
          });
        for (auto& th : ts) th.join();
        return double(calls.load()) / std::chrono::duration<double>(Clock::now() - start).count();
      };
      double one = rate(1), eight = rate(8);
      std::printf("  in-process %-40s %.2f us per call; 8 threads %.1fx one thread\n", what, 1e6 / one, eight / one);
    };
    platform::httpserver::Request rq;
    rq.method = "GET";
    rq.header.Set("Authorization", sessionBearer);
    // Reference: work that shares nothing between threads (what 8 threads get on this machine).
    perCall("reference: SHA-256 of the bearer text", [&] { (void)auth::Sha256(sessionBearer); });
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
    // The whole route through the router, wrappers included, against the unwrapped route with
    // the same credential: what the wrappers add to one request, without TLS and sockets.
    auto routed = [&](const Kind& k, const std::string& path) {
      return [&root, &k, path] {
        platform::httpserver::Request rq;
        rq.method = "GET";
        rq.url = *platform::httpserver::ParseRequestURI(path);
        if (!k.header.empty()) rq.header.Set("Authorization", k.header);
        if (!k.cookie.empty()) rq.header.Set("Cookie", k.cookie);
        platform::httpserver::ResponseRecorder w;
        root.ServeHTTP(w, rq);
        if (w.Code() != 200) std::abort();
      };
    };
    for (auto& k : kinds) {
      if (!k.cert.empty()) continue;  // the certificate comes from the TLS connection
      perCall(("routed " + k.name + ", unwrapped route").c_str(), routed(k, "/open/v1/vm"));
      perCall(("routed " + k.name + ", guarded route").c_str(), routed(k, k.path));
    }
  }
  // The machine is shared: each figure is the best of three runs, the reference measured
  // again right before each kind, so that both see the same load.
  const int rounds = 3;
  for (int clients : {1, 8}) {
    std::printf("%d client(s):\n", clients);
    for (auto& k : kinds) {
      Measure ref, r, same;
      auto best = [](Measure& b, Measure m) {
        if (m.rate > b.rate) b.rate = m.rate;
        if (b.cpuUs == 0 || m.cpuUs < b.cpuUs) b.cpuUs = m.cpuUs;
      };
      Kind sameHeader = reference;  // the kind's header on the route without the wrappers
      sameHeader.header = k.header;
      sameHeader.cert = k.cert;
      sameHeader.cookie = k.cookie;
      for (int i = 0; i < rounds; ++i) {
        best(ref, Rate(base, reference, clients, seconds, roots, dir));
        best(same, Rate(base, sameHeader, clients, seconds, roots, dir));
        best(r, Rate(base, k, clients, seconds, roots, dir));
      }
      std::printf("  ratio %-12s %d client(s): %.0f requests/s, %.2fx the reference of %.0f/s (goal >= 0.70x); "
                  "%.2fx the same request without the wrappers; CPU %.0f us per request, reference %.0f us\n",
                  k.name.c_str(), clients, r.rate, r.rate / ref.rate, ref.rate, r.rate / same.rate, r.cpuUs, ref.cpuUs);
    }
  }
  server.Stop();
  // The group controller's listener stops before its folder goes, so the removal is not
  // reported on the restored standard error between the results.
  perms::SetGroupController(nullptr);
  groups.reset();
  sevlog::Flush();
  dup2(savedStderr, 2);
  testsupport::RemoveTree(dir);
  return 0;
}
