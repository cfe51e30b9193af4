/*
 * Builds HTTP clients from the stored configuration and, when API key use is on, adds bearer
 * tokens to requests for the target origins. GetDefaultClient wraps a PlainHttpClient, directly or
 * through an ApiKeyHttpClient whose Get and Post both end in Do; Do gets its token from a key
 * client kept per base URL. SetClientConfiguration and, for API keys, SetAPIKeyClientFactory have
 * to come before a client is made, or the getters return null.
 */
#include "http_clients/http_clients.hpp"

#include <any>
#include <cctype>

#include "config/config.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace http_clients {

namespace {

// Guards factory and targets. Their users copy the hook under this lock and call it after release,
// so a hook may itself call the setters.
std::mutex hooksMu;
APIKeyClientFactory factory;
std::function<std::vector<std::string>()> targets;

std::vector<std::string> current_targets() {
  std::function<std::vector<std::string>()> t;
  {
    std::lock_guard lock(hooksMu);
    t = targets;
  }
  if (t) return t();
  auto& settings = config::GetConfigInstance();
  return {settings.GetString("config/LocalRegistryAddress"), settings.GetString("config/RemoteRegistryAddress")};
}

// Only spaces count as blank: Do replaces an empty or all-space Authorization value but passes on
// one that holds a tab.
bool blank(const std::string& s) {
  for (char c : s)
    if (c != ' ') return false;
  return true;
}

}  // namespace

void SetAPIKeyClientFactory(APIKeyClientFactory f) {
  std::lock_guard lock(hooksMu);
  factory = std::move(f);
}

void SetAPIKeyTargets(std::function<std::vector<std::string>()> t) {
  std::lock_guard lock(hooksMu);
  targets = std::move(t);
}

std::string extractTapServerUrl(const std::string& url) {
  auto p = platform::httpclient::ParseURL(url);
  if (!p) return "://:";
  std::string host = p->Host.find(':') != std::string::npos ? "[" + p->Host + "]" : p->Host;
  return platform::Sprintf("%s://%s:%s", p->Scheme, host, p->Port);
}

// ---- ApiKeyHttpClient ------------------------------------------------------------------

ApiKeyHttpClient::ApiKeyHttpClient(std::shared_ptr<BaseHttpClient> plain, std::string keyId, std::string keyString,
                                   std::shared_ptr<APIKeysClient> first)
    : Client(std::move(plain)), keyId_(std::move(keyId)), keyString_(std::move(keyString)), spare_(std::move(first)) {}

// mu_ is held across the factory call, so two requests that reach a new base together share one
// key client. A failure is not stored, and the next request tries again. hooksMu is taken inside
// mu_; keep that order.
Result<std::shared_ptr<APIKeysClient>> ApiKeyHttpClient::clientFor(const std::string& base) {
  std::lock_guard lock(mu_);
  auto it = byBase_.find(base);
  if (it != byBase_.end()) return it->second;
  // The client built by NewApiKeyHttpClient serves the first base asked for; the move leaves
  // spare_ null, so the second base goes to the factory.
  std::shared_ptr<APIKeysClient> c = std::move(spare_);
  if (!c) {
    APIKeyClientFactory f;
    {
      std::lock_guard hl(hooksMu);
      f = factory;
    }
    if (!f) return platform::fail("no API key client available");
    // The factory gets the wrapped client, so token requests made through it do not come back into
    // Do.
    auto made = f(keyString_, keyId_, Client);
    if (!made) return platform::fail(made.error());
    c = *made;
  }
  byBase_[base] = c;
  return c;
}

// A URL whose origin cannot be read is no target, so Do sends it without a token.
bool ApiKeyHttpClient::isTarget(const std::string& url) const {
  auto origin = platform::httpclient::Origin(url);
  if (!origin) return false;
  for (const auto& t : current_targets()) {
    if (t.empty()) continue;
    auto o = platform::httpclient::Origin(t);
    if (o && *o == *origin) return true;
  }
  return false;
}

Result<Response> ApiKeyHttpClient::Do(Request request) {
  if (!blank(request.Headers.Get("Authorization"))) {
    sevlog::V(3).Info("API Key HTTP Client: outgoing request already has auth header");
    return Client->Do(std::move(request));
  }
  if (!isTarget(request.URL)) {
    sevlog::V(3).Info("API Key HTTP Client: request is not aimed at the registry or the log server, sending it without API key");
    return Client->Do(std::move(request));
  }
  // The body is kept whole in the request, so the second attempt sends the same bytes.
  const std::string base = extractTapServerUrl(request.URL);
  // A 401 on the first pass leads to a second with GetAuthToken's first argument true. 401 then
  // 200 returns the 200; 401 twice ends in the error below, not in a response. A transport error
  // or any other status returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    sevlog::V(3).Info("API Key HTTP Client: fetching auth token");
    auto keys = clientFor(base);
    Result<std::string> token = keys ? (*keys)->GetAuthToken(attempt == 1, base) : Result<std::string>(platform::fail(keys.error()));
    if (!token) {
      sevlog::Errorf("could not get API Key token. error: %s", token.error());
      sevlog::Error("continuing without auth header");
      // The header may still hold the token of the first pass.
      request.Headers.Del("Authorization");
    } else {
      request.Headers.Set("Authorization", "Bearer " + *token);
    }
    sevlog::V(3).Info("API Key HTTP Client: sending modified request");
    auto resp = Client->Do(request);
    if (!resp || resp->StatusCode != 401) return resp;
    sevlog::V(3).Info("API Key HTTP Client: retrying request");
  }
  return platform::fail(platform::Sprintf("exceeded %d authentication retries", 2));
}

