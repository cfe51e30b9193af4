// The certificate-store reader: PEM, DER, PKCS #12 and the Java key stores (JKS, JCEKS).
//
// JKS and JCEKS are read on OpenSSL primitives:
//  file   := magic(4) version(4) count(4) entry* sha1(20)
//  entry  := tag(4) alias(UTF) date(8) ...
//            tag 1 (key):   len(4) EncryptedPrivateKeyInfo, ncerts(4), (type(UTF) len(4) der)*
//            tag 2 (cert):  type(UTF) len(4) der
//            tag 3 (secret key, JCEKS): a serialised Java object (not supported)
//  sha1   := SHA-1(password as UTF-16BE || "Mighty Aphrodite" || every preceding byte)
// Private keys are protected with Sun's XOR/SHA-1 scheme (JKS, OID 1.3.6.1.4.1.42.2.17.1.1)
// or PBEWithMD5AndTripleDES (JCEKS, OID 1.3.6.1.4.1.42.2.19.1).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "platform/tls/tls.hpp"

namespace platform::tls {

void EnableLegacyAlgorithms() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading any provider explicitly stops the default one from loading implicitly, so load
    // both into the default library context.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    // A provider that cannot be loaded is not reported here; an algorithm that needs it fails when
    // it is used.
    ERR_clear_error();
  });
}

namespace {

// Encodes a key as PKCS #8 DER, whatever form it was read from; empty when the key cannot be
// encoded. The caller keeps ownership of the key.
std::string pkcs8_der(EVP_PKEY* k) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
  if (!info) return {};
  unsigned char* buf = nullptr;
  // With a null buffer, OpenSSL allocates the output itself, hence the OPENSSL_free after the
  // copy.
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

// UTF-8 to UTF-16BE bytes (Java's char[] as bytes).
std::string utf16be(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = uint8_t(s[i]);
    // The high bits of the lead byte give the sequence length. A byte that is no lead byte counts
    // as one character of its own value, as does a lead byte whose sequence would run past the
    // end, except that the index then moves past the end and stops the loop.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n > 1 && i + n <= s.size()) {
      // Drops the length bits, then adds six bits per continuation byte: C3 A9 gives 3, then (3 <<
      // 6) | 0x29 = 0xE9, written as 00 E9.
      c &= (0xff >> (n + 1));
      for (int k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3f);
    }
    i += n;
    auto put = [&](uint32_t u) {
      out.push_back(char(u >> 8));
      out.push_back(char(u & 0xff));
    };
    if (c >= 0x10000) {
      // Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
      // 0x3D and lower ten bits 0x200 give D83D DE00.
      c -= 0x10000;
      put(0xd800 + (c >> 10));
      put(0xdc00 + (c & 0x3ff));
    } else {
      put(c);
    }
  }
  return out;
}

// Hashes the parts in order as one run of bytes, with no separators, and returns the raw digest:
// 20 bytes for SHA-1, 16 for MD5.
std::string digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Big-endian reader over the key store bytes.
struct Reader {
  // The views handed out point into these bytes, so the key store content must outlive them.
  std::string_view data;
  size_t pos = 0;
  // Once false it stays false: later reads return zero or empty and do not move pos. Callers can
  // therefore read several fields and test ok once.
  bool ok = true;
  bool need(size_t n) {
    // pos never passes the end, so the subtraction cannot wrap, whereas pos + n could for a huge
    // length on a narrow size_t.
    if (!ok || data.size() - pos < n) ok = false;
    return ok;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(data[pos++]);
    return v;
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = uint16_t((uint8_t(data[pos]) << 8) | uint8_t(data[pos + 1]));
    pos += 2;
    return v;
  }
  std::string_view bytes(size_t n) {
    if (!need(n)) return {};
    auto v = data.substr(pos, n);
    pos += n;
    return v;
  }
  // A string has a two-byte length before it, a blob a four-byte one. After a failed length read
  // the length is 0 and the result is empty.
  std::string_view utf() { return bytes(u16()); }
  std::string_view blob() { return bytes(u32()); }
};

