// Server and client TLS settings against real peers: openssl s_client against the HTTP
// server set up by SetTLS, and the libcurl client set up by TLSClientConfiguration against
// a TLS test server that asks for client certificates.
#include "appUtils/appUtils.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "tls_support/pki.hpp"
#include "tls_support/test_server.hpp"
#include "utils/tls_names.hpp"
#include "utils/utils.hpp"

using namespace platform;
using tls_support::Slurp;

namespace {

// Null until Env::SetUp has run, so it may be used only from inside a running test or a helper
// called by one. The case tables below call pki->Path, which works because they are local to their
// tests and are built when the test runs.
tls_support::Pki* pki = nullptr;
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    pki = new tls_support::Pki;
    // A fatal failure here, in a global environment, makes googletest skip the tests, so none of
    // them runs without its key files.
    ASSERT_TRUE(pki->Make(true));
  }
  void TearDown() override { delete pki; }
};
// The variable exists so that the call runs during static initialization, before the tests start.
// googletest takes ownership of the Env object, so nothing here may delete it.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

struct Ran {
  int rc;
  std::string out;
};

// Runs a shell command and gathers its output and exit status. The parentheses make the
// redirection cover a whole pipeline: "a | b" becomes "(a | b) 2>&1", while without them only b
// would have its standard error captured. For a pipeline, rc is the status of the last command.
Ran Shell(const std::string& cmd) {
  std::string full = "(" + cmd + ") 2>&1";
  FILE* f = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Reached only after fread has seen the end of the output, so the command is never cut off by a
  // pipe closed early.
  int rc = pclose(f);
  return {WEXITSTATUS(rc), out};
}

// One HTTPS request through openssl s_client; `args` picks versions, suites, certificates.
Ran SClient(int port, const std::string& args) {
  // The doubled backslashes leave the \r\n escapes for the shell's printf to expand. -ign_eof
  // keeps s_client reading after printf's input ends, "Connection: close" lets the exchange finish
  // by itself, and timeout ends it after 20 seconds if it does not. A handshake that fails yields
  // output without the handler's "peer=" text, which is how the tests recognise a refusal.
  return Shell("printf 'GET /who HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | timeout 20 "
               "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername localhost -ign_eof -CAfile " + pki->Path("ca.pem") + " " + args);
}

// An HTTPS server with SetTLS's settings whose handler names the client certificate.
struct Served {
  std::unique_ptr<httpserver::Server> server;
  int port = 0;
  explicit Served(const appUtils::ServerTLSConfig& cfg) {
    // Must be read before SetTLS runs, because SetTLS may append to this process-wide list. If it
    // held 1 entry before and holds 2 after, back() is the one made for this server; if the size
    // is unchanged, auth stays null and no entry of an earlier server is picked up by mistake.
    const size_t before = appUtils::PendingClientCertAuthenticators().size();
    auto ctx = tls::NewServerContext(appUtils::SetTLS(cfg));
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().text());
    // The client-certificate authenticator SetTLS made, if any, judges each request.
    auto pending = appUtils::PendingClientCertAuthenticators();
    std::shared_ptr<appUtils::ClientCertAuthenticator> auth = pending.size() > before ? pending.back() : nullptr;
    // The lambda holds its own shared_ptr to the authenticator, so that object lives at least as
    // long as the handler using it.
    server = std::make_unique<httpserver::Server>([auth](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // The first certificate of the peer's chain is its own. "-" stands for a connection without
      // a client certificate, and the tests search for "peer=- " with the trailing space to match
      // exactly that.
      std::string cn = r.tls && !r.tls->peer_certificates.empty()
                           ? tls::SubjectCommonName(r.tls->peer_certificates.front().get())
                           : "-";
      // Four outcomes stay distinguishable: "none" means SetTLS made no authenticator, "-" that it
      // found no credentials, "error" that it rejected them, and otherwise the name and first
      // group, such as "alice/admins".
      std::string user = "none";
      if (auth) {
        auto out = auth->Authenticate(r);
        user = out.ok ? out.user->Name + "/" + out.user->Groups.front() : out.err ? "error" : "-";
      }
      (void)w.Write("peer=" + cn + " cipher=" + (r.tls ? r.tls->cipher_suite : "none") + " user=" + user + "\n");
    });
    // Port 0 lets the system choose a free port, which ListenTLS returns.
    auto p = server->ListenTLS("127.0.0.1:0", *ctx);
    // googletest's ASSERT macros cannot be used in a constructor, so failures are recorded with
    // EXPECT and port stays 0 when listening fails.
    EXPECT_TRUE(p);
    port = p ? *p : 0;
    EXPECT_TRUE(server->Start());
  }
};

