// The client-certificate authenticator: a TLS client certificate that chains to the trusted
// roots and allows client authentication names the user (subject common name) and its
// groups (subject organisations).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/credentials.hpp"
#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"
#include "platform/tls/tls.hpp"

namespace auth::authentication::authenticators::clientCert {

using Outcome = authenticator::Outcome;

// Certificate verification options: the trusted roots and the key usage a client
// certificate must allow (client authentication; the only one in use).
struct VerifyOptions {
  platform::tls::CertPool Roots;
};

class Authenticator : public authenticator::Authenticator {
 public:
  explicit Authenticator(VerifyOptions opts) : opts_(std::move(opts)) {}
  std::string GetName() const override { return "ClientCert"; }
  // Authenticates by the certificates the request's TLS connection presented.
  Outcome Authenticate(const platform::httpserver::Request& req) override;
  // `peer`: the certificates the TLS client presented, leaf first (empty when none).
  Outcome AuthenticatePeer(const std::vector<platform::tls::X509Ptr>& peer) const;
  const VerifyOptions& Options() const { return opts_; }

 private:
  VerifyOptions opts_;
  // Chains already verified (by the SHA-256 of the presented certificates), until the
  // earliest expiry among them, at most ten minutes.
  mutable auth::VerifiedCache<auth::User> verified_{4096};
};

}  // namespace auth::authentication::authenticators::clientCert
