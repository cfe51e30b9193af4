// The hand/shake key store and exchange without services: big integers in JSON and the record
// encoding, RSA-OAEP and PKCS #1, the versioned key files, and the exchange's one-time secrets
// under an injectable clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "auth/credentials.hpp"
#include "platform/gob/gob.hpp"
#include "platform/json/json.hpp"
#include "support/etcd_fixture.hpp"
#include "tap/client.hpp"
#include "tap/keys/keys.hpp"
#include "tap/tap.hpp"

namespace {

namespace fs = std::filesystem;
using platform::BigInt;
using platform::Duration;
using platform::Time;

struct TempDir {
  std::string path = testsupport::MakeTempDir("tap-unit");
  ~TempDir() { testsupport::RemoveTree(path); }
};

TEST(BigInt, DecimalTextRoundTrips) {
  struct Row {
    std::string text, bytesHex;
  } rows[] = {
      {"0", ""},
      {"1", "01"},
      {"-19088743", "01234567"},
      {"4294967296", "0100000000"},
      {"18446744073709551616", "010000000000000000"},
      {"255", "ff"},
  };
  for (const auto& r : rows) {
    BigInt b;
    ASSERT_TRUE(BigInt::ParseDecimal(r.text, b)) << r.text;
    std::string hex;
    for (unsigned char c : b.magnitude) {
      char buf[3];
      snprintf(buf, sizeof buf, "%02x", c);
      hex += buf;
    }
    EXPECT_EQ(hex, r.bytesHex) << r.text;
    EXPECT_EQ(b.Decimal(), r.text);
  }
  BigInt b;
  for (const char* bad : {"", "-", "1.5", "1e3", "+1", "\"1\"", "12a"}) EXPECT_FALSE(BigInt::ParseDecimal(bad, b)) << bad;
}

TEST(AuthKey, ModulusOf617DigitsSurvivesJSONAndGob) {
  auto priv = tap::keys::GenerateKey(2048);
  ASSERT_TRUE(priv) << priv.error().text();
  auto pub = tap::keys::PublicOf(*priv);
  ASSERT_TRUE(pub);
  tap::keys::AuthKey k{"key-1", *pub, Time::Unix(1700000000, 123456789), Time::Unix(1700003600, 5)};
  auto text = platform::json::Marshal(k);
  ASSERT_TRUE(text);
  // "N" is written as a bare integer of all its digits.
  std::string n = pub->N.Decimal();
  EXPECT_EQ(n.size(), 617u);
  EXPECT_NE(text->find("\"PublicKey\":{\"N\":" + n + ",\"E\":65537}"), std::string::npos) << *text;
  tap::keys::AuthKey back;
  ASSERT_TRUE(platform::json::Unmarshal(*text, back));
  EXPECT_EQ(back.PublicKey, *pub);
  EXPECT_EQ(back.Created.UnixNano(), k.Created.UnixNano());
  EXPECT_EQ(back.Expires.UnixNano(), k.Expires.UnixNano());
  // The key read back still encrypts to the private key.
  auto sealed = tap::keys::EncryptOAEP(*tap::keys::FromPublic(back.PublicKey), "secret-bytes");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*tap::keys::DecryptOAEP(*priv, *sealed), "secret-bytes");

  std::string gob;
  ASSERT_TRUE(platform::gob::Encode(gob, k));
  tap::keys::AuthKey fromGob;
  ASSERT_TRUE(platform::gob::Decode(gob, fromGob));
  EXPECT_EQ(fromGob.PublicKey, *pub);
  EXPECT_EQ(fromGob.Id, "key-1");
  // A number that is not an integer is refused, not truncated.
  tap::keys::AuthKey bad;
  EXPECT_FALSE(platform::json::Unmarshal(R"({"PublicKey":{"N":1.5,"E":3}})", bad));
}

