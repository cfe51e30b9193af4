// TLS building blocks on OpenSSL 3: PEM blocks, certificate pools, certificate/key pairs,
// a certificate-store reader (PEM, DER, PKCS #12, JKS/JCEKS) and the client and server
// settings that are applied to an SSL_CTX (used by asio::ssl and by libcurl alike).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace platform::tls {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// Take ownership of an OpenSSL object (null stays null).
X509Ptr AdoptX509(X509* x);
PKeyPtr AdoptPKey(EVP_PKEY* k);

// "open <path>: no such file or directory", as Go's os package words file errors.
Error FileError(std::string_view op, std::string_view path, int err);
// "<what>: <OpenSSL's text of the last error queued on this thread>" ("<what>" alone when
// none is queued); the thread's queue is emptied so the next failure is not blamed on it.
std::string OpenSSLErrorText(std::string_view what);
// Reads a whole file; errors are worded as FileError.
Result<std::string> ReadFile(const std::string& path);

// ---- PEM -------------------------------------------------------------------------------
struct PEMBlock {
  std::string Type;                                          // "CERTIFICATE", "PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> Headers;  // in file order
  std::string Bytes;                                         // decoded DER
};

// Finds and decodes the next PEM block in `data` and advances `data` past it. Text that is
// not a well-formed block is skipped. Absent when no further block exists.
std::optional<PEMBlock> DecodePEM(std::string_view& data);
std::vector<PEMBlock> DecodeAllPEM(std::string_view data);
std::string EncodePEM(const PEMBlock& b);

// ---- certificates ----------------------------------------------------------------------
Result<X509Ptr> ParseCertificate(std::string_view der);
std::string CertificateDER(X509* x);
std::string CertificatePEM(X509* x);
// The subject's common name and organisations of a certificate.
std::string SubjectCommonName(X509* x);
std::vector<std::string> SubjectOrganizations(X509* x);

// PEM texts of a certificate's chain (leaf first) and of its key (PKCS #8), for peers that
// take PEM (gRPC's TLS credentials).
std::string CertificateChainPEM(const struct Certificate& c);
std::string PrivateKeyPEM(EVP_PKEY* key);

// A set of trusted certificates. Copies are independent.
class CertPool {
 public:
  CertPool();
  CertPool(const CertPool& o);
  CertPool& operator=(const CertPool& o);
  CertPool(CertPool&&) noexcept = default;
  CertPool& operator=(CertPool&&) noexcept = default;
  ~CertPool();

  void AddCert(X509Ptr cert);
  // Adds every certificate of the PEM text; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  size_t Size() const { return certs_.size(); }
  const std::vector<X509Ptr>& Certs() const { return certs_; }
  // The certificates as PEM text, in pool order (for peers that take one blob).
  std::string PEM() const;
  // An X509_STORE holding the pool; the pool keeps one reference (up-ref it to share).
  X509_STORE* Store() const { return store_.get(); }

 private:
  std::vector<X509Ptr> certs_;
  std::shared_ptr<X509_STORE> store_;
};

// The system's trusted roots (the OpenSSL default bundle, or SSL_CERT_FILE/SSL_CERT_DIR).
Result<CertPool> SystemCertPool();

// A certificate chain (leaf first) and the private key of the leaf.
struct Certificate {
  std::vector<X509Ptr> Chain;
  PKeyPtr PrivateKey;
  X509* Leaf() const { return Chain.empty() ? nullptr : Chain.front().get(); }
  bool empty() const { return Chain.empty(); }
};

// The chain of every CERTIFICATE block of certPEM and the first private key of keyPEM, which
// must match the leaf. Error texts follow Go's tls.X509KeyPair.
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// ---- certificate-store reader -----------------------------------------------------------
// Asked whenever the store needs a password (it may be asked more than once).
using PasswordFunc = std::function<std::string()>;

// Reads a certificate store in PEM, DER (certificate or private key), PKCS #12 (including
// files protected with legacy algorithms) or JKS/JCEKS form, detected from the content, and
// yields its contents as PEM blocks: private keys as "PRIVATE KEY" (PKCS #8, decrypted) and
// certificates as "CERTIFICATE". A key entry's key comes before its chain; key entries come
// before trusted-certificate entries.
Result<std::vector<PEMBlock>> ReadCertStore(std::string_view content, const PasswordFunc& password);

// ---- verification ----------------------------------------------------------------------
// Verifies peer certificates (leaf first, the rest as intermediates) against `roots`, for a
// TLS client's certificate (extended key usage client authentication). Returns the verified
// chain (leaf first) or the verification error.
Result<std::vector<X509Ptr>> VerifyClientChain(const CertPool& roots,
                                               const std::vector<X509Ptr>& peer);

// The certificates the peer of an established connection presented, leaf first.
std::vector<X509Ptr> PeerCertificates(SSL* ssl);

// ---- settings ----------------------------------------------------------------------------
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// The OpenSSL name of an IANA cipher-suite code, or empty when this library has no such
// suite (3DES suites, for example).
std::string_view OpenSSLCipherName(uint16_t code);

// What a TLS client trusts and presents.
struct ClientConfig {
  std::optional<CertPool> RootCAs;        // absent: the system roots
  std::vector<Certificate> Certificates;  // offered when a server asks; chosen by its CA list
  bool InsecureSkipVerify = false;        // do not verify the server's certificate

  // Installs roots, verification mode and the client-certificate chooser on a context.
  // Host-name checks are the caller's (libcurl and asio do them).
  Status ApplyTo(SSL_CTX* ctx) const;
};

enum class ClientAuth { None, VerifyIfGiven };

// What a TLS server presents and accepts.
struct ServerConfig {
  Certificate Cert;
  uint16_t MinVersion = 0;  // 0: the library's default
  uint16_t MaxVersion = 0;
  std::vector<uint16_t> CipherSuites;  // empty: the library's default; else exactly these
  bool PreferServerCipherSuites = true;
  ClientAuth Auth = ClientAuth::None;
  std::optional<CertPool> ClientCAs;  // what presented client certificates must chain to
  std::vector<std::string> ALPN;      // protocols offered, in preference order ("h2", "http/1.1")

  Status ApplyTo(SSL_CTX* ctx) const;
};

// An asio TLS server context (TLS 1.2 and later unless MinVersion says otherwise) with the
// settings applied, for the HTTP server's TLS listeners.
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(const ServerConfig& config);

// Makes the legacy provider (RC2, RC4, DES for old PKCS #12 files) available next to the
// default one. Idempotent and thread-safe.
void EnableLegacyAlgorithms();

}  // namespace platform::tls
