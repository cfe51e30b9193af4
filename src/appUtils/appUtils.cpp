/*
 * Turns option values into server and client TLS configurations and passes client-certificate
 * authenticators to whoever collects them. SetTLS loads the key pair, applies version and cipher
 * limits and, when client authentication is on, builds an authenticator that goes through
 * append_authenticator either to the installed appender or to a waiting list. That list and the
 * appender share one mutex, so set-up and installation may happen in either order. The server path
 * ends the process on a bad setting, while the client path returns errors to its caller.
 */
#include "appUtils/appUtils.hpp"

#include <cstdio>
#include <mutex>

#include "auth/authentication/authenticator/authenticator.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "tls_helper/tls_helper.hpp"
#include "utils/tls_names.hpp"

namespace appUtils {

namespace {

// Guards both appender and pending. The appender is also called with it held, so an appender must
// not call back into these functions: std::mutex is not recursive.
std::mutex appenderMu;
AuthenticatorAppender appender;
std::vector<std::shared_ptr<ClientCertAuthenticator>> pending;

void append_authenticator(std::shared_ptr<ClientCertAuthenticator> a) {
  std::lock_guard lock(appenderMu);
  if (appender) {
    appender(std::move(a));
  } else {
    pending.push_back(std::move(a));
  }
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

uint16_t version_or_die(const std::string& name) {
  auto code = utils::TLSVersionToCode(name);
  if (!code) {
    sevlog::Error("Could not configure TLS Version, options are: ", join(utils::GetTLSVersionNames(), ", "));
    // Fatal must not return here, because code is dereferenced after this branch.
    sevlog::Fatal(code.error());
  }
  // This TLS library no longer speaks TLS 1.0 and 1.1 at its security level; refuse the
  // setting rather than weaken the library for every connection.
  if (*code < platform::tls::kVersionTLS12)
    sevlog::Fatalf("TLS version %s is not supported: this TLS library speaks TLS 1.2 and 1.3 only", name);
  return *code;
}

}  // namespace

void SetAuthenticatorAppender(AuthenticatorAppender a) {
  std::lock_guard lock(appenderMu);
  appender = std::move(a);
  // An empty function uninstalls the appender: pending stays as it is and later authenticators
  // queue again. Otherwise the queue is drained in creation order under the same lock, so one made
  // meanwhile on another thread cannot overtake the older ones.
  if (appender) {
    for (auto& p : pending) appender(std::move(p));
    pending.clear();
  }
}

void AppendClientCertAuthenticatorsToChain() {
  SetAuthenticatorAppender([](std::shared_ptr<ClientCertAuthenticator> a) {
    auth::authentication::authenticator::GetInstance().Register(std::move(a));
  });
}

std::vector<std::shared_ptr<ClientCertAuthenticator>> PendingClientCertAuthenticators() {
  std::lock_guard lock(appenderMu);
  return pending;
}

platform::tls::ServerConfig SetTLS(const ServerTLSConfig& config) {
  platform::tls::ServerConfig out;
  auto cert = platform::tls::LoadX509KeyPair(config.CertPath, config.CertKeyPath);
  if (!cert) {
    sevlog::Info("Could not set up tls from given cert files");
    sevlog::Fatal(cert.error());
  }
  out.Cert = std::move(*cert);

  auto sys = platform::tls::SystemCertPool();
  // Without readable system roots the pool starts empty instead of failing.
  platform::tls::CertPool pool = sys ? std::move(*sys) : platform::tls::CertPool();

  if (!config.MinTLSVersion.empty()) out.MinVersion = version_or_die(config.MinTLSVersion);
  if (!config.MaxTLSVersion.empty()) out.MaxVersion = version_or_die(config.MaxTLSVersion);

  if (!config.CipherSuitNames.empty()) {
    std::fputs(platform::Sprintln("Setting cipher suits", config.CipherSuitNames).c_str(), stdout);
    std::vector<uint16_t> codes;
    if (auto st = utils::TLSCipherSuitesNamesToCodes(config.CipherSuitNames, codes); !st) {
      sevlog::Error("Could not configure TLS Ciphers, options are: ", join(utils::GetTLSCipherSuitesNames(), ", "));
      sevlog::Fatal(st.error());
    }
    std::fputs(platform::Sprintln("selectedSuites", codes).c_str(), stdout);
    std::fflush(stdout);
    // The message pairs codes[i] with CipherSuitNames[i], so the two lists must keep the same
    // order and length.
    for (size_t i = 0; i < codes.size(); ++i)
      if (platform::tls::OpenSSLCipherName(codes[i]).empty())
        sevlog::Fatalf("Cipher suite %s is not supported by this TLS library", config.CipherSuitNames[i]);
    out.CipherSuites = std::move(codes);
    out.PreferServerCipherSuites = true;
  }

  if (!config.CAFilePath.empty() && config.AuthenticateClients) {
    sevlog::Info("Adding ", config.CAFilePath, " to root CA");
    auto pem = platform::tls::ReadFile(config.CAFilePath);
    if (!pem) sevlog::Fatal(pem.error());
    if (!pool.AppendCertsFromPEM(*pem)) sevlog::Fatal("Could not add ca certificate");
    // Two pools with different reach: the handshake gets the system roots plus the CA file, while
    // the authenticator gets the CA file alone. A certificate issued under a system root that the
    // CA file lacks can thus pass the first but is not accepted as a user by this authenticator.
    platform::tls::CertPool caOnly;
    caOnly.AppendCertsFromPEM(*pem);
    append_authenticator(std::make_shared<ClientCertAuthenticator>(
        auth::authentication::authenticators::clientCert::VerifyOptions{std::move(caOnly)}));
    out.Auth = platform::tls::ClientAuth::VerifyIfGiven;
    out.ClientCAs = std::move(pool);
  }
  return out;
}

platform::Status appendRootCert(const std::string& certFilePath, platform::tls::CertPool& pool) {
  auto pem = platform::tls::ReadFile(certFilePath);
  if (!pem) return platform::fail(pem.error());
  if (!pool.AppendCertsFromPEM(*pem))
    return platform::fail(platform::Sprintf("Could not add %v to Root Certificates", certFilePath));
  return {};
}

platform::Result<platform::tls::ClientConfig> TLSClientConfiguration(const TLSCerts& certs) {
  platform::tls::ClientConfig out;
  auto sys = platform::tls::SystemCertPool();
  platform::tls::CertPool pool = sys ? std::move(*sys) : platform::tls::CertPool();
  if (!certs.RootCert.empty())
    if (auto st = appendRootCert(certs.RootCert, pool); !st) return platform::fail(st.error());
  if (!certs.CACert.empty())
    if (auto st = appendRootCert(certs.CACert, pool); !st) return platform::fail(st.error());
  // Each source needs both halves: a keystore without a password, or a certificate without a key,
  // is skipped with no error. With both sources complete, Certificates holds the keystore's entry
  // first and the key pair's second.
  if (!certs.ClientKeyStore.empty() && !certs.KeyStorePass.empty()) {
    auto ks = tls_helper::BuildCertificate(certs.ClientKeyStore, certs.KeyStorePass);
    if (!ks) return platform::fail(ks.error());
    out.Certificates.push_back(*(*ks)->GetCertificate());
  }
  if (!certs.ClientCert.empty() && !certs.ClientCertKey.empty()) {
    auto pair = platform::tls::LoadX509KeyPair(certs.ClientCert, certs.ClientCertKey);
    if (!pair) return platform::fail(pair.error());
    out.Certificates.push_back(std::move(*pair));
  }
  out.RootCAs = std::move(pool);
  out.InsecureSkipVerify = certs.SkipTLSVerification;
  return out;
}

}  // namespace appUtils
