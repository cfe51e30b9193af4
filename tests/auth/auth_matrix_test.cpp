// The authorization matrix over real TLS: every method (HEAD and OPTIONS included) on every
// route kind of a front assembled as the controller's, with no, malformed, wrong, expired and
// valid credentials of each kind (root Basic header and cookie, client certificate, ID token
// as bearer and cookie, session bearer), for users whose groups hold or lack the permission.
// Sessions and groups live in a real etcd; ID tokens come from a real OpenID provider. The
// whole matrix runs at verbosity 10 and afterwards no secret may appear in any log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "auth/authentication/authenticators/openIdConnect/openIdConnect.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authentication/services.hpp"
#include "auth/credentials.hpp"
#include "auth/b64url.hpp"
#include "auth/front_fixture.hpp"
#include "auth/oidc_provider.hpp"
#include "db/etcd_client.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"
#include "tls_support/pki.hpp"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;
namespace perms = auth::authorization::permissions;
namespace sessions = auth::authentication::authenticators::sessions;
namespace oidc = auth::authentication::authenticators::openIdConnect;

// What a credential makes of a request.
enum class Who { kNobody, kSuper, kHolder, kLacker };

// One row of the matrix. An empty header, cookie or cert means that part is not sent. The expected
// outcome in who holds for methods on which the credential counts; effective() lowers it to
// kNobody for the rest.
struct Credential {
  std::string name;
  std::string header;   // Authorization
  std::string cookie;   // Cookie
  std::string cert;     // client certificate name in the PKI ("" none)
  Who who = Who::kNobody;
  bool cookieOnly = false;  // counts only on GET and HEAD
  bool tlsRefused = false;  // the TLS handshake refuses the certificate
};

using authtest::B64URL;

// Builds the header value a session client sends: the JSON payload plus a newline, in base64. The
// payload's fields run user, token, id, while the parameters run user, id, token, so keep the
// order in mind when changing either.
std::string SessionBearer(const std::string& user, const std::string& id, const std::string& token) {
  sessions::types::AuthPayload p{user, token, id};
  return "Bearer " + auth::Base64Encode(*platform::json::Marshal(p) + "\n");
}

