#include "auth/authentication/authenticators/superUser/superUser.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "auth/credentials.hpp"

namespace auth::authentication::authenticators::superUser {

namespace {

std::shared_mutex g_mu;
std::string g_hash;  // bcrypt hash of the root token; empty until SetToken succeeds
uint64_t g_generation = 0;

// Credentials whose password already matched the hash, keyed by their SHA-256 and tied to
// the hash they matched. The root token never expires; entries stand for an hour.
struct Verified {
  uint64_t generation;
};
auth::VerifiedCache<Verified>& cache() {
  static auto* c = new auth::VerifiedCache<Verified>(1024);
  return *c;
}

bool cookieAllowed(const platform::httpserver::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

}  // namespace

platform::Status SetToken(const std::string& token) {
  if (token.empty()) return platform::fail("Password is empty");
  if (token.size() < 10) return platform::fail("Password is too short");
  if (token.size() > auth::kBcryptMaxPassword) return platform::fail("Password is too long");
  auto h = auth::BcryptHash(token, 4);
  if (!h) return platform::fail(h.error());
  std::unique_lock lk(g_mu);
  g_hash = std::move(*h);
  ++g_generation;
  return {};
}

void RegisterInChain() {
  static std::once_flag once;
  std::call_once(once, [] { authenticator::GetInstance().Register(std::make_shared<Authenticator>()); });
}

authenticator::Outcome Authenticator::Authenticate(const platform::httpserver::Request& req) {
  using authenticator::Outcome;
  std::string header = auth::AuthorizationHeader(req);
  std::string cred;
  if (!header.empty()) {
    if (header.rfind("Basic ", 0) != 0) return Outcome::NotMine();
    // The header is taken as sent: base64 may hold "+", which unescaping would break.
    cred = header.substr(6);
  } else {
    // Cookies travel with cross-site requests too: they count only for reads.
    if (!cookieAllowed(req)) return Outcome::NotMine();
    auto c = auth::CookieValue(req, "basic");
    if (!c) return Outcome::NotMine();
    auto un = auth::QueryUnescape(*c);
    if (!un) return Outcome::Refuse(un.error());
    cred = std::move(*un);
  }
  if (cred.empty()) return Outcome::NotMine();
  auto decoded = auth::Base64Decode(cred);
  if (!decoded) return Outcome::Refuse(decoded.error());
  size_t colon = decoded->find(':');
  std::string password = colon == std::string::npos ? std::string() : decoded->substr(colon + 1);

  std::string hash;
  uint64_t gen;
  {
    std::shared_lock lk(g_mu);
    hash = g_hash;
    gen = g_generation;
  }
  if (!hash.empty()) {
    if (auto v = cache().Get(password); v && v->generation == gen) return Outcome::Accept(auth::User{"root", {}, true});
  }
  if (auto st = auth::BcryptCompare(hash, password); !st) return Outcome::Refuse(st.error());
  cache().Put(password, Verified{gen}, std::chrono::system_clock::now() + std::chrono::hours(1));
  return Outcome::Accept(auth::User{"root", {}, true});
}

}  // namespace auth::authentication::authenticators::superUser
