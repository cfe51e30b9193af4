// API keys over the built-in registry's file stores (API keys, hand/shake keys, sessions): the
// manager's rules, the listing of a store with a broken entry, and the cleaner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api_keys/api_keys.hpp"
#include "support/etcd_fixture.hpp"
#include "tap/keys/keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace sessions = auth::authentication::authenticators::sessions;
using platform::Duration;
using platform::Time;

// Builds an API-key manager over three file stores in one temporary directory, so a test can
// follow an identifier through its key record, its hand/shake key and its sessions. Tests act
// through the manager and then read the stores or the files themselves to see that all three
// agree. Some work runs in the background, so it has to be waited for before files are inspected
// or removed.
class ApiKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = *api_keys::backends::NewFileBackend(dir + "/api_keys");
    tapKeys = *tap::keys::NewKeyFileBackend(dir + "/tap");
    sessionAuth = std::make_shared<sessions::Authenticator>(*sessions::backends::NewFileBackend(dir + "/sessions"),
                                                            Duration(300 * Duration::Second));
    tapMgr = tap::NewManager(tapKeys);
    // The manager gets the same session authenticator and key manager that the tests hold, so its
    // effects on sessions and keys can be checked from outside.
    mgr = api_keys::NewApiKeyManager(keys, sessionAuth, tapMgr);
  }
  void TearDown() override {
    // The order matters: the manager's background work can still touch the stores, so it ends
    // first, then the stores' pruning, and only then is the directory removed.
    mgr->WaitBackground();
    keys->Files().WaitPruned();
    tapKeys->Files().WaitPruned();
    testsupport::RemoveTree(dir);
  }
  // Initialised with the object, so the path is ready when SetUp builds the stores under it.
  std::string dir = testsupport::MakeTempDir("api-key-files");
  std::shared_ptr<api_keys::backends::FileBackend> keys;
  std::shared_ptr<tap::keys::KeyFileBackend> tapKeys;
  std::shared_ptr<sessions::Authenticator> sessionAuth;
  std::shared_ptr<tap::Manager> tapMgr;
  std::shared_ptr<api_keys::ApiKeyManager> mgr;
};

TEST_F(ApiKeyFiles, CreateUpdateDeleteRules) {
  Duration hour(3600 * Duration::Second);
  ASSERT_TRUE(mgr->CreateAPIKey("k1", {"ops"}, hour));
  auto dup = mgr->CreateAPIKey("k1", {"ops"}, hour);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(api_keys::types::kUserError));
  EXPECT_EQ(dup.error().text(), "API Key k1 exists");
  auto missing = mgr->UpdateAPIKey("nope", {"x"}, hour);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(api_keys::types::kUserError));
  EXPECT_EQ(missing.error().text(), "API Key nope does not exist");
  // A key-store record left behind for an identifier blocks a generated key, not a given one.
  auto pub = *tap::keys::PublicOf(*tap::keys::GenerateKey(2048));
  // Goes through the key manager alone, which leaves a key for "left" without any API key record.
  ASSERT_TRUE(tapMgr->CreateNewKeyWithPublicKey("left", hour, pub));
  auto blocked = mgr->CreateAPIKey("left", {"g"}, hour);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "key left already exists");
  // The refused creation must not leave a half-made API key behind.
  EXPECT_TRUE(mgr->GetAPIKeys("left")->empty());
  EXPECT_TRUE(mgr->CreateAPIKeyWithPublicKey("left", {"g"}, hour, pub));

  // Copied by value, so it keeps the old times after the update below.
  auto before = mgr->GetAPIKeys("k1")->at(0);
  ASSERT_TRUE(mgr->UpdateAPIKey("k1", {"dev"}, Duration(2 * 3600 * Duration::Second)));
  keys->Files().WaitPruned();
  auto after = mgr->GetAPIKeys("k1")->at(0);
  EXPECT_EQ(after.Created.UnixNano(), before.Created.UnixNano());
  EXPECT_EQ(after.Groups, std::vector<std::string>{"dev"});
  EXPECT_GT(after.Expiration.UnixNano(), before.Expiration.UnixNano());
  // Equal to the nanosecond: both stores must receive the same computed expiry, or a key could be
  // valid in one and expired in the other.
  EXPECT_EQ((*tapKeys->Get("k1"))->Expires.UnixNano(), after.Expiration.UnixNano());
  // Files are private to the process's user.
  struct stat st;
  ASSERT_EQ(::stat((dir + "/api_keys/k1").c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(mgr->DeleteAPIKey("k1"));
  EXPECT_TRUE(mgr->GetAPIKeys("k1")->empty());
  // The outer result must succeed; the inner optional is what has to be empty.
  EXPECT_FALSE(*tapKeys->Get("k1"));
  // Deleting an unknown key succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(mgr->DeleteAPIKey("never-there"));
}

TEST_F(ApiKeyFiles, ListingSkipsBrokenEntriesAndEmptyStoreIsEmptyList) {
  EXPECT_TRUE(mgr->GetAPIKeys("")->empty());
  Duration hour(3600 * Duration::Second);
  // "b" is created before "a", so the order checked below can only come from sorting by
  // identifier.
  ASSERT_TRUE(mgr->CreateAPIKey("b", {"g"}, hour));
  ASSERT_TRUE(mgr->CreateAPIKey("a", {"g"}, hour));
  // Two kinds of damage: an entry with no file in it, and one whose file is not JSON. Neither may
  // fail the listing or appear in it, so four entries yield two keys.
  fs::create_directories(dir + "/api_keys/empty-dir");
  fs::create_directories(dir + "/api_keys/bad");
  std::ofstream(dir + "/api_keys/bad/1700000000000000000") << "{not json";
  auto all = mgr->GetAPIKeys("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Id, "a");
  EXPECT_EQ((*all)[1].Id, "b");
}

TEST_F(ApiKeyFiles, CleanerRemovesExactlyTheExpiredWithSessionsAndKeys) {
  Duration hour(3600 * Duration::Second);
  for (auto id : {"live-1", "dead-1", "live-2", "dead-2"}) {
    bool dead = std::string(id).rfind("dead", 0) == 0;
    // A negative lifetime creates a key that is already expired, which avoids waiting for time to
    // pass.
    ASSERT_TRUE(mgr->CreateAPIKey(id, {"g"}, dead ? Duration(-hour.ns) : hour));
    // The session is made directly in the authenticator, without a login, so expired keys have one
    // to clean up too.
    ASSERT_TRUE(sessionAuth->Create(auth::User{id, {"g"}, false}));
  }
  ASSERT_TRUE(mgr->CleanExpiredAPIKeys());
  // Removal may continue after the call returns, so the checks wait for it.
  mgr->WaitBackground();
  for (auto id : {"live-1", "dead-1", "live-2", "dead-2"}) {
    bool dead = std::string(id).rfind("dead", 0) == 0;
    EXPECT_EQ(mgr->GetAPIKeys(id)->size(), dead ? 0u : 1u) << id;
    EXPECT_EQ((*tapKeys->Get(id)).has_value(), !dead) << id;
    // Looks at the disk itself: the user's whole session entry must be gone, while that of a live
    // key stays.
    EXPECT_EQ(fs::exists(dir + "/sessions/" + id), !dead) << id;
  }
}

}  // namespace
