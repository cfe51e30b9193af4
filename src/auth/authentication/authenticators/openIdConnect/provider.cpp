/*
 * Discovers a provider, holds its key set and decides whether an ID token is valid. Discover fills
 * the issuer, key-set address and algorithms once; FetchKeys replaces the key set as a whole;
 * Verify works on a copy of the keys and has them fetched again when none fits the token. fetchMu_
 * serialises fetches and guards lastFetch_ and fetched_, while mu_ guards keys_. FetchKeys takes
 * fetchMu_ first and mu_ inside it, and new code must keep that order.
 */
#include <openssl/evp.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/authentication/authenticators/openIdConnect/jwt.hpp"
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authentication::authenticators::openIdConnect {

namespace {

using json = nlohmann::json;

std::string timeText(int64_t unix) { return platform::Time::Unix(unix).Format(); }

// A short, printable excerpt of an answer body for error texts.
std::string excerpt(const std::string& body) {
  // At most 256 bytes are kept, and control characters such as line breaks become spaces, so the
  // excerpt stays on one line of the error text.
  std::string out = body.substr(0, 256);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// Only status 200 yields a body; any other status becomes an error made of the status and an
// excerpt of the answer.
platform::Result<std::string> fetch(platform::httpclient::Client& client, const std::string& url) {
  auto resp = client.Get(url);
  if (!resp) return platform::fail(resp.error());
  if (resp->StatusCode != 200) return platform::fail(resp->Status + ": " + excerpt(resp->Body));
  return std::move(resp->Body);
}

// Whether two key sets hold the same keys in the same order (names, kinds and public key
// material); a reordered set counts as changed, which costs only checks done again.
bool SameKeys(const std::vector<JSONWebKey>& a, const std::vector<JSONWebKey>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.kid != y.kid || x.kty != y.kty || x.alg != y.alg || x.use != y.use) return false;
    // EVP_PKEY_eq returns 1 only for equal keys; 0 and the negative results for differing types or
    // unsupported comparisons all count as a change, as does a missing key.
    if (!x.key || !y.key || EVP_PKEY_eq(x.key.get(), y.key.get()) != 1) return false;
  }
  return true;
}

}  // namespace

// Defined here because the header only forward-declares Client, and the unique_ptr needs the
// complete type to destroy it.
Provider::~Provider() = default;

platform::Result<std::shared_ptr<Provider>> Provider::Discover(const std::string& issuer, ProviderOptions opts) {
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<Provider> p(new Provider());
  p->opts_ = opts;
  p->client_ = std::make_unique<platform::httpclient::Client>(
      platform::httpclient::TransportOptions{},
      platform::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.FetchTimeout).count()));
  // Trailing slashes are dropped only for building the address. An issuer ending in "/x/" is asked
  // at "/x/.well-known/openid-configuration", yet the document must still name it with the final
  // slash, since the comparison below uses the configured text.
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = fetch(*p->client_, base + "/.well-known/openid-configuration");
  if (!body) return platform::fail(body.error());
  json doc = json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return platform::fail("oidc: failed to decode provider discovery object: not a JSON object");
  auto iss = doc.find("issuer");
  std::string got = iss != doc.end() && iss->is_string() ? iss->get<std::string>() : std::string();
  if (got != issuer)
    return platform::fail(platform::Sprintf("oidc: issuer did not match the issuer returned by provider, expected %q got %q",
                                            issuer, got));
  auto jw = doc.find("jwks_uri");
  if (jw == doc.end() || !jw->is_string() || jw->get<std::string>().empty())
    return platform::fail("oidc: provider discovery document has no jwks_uri");
  p->issuer_ = got;
  p->jwksURL_ = jw->get<std::string>();
  if (auto a = doc.find("id_token_signing_alg_values_supported"); a != doc.end() && a->is_array()) {
    // Announced algorithms that this verifier cannot check are dropped: ["HS256", "ES256"] leaves
    // ES256 alone.
    for (auto& v : *a)
      if (v.is_string() && AsymmetricAlgorithms().contains(v.get<std::string>())) p->algs_.insert(v.get<std::string>());
  }
  // Reached when the list is missing, is not an array or holds nothing usable; without a default,
  // Verify would refuse every token.
  if (p->algs_.empty()) p->algs_.insert("RS256");
  return p;
}

// Returns a copy so that callers check signatures without holding mu_; the shared key handles stay
// alive even if a fetch replaces the set meanwhile.
std::vector<JSONWebKey> Provider::Keys() const {
  std::lock_guard lk(mu_);
  return keys_ ? *keys_ : std::vector<JSONWebKey>{};
}