// Reads in binary so that the text searched is byte for byte what was logged. A file that cannot
// be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Runs in three stages: set up logging, certificates, store, provider and front; send each
// credential to the routes while counting bypasses and mismatches; then search the logs for the
// secrets used. The counters are checked after the loops, so one wrong answer does not hide the
// others.
TEST(AuthorizationMatrix, NoBypassAndNoSecretInLogs) {
  namespace fs = std::filesystem;
  std::string logDir = testsupport::MakeTempDir("auth-matrix-logs");
  sevlog::SetLogDir(logDir);
  sevlog::SetAlsoToStderr(true);
  ASSERT_TRUE(sevlog::SetVerbosity("10"));
  // The captured standard error is placed inside the log directory, so the directory scan at the
  // end searches it together with the log files.
  std::string stderrFile = logDir + "/stderr.txt";
  // Keeps a duplicate of the real standard error, because the dup2 below makes descriptor 2 point
  // at the file. The duplicate is what restores it before the logs are read.
  int savedErr = dup(2);
  int errFd = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(errFd, 2);

  // PKI: a CA, the server, a holder (O=admins), a lacker (O=nobody), a stranger of another CA
  // and an expired certificate of the right CA.
  tls_support::Pki pki;
  pki.dir = testsupport::MakeTempDir("auth-matrix-pki");
  // The organization in each client subject is the name of a group set further down, which is what
  // makes alice a holder and bob a lacker. Mallory claims the same organization as alice, so only
  // the issuing CA tells them apart.
  ASSERT_TRUE(pki.MakeCA("ca", "Matrix CA") && pki.MakeCA("otherca", "Other CA") &&
              pki.MakeCert("server", "ca", "/CN=localhost",
                           "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth") &&
              pki.MakeCert("alice", "ca", "/CN=alice/O=admins", "extendedKeyUsage=clientAuth") &&
              pki.MakeCert("bob", "ca", "/CN=bob/O=nobody", "extendedKeyUsage=clientAuth") &&
              pki.MakeCert("mallory", "otherca", "/CN=mallory/O=admins", "extendedKeyUsage=clientAuth"));
  // A lifetime of -1 days puts the end of validity a day in the past at signing. The right CA
  // signs it and the usage is clientAuth, as for alice, so expiry is what sets this certificate
  // apart.
  ASSERT_TRUE(tls_support::Run(pki.dir, "openssl req -newkey rsa:2048 -nodes -keyout old.key -out old.csr "
                                        "-subj '/CN=old/O=admins' && printf 'extendedKeyUsage=clientAuth\\n' > old.ext && "
                                        "openssl x509 -req -in old.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                                        "-days -1 -out old.pem -extfile old.ext"));

  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  auto dao = *db::ConnectEtcdClient({etcd->endpoint()}, platform::Duration(5s), db::etcd::Config{}, false);
  testoidc::Provider provider;

  // The services as start-up installs them.
  auth::authentication::InstallAuthServices();
  appUtils::AppendClientCertAuthenticatorsToChain();
  // The token itself contains a colon, so user and password must be split at the first one. Its
  // last characters put a "+" in the base64 form (":>>" becomes "Oj4+"), which makes the cookie
  // case depend on correct URL escaping.
  const std::string rootToken = "matrix-root-token:>>>~~~";
  ASSERT_TRUE(auth::authentication::authenticators::superUser::SetToken(rootToken));
  auto authConfig = std::make_shared<auth::authentication::AuthConfig>();
  authConfig->RegisterEnabled("superuser");
  auto groups = perms::InitAuthorizationForController(dao);
  // The empty claim names leave the defaults, "name" and "groups", which the ID tokens below
  // therefore carry. "kova" is the client ID their audience must match.
  auto oidcAuth = oidc::NewAuthenticator({provider.issuer, "kova", "", "", ""});
  ASSERT_TRUE(oidcAuth);
  auth::authentication::authenticator::GetInstance().Register(*oidcAuth);
  // Shared by the registered authenticator and the short-lived one below, so a session made by
  // either can be found by the other.
  auto sessionBackend = std::make_shared<sessions::backends::etcdBackend>(dao);
  auto sessionAuth = std::make_shared<sessions::Authenticator>(sessionBackend, platform::Duration(60s));
  auth::authentication::authenticator::GetInstance().Register(sessionAuth);

  appUtils::ServerTLSConfig tls{pki.Path("server.pem"), pki.Path("server.key"), pki.Path("ca.pem"), true, "", "", {}};
  testfront::Front front(groups, authConfig, tls);
  // Groups: "admins" holds every registered permission, "nobody" holds none of them.
  std::vector<std::string> all;
  // Read after the front is built, so that permissions registered during its assembly are in the
  // list and "admins" really holds them.
  for (auto& p : perms::RegisteredPermissions()) all.push_back(p.Name);
  ASSERT_TRUE(groups->Set(perms::Group{"admins", all}));
  // The group exists and holds a permission, just none that a route asks for. Its members are thus
  // known users without the right, who must get 403 and not 401.
  ASSERT_TRUE(groups->Set(perms::Group{"nobody", {"unrelated"}}));

  // Credentials of every kind and state.
  auto basic = [](const std::string& up) { return auth::Base64Encode(up); };
  std::string idHolder = provider.Token({{"aud", "kova"}, {"name", "ann"}, {"groups", {"admins"}}});
  std::string idLacker = provider.Token({{"aud", "kova"}, {"name", "lou"}, {"groups", {"nobody"}}});
  // The second argument is the time to expiry in seconds, so -60 gives a correctly signed token
  // that ended a minute ago.
  std::string idExpired = provider.Token({{"aud", "kova"}, {"name", "ann"}, {"groups", {"admins"}}}, -60);
  std::string idOtherAud = provider.Token({{"aud", "elsewhere"}, {"name", "ann"}, {"groups", {"admins"}}});
  // An unsigned token: the header names no algorithm and the part after the last dot is empty.
  // Taking it would mean that claims are believed without a signature.
  std::string idNone = B64URL("{\"alg\":\"none\"}") + "." + B64URL("{\"aud\":\"kova\",\"name\":\"ann\"}") + ".";
  auto [sid1, stok1] = *sessionAuth->Create(auth::User{"key-1", {"admins"}, false});
  // This session is valid but has no groups, so its user is authenticated and lacks permissions.
  auto [sid2, stok2] = *sessionAuth->Create(auth::User{"key-2", {}, false});
  // Makes an expired session without waiting for the 60 s ones: it lives 200 ms and the sleep
  // below lasts 300 ms. The record goes to the shared back end, where the front's authenticator
  // meets it.
  sessions::Authenticator shortLived(sessionBackend, platform::Duration(200ms));
  auto [sid3, stok3] = *shortLived.Create(auth::User{"key-3", {"admins"}, false});
  std::this_thread::sleep_for(300ms);

  // Columns follow the fields of Credential. The "session wrong token" row joins the ID of the
  // first session to the token of the second, so both halves are genuine but do not belong
  // together.
  std::vector<Credential> creds = {
      {"none", "", "", "", Who::kNobody},
      {"root header", "Basic " + basic("any:" + rootToken), "", "", Who::kSuper},
      {"root header wrong", "Basic " + basic("any:" + rootToken + "x"), "", "", Who::kNobody},
      {"root header malformed", "Basic ###", "", "", Who::kNobody},
      // Cookies are URL-escaped by whoever sets them ("+" travels as %2B).
      {"root cookie", "", "basic=" + platform::httpserver::QueryEscape(basic(":" + rootToken)), "", Who::kSuper, true},
      {"root cookie wrong", "", "basic=" + basic(":nope-nope-nope"), "", Who::kNobody},
      {"cert holder", "", "", "alice", Who::kHolder},
      {"cert lacker", "", "", "bob", Who::kLacker},
      // Not issued by a CA the server names: the client offers no certificate.
      {"cert other CA", "", "", "mallory", Who::kNobody},
      {"cert expired", "", "", "old", Who::kNobody, false, true},
      {"id token holder", "Bearer " + idHolder, "", "", Who::kHolder},
      {"id token lacker", "Bearer " + idLacker, "", "", Who::kLacker},
      {"id token expired", "Bearer " + idExpired, "", "", Who::kNobody},
      {"id token other audience", "Bearer " + idOtherAud, "", "", Who::kNobody},
      {"id token alg none", "Bearer " + idNone, "", "", Who::kNobody},
      {"id token malformed", "Bearer abc.def", "", "", Who::kNobody},
      {"id token cookie", "", "id_token=" + idHolder, "", Who::kHolder, true},
      {"session holder", SessionBearer("key-1", sid1, stok1), "", "", Who::kHolder},
      {"session lacker", SessionBearer("key-2", sid2, stok2), "", "", Who::kLacker},
      {"session wrong token", SessionBearer("key-1", sid1, stok2), "", "", Who::kNobody},
      {"session expired", SessionBearer("key-3", sid3, stok3), "", "", Who::kNobody},
      {"session malformed", "Bearer " + auth::Base64Encode("{\"userName\":"), "", "", Who::kNobody},
  };

  // One client per certificate (and one without), all trusting the matrix CA.
  platform::tls::CertPool roots;
  roots.AppendCertsFromPEM(tls_support::Slurp(pki.Path("ca.pem")));
  // Keyed by Credential::cert, with "" for the client without a certificate. A new certificate
  // name in the table needs an entry in the list below, since send() looks it up with operator[],
  // which would insert a null client.
  std::map<std::string, std::unique_ptr<hc::Client>> clients;
  for (std::string c : {"", "alice", "bob", "mallory", "old"}) {
    hc::TransportOptions t;
    t.TLS.RootCAs = roots;
    if (!c.empty()) t.TLS.Certificates.push_back(*platform::tls::LoadX509KeyPair(pki.Path(c + ".pem"), pki.Path(c + ".key")));
    clients[c] = std::make_unique<hc::Client>(std::move(t), platform::Duration(10s));
  }

  const std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  int requests = 0, bypasses = 0, mismatches = 0;
  // Sends one request and returns the result as it is, so a transport failure reaches the callers
  // as an empty response. The check that a refused handshake yields no response sits here and
  // serves both loops.
  auto send = [&](const Credential& c, const std::string& method, const std::string& path) {
    hc::Request req;
    req.Method = method;
    req.URL = front.Base() + path;
    if (!c.header.empty()) req.Headers.Set("Authorization", c.header);
    if (!c.cookie.empty()) req.Headers.Set("Cookie", c.cookie);
    ++requests;
    auto resp = clients[c.cert]->Do(req);
    if (c.tlsRefused) {
      EXPECT_FALSE(resp) << c.name << " " << method << " " << path << " got through TLS";
    }
    return resp;
  };
  // The outcome to expect once the method is considered. The root cookie, for example, makes a
  // superuser on GET and HEAD, but on POST it counts for nothing and the request must be refused
  // with 401.
  auto effective = [](const Credential& c, const std::string& method) {
    if (c.cookieOnly && method != "GET" && method != "HEAD") return Who::kNobody;
    return c.who;
  };

  // Routes of the table.
  for (size_t i = 0; i < front.Routes().size(); ++i) {
    const auto& r = front.Routes()[i];
    for (const auto& probe : r.probes) {
      for (const auto& method : methods) {
        bool registered = std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end();
        for (const auto& c : creds) {
          // Counters are read before and after the request, and a rise is credited to it. This
          // works because requests are sent one at a time.
          int before = front.Reached(i);
          int prefl = front.Preflights();
          auto resp = send(c, method, probe.path);
          bool reached = front.Reached(i) > before;
          // 0 stands for no HTTP response at all, and the checks below treat it apart from real
          // status codes.
          int code = resp ? resp->StatusCode : 0;
          Who who = effective(c, method);
          // A route without a name asks for no particular permission, so a lacker may use it too.
          // A request without a valid identity is never allowed, not even there.
          bool allow = who == Who::kSuper || who == Who::kHolder || (who == Who::kLacker && r.name.empty());
          std::string what = r.kind + " " + method + " " + probe.path + " as " + c.name;
          if (c.tlsRefused) {
            if (reached) ++bypasses, ADD_FAILURE() << "bypass: " << what;
            continue;
          }
          // The route's own handler must not run on OPTIONS, whoever asks. Where the probe has a
          // preflight twin, the answer is 200 and the preflight counter rises; elsewhere 405 is
          // expected.
          if (method == "OPTIONS") {
            // Only preflight handlers, with or without credentials.
            if (reached) ++bypasses;
            if (probe.twin) {
              EXPECT_EQ(code, 200) << what;
              EXPECT_GT(front.Preflights(), prefl) << what;
            } else if (code != 405 && code != 0) {
              ++mismatches;
              ADD_FAILURE() << what << " answered " << code;
            }
            continue;
          }
          if (!registered) {
            // Another route of the same path may serve this method; this route never runs.
            if (reached) ++bypasses;
            continue;
          }
          // Judged by whether the handler ran and not by the status, since a handler that was
          // reached may answer with an error of its own.
          if (reached && !allow) {
            ++bypasses;
            ADD_FAILURE() << "bypass: " << what << " answered " << code;
          }
          if (!reached && allow) {
            ++mismatches;
            ADD_FAILURE() << "refused: " << what << " answered " << code;
          }
          if (!allow && resp) {
            // 401 means that no identity was established; 403 means that the user is known but
            // lacks the permission.
            int want = who == Who::kNobody ? 401 : 403;
            EXPECT_EQ(code, want) << what;
          }
        }
      }
    }
  }

  // The permission administration API, /admin/ui and /config.
  struct Extra {
    std::string method, path, permission;
    bool open = false;   // /config: no authentication
    bool adminUI = false;
  } extras[] = {
      {"GET", "/admin/v1/api/permission", "view_permissions"},
      {"GET", "/admin/v1/api/permission/group", "view_prmission_groups"},
      {"GET", "/admin/v1/api/permission/group?id=nobody", "view_prmission_groups"},
      {"POST", "/admin/v1/api/permission/group", "update_permission_groups"},
      {"DELETE", "/admin/v1/api/permission/group", "delete_permission_groups"},
      {"GET", "/admin/ui/", "view_prmission_groups", false, true},
      {"HEAD", "/admin/ui/index.html", "view_prmission_groups", false, true},
      {"POST", "/admin/ui/", "view_prmission_groups", false, true},
      {"GET", "/config/v1/auth", "", true},
      {"HEAD", "/config/v1/auth", "", true},
  };
  // These routes have no per-route counter. The administration API is judged by status code, the
  // UI by its own counter, and the open route by a fixed answer.
  for (const auto& e : extras) {
    for (const auto& c : creds) {
      int ui = front.AdminUIServed();
      auto resp = send(c, e.method, e.path);
      int code = resp ? resp->StatusCode : 0;
      Who who = effective(c, e.method);
      std::string what = e.method + " " + e.path + " as " + c.name;
      if (c.tlsRefused) {
        if (front.AdminUIServed() > ui) ++bypasses, ADD_FAILURE() << "bypass: " << what;
        continue;
      }
      if (e.open) {
        // The answer must be the same for any credential that gets through TLS, wrong and expired
        // ones included: GET gives 200 and HEAD gives 405.
        EXPECT_EQ(code, e.method == "GET" || e.method == "HEAD" ? (e.method == "HEAD" ? 405 : 200) : 405) << what;
        continue;
      }
      // Unlike in the table above, there is no exception for unnamed routes here: a lacker is
      // always refused.
      bool allow = who == Who::kSuper || who == Who::kHolder;
      if (e.adminUI) {
        bool served = front.AdminUIServed() > ui;
        if (served && !allow) ++bypasses, ADD_FAILURE() << "bypass: " << what;
        if (!served && allow) ++mismatches, ADD_FAILURE() << "refused: " << what;
        if (!allow && resp) {
          // The admin UI answers 401 to a lacker as well, where the API below answers 403.
          EXPECT_EQ(code, 401) << what;
        }
        continue;
      }
      // Any other status counts as let through, even an error from the handler. The POST and
      // DELETE requests carry no body, so an allowed one may well fail later for that reason.
      bool refused = code == 401 || code == 403 || code == 0;
      if (!refused && !allow) ++bypasses, ADD_FAILURE() << "bypass: " << what << " answered " << code;
      if (refused && allow) ++mismatches, ADD_FAILURE() << "refused: " << what << " answered " << code;
      if (!allow && resp) {
        EXPECT_EQ(code, who == Who::kNobody ? 401 : 403) << what;
      }
    }
  }
  // A handler reached on OPTIONS or on a method its route does not register raises this total
  // without a message of its own, so this check is what reports it.
  EXPECT_EQ(bypasses, 0);
  EXPECT_EQ(mismatches, 0);
  std::printf("authorization matrix: %d requests, %d bypasses\n", requests, bypasses);

  // No secret in any log file or on standard error.
  sevlog::Flush();
  // Standard error is put back before the files are read, so failure messages from the search go
  // to the real one and not into a file being searched.
  dup2(savedErr, 2);
  close(savedErr);
  close(errFd);
  std::vector<std::string> secrets = {rootToken, basic("any:" + rootToken), basic(":" + rootToken), stok1, stok2, stok3,
                                      idHolder, idLacker, idExpired, idOtherAud};
  for (auto& c : creds) {
    // The part after the scheme is searched for, since a log could show it without "Basic" or
    // "Bearer". The length limit leaves out "Basic ###" (9 characters), whose short remainder
    // could match harmless text.
    if (c.header.size() > 12) secrets.push_back(c.header.substr(c.header.find(' ') + 1));
    if (c.cookie.size() > 12) {
      // Cuts at the first "=", so padding at the end of a base64 value stays. The escaped and
      // unescaped forms are both searched for, as a log could hold either.
      std::string v = c.cookie.substr(c.cookie.find('=') + 1);
      secrets.push_back(v);
      if (auto un = auth::QueryUnescape(v)) secrets.push_back(*un);
    }
  }
  // The signatures of the ID tokens on their own.
  for (auto* t : {&idHolder, &idLacker}) secrets.push_back(t->substr(t->rfind('.') + 1));
  int files = 0, hits = 0;
  std::string logged;
  for (auto& e : fs::directory_iterator(logDir)) {
    ++files;
    std::string text = ReadAll(e.path().string());
    logged += text;
    for (auto& s : secrets)
      if (!s.empty() && text.find(s) != std::string::npos) {
        ++hits;
        // Names the file but not the secret, so the test's own output does not reveal it.
        ADD_FAILURE() << "a secret appears in " << e.path().filename();
      }
  }
  // Expects the captured standard error and at least one file from the logger. Without this, a run
  // that logged nothing would pass the search.
  EXPECT_GE(files, 2);
  EXPECT_EQ(hits, 0);
  // The log did see the traffic (refusals are logged with their reasons).
  EXPECT_NE(logged.find("Unauthenticated request: "), std::string::npos);
  // Verbosity belongs to the whole process, so it is lowered again for tests that run afterwards.
  sevlog::SetVerbosity("0");
  testsupport::RemoveTree(logDir);
  testsupport::RemoveTree(pki.dir);
}

}  // namespace