appUtils::ServerTLSConfig BaseConfig() {
  appUtils::ServerTLSConfig c;
  c.CertPath = pki->Path("server.pem");
  c.CertKeyPath = pki->Path("server.key");
  return c;
}

// Extracts the negotiated version from s_client's output, which has two layouts for that line.
// "Protocol  : TLSv1.2" is cut after its last space and gives "TLSv1.2"; without such a line the
// result is empty.
std::string Protocol(const std::string& out) {
  auto at = out.find("Protocol  : ");
  if (at == std::string::npos) at = out.find("Protocol: ");
  if (at == std::string::npos) return "";
  auto end = out.find('\n', at);
  std::string line = out.substr(at, end - at);
  return line.substr(line.rfind(' ') + 1);
}

}  // namespace

TEST(TlsNames, VersionsAndSuitesByName) {
  struct V {
    std::string name;
    int code;
    std::string err;
  } versions[] = {{"tls_1.2", 0x0303, ""},
                  {"TLS_1.2", 0x0303, ""},
                  {"Tls_1.3", 0x0304, ""},
                  {"tls_1.0", 0x0301, ""},
                  {"tls_1.4", 0, "No such version tls_1.4"},
                  {"1.2", 0, "No such version 1.2"},
                  {"TLS_9", 0, "No such version tls_9"}};
  // Lookup ignores case, and the error quotes the name in lower case: "TLS_9" is reported as
  // "tls_9". tls_1.0 has a code here even though SetTLS ends the process when given it as the
  // minimum.
  for (const auto& v : versions) {
    auto r = utils::TLSVersionToCode(v.name);
    if (v.err.empty()) {
      ASSERT_TRUE(r) << v.name;
      EXPECT_EQ(*r, v.code) << v.name;
    } else {
      ASSERT_FALSE(r) << v.name;
      EXPECT_EQ(r.error().text(), v.err);
    }
  }
  auto names = utils::GetTLSCipherSuitesNames();
  ASSERT_EQ(names.size(), 19u);
  EXPECT_EQ(names.front(), "tls_rsa_with_3des_ede_cbc_sha");
  EXPECT_EQ(names[5], "tls_aes_128_gcm_sha256");
  EXPECT_EQ(names.back(), "tls_ecdhe_ecdsa_with_chacha20_poly1305_sha256");
  std::vector<uint16_t> codes;
  // Conversion stops at the first unknown name and keeps the codes found so far: only the first
  // suite is in codes, and the valid third one is not reached. Unlike the version error, this one
  // repeats the name as it was typed.
  auto st = utils::TLSCipherSuitesNamesToCodes({"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "Bogus_Suite", "tls_aes_128_gcm_sha256"}, codes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "No such cipher suite Bogus_Suite");
  EXPECT_EQ(codes, std::vector<uint16_t>{0xC02F});
  // The same vector is passed again while it still holds one code. The expected size of 19 rather
  // than 20 shows that old contents are replaced, not appended to.
  ASSERT_TRUE(utils::TLSCipherSuitesNamesToCodes(names, codes));
  EXPECT_EQ(codes.size(), 19u);
  EXPECT_EQ(codes[10], 0xC012);
}

TEST(SetTLS, VersionLimitsAreEnforced) {
  // An empty min or max leaves that limit unset, and empty clientArgs let the client offer its
  // default versions. With max "tls_1.2" such a client therefore settles on TLSv1.2, while one
  // forced to -tls1_3 is refused.
  struct Case {
    std::string min, max, clientArgs;
    bool wantOK;
    std::string wantProtocol;
  } cases[] = {
      {"", "", "", true, "TLSv1.3"},
      {"", "", "-tls1_2", true, "TLSv1.2"},
      {"tls_1.3", "", "-tls1_2", false, ""},
      {"tls_1.3", "", "-tls1_3", true, "TLSv1.3"},
      {"", "TLS_1.2", "-tls1_3", false, ""},
      {"", "tls_1.2", "", true, "TLSv1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("min=" + c.min + " max=" + c.max + " client=" + c.clientArgs);
    auto cfg = BaseConfig();
    cfg.MinTLSVersion = c.min;
    cfg.MaxTLSVersion = c.max;
    // The settings are fixed when the server's context is made, so each case gets a server of its
    // own, destroyed at the end of the iteration.
    Served s(cfg);
    auto r = SClient(s.port, c.clientArgs);
    if (c.wantOK) {
      // Finding the handler's text proves that the request passed the handshake and was answered,
      // not merely that a connection was opened.
      EXPECT_NE(r.out.find("peer=- "), std::string::npos) << r.out;
      EXPECT_EQ(Protocol(r.out), c.wantProtocol) << r.out;
    } else {
      EXPECT_EQ(r.out.find("peer="), std::string::npos) << r.out;
    }
  }
}

TEST(SetTLS, CipherSuitesAreExactlyTheNamedOnesInServerOrder) {
  auto cfg = BaseConfig();
  cfg.CipherSuitNames = {"tls_ecdhe_rsa_with_aes_256_gcm_sha384", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
  Served s(cfg);
  struct Case {
    std::string clientArgs;
    std::string wantCipher;  // empty: refused
  } cases[] = {
      // The client prefers AES-128; the server's order decides.
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", ""},
      {"-tls1_2 -cipher AES256-SHA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientArgs);
    auto r = SClient(s.port, c.clientArgs);
    if (c.wantCipher.empty()) {
      EXPECT_EQ(r.out.find("peer="), std::string::npos) << r.out;
    } else {
      // The handler reports the suite by its OpenSSL name, so wantCipher uses that spelling and
      // not the one given in CipherSuitNames.
      EXPECT_NE(r.out.find("cipher=" + c.wantCipher), std::string::npos) << r.out;
    }
  }
  // Only TLS 1.3 suites named: TLS 1.2 has nothing left, TLS 1.3 uses just those.
  auto only13 = BaseConfig();
  only13.CipherSuitNames = {"tls_aes_256_gcm_sha384"};
  Served s13(only13);
  EXPECT_EQ(SClient(s13.port, "-tls1_2").out.find("peer="), std::string::npos);
  EXPECT_NE(SClient(s13.port, "-ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256").out.find(
                "cipher=TLS_AES_256_GCM_SHA384"),
            std::string::npos);
  // No version flag is passed, so the client offers TLS 1.2 as well; the refusal shows that it
  // cannot fall back to the older version when its only TLS 1.3 suite is not among the named ones.
  EXPECT_EQ(SClient(s13.port, "-ciphersuites TLS_AES_128_GCM_SHA256").out.find("peer="), std::string::npos);
}

TEST(SetTLS, ClientCertificatesAreRequestedOnlyWithCAFileAndAuthenticationNeverRequired) {
  // Earlier tests in this process may have left entries in the list, so the counts are taken
  // relative to this value.
  const size_t before = appUtils::PendingClientCertAuthenticators().size();
  struct Case {
    std::string name;
    bool ca, authenticate;
    bool wantRequest;
  } cases[] = {
      {"no CA file", false, true, false},
      {"CA file without client authentication", true, false, false},
      {"CA file with client authentication", true, true, true},
  };
  // A running total: entries outlive the servers they were made for, so it rises by one in the
  // last case and is never lowered.
  size_t expectAuthenticators = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseConfig();
    if (c.ca) cfg.CAFilePath = pki->Path("ca.pem");
    cfg.AuthenticateClients = c.authenticate;
    Served s(cfg);
    if (c.wantRequest) ++expectAuthenticators;
    EXPECT_EQ(appUtils::PendingClientCertAuthenticators().size(), expectAuthenticators);
    // Without a certificate the client still gets its answer.
    auto anon = SClient(s.port, "-tls1_2");
    EXPECT_NE(anon.out.find("peer=- "), std::string::npos) << anon.out;
    // s_client prints this line when the server sent no CA names. Its absence therefore means that
    // a certificate was requested, and the comparison with npos is true exactly then.
    EXPECT_EQ(anon.out.find("No client certificate CA names sent") == std::string::npos, c.wantRequest) << anon.out;
    // With one, the handler sees it only when it was asked for.
    auto withCert = SClient(s.port, "-cert " + pki->Path("client.pem") + " -key " + pki->Path("client.key"));
    EXPECT_NE(withCert.out.find(c.wantRequest ? "peer=alice " : "peer=- "), std::string::npos) << withCert.out;
    // The authenticator reads the chain of the live connection: alice of group admins.
    EXPECT_NE(withCert.out.find(c.wantRequest ? "user=alice/admins" : "user=none"), std::string::npos) << withCert.out;
    if (c.wantRequest) { EXPECT_NE(anon.out.find("user=-"), std::string::npos) << anon.out; }
    // Tried only where a certificate is requested; in the other cases the stranger's certificate
    // would never be sent and the connection would succeed.
    if (c.wantRequest) {
      // A certificate from an unknown CA is refused in the handshake.
      auto stranger = SClient(s.port, "-cert " + pki->Path("stranger.pem") + " -key " + pki->Path("stranger.key"));
      EXPECT_EQ(stranger.out.find("peer="), std::string::npos) << stranger.out;
    }
  }
}

TEST(SetTLS, TheAppendedAuthenticatorTrustsTheCAFileOnly) {
  auto cfg = BaseConfig();
  cfg.CAFilePath = pki->Path("ca.pem");
  cfg.AuthenticateClients = true;
  std::vector<std::shared_ptr<appUtils::ClientCertAuthenticator>> got;
  // The callback refers to the local vector got. It is removed again before the first ASSERT,
  // which could leave the test early, so that no later SetTLS call reaches a vector that is gone.
  appUtils::SetAuthenticatorAppender([&](auto a) { got.push_back(std::move(a)); });
  (void)appUtils::SetTLS(cfg);
  appUtils::SetAuthenticatorAppender(nullptr);
  ASSERT_FALSE(got.empty());
  const auto& a = *got.back();
  EXPECT_EQ(a.GetName(), "ClientCert");
  // One root means that the CA file's single certificate is trusted and no system roots are added.
  EXPECT_EQ(a.Options().Roots.Size(), 1u);
  // Takes the first PEM block of the file as the certificate, so the chains passed below hold only
  // the client's own certificate and no connection is needed.
  auto load = [](const std::string& f) {
    return *tls::ParseCertificate(tls::DecodeAllPEM(Slurp(pki->Path(f))).front().Bytes);
  };
  auto alice = a.AuthenticatePeer({load("client.pem")});
  ASSERT_TRUE(alice.ok);
  EXPECT_EQ(alice.user->Name, "alice");
  EXPECT_EQ(alice.user->Groups, (std::vector<std::string>{"admins", "devs"}));
  EXPECT_FALSE(alice.err);
  // An empty chain is not an error: ok is false with neither user nor err, which the handler above
  // prints as "user=-". A certificate that was presented but not accepted sets err.
  auto none = a.AuthenticatePeer({});
  EXPECT_FALSE(none.ok);
  EXPECT_FALSE(none.user);
  EXPECT_FALSE(none.err);
  auto nocn = a.AuthenticatePeer({load("nocn.pem")});
  EXPECT_FALSE(nocn.ok);
  ASSERT_TRUE(nocn.err);
  // The error's text is empty for a certificate without a common name, so its kind is checked as
  // well; the text alone would say nothing.
  EXPECT_TRUE(nocn.err->is(utils::kMultiError));
  EXPECT_EQ(nocn.err->text(), "");
  auto stranger = a.AuthenticatePeer({load("stranger.pem")});
  EXPECT_FALSE(stranger.ok);
  ASSERT_TRUE(stranger.err);
  EXPECT_EQ(stranger.err->text(), "x509: certificate signed by unknown authority");
  // A server certificate does not allow client authentication.
  auto server = a.AuthenticatePeer({load("server.pem")});
  ASSERT_TRUE(server.err);
  EXPECT_EQ(server.err->text(), "x509: certificate specifies an incompatible key usage");
}

TEST(SetTLS, SuiteLinesGoToStandardOutput) {
  auto cfg = BaseConfig();
  cfg.CipherSuitNames = {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", "TLS_AES_128_GCM_SHA256"};
  ::testing::internal::CaptureStdout();
  (void)appUtils::SetTLS(cfg);
  // The first line repeats the names as configured, case included, and the second gives their
  // codes in decimal in the same order: 49199 is 0xC02F and 4865 is 0x1301.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Setting cipher suits [tls_ecdhe_rsa_with_aes_128_gcm_sha256 TLS_AES_128_GCM_SHA256]\n"
            "selectedSuites [49199 4865]\n");
}

// ---- client side ---------------------------------------------------------------------------

TEST(TLSClientConfiguration, BuildErrors) {
  // A keystore without a password is skipped before its file is opened, which is why the missing
  // .p12 gives no error. A keystore and a key pair given together both count, hence 2
  // certificates.
  struct Case {
    std::string name;
    appUtils::TLSCerts certs;
    std::string wantError;  // empty: success
    size_t wantCerts = 0;
  } cases[] = {
      {"nothing", {}, "", 0},
      {"keystore without password is not read", {.ClientKeyStore = pki->Path("missing.p12")}, "", 0},
      {"missing key pair file", {.ClientCert = pki->Path("client.pem"), .ClientCertKey = pki->Path("gone.key")},
       "open " + pki->Path("gone.key") + ": no such file or directory"},
      {"root file without certificates", {.RootCert = pki->Path("client.key")},
       "Could not add " + pki->Path("client.key") + " to Root Certificates"},
      {"missing CA file", {.CACert = pki->Path("none.pem")}, "open " + pki->Path("none.pem") + ": no such file or directory"},
      {"wrong keystore password", {.ClientKeyStore = pki->Path("client.p12"), .KeyStorePass = "not-it"},
       "pkcs12: decryption password incorrect"},
      {"keystore and key pair", {.ClientKeyStore = pki->Path("client.jceks"), .KeyStorePass = pki->password,
                                 .ClientCert = pki->Path("client.pem"), .ClientCertKey = pki->Path("client.key")},
       "", 2},
      {"DER holds no key", {.ClientKeyStore = pki->Path("client.der"), .KeyStorePass = pki->password},
       "tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = appUtils::TLSClientConfiguration(c.certs);
    if (c.wantError.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Certificates.size(), c.wantCerts);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

TEST(TLSClientConfiguration, PresentsKeystoreCertificatesAndHonoursRootsAndSkipVerify) {
  // The server echoes the common name it saw and serves all cases. It asks for a certificate
  // without insisting on one: the skip-verification case presents none and still gets "cn=" with
  // nothing after it.
  tls_support::TestServer srv([](const tls_support::Seen& s) { return tls_support::MakeReply(200, "cn=" + s.peerCommonName); },
                              tls_support::ServerContext(pki->Path("server.pem"), pki->Path("server.key"), pki->Path("ca.pem")));
  struct Case {
    std::string name;
    appUtils::TLSCerts certs;
    bool wantOK;
    std::string wantBody;
  } cases[] = {
      {"PEM keystore", {.RootCert = pki->Path("ca.pem"), .ClientKeyStore = pki->Path("client-bundle.pem"), .KeyStorePass = pki->password}, true, "cn=alice"},
      {"PKCS#12 keystore", {.RootCert = pki->Path("ca.pem"), .ClientKeyStore = pki->Path("client.p12"), .KeyStorePass = pki->password}, true, "cn=alice"},
      {"legacy PKCS#12 keystore", {.ClientKeyStore = pki->Path("client-legacy.p12"), .KeyStorePass = pki->password, .CACert = pki->Path("ca.pem")}, true, "cn=alice"},
      {"JKS keystore", {.RootCert = pki->Path("ca.pem"), .ClientKeyStore = pki->Path("client.jks"), .KeyStorePass = pki->password}, true, "cn=alice"},
      {"JCEKS keystore", {.RootCert = pki->Path("ca.pem"), .ClientKeyStore = pki->Path("client.jceks"), .KeyStorePass = pki->password}, true, "cn=alice"},
      {"key pair files", {.ClientCert = pki->Path("client.pem"), .ClientCertKey = pki->Path("client.key"), .CACert = pki->Path("ca.pem")}, true, "cn=alice"},
      {"no extra root", {}, false, ""},
      {"skip verification", {.SkipTLSVerification = true}, true, "cn="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = appUtils::TLSClientConfiguration(c.certs);
    ASSERT_TRUE(cfg) << cfg.error().text();
    httpclient::TransportOptions t;
    t.TLS = *cfg;
    // A new client per case keeps connections and TLS settings of one case from serving the next.
    httpclient::Client client(t, Duration(10 * Duration::Second));
    auto r = client.Get("https://localhost:" + std::to_string(srv.Port()) + "/");
    // Success and failure are both expected outcomes here, so the result is compared with wantOK;
    // on a mismatch the message shows the unexpected body or the error.
    ASSERT_EQ(bool(r), c.wantOK) << (r ? r->Body : r.error().text());
    if (r) { EXPECT_EQ(r->Body, c.wantBody); }
  }
}