// Holds fetchMu_ across the network call, so a second caller waits for the first. On any failure
// the previous keys_ and the version stay as they were.
platform::Status Provider::FetchKeys() {
  std::lock_guard fl(fetchMu_);
  lastFetch_ = std::chrono::steady_clock::now();
  // Set before the outcome is known, so a failed fetch also starts the pause and an unreachable
  // provider is not asked for each token.
  fetched_ = true;
  auto body = fetch(*client_, jwksURL_);
  // The pause before another fetch counts from the end of this one.
  lastFetch_ = std::chrono::steady_clock::now();
  if (!body) return platform::fail("oidc: get keys failed: " + body.error().text());
  auto keys = ParseKeySet(*body);
  if (!keys) return platform::fail(keys.error());
  std::lock_guard lk(mu_);
  // The first key set does not raise the version, as nothing was verified before it. The count
  // rises while mu_ is held, so whoever sees the new count waits in Keys() and gets the new set.
  if (keys_ && !SameKeys(*keys_, *keys)) keySetVersion_.fetch_add(1, std::memory_order_acq_rel);
  keys_ = std::make_shared<const std::vector<JSONWebKey>>(std::move(*keys));
  return {};
}

// Returns true even when the fetch failed; the caller then simply reads the old keys again. With a
// pause of 5000 ms, a call 3 seconds after the last fetch returns false, and one after 5 seconds
// fetches.
bool Provider::RefetchAfterUnknownKey() {
  {
    // The inner block must release fetchMu_ before FetchKeys locks it again, because std::mutex is
    // not recursive and would deadlock.
    std::lock_guard fl(fetchMu_);
    if (fetched_ && std::chrono::steady_clock::now() - lastFetch_ < opts_.RefetchPause) return false;
  }
  if (auto st = FetchKeys(); !st) sevlog::Error(st.error());
  return true;
}

// Checks run from shape and algorithm to signature and then claims. The payload is parsed early,
// but no claim is read until a key has confirmed the signature.
platform::Result<Provider::Verified> Provider::Verify(std::string_view token, const std::string& clientId) {
  auto jwt = ParseJWT(token);
  if (!jwt) return platform::fail(jwt.error());
  if (!algs_.contains(jwt->alg)) {
    std::vector<std::string> want(algs_.begin(), algs_.end());
    return platform::fail(
        platform::Sprintf("oidc: id token signed with unsupported algorithm, expected %q got %q", want, jwt->alg));
  }
  json claims = json::parse(jwt->payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return platform::fail("oidc: failed to unmarshal claims: not a JSON object");

  // A token without a key id is tried against the whole set; otherwise only keys with that very id
  // are candidates.
  auto candidates = [&](const std::vector<JSONWebKey>& keys) {
    std::vector<JSONWebKey> out;
    for (auto& k : keys)
      if (jwt->kid.empty() || k.kid == jwt->kid) out.push_back(k);
    return out;
  };
  // True only when no fetch was ever attempted. The fetch is then made up front, and the
  // unknown-key fetch below is skipped as pointless.
  bool fresh = false;
  {
    std::lock_guard fl(fetchMu_);
    fresh = !fetched_;
  }
  if (fresh) (void)RefetchAfterUnknownKey();
  auto keys = candidates(Keys());
  // This lets a newly introduced key be found. A signature that fails under a known key causes no
  // fetch, because the candidate list is then not empty.
  if (keys.empty() && !fresh && RefetchAfterUnknownKey()) keys = candidates(Keys());
  bool ok = false;
  for (auto& k : keys)
    if (VerifySignature(*jwt, k)) {
      ok = true;
      break;
    }
  if (!ok) return platform::fail("failed to verify signature: failed to verify id token signature");

  auto iss = claims.find("iss");
  std::string gotIss = iss != claims.end() && iss->is_string() ? iss->get<std::string>() : std::string();
  if (gotIss != issuer_)
    return platform::fail(platform::Sprintf("oidc: id token issued by a different provider, expected %q got %q", issuer_, gotIss));
  // The audience may be one string or an array; both end up in one list, and it is enough that the
  // client is among them.
  std::vector<std::string> aud;
  if (auto a = claims.find("aud"); a != claims.end()) {
    if (a->is_string()) aud.push_back(a->get<std::string>());
    else if (a->is_array())
      for (auto& v : *a)
        if (v.is_string()) aud.push_back(v.get<std::string>());
  }
  if (std::find(aud.begin(), aud.end(), clientId) == aud.end())
    return platform::fail(platform::Sprintf("oidc: expected audience %q got %q", clientId, aud));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A missing or non-numeric expiry stays 0 and is therefore refused as expired. A token is also
  // expired in the very second it names.
  int64_t exp = 0;
  if (auto e = claims.find("exp"); e != claims.end() && e->is_number()) exp = e->get<int64_t>();
  if (exp <= now) return platform::fail(platform::Sprintf("oidc: token is expired (Token Expiry: %s)", timeText(exp)));
  if (auto n = claims.find("nbf"); n != claims.end() && n->is_number()) {
    int64_t nbf = n->get<int64_t>();
    // Allows 300 seconds of clock difference: a start time of now + 300 passes, now + 301 does
    // not.
    if (now + 300 < nbf)
      return platform::fail(platform::Sprintf("oidc: current time %s before the nbf (not before) time: %s", timeText(now),
                                              timeText(nbf)));
  }
  return Verified{std::move(jwt->payload), exp};
}

}  // namespace auth::authentication::authenticators::openIdConnect
