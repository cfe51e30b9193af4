/*
 * Turns a keystore file into a certificate chain with its key. The file is decoded into blocks
 * with the password, the blocks are rejoined as one PEM text, and the pair parsed from that is
 * cached.
 */
#include "tls_helper/tls_helper.hpp"

namespace tls_helper {

platform::Status Certificate::Load() {
  auto content = platform::tls::ReadFile(keystorePath);
  if (!content) return platform::fail(content.error());
  const std::string pass = keystorePass;
  auto blocks = platform::tls::ReadCertStore(*content, [&pass] { return pass; });
  if (!blocks) return platform::fail(blocks.error());
  // Certificates and key share this text, so it serves as both arguments of X509KeyPair.
  std::string pem;
  for (const auto& b : *blocks) pem += platform::tls::EncodePEM(b);
  // The chain is every certificate in order; the key is the one matching the first.
  auto pair = platform::tls::X509KeyPair(pem, pem);
  if (!pair) return platform::fail(pair.error());
  // A single atomic store: a concurrent GetCertificate sees the old pair or the new one.
  cached.store(std::make_shared<const platform::tls::Certificate>(std::move(*pair)));
  return {};
}

platform::Result<std::shared_ptr<Certificate>> BuildCertificate(const std::string& keystorePath,
                                                                const std::string& keystorePass) {
  auto c = std::make_shared<Certificate>(keystorePath, keystorePass);
  if (auto st = c->Load(); !st) return platform::fail(st.error());
  return c;
}

}  // namespace tls_helper
