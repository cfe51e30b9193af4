/*
 * Wraps OpenSSL's EVP calls for making, converting, encoding and using RSA keys, and turns their
 * failures into Result errors. Key is the shared handle between the functions: GenerateKey,
 * FromPublic and the two parsers produce one, the others consume it. The one-shot OAEP functions
 * and the context-reusing OAEPKey both go through newOAEP, encryptWith and decryptWith, so their
 * padding is identical. OpenSSL queues errors per thread; sslError drains that queue and the
 * decryption and parsing paths clear it, so an old error is not reported for a later call.
 */
#include "tap/keys/rsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

KOVA_DEFINE_RECORD(tap::keys::RSAPublicKey, "PublicKey",
                   KOVA_FIELD(N, ""),
                   KOVA_FIELD(E, ""));

namespace tap::keys {

namespace {

// The text of OpenSSL's last error on this thread (and the queue emptied), or the fallback.
std::string sslError(const char* what) {
  // ERR_get_error takes the oldest queued entry, usually the one nearest the cause; the clear then
  // drops those behind it.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Takes over the caller's reference: after this the shared_ptr frees the key, and the caller must
// not.
Key wrap(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

platform::BigInt fromBN(const BIGNUM* bn) {
  // BN_bn2bin writes only the absolute value, big-endian, so the sign travels separately. The
  // value 65537 gives the three bytes 01 00 01, and zero gives an empty string.
  std::string bytes(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  return platform::BigInt::FromBytes(bytes, BN_is_negative(bn) != 0);
}

// The context must already be initialised for encryption or decryption, because OpenSSL refuses
// padding settings before that. Both digests have to match the other side's, or decryption fails.
bool setOAEP(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

}  // namespace

platform::Result<Key> GenerateKey(int bits) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // keygen_init has to come before the settings, which apply to an initialised operation. The
  // public exponent is left at OpenSSL's default.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0)
    return platform::fail(sslError("rsa key generation"));
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &k) <= 0) return platform::fail(sslError("rsa key generation"));
  return wrap(k);
}

platform::Result<RSAPublicKey> PublicOf(const Key& key) {
  // Starting as null makes EVP_PKEY_get_bn_param allocate both numbers, which this function then
  // owns and must free.
  BIGNUM *n = nullptr, *e = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) <= 0 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) <= 0) {
    // N may have been read before E failed; BN_free accepts null when it was not.
    BN_free(n);
    return platform::fail(sslError("not an RSA key"));
  }
  RSAPublicKey pub;
  pub.N = fromBN(n);
  pub.E = int64_t(BN_get_word(e));
  BN_free(n);
  BN_free(e);
  return pub;
}

platform::Result<Key> FromPublic(const RSAPublicKey& pub) {
  // BN_bin2bn below sees only the magnitude, so a negative modulus has to be refused here. The
  // exponent is checked before its cast to unsigned, where -1 would become a huge number.
  if (pub.N.IsZero() || pub.N.negative || pub.E <= 0) return platform::fail("crypto/rsa: invalid public key");
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(pub.N.magnitude.data()), int(pub.N.magnitude.size()),
                        nullptr);
  BIGNUM* e = BN_new();
  // The builder keeps pointers to n and e until OSSL_PARAM_BLD_to_param copies them, so neither
  // may be freed before that.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* k = nullptr;
  // The chain stops at the first failure and leaves the later pointers null; the shared clean-up
  // below can run regardless, since these free functions accept null.
  bool good = n && e && bld && BN_set_word(e, static_cast<BN_ULONG>(pub.E)) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld));
  if (good) {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    good = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
           EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) > 0;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  if (!good) return platform::fail(sslError("crypto/rsa: invalid public key"));
  return wrap(k);
}

int Bits(const Key& key) { return key ? EVP_PKEY_get_bits(key.get()) : 0; }

