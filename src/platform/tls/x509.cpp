// Certificates, pools, key pairs and chain verification.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

#include "platform/tls/tls.hpp"

namespace platform::tls {

// The pointer takes over one reference and releases it with the last copy. A borrowed X509 must be
// up-ref'd before it is passed here, or it would be freed twice.
X509Ptr AdoptX509(X509* x) { return X509Ptr(x, [](X509* p) { X509_free(p); }); }
PKeyPtr AdoptPKey(EVP_PKEY* k) { return PKeyPtr(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); }); }

Result<X509Ptr> ParseCertificate(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) {
    ERR_clear_error();
    return fail("x509: malformed certificate");
  }
  // d2i_X509 moves p past the structure it parsed, so p short of the end means extra bytes follow
  // the certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return fail("x509: trailing data");
  }
  return AdoptX509(x);
}

std::string CertificateDER(X509* x) {
  // With a null buffer, i2d_X509 allocates one itself; it must be released with OPENSSL_free.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

std::string CertificatePEM(X509* x) { return EncodePEM({"CERTIFICATE", {}, CertificateDER(x)}); }

namespace {
std::vector<std::string> subject_entries(X509* x, int nid) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(x);
  // The search starts after the given index, so -1 begins at the first entry and passing i back
  // continues behind the last hit. The values therefore come out in certificate order.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    // Converts whichever ASN.1 string type the entry uses into a newly allocated UTF-8 buffer. A
    // negative length means the conversion failed, and the entry is left out.
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) {
      out.emplace_back(reinterpret_cast<char*>(utf8), size_t(n));
      OPENSSL_free(utf8);
    }
  }
  return out;
}
}  // namespace

std::string SubjectCommonName(X509* x) {
  auto v = subject_entries(x, NID_commonName);
  return v.empty() ? std::string() : v.back();  // Go keeps the last CN
}
std::vector<std::string> SubjectOrganizations(X509* x) { return subject_entries(x, NID_organizationName); }

// ---- CertPool ----------------------------------------------------------------------------

static std::shared_ptr<X509_STORE> new_store() {
  return std::shared_ptr<X509_STORE>(X509_STORE_new(), [](X509_STORE* s) { X509_STORE_free(s); });
}

CertPool::CertPool() : store_(new_store()) {}
CertPool::~CertPool() = default;
// The copy builds its own store and shares only the reference-counted certificates. Sharing store_
// as well would let AddCert on one pool change what the other trusts.
CertPool::CertPool(const CertPool& o) : store_(new_store()) {
  for (const auto& c : o.certs_) AddCert(c);
}
CertPool& CertPool::operator=(const CertPool& o) {
  // Without this test, self-assignment would clear certs_ before reading it.
  if (this != &o) {
    certs_.clear();
    store_ = new_store();
    for (const auto& c : o.certs_) AddCert(c);
  }
  return *this;
}

void CertPool::AddCert(X509Ptr cert) {
  if (!cert) return;
  // Compares against every certificate held, so adding costs time in proportion to the pool's
  // size; a duplicate leaves both certs_ and store_ untouched.
  for (const auto& c : certs_)
    if (X509_cmp(c.get(), cert.get()) == 0) return;  // already there
  // A pool that was moved from has no store, so one is created when it is used again.
  if (!store_) store_ = new_store();
  // The store takes its own reference, which leaves this one free to move into certs_ below.
  X509_STORE_add_cert(store_.get(), cert.get());
  ERR_clear_error();
  certs_.push_back(std::move(cert));
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool ok = false;
  while (auto b = DecodePEM(pem)) {
    // Other block types, blocks with headers and certificates that do not parse are passed over,
    // so one bad entry does not stop the rest from loading.
    if (b->Type != "CERTIFICATE" || !b->Headers.empty()) continue;
    auto c = ParseCertificate(b->Bytes);
    if (!c) continue;
    AddCert(*c);
    ok = true;
  }
  return ok;
}

std::string CertPool::PEM() const {
  std::string out;
  for (const auto& c : certs_) out += CertificatePEM(c.get());
  return out;
}

Result<CertPool> SystemCertPool() {
  static std::once_flag once;
  static std::optional<CertPool> cached;
  static std::optional<Error> failure;
  // The bundle is read once per process and the outcome kept, failure included: later changes to
  // the file or the environment variable have no effect. Concurrent first callers wait here until
  // the load ends.
  std::call_once(once, [] {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    // An empty environment variable counts as unset.
    std::string file = env && *env ? env : X509_get_default_cert_file();
    auto text = ReadFile(file);
    if (!text) {
      failure = text.error();
      return;
    }
    CertPool p;
    if (!p.AppendCertsFromPEM(*text)) {
      failure = Error("x509: no certificates in the system bundle " + file);
      return;
    }
    cached = std::move(p);
  });
  if (failure) return fail(*failure);
  // Returns a copy with its own store, so a caller may add certificates without altering the
  // cached pool.
  return *cached;
}

// ---- key pairs -----------------------------------------------------------------------------

