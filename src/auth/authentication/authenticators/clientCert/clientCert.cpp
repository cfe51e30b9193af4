/*
 * Maps a TLS client certificate to a user, with a cache in front of chain verification.
 * Authenticate passes the connection's certificates to AuthenticatePeer, which answers "not my
 * credential" when there are none, otherwise looks them up, and on a miss verifies the chain and
 * stores the user built from the leaf's subject. Refusals are not cached, so they are verified
 * again each time.
 */
#include "auth/authentication/authenticators/clientCert/clientCert.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <chrono>

#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace auth::authentication::authenticators::clientCert {

namespace {

// The earliest notAfter of the certificates as a system-clock time.
std::chrono::system_clock::time_point earliestExpiry(const std::vector<platform::tls::X509Ptr>& certs) {
  // Starts at the ten-minute cap and only moves earlier: a leaf expiring in 3 minutes under a root
  // valid for years gives 3 minutes. An unreadable date gives the present moment, which leaves the
  // cache entry no lifetime.
  auto until = std::chrono::system_clock::now() + std::chrono::minutes(10);
  for (auto& c : certs) {
    const ASN1_TIME* na = X509_get0_notAfter(c.get());
    struct tm tm {};
    if (!na || ASN1_TIME_to_tm(na, &tm) != 1) return std::chrono::system_clock::now();
    // ASN1_TIME_to_tm yields UTC, hence timegm and not the local-time mktime.
    auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (t < until) until = t;
  }
  return until;
}

}  // namespace

Outcome Authenticator::Authenticate(const platform::httpserver::Request& req) {
  static const std::vector<platform::tls::X509Ptr> none;
  return AuthenticatePeer(req.tls ? req.tls->peer_certificates : none);
}

Outcome Authenticator::AuthenticatePeer(const std::vector<platform::tls::X509Ptr>& peer) const {
  if (peer.empty()) {
    sevlog::V(1).Info("no certificate presented in request");
    return {};
  }
  std::string key;
  for (auto& c : peer) key += platform::tls::CertificateDER(c.get());
  if (auto u = verified_.Get(key)) return Outcome::Accept(std::move(*u));
  auto chain = platform::tls::VerifyClientChain(opts_.Roots, peer);
  if (!chain) {
    sevlog::Error("Certificate verify error: ", chain.error());
    return {std::nullopt, false, chain.error()};
  }
  X509* leaf = chain->front().get();
  std::string cn = platform::tls::SubjectCommonName(leaf);
  if (cn.empty()) return {std::nullopt, false, utils::NewMultiError({}).ToError()};
  auth::User u{cn, platform::tls::SubjectOrganizations(leaf), false};
  verified_.Put(key, u, earliestExpiry(*chain));
  return Outcome::Accept(std::move(u));
}

}  // namespace auth::authentication::authenticators::clientCert