namespace {

// A context for the key set up for OAEP encryption or decryption; null on failure.
Ctx newOAEP(const Key& key, bool decrypt) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // These OpenSSL calls return 1 on success and 0 or a negative number on failure (-2 for an
  // unsupported operation), so testing for zero alone would miss some failures.
  if (!ctx || (decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) <= 0 ||
      !setOAEP(ctx.get()))
    return nullptr;
  return ctx;
}

platform::Result<std::string> encryptWith(EVP_PKEY_CTX* ctx, std::string_view plaintext) {
  auto in = reinterpret_cast<const unsigned char*>(plaintext.data());
  size_t len = 0;
  // With a null output this call only asks for the buffer size, 256 bytes for a 2048-bit key. OAEP
  // with SHA-256 takes 2 * 32 + 2 = 66 of them, so at most 190 bytes of plaintext fit.
  if (EVP_PKEY_encrypt(ctx, nullptr, &len, in, plaintext.size()) <= 0)
    return platform::fail(sslError("crypto/rsa: message too long for RSA key size"));
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, plaintext.size()) <= 0)
    return platform::fail(sslError("crypto/rsa: message too long for RSA key size"));
  out.resize(len);
  return out;
}

platform::Result<std::string> decryptWith(EVP_PKEY_CTX* ctx, std::string_view ciphertext) {
  auto in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t len = 0;
  // OpenSSL's own reason is dropped in favour of one fixed text, so the caller cannot tell which
  // step of the decryption failed.
  if (EVP_PKEY_decrypt(ctx, nullptr, &len, in, ciphertext.size()) <= 0) {
    ERR_clear_error();
    return platform::fail("crypto/rsa: decryption error");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, ciphertext.size()) <= 0) {
    ERR_clear_error();
    return platform::fail("crypto/rsa: decryption error");
  }
  // The size query allowed for the largest result; len now holds the true plaintext length, such
  // as 20 for a 20-byte secret.
  out.resize(len);
  return out;
}

}  // namespace

platform::Result<std::string> EncryptOAEP(const Key& pub, std::string_view plaintext) {
  Ctx ctx = newOAEP(pub, false);
  if (!ctx) return platform::fail(sslError("crypto/rsa: encryption set-up"));
  return encryptWith(ctx.get(), plaintext);
}

platform::Result<std::string> DecryptOAEP(const Key& priv, std::string_view ciphertext) {
  Ctx ctx = newOAEP(priv, true);
  // A set-up failure, for example with an unusable key, gives the same text as a bad ciphertext.
  if (!ctx) {
    ERR_clear_error();
    return platform::fail("crypto/rsa: decryption error");
  }
  return decryptWith(ctx.get(), ciphertext);
}

// A context lent out by take is not in idle_, so no Encrypt or Decrypt may still be running when
// the object is destroyed.
OAEPKey::~OAEPKey() {
  for (auto& kind : idle_)
    for (EVP_PKEY_CTX* c : kind) EVP_PKEY_CTX_free(c);
}

// Returns a context the caller owns, or null when setting one up fails. The lock covers only the
// list; the slow set-up happens after it is released, so other threads do not wait for it.
EVP_PKEY_CTX* OAEPKey::take(bool decrypt) {
  {
    std::lock_guard lk(mu_);
    auto& idle = idle_[decrypt ? 1 : 0];
    if (!idle.empty()) {
      EVP_PKEY_CTX* c = idle.back();
      idle.pop_back();
      return c;
    }
  }
  return newOAEP(key_, decrypt).release();
}

void OAEPKey::giveBack(EVP_PKEY_CTX* ctx, bool decrypt) {
  {
    std::lock_guard lk(mu_);
    auto& idle = idle_[decrypt ? 1 : 0];
    // With sixteen contexts already idle, this one is freed instead, after the lock is released.
    if (idle.size() < kMaxIdle) {
      idle.push_back(ctx);
      return;
    }
  }
  EVP_PKEY_CTX_free(ctx);
}

