// The certificate credential of a service principal: its certificate and key read from a
// PKCS #12 file or from PEM, and the signed JWT (client assertion) that stands for a client
// secret in the token request.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/gofmt/gofmt.hpp"
#include "registry/plugins/azure/azureadl2/authorizers.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace {

// Base64url without padding, the form JWT parts and the x5t thumbprint take. The buffer has four
// characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock appends:
// 20 bytes need 4 * 7 + 1 = 29, the call returns 28, and 27 remain once the single "=" is dropped.
std::string Base64URL(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// BIO_new_mem_buf refers to the caller's bytes without copying them, so data must outlive the
// returned BIO.
BioPtr Memory(const std::string& data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// The password callback of PEM reading: the password given, never a prompt.
int GivenPassword(char* buf, int size, int, void* u) {
  const auto* pw = static_cast<const std::string*>(u);
  // A negative result makes the PEM read fail, so an encrypted key with no password, or with one
  // longer than OpenSSL's buffer, ends as a decode error. An unencrypted key does not call this
  // function.
  if (pw->empty() || static_cast<int>(pw->size()) > size) return -1;
  std::copy(pw->begin(), pw->end(), buf);
  return static_cast<int>(pw->size());
}

}  // namespace

// Returns the key and the DER certificate only as a matching pair; ClientAssertion relies on that,
// since it names the certificate by thumbprint and signs with the key.
platform::Result<ClientCertificate> LoadClientCertificate(const std::string& path, const std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail(platform::Sprintf("failed to read the client certificate %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  X509Ptr cert;
  EVP_PKEY* key = nullptr;
  // The marker is looked for anywhere in the data, so text ahead of the first PEM block does not
  // matter.
  if (data.find("-----BEGIN") != std::string::npos) {
    auto b = Memory(data);
    cert.reset(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    // A new BIO starts again at the first byte, so the key is found whether it stands before or
    // after the certificate.
    b = Memory(data);
    key = PEM_read_bio_PrivateKey(b.get(), nullptr, GivenPassword, const_cast<std::string*>(&password));
  } else {
    auto b = Memory(data);
    PKCS12* p12 = d2i_PKCS12_bio(b.get(), nullptr);
    X509* x = nullptr;
    if (p12 && PKCS12_parse(p12, password.c_str(), &key, &x, nullptr) == 1) cert.reset(x);
    PKCS12_free(p12);
  }
  // Takes ownership of the key before the checks, so that each early return below frees it;
  // EVP_PKEY_free accepts null.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  if (!cert || !owned)
    return platform::fail(platform::Sprintf(
        "failed to decode the client certificate %s (a PKCS #12 file and its password, or PEM with the certificate "
        "and its private key)",
        path));
  // ClientAssertion signs with RS256, which needs an RSA key.
  if (!EVP_PKEY_is_a(owned.get(), "RSA"))
    return platform::fail(platform::Sprintf("the key of the client certificate %s is not an RSA key", path));
  if (X509_check_private_key(cert.get(), owned.get()) != 1)
    return platform::fail(platform::Sprintf("the key in %s does not belong to its certificate", path));
  int len = i2d_X509(cert.get(), nullptr);
  std::string der(static_cast<size_t>(len > 0 ? len : 0), '\0');
  // The first i2d_X509 call only measures. The second writes and moves the pointer it is given,
  // hence p as a separate copy of the buffer's start.
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  if (len <= 0 || i2d_X509(cert.get(), &p) != len) return platform::fail("failed to encode the client certificate");
  return ClientCertificate{std::move(owned), std::move(der)};
}

platform::Result<std::string> ClientAssertion(const ClientCertificate& cert, const std::string& clientID,
                                              const std::string& tokenEndpoint,
                                              std::chrono::system_clock::time_point now) {
  unsigned char thumb[SHA_DIGEST_LENGTH];
  // The x5t header is the SHA-1 digest of the DER bytes, not of the PEM text.
  SHA1(reinterpret_cast<const unsigned char*>(cert.CertificateDER.data()), cert.CertificateDER.size(), thumb);
  unsigned char id[16];
  // Sixteen random bytes make the jti, 22 characters once encoded, so two assertions made in the
  // same second still differ.
  if (RAND_bytes(id, sizeof id) != 1) return platform::fail("random source failed");
  const long long t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"},
                           {"x5t", Base64URL(std::string_view(reinterpret_cast<char*>(thumb), sizeof thumb))}};
  // Issuer and subject are both the client itself. The assertion is valid from now for 600
  // seconds, ten minutes.
  nlohmann::json claims = {{"aud", tokenEndpoint}, {"iss", clientID}, {"sub", clientID},
                           {"jti", Base64URL(std::string_view(reinterpret_cast<char*>(id), sizeof id))},
                           {"nbf", t}, {"exp", t + 600}};
  std::string signingInput = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sigLen = 0;
  std::string sig;
  // With a null output EVP_DigestSign only reports the size needed. The second call below signs
  // and stores the real length, so sig is resized twice. A 2048-bit key gives 256 bytes, 342
  // characters after encoding.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, cert.Key.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(signingInput.data()),
                           signingInput.size()) == 1;
  if (ok) {
    sig.resize(sigLen);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                        reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
    sig.resize(sigLen);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return platform::fail("failed to sign the client assertion");
  return signingInput + "." + Base64URL(sig);
}

}  // namespace registry::plugins::azure::azureadl2
