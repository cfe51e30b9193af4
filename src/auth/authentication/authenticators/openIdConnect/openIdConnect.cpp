/*
 * Turns the ID token of a request into a user. NewAuthenticator runs discovery, warms the key set
 * and hands the provider to an Authenticator. Authenticate then takes the token from the header or
 * the cookie, tries the remembered tokens, and otherwise passes it through Provider::Verify and
 * the verified claims through MapClaims. No token yields NotMine, while a token that fails any
 * step yields Refuse with the error. Each remembered entry carries the key-set version read before
 * its check, which ties it to the keys it was verified under.
 */
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/authentication/authenticators/openIdConnect/jwt.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authentication::authenticators::openIdConnect {

namespace {
using json = nlohmann::json;
using authenticator::Outcome;
}  // namespace

// A failed discovery is fatal, but a failed first key fetch is only logged: Verify then finds no
// candidate key and fetches again once RefetchPause has passed.
platform::Result<std::shared_ptr<Authenticator>> NewAuthenticator(const OpenIDConnectConfig& config,
                                                                  ProviderOptions opts) {
  if (config.ProviderUrl.empty()) return platform::fail("Missing Provider URL");
  if (config.ClientID.empty()) return platform::fail("Missing Client ID");
  auto provider = Provider::Discover(config.ProviderUrl, opts);
  if (!provider) {
    sevlog::Error(provider.error().text());
    return platform::fail(provider.error());
  }
  // Known keys keep verifying if the provider becomes unreachable later.
  if (auto st = (*provider)->FetchKeys(); !st) sevlog::Warning(st.error().text());
  auto a = std::make_shared<Authenticator>();
  a->issuerURL = config.ProviderUrl;
  a->clientId = config.ClientID;
  // The defaults are settled here, so MapClaims can use both keys as they stand for the lookup and
  // in its error texts.
  a->userNameClaimKey = config.UserNameClaim.empty() ? "name" : config.UserNameClaim;
  a->groupsClaimKey = config.GroupsClaim.empty() ? "groups" : config.GroupsClaim;
  a->provider = std::move(*provider);
  return a;
}

platform::Result<auth::User> Authenticator::MapClaims(std::string_view text) const {
  // The last argument turns parse exceptions off; broken JSON comes back as a discarded value,
  // which the next line tests.
  json claims = json::parse(text.begin(), text.end(), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return platform::fail("oidc: claims not set");
  auth::User u;
  auto name = claims.find(userNameClaimKey);
  if (name == claims.end()) return platform::fail("No Username claim in " + userNameClaimKey);
  if (name->is_string()) {
    u.Name = name->get<std::string>();
  } else if (!name->is_null()) {
    sevlog::Error("json: cannot unmarshal ", name->type_name(), " into Go value of type string");
    return platform::fail("User name could not be parsed from " + userNameClaimKey);
  }
  // A missing groups claim fails the mapping, whereas a null one passes and leaves the user
  // without groups.
  auto groups = claims.find(groupsClaimKey);
  if (groups == claims.end()) return platform::fail("No Groups claim in " + groupsClaimKey);
  // The whole array is judged before anything is copied, so a mixed list leaves no partial groups:
  // ["a", 1] clears listOk and ends in the failure below, while ["a", null] yields "a" and an
  // empty string.
  bool listOk = groups->is_null() || groups->is_array();
  if (groups->is_array())
    for (auto& g : *groups)
      if (!g.is_string() && !g.is_null()) listOk = false;
  if (listOk) {
    if (groups->is_array())
      for (auto& g : *groups) u.Groups.push_back(g.is_string() ? g.get<std::string>() : std::string());
  } else {
    sevlog::Error("json: cannot unmarshal ", groups->type_name(), " into Go value of type []string");
    // A lone string counts as a list of one: "admins" gives the single group "admins".
    if (groups->is_string()) {
      u.Groups.push_back(groups->get<std::string>());
    } else {
      sevlog::Error("json: cannot unmarshal ", groups->type_name(), " into Go value of type string");
      return platform::fail("Could not parse Groups claim in " + groupsClaimKey);
    }
  }
  return u;
}

Outcome Authenticator::Authenticate(const platform::httpserver::Request& req) {
  std::string header = auth::AuthorizationHeader(req);
  std::string token;
  if (!header.empty()) {
    // The prefix is seven characters long and matched with its case; a header without it is taken
    // whole as the token.
    token = header.rfind("Bearer ", 0) == 0 ? header.substr(7) : header;
  } else {
    // Cookies travel with cross-site requests too: they count only for reads.
    if (req.method != "GET" && req.method != "HEAD") return Outcome::NotMine();
    auto c = auth::CookieValue(req, "id_token");
    if (!c) return Outcome::NotMine();
    token = std::move(*c);
  }
  auto un = auth::QueryUnescape(token);
  if (!un) return Outcome::Refuse(un.error());
  // A token that is empty after unescaping is treated like an absent one, not like a bad one.
  if (un->empty()) return Outcome::NotMine();
  // Only a well-formed token is looked up among the remembered ones (a session bearer token,
  // for one, is refused here on its shape, as the full check would).
  if (std::count(un->begin(), un->end(), '.') != 2) {
    platform::Error e("oidc: malformed jwt: compact JWS format must have three parts");
    sevlog::Error(e.text());
    return Outcome::Refuse(std::move(e));
  }
  // Read before the check: a key set that changes during it leaves the entry already stale.
  const uint64_t keySet = provider->KeySetVersion();
  // One reading serves both the lookup and the deadline below, so the time spent verifying counts
  // against verifiedFor.
  const auto at = now();
  // An entry from another key-set version is passed over, and the token goes through the full
  // check again.
  if (auto hit = verified_.Get(*un, at); hit && hit->keySet == keySet) return Outcome::Accept(std::move(hit->user));
  auto v = provider->Verify(*un, clientId);
  if (!v) {
    sevlog::Error(v.error().text());
    return Outcome::Refuse(v.error());
  }
  auto u = MapClaims(v->claims);
  if (!u) {
    sevlog::Error(u.error().text());
    return Outcome::Refuse(u.error());
  }
  // The earlier limit wins. Checked at second 1000 with 60 seconds allowed, a token expiring at
  // 1030 is kept until 1030, and one expiring at 5000 until 1060.
  auto until = std::min(std::chrono::system_clock::time_point(std::chrono::seconds(v->expiry)), at + verifiedFor);
  // The user is copied into the entry because the next line moves it into the outcome.
  verified_.Put(*un, Remembered{*u, keySet}, until);
  return Outcome::Accept(std::move(*u));
}

}  // namespace auth::authentication::authenticators::openIdConnect

using auth::authentication::authenticators::openIdConnect::OpenIDConnectConfig;
KOVA_DEFINE_RECORD(OpenIDConnectConfig, "OpenIDConnectConfig",
                   KOVA_FIELD(ProviderUrl, "provider_url"),
                   KOVA_FIELD(ClientID, "client_id"),
                   KOVA_FIELD(UserNameClaim, "user_name_field", ::platform::reflect::OmitEmpty),
                   KOVA_FIELD(GroupsClaim, "groups_field", ::platform::reflect::OmitEmpty),
                   KOVA_FIELD(DisplayName, "display_name"));
