// The OpenID Connect authenticator: an ID token of the configured provider, issued for the
// configured client, as a bearer token (or the cookie "id_token" on GET and HEAD) names the
// user by a configurable claim and its groups by another.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/credentials.hpp"
#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

namespace platform::httpclient {
class Client;
}

namespace auth::authentication::authenticators::openIdConnect {

struct JSONWebKey;
struct ParsedJWT;

struct OpenIDConnectConfig {
  std::string ProviderUrl;
  std::string ClientID;
  std::string UserNameClaim;
  std::string GroupsClaim;
  std::string DisplayName;
};

// How the provider is reached: one plain client (no API-key authorization) with a time-out
// for discovery and key-set fetches; a key id that the key set lacks makes it be fetched
// again, at most once per RefetchPause.
struct ProviderOptions {
  std::chrono::milliseconds FetchTimeout{10000};
  std::chrono::milliseconds RefetchPause{5000};
};

// The discovered provider: its issuer, its key-set address, the algorithms it signs with (as
// far as this verifier allows them) and the key set, fetched when first needed and again on
// an unknown key id.
class Provider {
 public:
  // Discovery (OpenID Connect Discovery 1.0) at the issuer address.
  static platform::Result<std::shared_ptr<Provider>> Discover(const std::string& issuer, ProviderOptions opts);
  ~Provider();

  const std::string& Issuer() const { return issuer_; }
  const std::string& JWKSURL() const { return jwksURL_; }
  struct Verified {
    std::string claims;  // the payload's JSON text
    int64_t expiry = 0;  // Unix seconds
  };
  // Verifies an ID token for the client: algorithm, signature, issuer, audience, expiry.
  platform::Result<Verified> Verify(std::string_view token, const std::string& clientId);
  // Fetches the key set now (start-up warms it; failures are reported, not fatal).
  platform::Status FetchKeys();
  // Counts the fetches that brought a key set different from the one held before (a key
  // added, removed or replaced): what was verified under an older count is checked again.
  uint64_t KeySetVersion() const { return keySetVersion_.load(std::memory_order_acquire); }

 private:
  Provider() = default;
  std::vector<JSONWebKey> Keys() const;
  // Fetches again unless a fetch happened within the pause; true when a fetch was made.
  bool RefetchAfterUnknownKey();

  std::string issuer_, jwksURL_;
  std::set<std::string> algs_;
  ProviderOptions opts_;
  std::unique_ptr<platform::httpclient::Client> client_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<JSONWebKey>> keys_;
  std::mutex fetchMu_;
  std::chrono::steady_clock::time_point lastFetch_{};
  bool fetched_ = false;
  std::atomic<uint64_t> keySetVersion_{0};
};

class Authenticator : public authenticator::Authenticator {
 public:
  authenticator::Outcome Authenticate(const platform::httpserver::Request& req) override;
  std::string GetName() const override { return "OpenID"; }

  const std::string& UserNameClaimKey() const { return userNameClaimKey; }
  const std::string& GroupsClaimKey() const { return groupsClaimKey; }
  // Maps verified claims (a JSON object text) to the user.
  platform::Result<auth::User> MapClaims(std::string_view claims) const;

  std::string issuerURL;
  std::string clientId;
  std::string userNameClaimKey;
  std::string groupsClaimKey;
  std::shared_ptr<Provider> provider;
  // How long a verified token is taken without checking it again, at most (its own expiry
  // may end it sooner): a revoked key or a changed claim mapping counts within this time.
  std::chrono::system_clock::duration verifiedFor = std::chrono::seconds(60);
  // The clock the remembered tokens' times are read on (tests move it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

 private:
  // Tokens already verified and mapped, with the key set they were verified under, until
  // their expiry or verifiedFor from their check, whichever comes first.
  struct Remembered {
    auth::User user;
    uint64_t keySet = 0;
  };
  auth::VerifiedCache<Remembered> verified_{8192};
};

// "Missing Provider URL", "Missing Client ID", or the discovery failure (logged).
platform::Result<std::shared_ptr<Authenticator>> NewAuthenticator(const OpenIDConnectConfig& config,
                                                                  ProviderOptions opts = {});

}  // namespace auth::authentication::authenticators::openIdConnect

KOVA_DECLARE_TYPE(auth::authentication::authenticators::openIdConnect::OpenIDConnectConfig);