// The protected key taken out of its ASN.1 wrapper. salt and iterations are filled only from PBE
// parameters; the JKS scheme carries its salt inside data.
struct EncryptedKey {
  std::string oid;
  std::string salt;
  long iterations = 0;
  std::string data;
};

// Splits an EncryptedPrivateKeyInfo into algorithm, parameters and cipher text without decrypting
// anything. The get0 calls lend pointers into sig, so everything is copied out before sig is
// freed.
Result<EncryptedKey> parse_epki(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(der.size()));
  if (!sig) return fail(OpenSSLErrorText("keystore: malformed encrypted private key"));
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_get0(sig, &alg, &octets);
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  EncryptedKey k;
  char oid[128];
  // The last argument asks for the dotted number instead of a name, because read_java_keystore
  // compares dotted strings.
  OBJ_obj2txt(oid, sizeof oid, obj, 1);
  k.oid = oid;
  k.data.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)), size_t(ASN1_STRING_length(octets)));
  if (ptype == V_ASN1_SEQUENCE) {
    const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    PBEPARAM* param = d2i_PBEPARAM(nullptr, &q, ASN1_STRING_length(seq));
    // Parameters of another shape are no error here: salt stays empty and iterations 0, which
    // recover_jceks_key refuses.
    if (param) {
      k.salt.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(param->salt)),
                    size_t(ASN1_STRING_length(param->salt)));
      k.iterations = ASN1_INTEGER_get(param->iter);
      PBEPARAM_free(param);
    }
  }
  X509_SIG_free(sig);
  ERR_clear_error();
  return k;
}

constexpr std::string_view kWrongPassword = "keystore: password incorrect or key store tampered with";

// JKS: Sun's key protector (SHA-1 key stream).
Result<std::string> recover_jks_key(const EncryptedKey& k, const std::string& password) {
  // The data is a 20-byte salt, the encrypted key, then a 20-byte check digest, so 100 bytes hold
  // a 60-byte key. Below 40 the size arithmetic that follows would wrap.
  if (k.data.size() < 40) return fail("keystore: malformed protected key");
  std::string pw = utf16be(password);
  std::string_view all = k.data;
  std::string_view salt = all.substr(0, 20);
  std::string_view enc = all.substr(20, all.size() - 40);
  std::string_view check = all.substr(all.size() - 20);
  std::string plain(enc.size(), '\0');
  std::string d(salt);
  for (size_t off = 0; off < enc.size(); off += 20) {
    // Each key-stream block is SHA-1(password || previous block), beginning with the salt as the
    // previous block. A 45-byte key takes three rounds and uses 5 bytes of the last.
    d = digest(EVP_sha1(), {pw, d});
    for (size_t i = 0; i < 20 && off + i < enc.size(); ++i) plain[off + i] = char(enc[off + i] ^ d[i]);
  }
  // The XOR itself succeeds with any password; only this digest over password and plain text shows
  // whether the right one was used.
  if (digest(EVP_sha1(), {pw, plain}) != check) return fail(std::string(kWrongPassword));
  return plain;
}

