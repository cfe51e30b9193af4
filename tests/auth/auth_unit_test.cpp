// Credential helpers, the authenticator chain, the root-token authenticator, the user record,
// and the file stores of sessions and groups (real files in a temporary directory).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authorization/permissions/backends/backends.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "auth/credentials.hpp"
#include "platform/gob/gob.hpp"
#include "platform/json/json.hpp"
#include "support/etcd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using auth::authentication::authenticator::Outcome;
using platform::httpserver::Request;
namespace sessions = auth::authentication::authenticators::sessions;
namespace superUser = auth::authentication::authenticators::superUser;
namespace perms = auth::authorization::permissions;

Request MakeRequest(std::string method, std::string authorization = {}, std::string cookie = {}) {
  Request r;
  r.method = std::move(method);
  r.url = *platform::httpserver::ParseRequestURI("/api/v1/vm");
  if (!authorization.empty()) r.header.Set("Authorization", authorization);
  if (!cookie.empty()) r.header.Set("Cookie", cookie);
  return r;
}

std::string Basic(const std::string& userpass) { return auth::Base64Encode(userpass); }

TEST(Credentials, Base64AndUnescape) {
  EXPECT_EQ(auth::Base64Encode("a:b+c"), "YTpiK2M=");
  EXPECT_EQ(*auth::Base64Decode("YTpiK2M="), "a:b+c");
  struct {
    const char* in;
    bool ok;
  } cases[] = {{"", true}, {"YQ==", true}, {"YQ", false}, {"YQ=", false}, {"Y Q==", false}, {"YQ==YQ==", false},
               {"-_8=", false}, {"YWJj", true}};
  for (auto& c : cases) EXPECT_EQ(auth::Base64Decode(c.in).has_value(), c.ok) << c.in;
  EXPECT_EQ(*auth::Base64URLDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(*auth::QueryUnescape("a+b%41"), "a bA");
  // Texts without escapes come back whole; the first escape or "+" may come anywhere.
  struct {
    const char* in;
    const char* out;  // null: refused
  } unescapes[] = {{"", ""},           {"eyJ.abc-_.sig", "eyJ.abc-_.sig"}, {"tail+", "tail "}, {"%41%42", "AB"},
                   {"x%2B%2f", "x+/"}, {"long%3Dtext+x", "long=text x"},   {"end%", nullptr},  {"end%4", nullptr},
                   {"%G1", nullptr}};
  for (auto& c : unescapes) {
    auto got = auth::QueryUnescape(c.in);
    ASSERT_EQ(got.has_value(), c.out != nullptr) << c.in;
    if (got) { EXPECT_EQ(*got, c.out) << c.in; }
  }
  auto bad = auth::QueryUnescape("secret%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("secret"), std::string::npos);
  auto badb64 = auth::Base64Decode("c2VjcmV0!!");
  ASSERT_FALSE(badb64);
  EXPECT_EQ(badb64.error().text(), "illegal base64 data at input byte 8");
}

TEST(Credentials, Sha256KnownDigestsFromManyThreads) {
  auto hex = [](const std::string& d) {
    static const char* k = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
      out += k[c >> 4];
      out += k[c & 15];
    }
    return out;
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        for (const auto& c : cases)
          if (hex(auth::Sha256(c.in)) != c.want) ++wrong;
    });
  for (auto& th : ts) th.join();
  for (const auto& c : cases) EXPECT_EQ(hex(auth::Sha256(c.in)), c.want) << c.in.size();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Credentials, BcryptRoundTripAndLimits) {
  auto h = auth::BcryptHash("correct horse", 4);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->substr(0, 7), "$2a$04$");
  EXPECT_TRUE(auth::BcryptCompare(*h, "correct horse"));
  EXPECT_EQ(auth::BcryptCompare(*h, "correct hors").error().text(),
            "crypto/bcrypt: hashedPassword is not the hash of the given password");
  EXPECT_EQ(auth::BcryptCompare("", "x").error().text(), "crypto/bcrypt: hashedSecret too short to be a bcrypted password");
  // bcrypt reads 72 bytes: longer passwords are refused, never silently cut.
  std::string p72(72, 'x');
  auto h72 = auth::BcryptHash(p72, 4);
  ASSERT_TRUE(h72);
  EXPECT_TRUE(auth::BcryptCompare(*h72, p72));
  EXPECT_FALSE(auth::BcryptCompare(*h72, p72 + "y"));
  EXPECT_FALSE(auth::BcryptHash(p72 + "y", 4));
  EXPECT_FALSE(auth::BcryptCompare(*h, std::string("correct horse\0x", 15)));
}

