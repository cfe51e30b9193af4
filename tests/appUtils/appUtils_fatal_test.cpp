// The failures of SetTLS end the process (status 255) after their log lines. Each case runs
// in a fresh re-executed child ("threadsafe" death tests), so nothing else runs here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "appUtils/appUtils.hpp"
#include "tls_support/pki.hpp"

namespace {

// A server key pair made once by the parent; children find it through the environment.
std::string Dir() {
  if (const char* d = getenv("KOVA_SETTLS_FATAL_DIR")) return d;
  std::string dir = tls_support::MakeTempDir("settls");
  tls_support::Run(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 -subj /CN=localhost");
  tls_support::Spit(dir + "/empty.pem", "no certificates here\n");
  setenv("KOVA_SETTLS_FATAL_DIR", dir.c_str(), 1);
  return dir;
}

struct Pki {
  std::string Path(const std::string& f) const { return Dir() + "/" + f; }
} pkiPaths;
const Pki* pki = &pkiPaths;

appUtils::ServerTLSConfig BaseConfig() {
  appUtils::ServerTLSConfig c;
  c.CertPath = pki->Path("server.pem");
  c.CertKeyPath = pki->Path("server.key");
  return c;
}

}  // namespace

// Every failure of SetTLS ends the process with status 255 after its lines.
TEST(SetTLSDeathTest, FailuresEndTheProcessWithTheirLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string empty = pki->Path("empty.pem");
  struct Case {
    std::string name;
    std::function<void(appUtils::ServerTLSConfig&)> edit;
    std::string wantLines;  // regular expression over standard error
  } cases[] = {
      {"missing key file", [](auto& c) { c.CertKeyPath = pki->Path("missing.key"); },
       "Could not set up tls from given cert files.*\n.*open .*missing.key: no such file or directory"},
      {"bad min version", [](auto& c) { c.MinTLSVersion = "TLS_1.4"; },
       "Could not configure TLS Version, options are: tls_1.0, tls_1.1, tls_1.2, tls_1.3\n.*No such version tls_1.4"},
      {"bad max version", [](auto& c) { c.MaxTLSVersion = "1.2"; }, "No such version 1.2"},
      {"old version", [](auto& c) { c.MinTLSVersion = "tls_1.0"; },
       "TLS version tls_1.0 is not supported: this TLS library speaks TLS 1.2 and 1.3 only"},
      {"bad suite", [](auto& c) { c.CipherSuitNames = {"tls_aes_128_gcm_sha256", "nope"}; },
       "Could not configure TLS Ciphers, options are: tls_rsa_with_3des_ede_cbc_sha, tls_rsa_with_aes_128_cbc_sha, "
       ".*tls_ecdhe_ecdsa_with_chacha20_poly1305_sha256\n.*No such cipher suite nope"},
      {"suite this library lacks", [](auto& c) { c.CipherSuitNames = {"TLS_RSA_WITH_3DES_EDE_CBC_SHA"}; },
       "Cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA is not supported by this TLS library"},
      {"unreadable CA file", [](auto& c) {
         c.CAFilePath = pki->Path("missing-ca.pem");
         c.AuthenticateClients = true;
       },
       "open .*missing-ca.pem: no such file or directory"},
      {"CA file without certificates", [&](auto& c) {
         c.CAFilePath = empty;
         c.AuthenticateClients = true;
       },
       "Could not add ca certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseConfig();
    c.edit(cfg);
    EXPECT_EXIT((void)appUtils::SetTLS(cfg), ::testing::ExitedWithCode(255), c.wantLines);
  }
}


TEST(SetTLSDeathTest, ZZCleanUp) {
  if (const char* d = getenv("KOVA_SETTLS_FATAL_DIR")) std::filesystem::remove_all(d);
}