namespace {
// Picks the decoder by the block's label. Any label other than the RSA and EC ones is tried as
// PKCS #8 first, then with OpenSSL guessing the key type from the structure. The result is null
// when nothing fits.
PKeyPtr parse_private_key(const PEMBlock& b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.Bytes.data());
  long n = long(b.Bytes.size());
  EVP_PKEY* k = nullptr;
  if (b.Type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  } else if (b.Type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (info) {
      k = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (!k) {
      // The PKCS #8 attempt may have moved p, so the second attempt starts again from the first
      // byte.
      p = reinterpret_cast<const unsigned char*>(b.Bytes.data());
      k = d2i_AutoPrivateKey(nullptr, &p, n);
    }
  }
  ERR_clear_error();
  return AdoptPKey(k);
}

bool is_key_type(std::string_view t) {
  // The suffix, with its leading space, is 12 characters long: "RSA PRIVATE KEY" (15) matches,
  // while a bare " PRIVATE KEY" does not.
  return t == "PRIVATE KEY" || (t.size() > 12 && t.substr(t.size() - 12) == " PRIVATE KEY");
}
}  // namespace

Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate out;
  // Only used to choose a more helpful error when the two inputs seem to be swapped.
  bool skippedKey = false;
  for (auto& b : DecodeAllPEM(certPEM)) {
    if (b.Type == "CERTIFICATE") {
      auto c = ParseCertificate(b.Bytes);
      // Unlike AppendCertsFromPEM, a single malformed certificate fails the whole call, since a
      // chain with a gap would be of little use.
      if (!c) return fail(c.error());
      out.Chain.push_back(*c);
    } else if (is_key_type(b.Type)) {
      skippedKey = true;
    }
  }
  if (out.Chain.empty()) {
    if (skippedKey)
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
          "may have been switched");
    return fail("tls: failed to find any PEM data in certificate input");
  }
  std::optional<PEMBlock> keyBlock;
  bool sawCert = false;
  for (auto& b : DecodeAllPEM(keyPEM)) {
    if (is_key_type(b.Type)) {
      keyBlock = std::move(b);
      // The first key block wins; later ones are not looked at, even if this one fails to parse or
      // match.
      break;
    }
    if (b.Type == "CERTIFICATE") sawCert = true;
  }
  if (!keyBlock) {
    if (sawCert) return fail("tls: found a certificate rather than a key in the PEM for the private key");
    return fail("tls: failed to find any PEM data in key input");
  }
  out.PrivateKey = parse_private_key(*keyBlock);
  if (!out.PrivateKey) return fail("tls: failed to parse private key");
  // Compares the public halves. Only 1 means equal; 0 and the negative results (different key
  // types, unsupported comparison) all count as a mismatch. The leaf's public key is borrowed and
  // must not be freed.
  if (EVP_PKEY_eq(X509_get0_pubkey(out.Leaf()), out.PrivateKey.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  return out;
}

Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto c = ReadFile(certFile);
  // The certificate file is read first, so its error is the one reported when both files are
  // unreadable.
  if (!c) return fail(c.error());
  auto k = ReadFile(keyFile);
  if (!k) return fail(k.error());
  return X509KeyPair(*c, *k);
}

std::string CertificateChainPEM(const Certificate& c) {
  std::string out;
  for (const auto& x : c.Chain) out += CertificatePEM(x.get());
  return out;
}

std::string PrivateKeyPEM(EVP_PKEY* key) {
  if (!key) return {};
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return {};
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(buf), size_t(n));
  // The buffer holds the unencrypted key, so it is overwritten before it is released. The returned
  // PEM holds the key as well and is the caller's to wipe.
  OPENSSL_clear_free(buf, size_t(n));
  std::string pem = EncodePEM({"PRIVATE KEY", {}, der});
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

// ---- verification --------------------------------------------------------------------------

namespace {
// Folds OpenSSL's finer codes into a few texts: a missing issuer and an untrusted self-signed
// certificate both read as an unknown authority. Codes not listed keep OpenSSL's own wording.
std::string verify_error_text(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_INVALID_PURPOSE:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(code);
  }
}
}  // namespace

Result<std::vector<X509Ptr>> VerifyClientChain(const CertPool& roots, const std::vector<X509Ptr>& peer) {
  if (peer.empty()) return fail("x509: no certificate");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack only borrows the certificates that peer keeps alive, which is why sk_X509_free below
  // releases the stack without its elements.
  for (size_t i = 1; i < peer.size(); ++i) sk_X509_push(untrusted, peer[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::vector<X509Ptr> chain;
  int code = X509_V_OK;
  if (X509_STORE_CTX_init(ctx, roots.Store(), peer[0].get(), untrusted) == 1) {
    // Must be set before X509_verify_cert, which then also checks that the certificates permit
    // client authentication.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(ctx) == 1) {
      STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx);
      for (int i = 0; i < sk_X509_num(got); ++i) {
        X509* c = sk_X509_value(got, i);
        // The chain belongs to ctx and goes away with it, so each certificate needs its own
        // reference before being adopted.
        X509_up_ref(c);
        chain.push_back(AdoptX509(c));
      }
    } else {
      code = X509_STORE_CTX_get_error(ctx);
      // A failure that left no error code must not look like success to the test of code below.
      if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
    }
  } else {
    code = X509_V_ERR_UNSPECIFIED;
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (code != X509_V_OK) return fail(verify_error_text(code));
  return chain;
}

std::vector<X509Ptr> PeerCertificates(SSL* ssl) {
  std::vector<X509Ptr> out;
  // The get1 call returns a reference of its own, so the leaf is adopted without an up-ref, unlike
  // the borrowed chain entries below.
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (!leaf) return out;
  out.push_back(AdoptX509(leaf));
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // The chain may be null, in which case the result is the leaf alone. On the server side it does
  // not include the leaf, so nothing is skipped there.
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (i == 0 && X509_cmp(c, leaf) == 0) continue;  // client side: the chain starts with the leaf
    X509_up_ref(c);
    out.push_back(AdoptX509(c));
  }
  return out;
}

}  // namespace platform::tls
