// RSA as the key exchange uses it, on OpenSSL 3's EVP interface: 2048-bit key pairs, the
// public half as a record (modulus, exponent), OAEP with SHA-256 and an empty label, PKCS #1
// DER for private keys and PKIX (SubjectPublicKeyInfo) DER for public keys.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

struct evp_pkey_st;
struct evp_pkey_ctx_st;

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

// A key with its OAEP operations set up once. Setting an operation up (a context for the key,
// the provider's look-up of the cipher and of its two digests, the padding parameters) costs
// a good share of an encryption; here each set-up context is kept and used again. A context
// serves one call at a time: a call takes a free one (or sets a new one up) and puts it back,
// so the contexts kept are as many as calls ran at once (at most kMaxIdle of each kind). A
// context whose operation failed is not kept. Safe for concurrent use; the same results as
// EncryptOAEP and DecryptOAEP.
class OAEPKey {
 public:
  explicit OAEPKey(Key key) : key_(std::move(key)) {}
  ~OAEPKey();
  OAEPKey(const OAEPKey&) = delete;
  OAEPKey& operator=(const OAEPKey&) = delete;

  const Key& key() const { return key_; }
  platform::Result<std::string> Encrypt(std::string_view plaintext);
  // Needs the private key.
  platform::Result<std::string> Decrypt(std::string_view ciphertext);

  static constexpr size_t kMaxIdle = 16;

 private:
  evp_pkey_ctx_st* take(bool decrypt);
  void giveBack(evp_pkey_ctx_st* ctx, bool decrypt);

  Key key_;
  std::mutex mu_;
  std::vector<evp_pkey_ctx_st*> idle_[2];  // [0] encryption, [1] decryption
};

// PKCS #1 RSAPrivateKey DER, both ways; parsing takes only that form (not PKCS #8).
platform::Result<std::string> MarshalPKCS1PrivateKey(const Key& priv);
platform::Result<Key> ParsePKCS1PrivateKey(std::string_view der);
// A DER SubjectPublicKeyInfo of any algorithm; IsRSA tells whether it is RSA.
platform::Result<Key> ParsePKIXPublicKey(std::string_view der);
bool IsRSA(const Key& key);

}  // namespace tap::keys

KOVA_DECLARE_TYPE(tap::keys::RSAPublicKey);
