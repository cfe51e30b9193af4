// A client certificate loaded from a password-protected keystore (PEM, DER, PKCS #12 or
// JCEKS/JKS, told apart by content).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/errors/error.hpp"
#include "platform/tls/tls.hpp"

namespace tls_helper {

class Certificate {
 public:
  Certificate(std::string keystorePath, std::string keystorePass)
      : keystorePath(std::move(keystorePath)), keystorePass(std::move(keystorePass)) {}

  // Reads the keystore again and replaces the cached certificate as a whole; on failure the
  // cached certificate stays as it was.
  platform::Status Load();
  // The cached certificate (chain, key; the leaf is its first certificate), as the TLS
  // layer's per-connection certificate callback would hand it out. Null before a load.
  std::shared_ptr<const platform::tls::Certificate> GetCertificate() const { return cached.load(); }

  const std::string keystorePath;

 private:
  const std::string keystorePass;
  std::atomic<std::shared_ptr<const platform::tls::Certificate>> cached;
};

// Creates the record and loads it once; a load failure is returned and no record.
platform::Result<std::shared_ptr<Certificate>> BuildCertificate(const std::string& keystorePath,
                                                                const std::string& keystorePass);

}  // namespace tls_helper
