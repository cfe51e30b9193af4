/*
 * Answers which login methods are configured and, for OpenID Connect, fetches the provider's
 * discovery document and then the key set that document points to. RegisterRoutes binds the GET
 * handlers to this object, so it must outlive the router's use of them. getOidcDiscovery takes the
 * provider from the shared AuthConfig, builds the address with discoveryURL, and loads the
 * document with client_ and the keys with the client that keySetClient picks. Each step that fails
 * ends the request through plain; the success body is written only once both parts are encoded.
 */
#include "api/config_interface.hpp"

#include <nlohmann/json.hpp>

#include "api/standard_response.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace api {

namespace {

using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// With empty text just the status is sent, as for a discovery document without "jwks_uri".
void plain(ResponseWriter& w, int code, std::string_view text) {
  w.WriteHeader(code);
  if (!text.empty()) (void)w.Write(text);
}

// The provider URL with "/.well-known/openid-configuration" appended to its path as it
// stands; query and fragment stay in place.
platform::Result<std::string> discoveryURL(const std::string& provider) {
  // The parsed parts are not used further: parsing only rejects a malformed URL, and the text
  // itself is then edited so that nothing in it is re-encoded.
  auto parts = platform::httpclient::ParseURL(provider);
  if (!parts) return platform::fail(parts.error());
  // The search for the end of the path starts behind the scheme. For "host/a?x=1" there is no
  // scheme, so start is 0 and end is 6, which gives "host/a/.well-known/openid-configuration?x=1".
  size_t start = provider.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = provider.find_first_of("?#", start);
  if (end == std::string::npos) end = provider.size();
  return provider.substr(0, end) + "/.well-known/openid-configuration" + provider.substr(end);
}

// Decodes a JSON object the way Go decodes into map[string]interface{} and writes it back
// as Go writes it (keys in order, HTML characters escaped).
platform::Result<std::string> reencodeObject(const std::string& body) {
  platform::Any doc;
  if (auto st = platform::json::Unmarshal(body, doc); !st) return platform::fail(st.error());
  // Valid JSON of another kind, such as an array or a string, is refused here.
  if (!doc.is<platform::Any::Object>())
    return platform::fail("json: cannot unmarshal non-object into Go value of type map[string]interface {}");
  return platform::json::Marshal(doc);
}

}  // namespace

// The limit is kept twice: inside client_, converted to nanoseconds (10 s becomes 10,000,000,000),
// and in timeout_, because keySetClient builds a new client for each request and needs it again.
ConfigInterface::ConfigInterface(std::shared_ptr<auth::authentication::AuthConfig> c, std::chrono::milliseconds t)
    : authConfig(std::move(c)),
      client_(std::make_shared<platform::httpclient::Client>(
          platform::httpclient::TransportOptions{},
          platform::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count()))),
      timeout_(t) {}

namespace {

// The key set is fetched as the controller's outgoing calls go: with the stored client
// settings (time-outs, TLS with ca-cert, API-key authentication where it applies), bounded by
// the route's own time limit. Without stored settings (a process that never built them) the
// route's plain client serves.
platform::Result<std::shared_ptr<http_clients::BaseHttpClient>> keySetClient(
    const std::shared_ptr<platform::httpclient::Client>& plainFallback, std::chrono::milliseconds limit) {
  // Adapts the plain client to the interface the caller expects, and shares its ownership.
  struct Fallback : http_clients::BaseHttpClient {
    std::shared_ptr<platform::httpclient::Client> c;
    platform::Result<platform::httpclient::Response> Do(platform::httpclient::Request r) override { return c->Do(r); }
    platform::Result<platform::httpclient::Response> Get(const std::string& url) override { return c->Get(url); }
    platform::Result<platform::httpclient::Response> Post(const std::string& url, const std::string& ct,
                                                          std::string body) override {
      return c->Post(url, ct, std::move(body));
    }
  };
  // Read on each call, so settings stored after this object was built apply from the next request
  // on.
  auto conf = http_clients::GetClientConfiguration();
  if (!conf) {
    auto f = std::make_shared<Fallback>();
    f->c = plainFallback;
    return std::shared_ptr<http_clients::BaseHttpClient>(f);
  }
  // Only the transport settings come from the stored configuration; the overall time limit is the
  // caller's.
  platform::httpclient::TransportOptions t;
  t.DialTimeout = conf->DialTimeout;
  t.TLSHandshakeTimeout = conf->TlsHandshakeTimeout;
  t.MaxIdleConnsPerHost = conf->MaxIdleConnsPerHost;
  t.TLS = conf->TLSClientConfig;
  auto plain = std::make_shared<http_clients::PlainHttpClient>(
      std::move(t), platform::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()));
  // The API-key client wraps the plain one, so the transport settings and the limit hold in both
  // cases.
  if (!conf->UseAPIKeyAuthentication) return std::shared_ptr<http_clients::BaseHttpClient>(plain);
  auto keyed = http_clients::NewApiKeyHttpClient(conf->APIKeyId, conf->APIKeyString, plain);
  if (!keyed) return platform::fail(keyed.error());
  return std::shared_ptr<http_clients::BaseHttpClient>(*keyed);
}

}  // namespace