// JCEKS: PBEWithMD5AndTripleDES as Sun's JCE provider derives it.
Result<std::string> recover_jceks_key(const EncryptedKey& k, const std::string& password) {
  // The eight salt bytes are cut into two halves of four below. The upper limit bounds the time
  // that an iteration count read from the file can cost.
  if (k.salt.size() != 8 || k.iterations <= 0 || k.iterations > 5000000)
    return fail("keystore: malformed key protection parameters");
  std::string pw;
  // Only the low seven bits of each password byte go into the key, unlike the UTF-16 form that the
  // JKS scheme and the store digest use.
  for (unsigned char c : password) pw.push_back(char(c & 0x7f));
  std::string salt = k.salt;
  int i = 0;
  for (; i < 4; ++i)
    if (salt[i] != salt[i + 4]) break;
  if (i == 4)
    for (int j = 0; j < 2; ++j) std::swap(salt[j], salt[3 - j]);
  std::string derived;
  // Each half of the salt starts its own MD5 chain: the first round hashes 4 salt bytes and the
  // password, later rounds the 16-byte result and the password. The two results make 32 bytes.
  for (int half = 0; half < 2; ++half) {
    std::string h = salt.substr(size_t(half) * 4, 4);
    for (long n = 0; n < k.iterations; ++n) h = digest(EVP_md5(), {h, pw});
    derived += h;
  }
  const unsigned char* key = reinterpret_cast<const unsigned char*>(derived.data());
  // Bytes 0 to 23 are the three DES keys, bytes 24 to 31 the initial vector.
  const unsigned char* iv = key + 24;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Leaves room for the extra block that OpenSSL's update call may need beyond the input length.
  std::string out(k.data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(k.data.data()), int(k.data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ERR_clear_error();
  // A wrong password usually shows as bad padding. When the padding happens to fit, the PKCS #8
  // parse in read_java_keystore still has to accept the result.
  if (!ok) return fail(std::string(kWrongPassword));
  out.resize(size_t(n1 + n2));
  return out;
}

// Checks the digest over the whole store first, then walks the entries in order. The same password
// opens the store and each private key, so it is asked for once. One bad entry fails the whole
// read; no partial list is returned.
Result<std::vector<PEMBlock>> read_java_keystore(std::string_view content, bool jceks, const PasswordFunc& password) {
  // The header takes 12 bytes and the closing digest 20; a shorter file would make the substr
  // arithmetic below wrap.
  if (content.size() < 12 + 20) return fail("keystore: file too short");
  std::string pw = password ? password() : std::string();
  std::string_view body = content.substr(0, content.size() - 20);
  std::string_view mac = content.substr(content.size() - 20);
  if (digest(EVP_sha1(), {utf16be(pw), "Mighty Aphrodite", body}) != mac) return fail(std::string(kWrongPassword));
  // The reader sees the body without the digest, so an entry cannot run into it.
  Reader r{body};
  r.u32();  // magic
  uint32_t version = r.u32();
  if (version != 1 && version != 2) return fail("keystore: unsupported version " + std::to_string(version));
  uint32_t count = r.u32();
  std::vector<PEMBlock> keys, certs;
  auto read_cert = [&](std::vector<PEMBlock>& into) -> Status {
    // Version 1 stores have no type string before a certificate; reading one there would shift
    // every later field.
    if (version == 2) {
      auto type = r.utf();
      if (r.ok && type != "X.509") return fail("keystore: unsupported certificate type " + std::string(type));
    }
    auto der = r.blob();
    if (!r.ok) return fail("keystore: truncated");
    // Parsed only to reject a malformed certificate early; the original DER bytes are what is
    // returned.
    auto c = ParseCertificate(der);
    if (!c) return fail(c.error());
    into.push_back({"CERTIFICATE", {}, std::string(der)});
    return {};
  };
  // A huge count costs little: an entry takes at least 14 bytes (tag 4, alias length 2, date 8),
  // so the first read past the end stops the loop.
  for (uint32_t e = 0; e < count; ++e) {
    uint32_t tag = r.u32();
    // The alias and date are not used, but must be read to reach the rest of the entry.
    r.utf();  // alias
    r.bytes(8);  // creation date
    if (!r.ok) return fail("keystore: truncated");
    if (tag == 1) {
      auto epki = parse_epki(r.blob());
      if (!epki) return fail(epki.error());
      // Starts as the failure for an unknown algorithm and is replaced when the OID is one of the
      // two known schemes.
      Result<std::string> plain = fail("keystore: unsupported key protection " + epki->oid);
      if (epki->oid == "1.3.6.1.4.1.42.2.17.1.1") plain = recover_jks_key(*epki, pw);
      else if (epki->oid == "1.3.6.1.4.1.42.2.19.1") plain = recover_jceks_key(*epki, pw);
      if (!plain) return fail(plain.error());
      // Normalise to PKCS #8 (the plain text already is PKCS #8 PrivateKeyInfo).
      const unsigned char* p = reinterpret_cast<const unsigned char*>(plain->data());
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(plain->size()));
      // Plain text that is not a PKCS #8 structure is reported as a wrong password, since a bad
      // key can slip through the padding check.
      if (!info) return fail(std::string(kWrongPassword));
      PKCS8_PRIV_KEY_INFO_free(info);
      keys.push_back({"PRIVATE KEY", {}, std::move(*plain)});
      uint32_t n = r.u32();
      // A certificate takes at least four bytes, so a count above the size of the body cannot be
      // genuine.
      if (!r.ok || n > r.data.size()) return fail("keystore: truncated");
      for (uint32_t c = 0; c < n; ++c)
        if (auto s = read_cert(keys); !s) return fail(s.error());
    } else if (tag == 2) {
      if (auto s = read_cert(certs); !s) return fail(s.error());
    } else if (tag == 3 && jceks) {
      return fail("keystore: secret-key entries are not supported");
    } else {
      return fail("keystore: unknown entry tag " + std::to_string(tag));
    }
  }
  // Bytes left over after the last entry mean that the count and the content disagree.
  if (!r.ok || r.pos != body.size()) return fail("keystore: malformed key store");
  for (auto& c : certs) keys.push_back(std::move(c));
  return keys;
}

// Hands OpenSSL the password from the std::string behind u. The result is a length, so no
// terminator is written; a password longer than the buffer is cut to size.
int pem_password_cb(char* buf, int size, int, void* u) {
  auto* pw = static_cast<const std::string*>(u);
  int n = int(std::min<size_t>(pw->size(), size_t(size)));
  std::memcpy(buf, pw->data(), size_t(n));
  return n;
}

Result<std::string> decrypt_pkcs8(std::string_view der, const PasswordFunc& password) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(der.size()));
  if (!sig) return fail(OpenSSLErrorText("keystore: malformed encrypted private key"));
  // Asked for only after the structure has parsed, so malformed input never calls the password
  // function.
  std::string pw = password ? password() : std::string();
  PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, pw.data(), int(pw.size()));
  X509_SIG_free(sig);
  if (!info) {
    ERR_clear_error();
    return fail("keystore: cannot decrypt private key: password incorrect");
  }
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

