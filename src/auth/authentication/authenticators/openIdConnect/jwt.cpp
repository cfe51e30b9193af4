/*
 * Reads OpenID Connect signing keys and compact JWTs, and checks a token's signature with OpenSSL.
 * ParseKeySet turns JWK entries into OpenSSL public keys through rsaKey or ecKey; ParseJWT splits
 * and decodes a token without judging it; VerifySignature then takes one parsed token and one key.
 * Choosing the key and checking the payload's claims are left to the caller, so a successful parse
 * alone proves nothing about the token.
 */
#include "auth/authentication/authenticators/openIdConnect/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "auth/credentials.hpp"

namespace auth::authentication::authenticators::openIdConnect {

namespace {

using json = nlohmann::json;

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

// Builds a public key from the collected parameters, or gives null on failure. The builder still
// belongs to the caller; the shared pointer owns the key and frees it through EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!pkey) return nullptr;
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> rsaKey(const json& j) {
  auto n = Base64URLDecode(str(j, "n"));
  auto e = Base64URLDecode(str(j, "e"));
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  // Both numbers are unsigned big-endian bytes: the common exponent "AQAB" decodes to 01 00 01,
  // which is 65537. The builder refers to them until fromParams converts it, so they must outlive
  // that call.
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr));
  BNPtr be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr));
  if (!bn || !be) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::shared_ptr<EVP_PKEY> out;
  if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) == 1)
    out = fromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

// Curve name and coordinate size of a JWK "crv".
bool curveOf(const std::string& crv, const char** group, size_t* size) {
  if (crv == "P-256") { *group = "prime256v1"; *size = 32; return true; }
  if (crv == "P-384") { *group = "secp384r1"; *size = 48; return true; }
  if (crv == "P-521") { *group = "secp521r1"; *size = 66; return true; }
  return false;
}

std::shared_ptr<EVP_PKEY> ecKey(const json& j) {
  const char* group;
  size_t size;
  if (!curveOf(str(j, "crv"), &group, &size)) return nullptr;
  auto x = Base64URLDecode(str(j, "x"));
  auto y = Base64URLDecode(str(j, "y"));
  if (!x || !y || x->size() != size || y->size() != size) return nullptr;
  // Uncompressed point format: a 0x04 byte, then x and y at full width, so P-256 gives 1 + 32 + 32
  // = 65 bytes. Coordinates sent with leading zeros dropped were refused above by the length
  // check.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::shared_ptr<EVP_PKEY> out;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    out = fromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

const EVP_MD* digestOf(std::string_view alg) {
  // Skips the two-letter family, so "PS384" gives "384". substr throws on text shorter than two
  // characters; VerifySignature checks the algorithm list first.
  std::string_view bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

// ES signatures are r||s of fixed size; OpenSSL wants DER.
std::string ecdsaDER(std::string_view raw) {
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), int(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), int(half), nullptr);
  std::string out;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    // After success sig owns both numbers, and clearing the pointers keeps BN_free below from
    // freeing them twice. On failure they are still ours to free.
    r = s = nullptr;
    int len = i2d_ECDSA_SIG(sig, nullptr);
    if (len > 0) {
      out.resize(size_t(len));
      unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
      i2d_ECDSA_SIG(sig, &p);
    }
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

size_t ecCoordSize(EVP_PKEY* key) {
  // Rounds up to whole bytes: 521 bits give (521 + 7) / 8 = 66.
  int bits = EVP_PKEY_get_bits(key);
  return size_t((bits + 7) / 8);
}

}  // namespace

const std::set<std::string>& AsymmetricAlgorithms() {
  static const std::set<std::string> algs = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                             "PS512", "ES256", "ES384", "ES512"};
  return algs;
}

platform::Result<std::vector<JSONWebKey>> ParseKeySet(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return platform::fail("oidc: failed to decode keys: not a JSON object");
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) return platform::fail("oidc: failed to decode keys: no \"keys\" list");
  std::vector<JSONWebKey> out;
  for (const json& k : *keys) {
    if (!k.is_object()) continue;
    JSONWebKey w{str(k, "kid"), str(k, "kty"), str(k, "alg"), str(k, "use"), nullptr};
    if (!w.use.empty() && w.use != "sig") continue;
    if (w.kty == "RSA") w.key = rsaKey(k);
    else if (w.kty == "EC") w.key = ecKey(k);
    // Unusable entries, such as an unknown kty or a coordinate of the wrong length, are dropped
    // without an error, so one of them does not spoil the set. The resulting list may be empty.
    if (w.key) out.push_back(std::move(w));
  }
  return out;
}

platform::Result<ParsedJWT> ParseJWT(std::string_view token) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return platform::fail("oidc: malformed jwt: compact JWS format must have three parts");
  // For "aa.bb.cc", d1 is 2 and d2 is 5: the payload is substr(3, 2) and the signature starts at
  // 6.
  auto header = Base64URLDecode(token.substr(0, d1));
  if (!header) return platform::fail("oidc: malformed jwt: " + header.error().text());
  auto payload = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return platform::fail("oidc: malformed jwt payload: " + payload.error().text());
  auto sig = Base64URLDecode(token.substr(d2 + 1));
  if (!sig) return platform::fail("oidc: malformed jwt: " + sig.error().text());
  json h = json::parse(*header, nullptr, false);
  if (h.is_discarded() || !h.is_object()) return platform::fail("oidc: malformed jwt: header is not a JSON object");
  ParsedJWT out;
  out.alg = str(h, "alg");
  out.kid = str(h, "kid");
  // The signature covers the encoded text, here "aa.bb", so it is kept as received; re-encoding
  // the decoded parts could give different bytes.
  out.signingInput = std::string(token.substr(0, d2));
  out.signature = std::move(*sig);
  out.payload = std::move(*payload);
  return out;
}

bool VerifySignature(const ParsedJWT& jwt, const JSONWebKey& key) {
  // The header's algorithm is the token's own claim, so it has to be in the asymmetric list, match
  // the key's alg when that is set, and fit the key type below. "none" and "HS256" fail here.
  if (!AsymmetricAlgorithms().contains(jwt.alg) || !key.key) return false;
  if (!key.alg.empty() && key.alg != jwt.alg) return false;
  const EVP_MD* md = digestOf(jwt.alg);
  if (!md) return false;
  char family = jwt.alg[0];
  int type = EVP_PKEY_get_base_id(key.key.get());
  std::string sig = jwt.signature;
  if (family == 'R' || family == 'P') {
    if (type != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.key.get()) < 2048) return false;
  } else {
    if (type != EVP_PKEY_EC) return false;
    // The curve must be the one the algorithm names.
    size_t want = jwt.alg == "ES256" ? 32 : jwt.alg == "ES384" ? 48 : 66;
    if (ecCoordSize(key.key.get()) != want || sig.size() != 2 * want) return false;
    sig = ecdsaDER(sig);
    if (sig.empty()) return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = false;
  if (ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key.key.get()) == 1) {
    bool setup = true;
    if (family == 'P') {
      setup = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    } else if (family == 'R') {
      setup = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    }
    // Only 1 means a valid signature; 0 is a mismatch and negative values are errors, so the
    // result is compared with 1 and not used as a boolean.
    ok = setup && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(jwt.signingInput.data()),
                                   jwt.signingInput.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  // Failures leave entries in this thread's OpenSSL error queue, which a later SSL_get_error on
  // the same thread could take for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace auth::authentication::authenticators::openIdConnect