ConfigInterface::~ConfigInterface() = default;

void ConfigInterface::RegisterRoutes(platform::router::Router& router) {
  router.HandleFunc("/v1/auth", [this](ResponseWriter& w, Request& r) { GetAuthConfig(w, r); }).Methods({"GET"});
  router.HandleFunc("/v1/auth", HandleOptions).Methods({"OPTIONS"});
  router.HandleFunc("/v1/oidc/discovery", [this](ResponseWriter& w, Request& r) { getOidcDiscovery(w, r); })
      .Methods({"GET"});
  router.HandleFunc("/v1/oidc/discovery", HandleOptions).Methods({"OPTIONS"});
}

void ConfigInterface::GetAuthConfig(ResponseWriter& w, Request&) {
  // Without an AuthConfig the answer is an empty object, not an error.
  WriteOK(w, "", authConfig ? authConfig->JSON() : std::string("{}"));
}

void ConfigInterface::getOidcDiscovery(ResponseWriter& w, Request&) {
  // A null authConfig gives an empty map and so ends in the same 404 as a configuration without
  // "oidc".
  auto cfg = authConfig ? authConfig->GetConfig() : std::map<std::string, std::string>{};
  auto it = cfg.find("oidc");
  if (it == cfg.end()) return plain(w, 404, "not found");
  std::string provider;
  {
    // Parsing runs with exceptions off: malformed text gives a value that is not an object, and
    // provider stays empty.
    auto j = nlohmann::json::parse(it->second, nullptr, false);
    if (j.is_object() && j.contains("provider_url") && j["provider_url"].is_string())
      provider = j["provider_url"].get<std::string>();
  }
  auto url = discoveryURL(provider);
  if (!url) return plain(w, 500, url.error().text());
  auto resp = client_->Get(*url);
  if (!resp) return plain(w, 500, resp.error().text());
  platform::Any doc;
  if (auto st = platform::json::Unmarshal(resp->Body, doc); !st) return plain(w, 500, st.error().text());
  if (!doc.is<platform::Any::Object>())
    return plain(w, 500, "json: cannot unmarshal non-object into Go value of type map[string]interface {}");
  const auto& obj = doc.as<platform::Any::Object>();
  auto jw = obj.find("jwks_uri");
  if (jw == obj.end()) {
    sevlog::Error("missing jwks from oidc discovery");
    return plain(w, 500, "");
  }
  // Stays "null" when "jwks_uri" is present but not a string; nothing is fetched then and the
  // answer still succeeds.
  std::string jwks = "null";
  if (jw->second.is<std::string>()) {
    auto keyClient = keySetClient(client_, timeout_);
    if (!keyClient) return plain(w, 500, keyClient.error().text());
    auto kr = (*keyClient)->Get(jw->second.as<std::string>());
    if (!kr) return plain(w, 500, kr.error().text());
    // The key set is pasted into the answer as text, so it must first be proven to be a JSON
    // object; a provider's error page in HTML would otherwise break the whole body.
    auto enc = reencodeObject(kr->Body);
    if (!enc) return plain(w, 500, enc.error().text());
    jwks = std::move(*enc);
  }
  auto docText = platform::json::Marshal(doc);
  if (!docText) return plain(w, 500, docText.error().text());
  (void)w.Write("{\"doc\":" + *docText + ",\"jwks\":" + jwks + "}\n");
}

}  // namespace api
