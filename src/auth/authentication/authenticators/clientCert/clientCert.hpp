// The client-certificate authenticator: a TLS client certificate that chains to the trusted
// roots and allows client authentication names the user (subject common name) and its
// groups (subject organisations).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"
#include "platform/tls/tls.hpp"

namespace auth::authentication::authenticators::clientCert {

// Who a certificate names.
struct Identity {
  std::string Name;
  std::vector<std::string> Groups;
};

// The three answers of an authenticator: a user (ok), "not my kind of credential" (no
// user, no error), or a failure (no user, an error).
struct Outcome {
  std::optional<Identity> user;
  bool ok = false;
  std::optional<platform::Error> err;
};

// Certificate verification options: the trusted roots and the key usage a client
// certificate must allow (client authentication; the only one in use).
struct VerifyOptions {
  platform::tls::CertPool Roots;
};

class Authenticator {
 public:
  explicit Authenticator(VerifyOptions opts) : opts_(std::move(opts)) {}
  std::string GetName() const { return "ClientCert"; }
  // Authenticates by the certificates the request's TLS connection presented.
  Outcome Authenticate(const platform::httpserver::Request& req) const;
  // `peer`: the certificates the TLS client presented, leaf first (empty when none).
  Outcome AuthenticatePeer(const std::vector<platform::tls::X509Ptr>& peer) const;
  const VerifyOptions& Options() const { return opts_; }

 private:
  VerifyOptions opts_;
};

}  // namespace auth::authentication::authenticators::clientCert