TEST(RSA, PKCS1AndPKIXForms) {
  auto priv = *tap::keys::GenerateKey(2048);
  EXPECT_EQ(tap::keys::Bits(priv), 2048);
  auto der = tap::keys::MarshalPKCS1PrivateKey(priv);
  ASSERT_TRUE(der);
  auto back = tap::keys::ParsePKCS1PrivateKey(*der);
  ASSERT_TRUE(back);
  EXPECT_EQ(*tap::keys::PublicOf(*back), *tap::keys::PublicOf(priv));
  EXPECT_FALSE(tap::keys::ParsePKCS1PrivateKey("not der"));
  EXPECT_FALSE(tap::keys::ParsePKIXPublicKey(*der));  // a private key is no SubjectPublicKeyInfo
  // A ciphertext for another key does not decrypt.
  auto other = *tap::keys::GenerateKey(2048);
  auto sealed = *tap::keys::EncryptOAEP(priv, "x");
  EXPECT_FALSE(tap::keys::DecryptOAEP(other, sealed));
}

// A key with kept OAEP contexts gives what the one-off functions give, from many threads at
// once, after failures too; every encryption draws its own randomness.
TEST(RSA, OAEPKeyReusesContextsSafely) {
  auto priv = *tap::keys::GenerateKey(2048);
  tap::keys::OAEPKey sealer(*tap::keys::FromPublic(*tap::keys::PublicOf(priv)));
  tap::keys::OAEPKey opener(priv);
  // The most OAEP with SHA-256 carries in 256 bytes: 256 - 2*32 - 2.
  for (const std::string& text : {std::string(), std::string("x"), std::string(27, 's'), std::string(190, 'm')}) {
    auto sealed = sealer.Encrypt(text);
    ASSERT_TRUE(sealed) << text.size();
    EXPECT_EQ(sealed->size(), 256u);
    EXPECT_EQ(*tap::keys::DecryptOAEP(priv, *sealed), text);
    EXPECT_EQ(*opener.Decrypt(*sealed), text);
    EXPECT_EQ(*opener.Decrypt(*tap::keys::EncryptOAEP(priv, text)), text);
  }
  auto tooLong = sealer.Encrypt(std::string(191, 'm'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text().rfind("crypto/rsa: message too long for RSA key size", 0), 0u);
  // Failures leave the key usable: a ciphertext for another key, a cut one, a public key.
  auto other = *tap::keys::GenerateKey(2048);
  for (const std::string& bad : {*tap::keys::EncryptOAEP(other, "secret"), sealer.Encrypt("secret")->substr(1)}) {
    auto opened = opener.Decrypt(bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "crypto/rsa: decryption error");
  }
  EXPECT_EQ(sealer.Decrypt(*sealer.Encrypt("secret")).error().text(), "crypto/rsa: decryption error");
  EXPECT_EQ(*opener.Decrypt(*sealer.Encrypt("secret")), "secret");
  EXPECT_NE(*sealer.Encrypt("same"), *sealer.Encrypt("same"));

  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      std::string last;
      for (int i = 0; i < 12; ++i) {
        std::string text = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto sealed = sealer.Encrypt(text);
        if (!sealed || *sealed == last) ++wrong;
        auto opened = sealed ? opener.Decrypt(*sealed) : sealed;
        if (!opened || *opened != text) ++wrong;
        if (sealed) last = *sealed;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// openssl writes the fixtures: PKCS #1 ("-traditional"), PKCS #8 and an EC key.
TEST(ExtractKeyStringFromPem, KeyTextOfPKCS1File) {
  TempDir d;
  std::string pkcs1 = d.path + "/k1.pem", pkcs8 = d.path + "/k8.pem", ec = d.path + "/ec.pem";
  ASSERT_EQ(std::system(("openssl genrsa -traditional -out " + pkcs1 + " 2048 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("openssl genrsa -out " + pkcs8 + " 2048 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + ec + " 2>/dev/null").c_str()), 0);
  // The canonical PKCS #1 key's text is the block's base64 body without line breaks.
  std::ifstream f(pkcs1);
  std::string line, body;
  while (std::getline(f, line))
    if (line.rfind("-----", 0) != 0) body += line;
  auto text = tap::ExtractKeyStringFromPem(pkcs1);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, body);
  EXPECT_FALSE(tap::ExtractKeyStringFromPem(pkcs8));
  EXPECT_FALSE(tap::ExtractKeyStringFromPem(ec));
  EXPECT_FALSE(tap::ExtractKeyStringFromPem(d.path + "/missing.pem"));
  std::ofstream(d.path + "/empty.pem") << "no block here\n";
  EXPECT_FALSE(tap::ExtractKeyStringFromPem(d.path + "/empty.pem"));
}

std::vector<std::string> Versions(const std::string& dir) {
  std::vector<std::string> v;
  for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(KeyFileBackend, VersionsPruningPermissionsAndMissingKeys) {
  TempDir d;
  auto b = tap::keys::NewKeyFileBackend(d.path + "/tap");
  ASSERT_TRUE(b);
  auto pub = *tap::keys::PublicOf(*tap::keys::GenerateKey(2048));
  tap::keys::AuthKey k{"k1", pub, Time::Now(), Time::Now()};
  for (int i = 0; i < 3; ++i) {
    k.Expires = Time::Unix(1800000000 + i, 0);
    ASSERT_TRUE((*b)->Set(k));
  }
  (*b)->Files().WaitPruned();
  auto v = Versions(d.path + "/tap/k1");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].size(), 19u);
  auto got = (*b)->Get("k1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Expires.UnixSec(), 1800000002);  // the newest version
  struct stat st;
  ASSERT_EQ(::stat((d.path + "/tap/k1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d.path + "/tap/k1/" + v[1]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto none = (*b)->Get("never");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto upd = (*b)->Update(tap::keys::AuthKey{"never", pub, Time::Now(), Time::Now()});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().text(), "Key never does not exist");
  EXPECT_FALSE(fs::exists(d.path + "/tap/never"));
  EXPECT_TRUE((*b)->Delete("never"));
  EXPECT_TRUE((*b)->Delete("k1"));
  EXPECT_FALSE(fs::exists(d.path + "/tap/k1"));
  // Names that are not one path element never reach the file system.
  EXPECT_FALSE((*b)->Set(tap::keys::AuthKey{"../x", pub, Time::Now(), Time::Now()}));
  EXPECT_FALSE(*(*b)->Get(".."));
  // An unexaminable base path (its parent is a file) fails the opening.
  std::ofstream(d.path + "/file") << "x";
  auto bad = tap::keys::NewKeyFileBackend(d.path + "/file/tap");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("NewKeyFileBackend: could not create base path"), std::string::npos);
}

TEST(AuthKey, ExpiryIsStrictlyAfter) {
  tap::keys::AuthKey k;
  k.Expires = Time::Unix(1000, 500);
  EXPECT_FALSE(k.IsExpiredAt(Time::Unix(1000, 500)));
  EXPECT_TRUE(k.IsExpiredAt(Time::Unix(1000, 501)));
}

// The exchange over a file key store with a clock the test moves.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    store = *tap::keys::NewKeyFileBackend(dir.path + "/tap");
    mgr = tap::NewManager(store, [this] { return now; });
    key = *mgr->CreateNewKey("k1", Duration(3600 * Duration::Second));
  }
  std::string Secret(const std::string& token, const tap::keys::Key& k) {
    return *tap::keys::DecryptOAEP(k, *auth::Base64Decode(token));
  }
  TempDir dir;
  Time now = Time::Now();
  std::shared_ptr<tap::keys::KeyFileBackend> store;
  std::shared_ptr<tap::Manager> mgr;
  tap::keys::Key key;
};

TEST_F(Exchange, SecretIsAcceptedOnceAndOnlyWithinTenSeconds) {
  std::atomic<int> calls{0};
  mgr->SetUserDataFunc([&](const std::string& id) -> platform::Result<std::string> {
    ++calls;
    return "\"data-for-" + id + "\"";
  });
  auto t1 = mgr->GetToken("k1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->size(), 344u);
  auto t2 = *mgr->GetToken("k1");
  EXPECT_NE(*t1, t2);
  std::string s1 = Secret(*t1, key), s2 = Secret(t2, key);
  EXPECT_EQ(s1.size(), 27u);
  EXPECT_EQ(*mgr->GetUserData("k1", s1), "\"data-for-k1\"");
  auto again = mgr->GetUserData("k1", s1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(tap::kTapTokenDoesNotExist));
  EXPECT_TRUE(mgr->GetUserData("k1", s2));
  EXPECT_EQ(calls.load(), 2);

  // Ten seconds exactly is still within; a nanosecond later the secret is gone.
  std::string s3 = Secret(*mgr->GetToken("k1"), key);
  std::string s4 = Secret(*mgr->GetToken("k1"), key);
  now = now.Add(Duration(10 * Duration::Second));
  EXPECT_TRUE(mgr->GetUserData("k1", s3));
  now = now.Add(Duration(1));
  auto late = mgr->GetUserData("k1", s4);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(tap::kTapTokenDoesNotExist));
  EXPECT_EQ(calls.load(), 3);
  // Expired secrets that nobody presented are dropped by the next hand, not kept for good.
  for (int i = 0; i < 5; ++i) (void)mgr->GetToken("k1");
  EXPECT_EQ(mgr->PendingSecrets(), 5u);
  now = now.Add(Duration(11 * Duration::Second));
  (void)mgr->GetToken("k1");
  EXPECT_EQ(mgr->PendingSecrets(), 1u);
}

TEST_F(Exchange, RefusalsByKind) {
  // No hand since start: server error. After a hand, a wrong secret: no such token.
  auto e = mgr->GetUserData("k2", "x");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(tap::kTapServerError));
  ASSERT_TRUE(mgr->GetToken("k1"));
  e = mgr->GetUserData("k1", "wrong");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(tap::kTapTokenDoesNotExist));
  // Unknown key: user error; expired key: no secret issued.
  auto h = mgr->GetToken("unknown");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(tap::kTapUserError));
  size_t pending = mgr->PendingSecrets();
  ASSERT_TRUE(mgr->UpdateKeyExpiration("k1", now.Add(Duration(-1))));
  store->Files().WaitPruned();
  h = mgr->GetToken("k1");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(tap::kTapKeyExpiredError));
  EXPECT_EQ(h.error().text(), "Key Expired");
  EXPECT_EQ(mgr->PendingSecrets(), pending);
  // A second key of the same id is refused; one with a given public key replaces it.
  auto dup = mgr->CreateNewKey("k1", Duration(Duration::Second));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "key k1 already exists");
}

