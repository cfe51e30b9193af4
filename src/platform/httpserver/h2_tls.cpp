// Offering HTTP/2 by ALPN on a TLS context, only where the TLS settings allow it.
#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstring>

#include "platform/httpserver/h2.hpp"
#include "platform/httpserver/server.hpp"

namespace platform::httpserver {

namespace {

// TLS 1.3 suites (key exchange "any") are all fine. HTTP/2 forbids, below TLS 1.3, every suite without ephemeral key exchange or without an
// AEAD cipher (CBC, RC4, static RSA key exchange...).
bool SuitePermitted(const SSL_CIPHER* c) {
  if (!c) return false;
  if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) return true;
  int kx = SSL_CIPHER_get_kx_nid(c);
  return SSL_CIPHER_is_aead(c) && (kx == NID_kx_ecdhe || kx == NID_kx_dhe);
}

constexpr unsigned char kH2First[] = "\x02h2\x08http/1.1";
constexpr unsigned char kHTTP11Only[] = "\x08http/1.1";

// Chooses "h2" when the client offers it and the handshake so far permits it (version and
// suite), else "http/1.1"; a client that offers neither gets no protocol and speaks HTTP/1.1.
int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  bool h2 = SSL_version(ssl) >= TLS1_2_VERSION;
  if (h2 && SSL_version(ssl) < TLS1_3_VERSION) {
    const SSL_CIPHER* c = SSL_get_pending_cipher(ssl);
    if (!c) c = SSL_get_current_cipher(ssl);
    h2 = SuitePermitted(c);
  }
  const unsigned char* prefs = h2 ? kH2First : kHTTP11Only;
  unsigned int plen = h2 ? sizeof kH2First - 1 : sizeof kHTTP11Only - 1;
  unsigned char* o = nullptr;
  if (SSL_select_next_proto(&o, outlen, prefs, plen, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Status EnableHTTP2(boost::asio::ssl::context& tls) {
  SSL_CTX* ctx = tls.native_handle();
  long max = SSL_CTX_get_max_proto_version(ctx);  // 0: no upper bound
  if (max != 0 && max < TLS1_2_VERSION) return fail("http2: TLSConfig.MaxVersion is below TLS 1.2");
  bool any = false;
  STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; suites && i < sk_SSL_CIPHER_num(suites) && !any; ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(suites, i);
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) any = max == 0 || max >= TLS1_3_VERSION;
    else any = SuitePermitted(c);
  }
  if (!any) return fail("http2: TLSConfig.CipherSuites holds no suite that HTTP/2 permits");
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
  return ok();
}

bool NegotiatedH2(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return n == 2 && std::memcmp(p, "h2", 2) == 0;
}

}  // namespace platform::httpserver
