// Server and client TLS settings built from the options.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/authentication/authenticators/clientCert/clientCert.hpp"
#include "platform/errors/error.hpp"
#include "platform/tls/tls.hpp"

namespace appUtils {

struct ServerTLSConfig {
  std::string CertPath;      // server certificate (PEM)
  std::string CertKeyPath;   // its private key (PEM)
  std::string CAFilePath;    // CA certificates (PEM) that client certificates must chain to
  bool AuthenticateClients = false;
  std::string MinTLSVersion;  // by name; empty for the TLS layer's default
  std::string MaxTLSVersion;
  std::vector<std::string> CipherSuitNames;  // by name; empty for the TLS layer's default
};

struct TLSCerts {
  bool UseTLS = false;  // the caller's switch; the builder does not consult it
  std::string RootCert;
  std::string ClientKeyStore;
  std::string KeyStorePass;
  std::string ClientCert;
  std::string ClientCertKey;
  std::string CACert;
  bool SkipTLSVerification = false;
};

// The server TLS configuration. Every failure ends the process through sevlog's Fatal, after
// the lines the failure calls for. With a CA file and AuthenticateClients, a client-
// certificate authenticator over the CA file's certificates is appended to the process-wide
// authenticator list, and clients are asked (never required) for certificates.
platform::tls::ServerConfig SetTLS(const ServerTLSConfig& config);

// The client TLS configuration: system roots plus RootCert and CACert, the keystore's
// certificate (only with a password) and then the key pair's, and skip-verify.
platform::Result<platform::tls::ClientConfig> TLSClientConfiguration(const TLSCerts& certs);

// Adds the certificates of a PEM file to the pool; "Could not add %v to Root Certificates"
// when none could be added; a read error is returned unchanged.
platform::Status appendRootCert(const std::string& certFilePath, platform::tls::CertPool& pool);

// The process-wide authenticator list, as the server TLS set-up sees it: SetTLS hands each
// client-certificate authenticator it makes to the appender. Until an appender is installed
// the authenticators are kept, in order, and handed to the appender when it is installed.
using ClientCertAuthenticator = auth::authentication::authenticators::clientCert::Authenticator;
using AuthenticatorAppender = std::function<void(std::shared_ptr<ClientCertAuthenticator>)>;
void SetAuthenticatorAppender(AuthenticatorAppender appender);
// Installs the process-wide authenticator chain as the appender: the authenticators made so far
// and every later one are registered there. Called after the authentication services are
// installed, so that the root-token authenticator stays first.
void AppendClientCertAuthenticatorsToChain();
// The authenticators made so far that no appender has taken (for start-up and tests).
std::vector<std::shared_ptr<ClientCertAuthenticator>> PendingClientCertAuthenticators();

}  // namespace appUtils
