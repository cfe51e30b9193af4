/*
 * Exercises PEM coding, certificate store reading, key pair loading, client chain verification,
 * OpenSSL error texts and ALPN with real certificate files. A global test environment prepares
 * those files once, before the first test, and the tests reach them through one shared pointer.
 * Results are cross-checked: what a store yields is encoded as PEM again and loaded as a key pair,
 * and the server context is tried from outside with the openssl command. Several failure cases
 * compare whole error texts, so rewording a message in the library breaks tests here.
 */
#include "platform/tls/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tls_support/pki.hpp"
#include "tls_support/test_server.hpp"

using namespace platform::tls;
using tls_support::Slurp;

namespace {

// Owned by TlsEnv. It is null until SetUp runs, so test bodies may use it but static initialisers
// may not.
tls_support::Pki* pki = nullptr;

class TlsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    pki = new tls_support::Pki;
    // A fatal failure in a global SetUp makes gtest skip the tests, so none of them runs on
    // half-made files.
    ASSERT_TRUE(pki->Make(true));
  }
  void TearDown() override { delete pki; }
};
// gtest takes ownership of the environment and deletes it, so nothing here may. The variable
// exists to make the registration run during static initialisation, before RUN_ALL_TESTS.
const auto* env = ::testing::AddGlobalTestEnvironment(new TlsEnv);

// Takes the first PEM block and ignores the rest, so the wanted certificate has to come first in
// the file. A file without a block gives an empty string.
std::string der_of_pem_file(const std::string& path) {
  auto blocks = DecodeAllPEM(Slurp(path));
  return blocks.empty() ? std::string() : blocks.front().Bytes;
}

}  // namespace

