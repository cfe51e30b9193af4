// Client and server settings applied to an OpenSSL SSL_CTX.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>

#include "platform/tls/tls.hpp"

namespace platform::tls {

// Maps a TLS suite number to the name OpenSSL's cipher lists use. An empty result means
// unsupported, and ServerConfig::ApplyTo turns it into an error instead of dropping the suite
// quietly.
std::string_view OpenSSLCipherName(uint16_t code) {
  switch (code) {
    case 0x002F: return "AES128-SHA";
    case 0x0035: return "AES256-SHA";
    case 0x009C: return "AES128-GCM-SHA256";
    case 0x009D: return "AES256-GCM-SHA384";
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0xC009: return "ECDHE-ECDSA-AES128-SHA";
    case 0xC00A: return "ECDHE-ECDSA-AES256-SHA";
    case 0xC013: return "ECDHE-RSA-AES128-SHA";
    case 0xC014: return "ECDHE-RSA-AES256-SHA";
    case 0xC02B: return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case 0xC02C: return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case 0xC02F: return "ECDHE-RSA-AES128-GCM-SHA256";
    case 0xC030: return "ECDHE-RSA-AES256-GCM-SHA384";
    case 0xCCA8: return "ECDHE-RSA-CHACHA20-POLY1305";
    case 0xCCA9: return "ECDHE-ECDSA-CHACHA20-POLY1305";
    default: return {};  // 3DES (0x000A, 0xC012) and anything unknown: not in this library
  }
}

namespace {

// The client certificates of a context live in its ex-data, freed with the context.
int certs_index() {
  // The index is taken once per process and shared by all contexts; the static makes the first
  // call thread-safe. The callback deletes the vector when its context is freed.
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::vector<Certificate>*>(ptr); });
  return idx;
}

bool issued_by_one_of(const Certificate& c, const STACK_OF(X509_NAME) * names) {
  for (const auto& x : c.Chain) {
    X509_NAME* issuer = X509_get_issuer_name(x.get());
    for (int i = 0; i < sk_X509_NAME_num(names); ++i)
      if (X509_NAME_cmp(issuer, sk_X509_NAME_value(names, i)) == 0) return true;
  }
  return false;
}

Status use_certificate(SSL* ssl, const Certificate& c) {
  if (SSL_use_certificate(ssl, c.Leaf()) != 1 || SSL_use_PrivateKey(ssl, c.PrivateKey.get()) != 1)
    return fail(OpenSSLErrorText("tls: cannot use client certificate"));
  // Removes chain certificates already set on this connection, so that only the ones from c are
  // sent.
  SSL_clear_chain_certs(ssl);
  // Chain[0] is the leaf set above. The add1 call takes its own reference, so c keeps its
  // certificates.
  for (size_t i = 1; i < c.Chain.size(); ++i) SSL_add1_chain_cert(ssl, c.Chain[i].get());
  return {};
}

// Picks the client certificate when a server asks for one: with no CA names from the server
// the first one; otherwise the first whose chain was issued by one of the named CAs, or none.
int choose_client_cert(SSL* ssl, void*) {
  // For OpenSSL, 1 lets the handshake go on and 0 aborts it. OpenSSL calls a certificate callback
  // on servers too, where there is nothing to choose.
  if (SSL_is_server(ssl)) return 1;
  auto* certs = static_cast<std::vector<Certificate>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), certs_index()));
  if (!certs || certs->empty()) return 1;
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  for (const auto& c : *certs) {
    // An entry without a chain or a key cannot prove anything to the server, so the search moves
    // on.
    if (c.empty() || !c.PrivateKey) continue;
    if (!names || sk_X509_NAME_num(names) == 0 || issued_by_one_of(c, names)) {
      return use_certificate(ssl, c) ? 1 : 0;
    }
  }
  return 1;  // nothing acceptable: send no certificate
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  auto* wire = static_cast<const std::string*>(arg);
  // On a mismatch SSL_select_next_proto still sets its output, so a local takes it and *out
  // changes only on a real match.
  unsigned char* o = nullptr;
  // Our list is passed first, so our order decides: with h2, http/1.1 here and a client offering
  // http/1.1, h2, the result is h2. With nothing in common the handshake goes on without ALPN.
  if (SSL_select_next_proto(&o, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            unsigned(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

int alpn_index() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return idx;
}

std::string hex4(uint16_t code) {
  // Six characters and the terminator fit: code 10 gives 0x000A.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", code);
  return buf;
}

}  // namespace

Status ClientConfig::ApplyTo(SSL_CTX* ctx) const {
  X509_STORE* store = nullptr;
  if (RootCAs) {
    store = RootCAs->Store();
  } else {
    // Without RootCAs, all contexts share one certificate store, filled on first use under the
    // lock. The first outcome is kept for the life of the process, including the empty pool used
    // when the system roots cannot be read.
    auto sys = SystemCertPool();
    static std::optional<CertPool> keep;  // one shared copy of the system roots
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (!keep) keep = sys ? *sys : CertPool();
    store = keep->Store();
  }
  // The context takes over one reference to the store. Without this extra one, freeing the context
  // would release the reference that the pool still holds.
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!Certificates.empty()) {
    // The context owns a copy, so the ClientConfig may go away before the connections do.
    SSL_CTX_set_ex_data(ctx, certs_index(), new std::vector<Certificate>(Certificates));
    SSL_CTX_set_cert_cb(ctx, choose_client_cert, nullptr);
  }
  return {};
}

