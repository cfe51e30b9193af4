// RSA as the key exchange uses it, on OpenSSL 3's EVP interface: 2048-bit key pairs, the
// public half as a record (modulus, exponent), OAEP with SHA-256 and an empty label, PKCS #1
// DER for private keys and PKIX (SubjectPublicKeyInfo) DER for public keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

struct evp_pkey_st;

namespace tap::keys {

// The public half of an RSA key, as Go's rsa.PublicKey travels: {N, E}.
struct RSAPublicKey {
  platform::BigInt N;
  int64_t E = 0;
  friend bool operator==(const RSAPublicKey&, const RSAPublicKey&) = default;
};

// An OpenSSL key (private or public), freed with its last holder.
using Key = std::shared_ptr<evp_pkey_st>;

// A new key pair of that many bits with two primes and the exponent 65537.
platform::Result<Key> GenerateKey(int bits = 2048);
// The public half of a key.
platform::Result<RSAPublicKey> PublicOf(const Key& key);
// An OpenSSL public key from the record.
platform::Result<Key> FromPublic(const RSAPublicKey& pub);
// Modulus size in bits.
int Bits(const Key& key);

// RSA-OAEP with SHA-256 (for the mask too) and an empty label.
platform::Result<std::string> EncryptOAEP(const Key& pub, std::string_view plaintext);
platform::Result<std::string> DecryptOAEP(const Key& priv, std::string_view ciphertext);

// PKCS #1 RSAPrivateKey DER, both ways; parsing takes only that form (not PKCS #8).
platform::Result<std::string> MarshalPKCS1PrivateKey(const Key& priv);
platform::Result<Key> ParsePKCS1PrivateKey(std::string_view der);
// A DER SubjectPublicKeyInfo of any algorithm; IsRSA tells whether it is RSA.
platform::Result<Key> ParsePKIXPublicKey(std::string_view der);
bool IsRSA(const Key& key);

}  // namespace tap::keys

KOVA_DECLARE_TYPE(tap::keys::RSAPublicKey);
