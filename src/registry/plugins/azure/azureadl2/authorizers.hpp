// The two ways a request to the service is authorized: the account's shared key
// (SharedKeyAuthorizer: an HMAC-SHA256 signature of the Azure Storage Shared Key scheme) or a
// service principal's bearer token for the storage audience, obtained with the client
// credentials of an Azure authentication file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "registry/plugins/azure/azureadl2/rest_client.hpp"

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
// ("clientId", "clientSecret", "tenantId", "activeDirectoryEndpointUrl").
struct AuthFile {
  std::string ClientID;
  std::string ClientSecret;
  std::string TenantID;
  std::string ActiveDirectoryEndpoint;  // empty: the settings' login endpoint
};
platform::Result<AuthFile> ReadAuthFile(const std::string& path);

// Obtains, caches and renews (5 minutes before it expires) a bearer token for `resource`.
class TokenSource {
 public:
  TokenSource(AuthFile file, std::string resource, ServiceSettings settings);
  platform::Result<std::string> Token();
  Authorizer WithAuthorization();

 private:
  AuthFile file_;
  std::string resource_;
  ServiceSettings settings_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point renewAt_{};
};

}  // namespace registry::plugins::azure::azureadl2