Status ServerConfig::ApplyTo(SSL_CTX* ctx) const {
  // Fills the context in steps and stops at the first failure, which leaves it partly configured;
  // a caller should discard it then.
  if (Cert.empty() || !Cert.PrivateKey) return fail("tls: no server certificate");
  if (SSL_CTX_use_certificate(ctx, Cert.Leaf()) != 1) return fail(OpenSSLErrorText("tls: cannot use certificate"));
  if (SSL_CTX_use_PrivateKey(ctx, Cert.PrivateKey.get()) != 1) return fail(OpenSSLErrorText("tls: cannot use private key"));
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < Cert.Chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, Cert.Chain[i].get());
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(OpenSSLErrorText("tls: private key does not match public key"));

  // A version of 0 leaves the limit as the context already has it.
  if (MinVersion && SSL_CTX_set_min_proto_version(ctx, MinVersion) != 1)
    return fail(OpenSSLErrorText("tls: cannot set the lowest version"));
  if (MaxVersion && SSL_CTX_set_max_proto_version(ctx, MaxVersion) != 1)
    return fail(OpenSSLErrorText("tls: cannot set the highest version"));

  if (!CipherSuites.empty()) {
    std::string tls12, tls13;
    for (uint16_t code : CipherSuites) {
      std::string_view name = OpenSSLCipherName(code);
      if (name.empty()) return fail("tls: cipher suite " + hex4(code) + " is not supported by this TLS library");
      // OpenSSL sets TLS 1.3 suites through a separate call, so the list is split: 0x1301 and
      // 0xC02F go into tls13 and tls12, one name each. The order within each list is the caller's.
      std::string& list = (code >= 0x1301 && code <= 0x1303) ? tls13 : tls12;
      if (!list.empty()) list += ':';
      list += name;
    }
    // With no TLS 1.3 code in the list, the suites the context already has for that version stay
    // in force.
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1)
      return fail(OpenSSLErrorText("tls: cannot set the TLS 1.3 cipher suites"));
    if (!tls12.empty()) {
      if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) return fail(OpenSSLErrorText("tls: cannot set the cipher suites"));
    } else if (SSL_CTX_get_min_proto_version(ctx) < TLS1_3_VERSION) {
      // Only TLS 1.3 suites were named: older versions have no suite left.
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    }
  }
  if (PreferServerCipherSuites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Sessions resume through tickets only: no server-side session store, whose lock every
  // handshake would otherwise take.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);

  if (Auth == ClientAuth::VerifyIfGiven) {
    // Either branch yields a temporary pool, which the reference keeps alive to the end of this
    // block; the store lives on through its own reference.
    const CertPool& pool = ClientCAs ? *ClientCAs : CertPool();
    X509_STORE* store = pool.Store();
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The names tell clients which CAs are accepted. They are duplicated because the context takes
    // over the list and everything in it.
    for (const auto& c : pool.Certs()) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    SSL_CTX_set_client_CA_list(ctx, names);
    // Ask for a certificate and verify one that is given; never require one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    static const unsigned char sid[] = "kova-tls";
    // OpenSSL refuses to resume a session on a context that verifies peers unless this is set. The
    // length leaves out the closing zero, giving 8 bytes.
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  if (!ALPN.empty()) {
    auto* wire = new std::string;
    for (const auto& p : ALPN) {
      // ALPN's wire form puts a length byte before each name: h2 becomes 02 68 32.
      wire->push_back(char(p.size()));
      *wire += p;
    }
    // The ex-data entry owns the string, so the pointer given to the callback stays valid as long
    // as the context.
    SSL_CTX_set_ex_data(ctx, alpn_index(), wire);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, wire);
  }
  // The error queue belongs to the thread; entries left here could make SSL_get_error misjudge a
  // later, unrelated call.
  ERR_clear_error();
  return {};
}

}  // namespace platform::tls