// Each thread keeps one bcrypt work area for all its calls: results must not depend on what
// the area held before (known answers between hashes and failed comparisons of other
// passwords), and nothing of a call may stay in it afterwards.
TEST(Credentials, BcryptWorkAreaReusedAcrossCallsAndThreads) {
  struct Known {
    std::string hash, password;
  } known[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
  };
  std::atomic<int> wrong{0}, leftovers{0};
  auto round = [&](int t, int i) {
    std::string mine = "thread " + std::to_string(t) + " round " + std::to_string(i);
    auto h = auth::BcryptHash(mine, 4);
    if (!h || !auth::BcryptCompare(*h, mine)) ++wrong;
    if (!auth::BcryptWorkAreaIsClear()) ++leftovers;
    for (const auto& k : known) {
      if (!auth::BcryptCompare(k.hash, k.password)) ++wrong;
      if (auth::BcryptCompare(k.hash, k.password + "x")) ++wrong;
      if (h && auth::BcryptCompare(*h, k.password)) ++wrong;
    }
    // A hash that libxcrypt refuses to read in the middle of the rounds.
    if (auth::BcryptCompare("$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U")) ++wrong;
    if (!auth::BcryptWorkAreaIsClear()) ++leftovers;
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) round(t, i);
    });
  for (auto& th : ts) th.join();
  round(99, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(leftovers.load(), 0);
}

TEST(Credentials, VerifiedCacheHitsExpiryAndReplacement) {
  using Clock = auth::VerifiedCache<std::string>::Clock;
  auth::VerifiedCache<std::string> c;
  const auto later = Clock::now() + std::chrono::hours(1), past = Clock::now() - std::chrono::seconds(1);
  c.Put("token-a", "ann", later);
  c.Put("token-b", "bob", past);
  EXPECT_EQ(c.Get("token-a"), "ann");
  EXPECT_EQ(c.Get("token-a"), "ann");  // a hit leaves the entry in place
  EXPECT_EQ(c.Get("token-A"), std::nullopt);
  EXPECT_EQ(c.Get("token-b"), std::nullopt);  // past its time: never returned
  c.Put("token-b", "bob", later);             // the expired entry was dropped, a new one stands
  EXPECT_EQ(c.Get("token-b"), "bob");
  c.Put("token-a", "ann2", later);
  EXPECT_EQ(c.Get("token-a"), "ann2");
  c.Put("token-a", "ann3", past);  // replaced by an expired one: gone
  EXPECT_EQ(c.Get("token-a"), std::nullopt);
  c.Clear();
  EXPECT_EQ(c.Get("token-b"), std::nullopt);
  // Readers of one credential while it is replaced always see a whole value.
  c.Put("shared", "v0", later);
  std::atomic<bool> stop{false}, torn{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop)
        if (auto v = c.Get("shared"); !v || (v->size() != 30 && *v != "v0")) torn = true;
    });
  for (int i = 0; i < 2000; ++i) c.Put("shared", std::string(30, char('a' + i % 26)), later);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(torn);
}

TEST(Credentials, Cookies) {
  Request r = MakeRequest("GET", "", "a=1; basic=\"abc\"; basic=second");
  EXPECT_EQ(*auth::CookieValue(r, "basic"), "abc");
  EXPECT_EQ(*auth::CookieValue(r, "a"), "1");
  EXPECT_FALSE(auth::CookieValue(r, "id_token"));
  // A value with a byte outside the cookie octets is passed over for the next of that name.
  for (const std::string& bad : std::vector<std::string>{"a b", "a\"b", "a,b", "a\\b", "a\x7f", "a\x80", std::string("a\0b", 3)}) {
    Request rb = MakeRequest("GET", "", "id_token=" + bad + "; id_token=good");
    EXPECT_EQ(auth::CookieValue(rb, "id_token").value_or("none"), "good") << bad;
  }
  Request rv = MakeRequest("GET", "", "id_token=!#$%&'()*+-./:<=>?@[]^_`{|}~");
  EXPECT_EQ(auth::CookieValue(rv, "id_token").value_or("none"), "!#$%&'()*+-./:<=>?@[]^_`{|}~");
}