Result<Response> ApiKeyHttpClient::Get(const std::string& url) {
  Request r;
  r.URL = url;
  return Do(std::move(r));
}

Result<Response> ApiKeyHttpClient::Post(const std::string& url, const std::string& contentType, std::string body) {
  Request r;
  r.Method = "POST";
  r.URL = url;
  r.Headers.Set("Content-Type", contentType);
  r.Body = std::move(body);
  return Do(std::move(r));
}

Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(const std::string& keyId, const std::string& keyString,
                                                              std::shared_ptr<BaseHttpClient> httpClient) {
  APIKeyClientFactory f;
  {
    std::lock_guard lock(hooksMu);
    f = factory;
  }
  // Made here rather than at the first request, so a missing or failing factory shows at
  // construction; the result becomes spare_.
  Result<std::shared_ptr<APIKeysClient>> keys =
      f ? f(keyString, keyId, httpClient) : Result<std::shared_ptr<APIKeysClient>>(platform::fail("no API key client available"));
  if (!keys) return platform::fail(platform::Sprintf("API Key Client cannot be initialized: %s", keys.error()));
  return std::make_shared<ApiKeyHttpClient>(std::move(httpClient), keyId, keyString, *keys);
}

// ---- configuration and factory ------------------------------------------------------------

void SetClientConfiguration(const KovaHTTPClientConfig& conf) { config::GetConfigInstance().Set(kClientConfKey, conf); }

Result<KovaHTTPClientConfig> GetClientConfiguration() {
  std::any v = config::GetConfigInstance().Get(kClientConfKey);
  if (const auto* c = std::any_cast<KovaHTTPClientConfig>(&v)) return *c;
  return platform::fail("Could not get saved TLS configuration");
}

// Each call builds a new PlainHttpClient from the configuration as it stands, so a later
// SetClientConfiguration serves only clients made after it. Null means no stored configuration or
// a failed key client, with no fallback to the plain one; callers have to test for it.
std::shared_ptr<KovaHttpClient> GetDefaultClient() {
  sevlog::V(3).Info("Creating Default HTTP Client");
  auto conf = GetClientConfiguration();
  if (!conf) return nullptr;
  // Zero means unset and becomes 15 seconds; a setting of 30 seconds stays 30. The dial and
  // handshake timeouts are passed on as they are, zero included.
  platform::Duration timeout = conf->RequestTimeout.ns == 0 ? platform::Duration(15 * platform::Duration::Second)
                                                            : conf->RequestTimeout;
  platform::httpclient::TransportOptions t;
  t.DialTimeout = conf->DialTimeout;
  t.TLSHandshakeTimeout = conf->TlsHandshakeTimeout;
  t.MaxIdleConnsPerHost = conf->MaxIdleConnsPerHost;
  t.TLS = conf->TLSClientConfig;
  auto plain = std::make_shared<PlainHttpClient>(std::move(t), timeout);
  if (conf->UseAPIKeyAuthentication) {
    sevlog::Info("Default http client using API Key authentication");
    auto c = NewApiKeyHttpClient(conf->APIKeyId, conf->APIKeyString, plain);
    if (!c) {
      sevlog::Errorf("failed creating API Key HTTP Client.Error: %s", c.error());
      return nullptr;
    }
    return std::make_shared<KovaHttpClient>(*c);
  }
  return std::make_shared<KovaHttpClient>(plain);
}

// The registry, log agent and event log getters differ only in the line they log.
std::shared_ptr<KovaHttpClient> GetRegistryClient() {
  sevlog::V(3).Info("Creating Registry HTTP Client");
  return GetDefaultClient();
}
std::shared_ptr<KovaHttpClient> GetLogAgentClient() {
  sevlog::V(3).Info("Creating Log Agent HTTP Client");
  return GetDefaultClient();
}
std::shared_ptr<KovaHttpClient> GetEventLogClient() {
  sevlog::V(3).Info("Creating Event Log HTTP Client");
  return GetDefaultClient();
}

}  // namespace http_clients
