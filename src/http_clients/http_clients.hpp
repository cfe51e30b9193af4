// The outgoing HTTP clients: every request the controller itself sends goes through a client
// made here from the process-wide client configuration (settings store), with its time
// limits and TLS settings and, when configured, API-key authentication.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/tls/tls.hpp"

namespace http_clients {

using platform::Result;
using platform::httpclient::Request;
using platform::httpclient::Response;

// Settings key of the configuration.
inline constexpr const char* kClientConfKey = "http_clients/default_client_conf";

struct KovaHTTPClientConfig {
  platform::Duration DialTimeout{};          // 0: none
  platform::Duration TlsHandshakeTimeout{};  // 0: none
  platform::Duration RequestTimeout{};       // 0: 15 seconds
  platform::tls::ClientConfig TLSClientConfig;
  int MaxIdleConnsPerHost = 0;  // 0: the HTTP layer's default
  bool UseAPIKeyAuthentication = false;
  std::string APIKeyId;
  std::string APIKeyString;  // standard base64 of a PKCS #1 RSA private key
};

// A client. Answers come with their whole body read; nothing is left to drain or close.
class BaseHttpClient {
 public:
  virtual ~BaseHttpClient() = default;
  virtual Result<Response> Do(Request request) = 0;
  virtual Result<Response> Get(const std::string& url) = 0;
  virtual Result<Response> Post(const std::string& url, const std::string& contentType, std::string body) = 0;
};

// The plain client over a connection pool of its own.
class PlainHttpClient : public BaseHttpClient {
 public:
  PlainHttpClient(platform::httpclient::TransportOptions transport, platform::Duration requestTimeout)
      : client_(std::move(transport), requestTimeout) {}
  Result<Response> Do(Request request) override { return client_.Do(request); }
  Result<Response> Get(const std::string& url) override { return client_.Get(url); }
  Result<Response> Post(const std::string& url, const std::string& contentType, std::string body) override {
    return client_.Post(url, contentType, std::move(body));
  }
  platform::httpclient::Client& Transport() { return client_; }

 private:
  platform::httpclient::Client client_;
};

// What the factory returns: forwards to the client it holds.
class KovaHttpClient : public BaseHttpClient {
 public:
  explicit KovaHttpClient(std::shared_ptr<BaseHttpClient> c) : client(std::move(c)) {}
  Result<Response> Do(Request request) override { return client->Do(std::move(request)); }
  Result<Response> Get(const std::string& url) override { return client->Get(url); }
  Result<Response> Post(const std::string& url, const std::string& contentType, std::string body) override {
    return client->Post(url, contentType, std::move(body));
  }
  std::shared_ptr<BaseHttpClient> client;
};

// The API-key client of the authentication services: obtains and caches a bearer token by
// the key hand/shake with the server at a base address (scheme, host and port).
class APIKeysClient {
 public:
  virtual ~APIKeysClient() = default;
  virtual Result<std::string> GetAuthToken(bool forceRefresh, const std::string& baseUrl) = 0;
};

// Makes an API-key client from the key text, the key identifier and the plain client used
// for the hand/shake. The API-key package installs its NewAPIKeyClient here.
using APIKeyClientFactory = std::function<Result<std::shared_ptr<APIKeysClient>>(
    const std::string& keyString, const std::string& keyId, std::shared_ptr<BaseHttpClient> plain)>;
void SetAPIKeyClientFactory(APIKeyClientFactory factory);

// The base addresses whose requests carry API-key authentication: the registry and the log
// server. By default the local and remote registry addresses of the settings store
// ("config/LocalRegistryAddress", "config/RemoteRegistryAddress"); the log server is the
// local registry. Requests to any other host go out without a token, and no hand/shake is
// ever run against such a host.
void SetAPIKeyTargets(std::function<std::vector<std::string>()> targets);

class ApiKeyHttpClient : public BaseHttpClient {
 public:
  ApiKeyHttpClient(std::shared_ptr<BaseHttpClient> plain, std::string keyId, std::string keyString,
                   std::shared_ptr<APIKeysClient> first);
  Result<Response> Do(Request request) override;
  Result<Response> Get(const std::string& url) override;
  Result<Response> Post(const std::string& url, const std::string& contentType, std::string body) override;

  // Sends the requests; adds no token.
  std::shared_ptr<BaseHttpClient> Client;

 private:
  // One API-key client, and so one token, per hand/shake base address.
  Result<std::shared_ptr<APIKeysClient>> clientFor(const std::string& base);
  bool isTarget(const std::string& url) const;

  std::string keyId_, keyString_;
  std::mutex mu_;
  std::shared_ptr<APIKeysClient> spare_;  // made at creation, serves the first base address
  std::map<std::string, std::shared_ptr<APIKeysClient>> byBase_;
};

// Stores a copy of the configuration in the settings store.
void SetClientConfiguration(const KovaHTTPClientConfig& conf);
// A copy of the stored configuration, or an empty one and "Could not get saved TLS configuration".
Result<KovaHTTPClientConfig> GetClientConfiguration();

// A new client with its own connections, or null (no configuration, or the API-key client
// cannot be made).
std::shared_ptr<KovaHttpClient> GetDefaultClient();
std::shared_ptr<KovaHttpClient> GetRegistryClient();
std::shared_ptr<KovaHttpClient> GetLogAgentClient();
std::shared_ptr<KovaHttpClient> GetEventLogClient();

Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(const std::string& keyId, const std::string& keyString,
                                                              std::shared_ptr<BaseHttpClient> httpClient);

// "scheme://host:port" of a request address (IPv6 hosts in brackets; the port part empty
// when the address names none).
std::string extractTapServerUrl(const std::string& url);

}  // namespace http_clients