// Returns the blocks in file order with encrypted keys replaced by plain PKCS #8 ones; other
// blocks pass through unchanged. The password function is called again for each encrypted block.
Result<std::vector<PEMBlock>> read_pem(std::string_view content, const PasswordFunc& password) {
  auto blocks = DecodeAllPEM(content);
  if (blocks.empty()) return fail("keystore: no PEM data found");
  std::vector<PEMBlock> out;
  for (auto& b : blocks) {
    bool legacyEncrypted = false;
    // Older PEM keys keep their usual type and mark encryption in a Proc-Type header, so the type
    // alone does not tell.
    for (auto& [k, v] : b.Headers)
      if (k == "Proc-Type" && v.find("ENCRYPTED") != std::string::npos) legacyEncrypted = true;
    if (b.Type == "ENCRYPTED PRIVATE KEY") {
      auto plain = decrypt_pkcs8(b.Bytes, password);
      if (!plain) return fail(plain.error());
      out.push_back({"PRIVATE KEY", {}, std::move(*plain)});
    } else if (legacyEncrypted) {
      std::string pw = password ? password() : std::string();
      // The block is turned back into text because OpenSSL takes the cipher and initial vector
      // from the PEM headers, which the decoded bytes lack.
      std::string text = EncodePEM(b);
      BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
      EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, pem_password_cb, &pw);
      BIO_free(bio);
      if (!k) {
        ERR_clear_error();
        return fail("keystore: cannot decrypt private key: password incorrect");
      }
      std::string der = pkcs8_der(k);
      EVP_PKEY_free(k);
      out.push_back({"PRIVATE KEY", {}, std::move(der)});
    } else {
      out.push_back(std::move(b));
    }
  }
  return out;
}