platform::Result<std::string> OAEPKey::Encrypt(std::string_view plaintext) {
  Ctx ctx(take(false));
  if (!ctx) return platform::fail(sslError("crypto/rsa: encryption set-up"));
  auto out = encryptWith(ctx.get(), plaintext);
  // release() hands ownership to the idle list. After a failure ctx keeps it and frees the context
  // on return.
  if (out) giveBack(ctx.release(), false);
  return out;
}

platform::Result<std::string> OAEPKey::Decrypt(std::string_view ciphertext) {
  Ctx ctx(take(true));
  if (!ctx) {
    ERR_clear_error();
    return platform::fail("crypto/rsa: decryption error");
  }
  auto out = decryptWith(ctx.get(), ciphertext);
  if (out) giveBack(ctx.release(), true);
  return out;
}

platform::Result<std::string> MarshalPKCS1PrivateKey(const Key& priv) {
  // i2d_PrivateKey writes an RSA key in its type-specific form, PKCS #1 RSAPrivateKey.
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the output, which this function must free. A null key
  // becomes -1 and takes the error path.
  int n = priv ? i2d_PrivateKey(priv.get(), &der) : -1;
  if (n <= 0) return platform::fail(sslError("x509: cannot marshal private key"));
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  // The buffer holds the private key in plain form, so it is wiped before being freed.
  OPENSSL_clear_free(der, size_t(n));
  return out;
}

namespace {

// Reads one DER tag and length at pos; false when malformed. pos ends at the contents.
bool derHeader(std::string_view der, size_t& pos, uint8_t& tag, size_t& len) {
  if (pos + 2 > der.size()) return false;
  tag = uint8_t(der[pos++]);
  uint8_t first = uint8_t(der[pos++]);
  // A first byte below 0x80 is the length itself. Otherwise its low seven bits count the
  // big-endian length bytes that follow: 82 01 0A means two bytes and a length of 266. A count of
  // zero is the indefinite form, which DER does not allow.
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4 || pos + n > der.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | uint8_t(der[pos++]);
  }
  // pos never exceeds the size here, so the subtraction cannot wrap. The check also lets a caller
  // add len to pos and stay inside the input.
  return len <= der.size() - pos;
}

// RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... }; PKCS #8 has an
// AlgorithmIdentifier SEQUENCE where the modulus would be.
bool looksPKCS1(std::string_view der) {
  size_t pos = 0, len = 0;
  uint8_t tag = 0;
  if (!derHeader(der, pos, tag, len) || tag != 0x30) return false;
  if (!derHeader(der, pos, tag, len) || tag != 0x02) return false;
  // Steps over the version's contents to the next header. The outer SEQUENCE is not skipped,
  // because its contents start right at pos.
  pos += len;
  return derHeader(der, pos, tag, len) && tag == 0x02;
}

}  // namespace

platform::Result<Key> ParsePKCS1PrivateKey(std::string_view der) {
  // Checking the shape before decoding gives PKCS #8 input the message that names the right
  // parser.
  if (!looksPKCS1(der))
    return platform::fail("x509: failed to parse private key (use ParsePKCS8PrivateKey instead for this key format)");
  EVP_PKEY* k = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return platform::fail(sslError("x509: failed to parse private key"));
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  // The decoder lowers len by what it consumed, so a remainder means bytes after the key, and
  // those are refused. A key may exist even then and has to be freed.
  if (!ok || !k || len != 0) {
    EVP_PKEY_free(k);
    return platform::fail("x509: failed to parse private key (use ParsePKCS8PrivateKey instead for this key format)");
  }
  return wrap(k);
}

platform::Result<Key> ParsePKIXPublicKey(std::string_view der) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &data, long(der.size()));
  // d2i_PUBKEY moves data past the structure it read; stopping short of the end means trailing
  // bytes, which count as malformed.
  if (!k || data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(k);
    ERR_clear_error();
    return platform::fail("asn1: structure error: the bytes are no DER SubjectPublicKeyInfo");
  }
  return wrap(k);
}

// A null key gives false, and so does an RSA-PSS key, which has an id of its own.
bool IsRSA(const Key& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA; }

}  // namespace tap::keys
