// The two ways a request to the service is authorized: the account's shared key
// (SharedKeyAuthorizer: an HMAC-SHA256 signature of the Azure Storage Shared Key scheme) or a
// service principal's bearer token for the storage audience, obtained with the client
// credentials of an Azure authentication file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "registry/plugins/azure/azureadl2/rest_client.hpp"

struct evp_pkey_st;

namespace registry::plugins::azure::azureadl2 {

class SharedKeyAuthorizer {
 public:
  std::string AccountName;
  std::string AccountKey;  // standard base64, as the account shows it; decoded per request

  // The hook that signs each attempt.
  Authorizer WithAuthorization() const;
  // Signs one prepared request (sets transfer encoding identity, the length, "x-ms-date" when
  // missing and "Authorization").
  platform::Result<PreparedRequest> Sign(PreparedRequest req) const;
};

// The string to sign of the Shared Key scheme for a prepared request.
platform::Result<std::string> StringToSign(const std::string& account, const PreparedRequest& req);

// The audience of storage tokens.
inline constexpr const char* kStorageResource = "https://storage.azure.com/";

// Client credentials of a service principal as an Azure authentication file holds them
// ("clientId", "tenantId", "activeDirectoryEndpointUrl", and "clientSecret" or
// "clientCertificate" with "clientCertificatePassword"). The secret is used when both are given.
struct AuthFile {
  std::string ClientID;
  std::string ClientSecret;
  std::string TenantID;
  std::string ActiveDirectoryEndpoint;    // empty: the settings' login endpoint
  std::string ClientCertificate;          // a PKCS #12 file, or PEM holding the certificate and its key
  std::string ClientCertificatePassword;  // of the PKCS #12 file or of an encrypted PEM key
};
platform::Result<AuthFile> ReadAuthFile(const std::string& path);

// A service principal's certificate (DER) and its RSA private key.
struct ClientCertificate {
  std::shared_ptr<evp_pkey_st> Key;
  std::string CertificateDER;
};
platform::Result<ClientCertificate> LoadClientCertificate(const std::string& path, const std::string& password);

// The client assertion of the certificate credential: a JWT signed with RS256 by the
// certificate's key, its header naming the certificate by SHA-1 thumbprint ("x5t"), its claims
// the client ("iss", "sub"), the token endpoint ("aud"), a fresh identifier ("jti") and ten
// minutes of validity from now ("nbf", "exp").
platform::Result<std::string> ClientAssertion(const ClientCertificate& cert, const std::string& clientID,
                                              const std::string& tokenEndpoint,
                                              std::chrono::system_clock::time_point now);

// Obtains, caches and renews (5 minutes before it expires) a bearer token for `resource`,
// with the client secret or, without one, a client assertion of the certificate.
class TokenSource {
 public:
  TokenSource(AuthFile file, std::string resource, ServiceSettings settings);
  platform::Result<std::string> Token();
  Authorizer WithAuthorization();

 private:
  AuthFile file_;
  std::optional<ClientCertificate> cert_;  // loaded at the first token request
  std::string resource_;
  ServiceSettings settings_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point renewAt_{};
};

}  // namespace registry::plugins::azure::azureadl2