class Fixed : public auth::authentication::authenticator::Authenticator {
 public:
  Fixed(std::string name, Outcome o) : name_(std::move(name)), o_(std::move(o)) {}
  Outcome Authenticate(const Request&) override { return o_; }
  std::string GetName() const override { return name_; }

 private:
  std::string name_;
  Outcome o_;
};

TEST(Chain, OrderRefusalsAndAcceptance) {
  // A private manager per case is not possible (one per process); the outcomes are checked
  // through the process-wide one, filled once.
  auto& m = auth::authentication::authenticator::GetInstance();
  Request r = MakeRequest("GET");
  auto empty = m.Authenticate(r);
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->text(), "No authentication methods configured");
  m.Register(std::make_shared<Fixed>("A", Outcome::NotMine()));
  auto none = m.Authenticate(r);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->text(), "");
  EXPECT_FALSE(none.ok);
  m.Register(std::make_shared<Fixed>("B", Outcome::Refuse(platform::Error("bad one"))));
  m.Register(std::make_shared<Fixed>("C", Outcome::Refuse(platform::Error("bad two"))));
  auto two = m.Authenticate(r);
  ASSERT_TRUE(two.err);
  EXPECT_EQ(two.err->text(), "Error 1: B: bad one\nError 2: C: bad two\n");
  auto skipped = m.Authenticate(r, {"B"});
  EXPECT_EQ(skipped.err->text(), "Error 1: C: bad two\n");
  m.Register(std::make_shared<Fixed>("D", Outcome::Accept(auth::User{"dora", {"g"}, false})));
  auto ok = m.Authenticate(r);
  EXPECT_TRUE(ok.ok);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.user->Name, "dora");
  EXPECT_EQ(m.Names(), (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(User, SuperFlagNeverStored) {
  auth::User root{"root", {"a"}, true};
  EXPECT_EQ(*platform::json::Marshal(root), "{\"name\":\"root\",\"groups\":[\"a\"]}");
  auth::User back;
  ASSERT_TRUE(platform::json::Unmarshal(*platform::json::Marshal(root), back));
  EXPECT_FALSE(back.IsSuperUser());
  std::string enc;
  ASSERT_TRUE(platform::gob::Encode(enc, root));
  auth::User fromGob;
  ASSERT_TRUE(platform::gob::Decode(enc, fromGob));
  EXPECT_EQ(fromGob.Name, "root");
  EXPECT_FALSE(fromGob.IsSuperUser());
  Request r = MakeRequest("GET");
  EXPECT_FALSE(auth::UserFromContext(r));
  r.SetValue("user", std::string("not a user"));
  EXPECT_FALSE(auth::UserFromContext(r));
  auth::SetUser(r, root);
  EXPECT_TRUE(auth::UserFromContext(r)->IsSuperUser());
}

TEST(SuperUser, SetTokenLimits) {
  EXPECT_EQ(superUser::SetToken("").error().text(), "Password is empty");
  EXPECT_EQ(superUser::SetToken("123456789").error().text(), "Password is too short");
  EXPECT_EQ(superUser::SetToken(std::string(73, 'a')).error().text(), "Password is too long");
}

TEST(SuperUser, Credentials) {
  superUser::Authenticator a;
  // Before a token is set every Basic credential is refused.
  auto before = a.Authenticate(MakeRequest("GET", "Basic " + Basic("x:whatever-token")));
  EXPECT_FALSE(before.ok);
  ASSERT_TRUE(before.err);
  // A colon inside the token; its Basic text holds "+" (which must not become a blank).
  const std::string token = "plus:>>>token~~~";
  ASSERT_TRUE(superUser::SetToken(token));
  std::string good = Basic("anyone:" + token);
  ASSERT_NE(good.find('+'), std::string::npos);
  enum Want { kAccept, kNotMine, kRefuse };
  struct Case {
    const char* what;
    std::string method, header, cookie;
    Want want;
  } cases[] = {
      {"header", "POST", "Basic " + good, "", kAccept},
      {"empty user", "GET", "Basic " + Basic(":" + token), "", kAccept},
      {"surrounding blanks", "GET", "  Basic " + good + "  ", "", kAccept},
      // Cookies are URL-escaped by whoever sets them: "+" travels as %2B.
      {"cookie on GET", "GET", "", "basic=" + platform::httpserver::QueryEscape(good), kAccept},
      {"cookie on HEAD", "HEAD", "", "basic=" + platform::httpserver::QueryEscape(good), kAccept},
      {"unescaped cookie", "GET", "", "basic=" + good, kRefuse},
      {"cookie on POST", "POST", "", "basic=" + good, kNotMine},
      {"cookie on DELETE", "DELETE", "", "basic=" + good, kNotMine},
      {"bearer", "GET", "Bearer " + good, "", kNotMine},
      {"just Basic", "GET", "Basic", "", kNotMine},
      {"none", "GET", "", "", kNotMine},
      {"wrong token", "GET", "Basic " + Basic("u:wrong-token-x"), "", kRefuse},
      {"no colon", "GET", "Basic " + Basic(token), "", kRefuse},
      {"not base64", "GET", "Basic %%%", "", kRefuse},
      {"longer than 72", "GET", "Basic " + Basic("u:" + token + std::string(80, 'x')), "", kRefuse},
      {"bad cookie escape", "GET", "", "basic=%zz", kRefuse},
  };
  for (auto& c : cases) {
    auto o = a.Authenticate(MakeRequest(c.method, c.header, c.cookie));
    switch (c.want) {
      case kAccept:
        EXPECT_TRUE(o.ok) << c.what;
        if (o.user) {
          EXPECT_EQ(o.user->Name, "root") << c.what;
          EXPECT_TRUE(o.user->IsSuperUser()) << c.what;
        }
        break;
      case kNotMine:
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_FALSE(o.err) << c.what;
        break;
      case kRefuse:
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_TRUE(o.err) << c.what;
        break;
    }
  }
  // A refusal pays the full check every time, also right after an acceptance.
  EXPECT_TRUE(a.Authenticate(MakeRequest("GET", "Basic " + good)).ok);
  EXPECT_TRUE(a.Authenticate(MakeRequest("GET", "Basic " + Basic("u:" + token + "x"))).err);
  // A new token invalidates what was remembered of the old one.
  ASSERT_TRUE(superUser::SetToken("another-root-token"));
  EXPECT_FALSE(a.Authenticate(MakeRequest("GET", "Basic " + good)).ok);
  EXPECT_TRUE(a.Authenticate(MakeRequest("GET", "Basic " + Basic(":another-root-token"))).ok);
}

struct TempDir {
  std::string path = testsupport::MakeTempDir("auth-unit");
  ~TempDir() { testsupport::RemoveTree(path); }
};

// Files below the base are the only ones touched: the tree outside it is unchanged.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string BearerFor(const std::string& user, const std::string& id, const std::string& token) {
  sessions::types::AuthPayload p{user, token, id};
  return "Bearer " + auth::Base64Encode(*platform::json::Marshal(p) + "\n");
}

TEST(FileSessions, CreateAuthenticateExpireAndRevoke) {
  TempDir dir;
  auto backend = *sessions::backends::NewFileBackend(dir.path + "/sessions");
  sessions::Authenticator a(backend, platform::Duration(std::chrono::seconds(60)));
  auto created = a.Create(auth::User{"key-1", {"ops"}, true});
  ASSERT_TRUE(created);
  auto [id, token] = *created;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(token.size(), 54u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  std::string file = dir.path + "/sessions/key-1/" + id;
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path + "/sessions/key-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The token is not stored, only its hash.
  std::ifstream f(file);
  std::string stored((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find("\"HashedToken\":\""), std::string::npos);

  auto ok = a.Authenticate(MakeRequest("POST", BearerFor("key-1", id, token)));
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.user->Name, "key-1");
  EXPECT_EQ(ok.user->Groups, std::vector<std::string>{"ops"});
  EXPECT_FALSE(ok.user->IsSuperUser());
  struct Case {
    std::string header;
    std::string err;
  } refusals[] = {
      {"", "Invalid auth payload"},
      {"Basic " + Basic("a:b"), "Invalid auth payload"},
      {BearerFor("key-1", id, token + "x"), "Invalid session token"},
      {BearerFor("key-1", "00000000-0000-4000-8000-000000000000", token), "Session does not exist"},
      {BearerFor("..", id, token), "Session does not exist"},
      {BearerFor("../sessions/key-1", id, token), "Session does not exist"},
      {BearerFor("key-1", "../key-1/" + id, token), "Session does not exist"},
  };
  for (auto& c : refusals) {
    auto o = a.Authenticate(MakeRequest("GET", c.header));
    EXPECT_FALSE(o.ok) << c.header;
    ASSERT_TRUE(o.err) << c.header;
    EXPECT_EQ(o.err->text(), c.err) << c.header;
  }
  // Still usable with the right token after a wrong one; a fresh authenticator (a restart)
  // finds it in the store.
  EXPECT_TRUE(a.Authenticate(MakeRequest("GET", BearerFor("key-1", id, token))).ok);
  sessions::Authenticator restarted(backend, platform::Duration(std::chrono::seconds(60)));
  EXPECT_EQ(restarted.CachedSessions(), 0u);
  EXPECT_TRUE(restarted.Authenticate(MakeRequest("GET", BearerFor("key-1", id, token))).ok);
  EXPECT_EQ(restarted.CachedSessions(), 1u);

  // Revoking user "key" leaves "key-1"; revoking "key-1" ends it in both caches.
  ASSERT_TRUE(a.Create(auth::User{"key", {}, false}));
  ASSERT_TRUE(a.RevokeAllByUser("key"));
  EXPECT_TRUE(a.Authenticate(MakeRequest("GET", BearerFor("key-1", id, token))).ok);
  ASSERT_TRUE(a.RevokeAllByUser("key-1"));
  EXPECT_FALSE(fs::exists(dir.path + "/sessions/key-1"));
  EXPECT_EQ(a.Authenticate(MakeRequest("GET", BearerFor("key-1", id, token))).err->text(), "Session does not exist");

  // Names that are not one path element touch nothing outside the base.
  fs::create_directories(dir.path + "/outside");
  std::ofstream(dir.path + "/outside/keep") << "x";
  auto before = Tree(dir.path);
  sessions::types::Session evil{platform::Time::Now(), "keep", platform::Bytes{"h"}, auth::User{"../outside", {}, false}};
  EXPECT_FALSE(backend->StoreSession(evil));
  EXPECT_TRUE(backend->DeleteSession(evil));
  EXPECT_TRUE(backend->DeleteUserSessions(".."));
  EXPECT_TRUE(backend->DeleteUserSessions("../outside"));
  EXPECT_EQ(Tree(dir.path), before);
}

TEST(FileSessions, ExpiredSessionIsRefusedAndRemoved) {
  TempDir dir;
  auto backend = *sessions::backends::NewFileBackend(dir.path + "/s");
  sessions::Authenticator a(backend, platform::Duration(std::chrono::milliseconds(300)));
  auto [id, token] = *a.Create(auth::User{"u", {}, false});
  auto [id2, token2] = *a.Create(auth::User{"v", {}, false});
  std::ofstream(dir.path + "/s/v/corrupt") << "{not json";
  EXPECT_TRUE(a.Authenticate(MakeRequest("GET", BearerFor("u", id, token))).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto o = a.Authenticate(MakeRequest("GET", BearerFor("u", id, token)));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->text(), "Session expired");
  for (int i = 0; i < 100 && fs::exists(dir.path + "/s/u/" + id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(dir.path + "/s/u/" + id));
  // The cleaning skips the corrupt file and removes the other expired session.
  ASSERT_TRUE(a.CleanExpiredSessions());
  EXPECT_FALSE(fs::exists(dir.path + "/s/v/" + id2));
  EXPECT_TRUE(fs::exists(dir.path + "/s/v/corrupt"));
  EXPECT_EQ(a.CachedSessions(), 0u);
}

// Creating a session drops the expired ones from the cache and keeps the live ones.
TEST(FileSessions, CreateDropsOnlyExpiredSessionsFromTheCache) {
  TempDir dir;
  auto backend = *sessions::backends::NewFileBackend(dir.path + "/s");
  sessions::Authenticator a(backend, platform::Duration(std::chrono::milliseconds(300)));
  auto [old1, oldToken] = *a.Create(auth::User{"u", {}, false});
  (void)a.Create(auth::User{"v", {}, false});
  EXPECT_EQ(a.CachedSessions(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto [live, liveToken] = *a.Create(auth::User{"u", {}, false});
  EXPECT_EQ(a.CachedSessions(), 1u);
  EXPECT_TRUE(a.Authenticate(MakeRequest("GET", BearerFor("u", live, liveToken))).ok);
  auto o = a.Authenticate(MakeRequest("GET", BearerFor("u", old1, oldToken)));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->text(), "Session expired");
}

TEST(FileGroups, VersionsCaseAndNames) {
  TempDir dir;
  auto backend = std::make_shared<perms::backends::FileBackend>(dir.path + "/groups");
  auto gc = perms::NewGroupController(backend);
  ASSERT_TRUE(gc->Set(perms::Group{"  Ops ", {"list_vms"}}));
  auto got = gc->Get("OPS");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "ops");
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(gc->Set(perms::Group{"ops", {"v" + std::to_string(i)}}));
  backend->WaitPruned();
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path + "/groups/ops")) {
    EXPECT_EQ(e.path().filename().string().size(), 19u);
    struct stat st;
    ::stat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ++files;
  }
  EXPECT_EQ(files, 20u);
  EXPECT_EQ((*gc->Get("ops"))->Permissions, std::vector<std::string>{"v24"});
  EXPECT_EQ(gc->Set(perms::Group{"   ", {}}).error().text(), "Can't create a group with empty name");
  EXPECT_EQ(gc->Delete("").error().text(), "Group name is empty");
  // Names that are not one path element are refused and touch nothing.
  fs::create_directories(dir.path + "/victim");
  std::ofstream(dir.path + "/victim/1700000000000000000") << "{\"name\":\"victim\",\"permissions\":[\"x\"]}";
  auto before = Tree(dir.path);
  for (const std::string& bad : std::vector<std::string>{"../victim", "..", ".", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(gc->Set(perms::Group{bad, {"x"}})) << bad;
    EXPECT_FALSE(gc->Delete(bad)) << bad;
    auto g = gc->Get(bad);
    ASSERT_TRUE(g) << bad;
    EXPECT_FALSE(*g) << bad;
  }
  EXPECT_EQ(Tree(dir.path), before);
  ASSERT_TRUE(gc->Delete("OPS"));
  EXPECT_FALSE(fs::exists(dir.path + "/groups/ops"));
  EXPECT_TRUE(gc->List()->empty());
}

// A file group store that counts the reads of one group and can fail its listings (a store
// that cannot be read whole leaves the controller without a cache).
struct CountingGroups : perms::backend::Backend {
  explicit CountingGroups(const std::string& dir) : inner(std::make_shared<perms::backends::FileBackend>(dir)) {}
  platform::Status Delete(const std::string& name) override { return inner->Delete(name); }
  platform::Result<std::optional<perms::Group>> Get(const std::string& name) override {
    ++gets;
    return inner->Get(name);
  }
  platform::Result<std::vector<perms::Group>> List() override {
    if (failList) return platform::fail("listing refused");
    return inner->List();
  }
  platform::Status Set(const perms::Group& group) override { return inner->Set(group); }
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> Watch() override { return nullptr; }
  std::shared_ptr<perms::backends::FileBackend> inner;
  std::atomic<int> gets{0};
  std::atomic<bool> failList{false};
};

// The per-request group check answers as Get does, whether the group comes from the cache or,
// after this controller's own write left it without a cache (the reload failed), from the store.
TEST(FileGroups, GroupHoldsFromCacheAndStore) {
  TempDir dir;
  auto store = std::make_shared<CountingGroups>(dir.path + "/groups");
  auto gc = perms::NewGroupController(store);
  store->failList = true;
  ASSERT_TRUE(gc->Set(perms::Group{"Ops", {"list_vms", "start_vm"}}));  // the reload fails: no cache
  store->failList = false;
  struct Case {
    std::string group, permission;
    bool held;
  } cases[] = {
      {"ops", "list_vms", true}, {"OPS", "start_vm", true}, {"ops", "delete_vm", false},
      {"ops", "List_vms", false}, {"ghosts", "list_vms", false}, {"..", "list_vms", false},
  };
  for (bool cached : {false, true}) {
    if (cached) {
      ASSERT_TRUE(gc->LoadCache());
    }
    for (const auto& c : cases) {
      auto held = gc->GroupHolds(c.group, c.permission);
      ASSERT_TRUE(held) << c.group << " " << held.error().text();
      EXPECT_EQ(*held, c.held) << c.group << " " << c.permission << (cached ? " cached" : " from the store");
      auto g = gc->Get(c.group);
      ASSERT_TRUE(g);
      EXPECT_EQ(*held, *g && (*g)->HasPermissionName(c.permission)) << c.group;
    }
  }
}

// This controller's own writes reload its cache: the checks after them read no store, a
// permission taken away is refused at once, and a removed group holds nothing. A store that
// reports no change inside a group (the file store) used to leave the cache dropped, so every
// checked request read every group of its user from disk.
TEST(FileGroups, OwnWritesReloadTheCache) {
  TempDir dir;
  auto store = std::make_shared<CountingGroups>(dir.path + "/groups");
  auto gc = perms::NewGroupController(store);
  ASSERT_TRUE(gc->Set(perms::Group{"ops", {"list_vms", "start_vm"}}));
  ASSERT_TRUE(gc->Set(perms::Group{"qa", {"list_vms"}}));
  struct Step {
    std::function<platform::Status()> write;
    std::string group, permission;
    bool held;
  } steps[] = {
      {nullptr, "ops", "start_vm", true},
      {[&] { return gc->Set(perms::Group{"ops", {"list_vms"}}); }, "ops", "start_vm", false},
      {nullptr, "OPS", "list_vms", true},
      {[&] { return gc->Delete("qa"); }, "qa", "list_vms", false},
  };
  for (auto& st : steps) {
    if (st.write) { ASSERT_TRUE(st.write()); }
    store->gets = 0;
    for (int i = 0; i < 3; ++i) {
      auto held = gc->GroupHolds(st.group, st.permission);
      ASSERT_TRUE(held);
      EXPECT_EQ(*held, st.held) << st.group << " " << st.permission;
    }
    // A group in the cache is answered from it; a removed one is looked for in the store.
    EXPECT_EQ(store->gets.load(), st.group == "qa" ? 3 : 0) << st.group;
  }
}

// The file stores' whole-file write: the new content replaces the old in one rename, the file
// is private, and a failed write leaves the old file and no temporary beside it.
TEST(Credentials, WriteFileAtomicReplacesWholeOrLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.path + "/store";
  ASSERT_TRUE(auth::WriteFileAtomic(path, "old"));
  ASSERT_TRUE(auth::WriteFileAtomic(path, std::string(100000, 'n')));
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string(100000, 'n'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  struct Case {
    std::string name, path, text;
  };
  // A path whose parent is a regular file cannot be opened (tests run as root, so an
  // unwritable directory is simulated this way); a rename over a non-empty directory fails.
  fs::create_directories(dir.path + "/full/x");
  for (const Case& c : std::vector<Case>{
           {"open", path + "/inside", "open " + path + "/inside.tmp: Not a directory"},
           {"rename", dir.path + "/full", "rename " + dir.path + "/full.tmp: Is a directory"},
       }) {
    SCOPED_TRACE(c.name);
    auto st = auth::WriteFileAtomic(c.path, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_FALSE(fs::exists(c.path + ".tmp"));
  }
  EXPECT_TRUE(fs::is_directory(dir.path + "/full/x"));
  EXPECT_EQ(fs::file_size(path), 100000u);
}

}  // namespace