// The manager keeps the OpenSSL key it made for an identifier, but each hand encrypts to the
// key the store holds at that moment: replaced underneath it (another controller on the same
// store) or removed and made again through it, the old private key no longer opens a secret.
TEST_F(Exchange, HandEncryptsToTheKeyTheStoreHoldsNow) {
  ASSERT_EQ(Secret(*mgr->GetToken("k1"), key).size(), 27u);
  for (bool throughManager : {false, true}) {
    SCOPED_TRACE(throughManager ? "removed and made again" : "replaced in the store");
    tap::keys::Key fresh;
    if (throughManager) {
      ASSERT_TRUE(mgr->RemoveKey("k1"));
      fresh = *mgr->CreateNewKey("k1", Duration(3600 * Duration::Second));
    } else {
      fresh = *tap::keys::GenerateKey(2048);
      auto stored = **store->Get("k1");
      stored.PublicKey = *tap::keys::PublicOf(fresh);
      ASSERT_TRUE(store->Set(stored));
    }
    auto token = *mgr->GetToken("k1");
    EXPECT_FALSE(tap::keys::DecryptOAEP(key, *auth::Base64Decode(token)));
    std::string s = Secret(token, fresh);
    EXPECT_EQ(*mgr->GetUserData("k1", s), "null");
    key = fresh;
  }
}

TEST_F(Exchange, FailingUserDataUsesUpTheSecretAndDefaultGivesNull) {
  std::string s = Secret(*mgr->GetToken("k1"), key);
  EXPECT_EQ(*mgr->GetUserData("k1", s), "null");  // the default function
  mgr->SetUserDataFunc([](const std::string&) -> platform::Result<std::string> { return platform::fail("boom"); });
  s = Secret(*mgr->GetToken("k1"), key);
  auto e = mgr->GetUserData("k1", s);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(tap::kTapServerError));
  e = mgr->GetUserData("k1", s);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(tap::kTapTokenDoesNotExist));
}

}  // namespace
