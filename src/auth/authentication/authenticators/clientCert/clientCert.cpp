#include "auth/authentication/authenticators/clientCert/clientCert.hpp"

#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace auth::authentication::authenticators::clientCert {

Outcome Authenticator::Authenticate(const platform::httpserver::Request& req) const {
  static const std::vector<platform::tls::X509Ptr> none;
  return AuthenticatePeer(req.tls ? req.tls->peer_certificates : none);
}

Outcome Authenticator::AuthenticatePeer(const std::vector<platform::tls::X509Ptr>& peer) const {
  if (peer.empty()) {
    sevlog::V(1).Info("no certificate presented in request");
    return {};
  }
  auto chain = platform::tls::VerifyClientChain(opts_.Roots, peer);
  if (!chain) {
    sevlog::Error("Certificate verify error: ", chain.error());
    return {std::nullopt, false, chain.error()};
  }
  X509* leaf = chain->front().get();
  std::string cn = platform::tls::SubjectCommonName(leaf);
  if (!cn.empty()) return {Identity{cn, platform::tls::SubjectOrganizations(leaf)}, true, std::nullopt};
  return {std::nullopt, false, utils::NewMultiError({}).ToError()};
}

}  // namespace auth::authentication::authenticators::clientCert