Result<std::vector<PEMBlock>> read_pkcs12(PKCS12* p12, const PasswordFunc& password) {
  // Must come before the store is opened: older PKCS #12 files use ciphers such as RC2-40, which
  // OpenSSL 3 keeps in the legacy provider.
  EnableLegacyAlgorithms();
  std::string pw = password ? password() : std::string();
  // Checking the MAC first tells a wrong password from a damaged store. A store without a MAC goes
  // straight to PKCS12_parse.
  if (PKCS12_mac_present(p12) && !PKCS12_verify_mac(p12, pw.c_str(), int(pw.size()))) {
    ERR_clear_error();
    return fail("pkcs12: decryption password incorrect");
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (!PKCS12_parse(p12, pw.c_str(), &key, &cert, &ca)) return fail(OpenSSLErrorText("pkcs12: cannot read the store"));
  std::vector<PEMBlock> out;
  // The order is key, its own certificate, then the others. Each part may be absent, and each
  // returned object is ours to free.
  if (key) {
    out.push_back({"PRIVATE KEY", {}, pkcs8_der(key)});
    EVP_PKEY_free(key);
  }
  if (cert) {
    out.push_back({"CERTIFICATE", {}, CertificateDER(cert)});
    X509_free(cert);
  }
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) out.push_back({"CERTIFICATE", {}, CertificateDER(sk_X509_value(ca, i))});
  // Frees the certificates together with the stack that holds them.
  sk_X509_pop_free(ca, X509_free);
  ERR_clear_error();
  if (out.empty()) return fail("pkcs12: the store holds no certificate or key");
  return out;
}

}  // namespace

// Finds the format from the content alone: Java magic numbers, then PEM text, then DER tried as
// PKCS #12, certificate, encrypted key and plain key. Before each DER attempt the error queue is
// cleared and p set back, since a parse moves p and failures leave entries behind.
Result<std::vector<PEMBlock>> ReadCertStore(std::string_view content, const PasswordFunc& password) {
  if (content.size() >= 4) {
    uint32_t magic = (uint32_t(uint8_t(content[0])) << 24) | (uint32_t(uint8_t(content[1])) << 16) |
                     (uint32_t(uint8_t(content[2])) << 8) | uint8_t(content[3]);
    if (magic == 0xFEEDFEEDu) return read_java_keystore(content, false, password);
    if (magic == 0xCECECECEu) return read_java_keystore(content, true, password);
  }
  // The marker may stand anywhere, so text ahead of the first block does not matter.
  if (content.find("-----BEGIN ") != std::string_view::npos) return read_pem(content, password);

  const unsigned char* begin = reinterpret_cast<const unsigned char*>(content.data());
  const unsigned char* end = begin + content.size();
  const unsigned char* p = begin;
  if (PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(content.size()))) {
    // Once the input parses as PKCS #12 the answer is final, even with trailing bytes. The later
    // formats instead count as a match only if they use up all the input.
    auto r = p == end ? read_pkcs12(p12, password) : Result<std::vector<PEMBlock>>(fail("pkcs12: trailing data"));
    PKCS12_free(p12);
    return r;
  }
  ERR_clear_error();
  p = begin;
  if (X509* x = d2i_X509(nullptr, &p, long(content.size()))) {
    X509_free(x);
    if (p == end) return std::vector<PEMBlock>{{"CERTIFICATE", {}, std::string(content)}};
  }
  ERR_clear_error();
  p = begin;
  if (X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(content.size()))) {
    X509_SIG_free(sig);
    if (p == end) {
      // The parse above only recognises the format; decrypt_pkcs8 parses the same bytes again and
      // asks for the password.
      auto plain = decrypt_pkcs8(content, password);
      if (!plain) return fail(plain.error());
      return std::vector<PEMBlock>{{"PRIVATE KEY", {}, std::move(*plain)}};
    }
  }
  ERR_clear_error();
  p = begin;
  if (EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(content.size()))) {
    // Traditional RSA or EC encodings also come out as PKCS #8, so the block type is right for
    // each of them.
    std::string der = pkcs8_der(k);
    EVP_PKEY_free(k);
    if (p == end) return std::vector<PEMBlock>{{"PRIVATE KEY", {}, std::move(der)}};
  }
  ERR_clear_error();
  return fail("keystore: unrecognised certificate store format");
}

}  // namespace platform::tls