TEST(Pem, RoundTripKeepsTypeHeadersAndBytesAndSkipsNoise) {
  // 200 bytes make 268 base64 characters, so the body needs several lines. The zero byte set next
  // would cut the data short in a coder that treats it as a C string.
  PEMBlock b{"TEST DATA", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00"}}, std::string(200, '\x7f')};
  b.Bytes[3] = '\0';
  // The BROKEN block has proper BEGIN and END lines but a body that is not base64. The decoder has
  // to drop it and go on to the next block, which is why two blocks are expected and not three.
  std::string text = "junk before\n-----BEGIN BROKEN-----\n!!!\n-----END BROKEN-----\n" + EncodePEM(b) +
                     EncodePEM({"CERTIFICATE", {}, "abc"}) + "trailing";
  auto blocks = DecodeAllPEM(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type, "TEST DATA");
  EXPECT_EQ(blocks[0].Headers, b.Headers);
  EXPECT_EQ(blocks[0].Bytes, b.Bytes);
  EXPECT_EQ(blocks[1].Type, "CERTIFICATE");
  EXPECT_EQ(blocks[1].Bytes, "abc");
  // Body lines are at most 64 characters, as every PEM writer makes them.
  size_t longest = 0;
  for (std::string_view rest = EncodePEM(b); !rest.empty();) {
    size_t nl = rest.find('\n');
    longest = std::max(longest, nl);
    rest.remove_prefix(nl + 1);
  }
  EXPECT_EQ(longest, 64u);
}

// Every store format yields the client's leaf certificate and its matching private key.
TEST(CertStore, EveryFormatYieldsTheClientKeyPair) {
  const std::string leafDER = der_of_pem_file(pki->Path("client.pem"));
  const std::string caDER = der_of_pem_file(pki->Path("ca.pem"));
  // hasCA false means that the CA is not looked for, not that it must be absent. hasKey false is
  // strict: no key may come out.
  struct Case {
    const char* file;
    bool hasKey;
    bool hasCA;
  } cases[] = {
      {"client-bundle.pem", true, true},   {"client-enc-bundle.pem", true, false},
      {"client-legacyenc.key", true, false}, {"client.der", false, false},
      {"client.p12", true, true},          {"client-legacy.p12", true, true},
      {"client.jks", true, true},          {"client.jceks", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int asked = 0;
    auto blocks = ReadCertStore(Slurp(pki->Path(c.file)), [&] {
      ++asked;
      return pki->password;
    });
    ASSERT_TRUE(blocks) << blocks.error().text();
    std::string certs, keys;
    std::vector<std::string> certDERs;
    // Whatever is not a certificate must come out as a plain PRIVATE KEY block, so the reader has
    // to convert encrypted and legacy key forms instead of passing them through.
    for (const auto& b : *blocks) {
      if (b.Type == "CERTIFICATE") {
        certs += EncodePEM(b);
        certDERs.push_back(b.Bytes);
      } else {
        EXPECT_EQ(b.Type, "PRIVATE KEY");
        keys += EncodePEM(b);
      }
    }
    // The legacy key file is the one case without a certificate. In the others the client's leaf
    // must come before any CA certificate.
    if (std::string(c.file) != "client-legacyenc.key") {
      ASSERT_FALSE(certDERs.empty());
      EXPECT_EQ(certDERs.front(), leafDER);
    }
    if (c.hasCA) { EXPECT_NE(std::find(certDERs.begin(), certDERs.end(), caDER), certDERs.end()); }
    if (!c.hasKey) {
      EXPECT_TRUE(keys.empty());
      continue;
    }
    ASSERT_FALSE(keys.empty());
    // The key must be the client's own: a key pair with the client certificate loads.
    auto pair = X509KeyPair(Slurp(pki->Path("client.pem")), keys);
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(SubjectCommonName(pair->Leaf()), "alice");
    // Picks the protected stores by file name: "enc" matches client-enc-bundle.pem and
    // client-legacyenc.key, ".j" matches client.jks and client.jceks. A new protected file needs a
    // name that fits, or its callback goes unchecked. Asking more than once is allowed.
    if (std::string(c.file).find("enc") != std::string::npos || std::string(c.file).find(".p12") != std::string::npos ||
        std::string(c.file).find(".j") != std::string::npos) {
      EXPECT_GE(asked, 1) << "the password callback must have been asked";
    }
  }
}

TEST(CertStore, WrongPasswordIsAnErrorInEveryProtectedFormat) {
  for (const char* file :
       {"client.p12", "client-legacy.p12", "client.jks", "client.jceks", "client-enc-bundle.pem", "client-legacyenc.key"}) {
    SCOPED_TRACE(file);
    auto blocks = ReadCertStore(Slurp(pki->Path(file)), [] { return std::string("wrong-password"); });
    ASSERT_FALSE(blocks);
    // The word has to appear whichever format failed; the rest of the text is left open.
    EXPECT_NE(blocks.error().text().find("password"), std::string::npos) << blocks.error().text();
  }
}

TEST(CertStore, GarbageAndTruncatedStoresAreErrors) {
  // A cut store keeps the opening bytes of a real one, so recognising the format is not enough:
  // the error has to come from reading the contents.
  std::string jceks = Slurp(pki->Path("client.jceks"));
  struct Case {
    std::string name, content;
  } cases[] = {
      {"random bytes", std::string("\x01\x02\x03 not a store")},
      {"empty", ""},
      {"truncated jceks", jceks.substr(0, jceks.size() / 2)},
      {"truncated p12", Slurp(pki->Path("client.p12")).substr(0, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadCertStore(c.content, [] { return std::string("s3cret-pass"); });
    EXPECT_FALSE(r);
  }
}

TEST(KeyPair, ErrorsAreWordedAsGoWordsThem) {
  std::string cert = Slurp(pki->Path("client.pem")), key = Slurp(pki->Path("client.key"));
  std::string otherKey = Slurp(pki->Path("server.key"));
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"mismatch", cert, otherKey, "tls: private key does not match public key"},
      {"swapped", key, cert, "tls: failed to find certificate PEM data in certificate input, but did find a private "
                             "key; PEM inputs may have been switched"},
      {"no cert", "", key, "tls: failed to find any PEM data in certificate input"},
      {"cert as key", cert, cert, "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no key", cert, "", "tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = X509KeyPair(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto ok = LoadX509KeyPair(pki->Path("client.pem"), pki->Path("client.key"));
  ASSERT_TRUE(ok) << ok.error().text();
  // The certificate path is the missing one while the key exists, so the text must name the
  // certificate's path, followed by the system's reason.
  auto missing = LoadX509KeyPair(pki->Path("nope.pem"), pki->Path("client.key"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + pki->Path("nope.pem") + ": no such file or directory");
}

TEST(Verify, ClientChainsAgainstTheCAFileOnly) {
  CertPool roots;
  ASSERT_TRUE(roots.AppendCertsFromPEM(Slurp(pki->Path("ca.pem"))));
  auto load = [](const std::string& f) { return *ParseCertificate(der_of_pem_file(pki->Path(f))); };
  struct Case {
    const char* cert;
    std::string wantError;  // empty: verifies
  } cases[] = {
      {"client.pem", ""},
      {"nocn.pem", ""},
      {"server.pem", "x509: certificate specifies an incompatible key usage"},
      {"stranger.pem", "x509: certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    // Just the leaf is handed over, without intermediates, so it verifies if a root in the pool
    // signed it directly. The chain then has two entries, with the root last.
    auto chain = VerifyClientChain(roots, {load(c.cert)});
    if (c.wantError.empty()) {
      ASSERT_TRUE(chain) << chain.error().text();
      ASSERT_EQ(chain->size(), 2u);
      EXPECT_EQ(SubjectCommonName(chain->back().get()), "Kova Test CA");
    } else {
      ASSERT_FALSE(chain);
      EXPECT_EQ(chain.error().text(), c.wantError);
    }
  }
  auto orgs = SubjectOrganizations(load("client.pem").get());
  EXPECT_EQ(orgs, (std::vector<std::string>{"admins", "devs"}));
}

TEST(OpenSSLErrorText, NamesTheLastQueuedErrorAndEmptiesTheQueue) {
  // The OpenSSL error queue belongs to the thread and outlives a test, so leftovers from earlier
  // tests must go before the empty case is checked.
  ERR_clear_error();
  EXPECT_EQ(OpenSSLErrorText("tls: nothing queued"), "tls: nothing queued");
  // Two failures queued: a PEM read of text without a PEM block, then a DER read of junk.
  BIO* b = BIO_new_mem_buf("no pem here", -1);
  EXPECT_EQ(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), nullptr);
  BIO_free(b);
  const unsigned char junk[] = {0x30, 0x82, 0xff, 0xff};
  // d2i_X509 takes the address of a pointer and may advance it, so it gets a separate one; the
  // array itself cannot be moved.
  const unsigned char* p = junk;
  EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
  // Peeking leaves the queue as it is, so OpenSSLErrorText below still finds the errors. The
  // expected text comes from OpenSSL's own formatter, which keeps its wording out of the test.
  unsigned long last = ERR_peek_last_error();
  ASSERT_NE(last, 0u);
  char want[256];
  ERR_error_string_n(last, want, sizeof want);
  EXPECT_EQ(OpenSSLErrorText("tls: what failed"), std::string("tls: what failed: ") + want);
  EXPECT_EQ(ERR_peek_error(), 0u);  // the next failure is not blamed on these
  EXPECT_EQ(OpenSSLErrorText("again"), "again");
}

TEST(KeyPair, PEMTextsRoundTrip) {
  auto pair = LoadX509KeyPair(pki->Path("client-bundle.pem"), pki->Path("client.key"));
  ASSERT_TRUE(pair) << pair.error().text();
  ASSERT_EQ(pair->Chain.size(), 2u);
  // X509KeyPair refuses a key that does not fit the certificate, as the mismatch case above shows,
  // so success here also proves that both texts still belong together.
  auto again = X509KeyPair(CertificateChainPEM(*pair), PrivateKeyPEM(pair->PrivateKey.get()));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Chain.size(), 2u);
  EXPECT_EQ(CertificateDER(again->Chain[1].get()), CertificateDER(pair->Chain[1].get()));
}

// The server offers application protocols (HTTP/2 later) by ALPN, in its own order.
TEST(ServerConfig, NegotiatesApplicationProtocols) {
  ServerConfig cfg;
  cfg.Cert = *LoadX509KeyPair(pki->Path("server.pem"), pki->Path("server.key"));
  cfg.ALPN = {"h2", "http/1.1"};
  auto ctx = NewServerContext(cfg);
  ASSERT_TRUE(ctx) << ctx.error().text();
  tls_support::TestServer srv([](const tls_support::Seen&) { return tls_support::MakeReply(200, "ok"); }, *ctx);
  // The first client lists http/1.1 ahead of h2 and must still get h2, because the server's order
  // decides. With no protocol in common the handshake goes on without one.
  struct Case {
    std::string offer, want;
  } cases[] = {{"http/1.1,h2", "ALPN protocol: h2"}, {"http/1.1", "ALPN protocol: http/1.1"}, {"spdy/3", "No ALPN negotiated"}};
  for (const auto& c : cases) {
    // Reading from /dev/null lets s_client finish instead of waiting for input, and timeout stops
    // a handshake that hangs. Standard error is merged in, so a failed connection shows in the
    // test's message.
    std::string cmd = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(srv.Port()) + " -alpn " + c.offer +
                      " -CAfile " + pki->Path("ca.pem") + " </dev/null 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.offer << "\n" << out;
  }
}
