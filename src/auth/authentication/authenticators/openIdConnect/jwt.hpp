// Compact JWS parsing and signature verification on OpenSSL EVP, for ID tokens. Only
// asymmetric algorithms are accepted: RS256/384/512, PS256/384/512, ES256/384/512; "none" and
// the HMAC family never verify, whatever key they name.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace auth::authentication::authenticators::openIdConnect {

// The algorithms this verifier can check.
const std::set<std::string>& AsymmetricAlgorithms();

// One public key of a provider's key set.
struct JSONWebKey {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // may be empty
  std::string use;  // may be empty
  std::shared_ptr<EVP_PKEY> key;
};

// Parses a JWK Set document ({"keys":[...]}); keys of other types or that do not parse are
// skipped.
platform::Result<std::vector<JSONWebKey>> ParseKeySet(std::string_view json);

struct ParsedJWT {
  std::string alg, kid;
  std::string signingInput;  // header "." payload, as sent
  std::string signature;     // raw bytes
  std::string payload;       // decoded payload JSON text
};

// Splits and decodes a compact JWS. Errors never quote the token.
platform::Result<ParsedJWT> ParseJWT(std::string_view token);

// Verifies the signature with one key; false when the key's type does not fit the algorithm.
bool VerifySignature(const ParsedJWT& jwt, const JSONWebKey& key);

}  // namespace auth::authentication::authenticators::openIdConnect
