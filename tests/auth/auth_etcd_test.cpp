// Sessions and permission groups in a real etcd shared by two controllers (two store clients,
// two authenticators, two group controllers), as two controller processes share one store.
#include <gtest/gtest.h>

#include <thread>

#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authorization/permissions/backends/backends.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "auth/credentials.hpp"
#include "db/etcd_client.hpp"
#include "platform/json/json.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using platform::httpserver::Request;
namespace sessions = auth::authentication::authenticators::sessions;
namespace perms = auth::authorization::permissions;

std::shared_ptr<db::EtcdClient> Dao(const std::string& endpoint) {
  auto c = db::ConnectEtcdClient({endpoint}, platform::Duration(5s), db::etcd::Config{}, false);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

Request Bearer(const std::string& user, const std::string& id, const std::string& token) {
  Request r;
  r.method = "GET";
  sessions::types::AuthPayload p{user, token, id};
  r.header.Set("Authorization", "Bearer " + auth::Base64Encode(*platform::json::Marshal(p) + "\n"));
  return r;
}

using testsupport::Eventually;

class AuthEtcd : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NE(etcd_, nullptr);
    one_ = Dao(endpoint_);
    two_ = Dao(endpoint_);
    ASSERT_TRUE(one_ && two_);
  }
  void TearDown() override {
    for (auto& d : {one_, two_})
      if (d) {
        (void)d->RemoveFromPrefix("/sessions");
        (void)d->RemoveFromPrefix("permissionGroups/");
        d->Shutdown();
      }
  }
  std::shared_ptr<db::EtcdClient> one_, two_;
};

TEST_F(AuthEtcd, SessionsAcrossControllersRestartAndRevocation) {
  auto a = std::make_unique<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(one_),
                                                     platform::Duration(60s));
  auto b = std::make_unique<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(two_),
                                                     platform::Duration(60s));
  auto [id, token] = *a->Create(auth::User{"key-7", {"ops", "dev"}, false});
  // The stored record carries no token and lives under /sessions/<user>/<id> without a lease.
  sessions::types::Session stored;
  ASSERT_TRUE(*one_->Get("/sessions/key-7/" + id, stored));
  EXPECT_EQ(stored.Id, id);
  EXPECT_EQ(stored.User.Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_TRUE(auth::BcryptCompare(stored.HashedToken.data, token));
  // The other controller accepts it (from the store, then from its cache).
  auto ob = b->Authenticate(Bearer("key-7", id, token));
  ASSERT_TRUE(ob.ok) << (ob.err ? ob.err->text() : "");
  EXPECT_EQ(ob.user->Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_EQ(b->CachedSessions(), 1u);
  // A restarted controller accepts it too.
  a.reset();
  auto a2 = std::make_unique<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(one_),
                                                      platform::Duration(60s));
  EXPECT_TRUE(a2->Authenticate(Bearer("key-7", id, token)).ok);
  // Revoked in one: the other refuses it well before it expires.
  auto [id2, token2] = *a2->Create(auth::User{"key-70", {}, false});
  ASSERT_TRUE(b->Authenticate(Bearer("key-70", id2, token2)).ok);
  ASSERT_TRUE(a2->RevokeAllByUser("key-7"));
  EXPECT_TRUE(Eventually([&] {
    auto o = b->Authenticate(Bearer("key-7", id, token));
    return !o.ok && o.err && o.err->text() == "Session does not exist";
  }));
  // A user whose name merely begins with the revoked one keeps its session.
  EXPECT_TRUE(b->Authenticate(Bearer("key-70", id2, token2)).ok);
  EXPECT_TRUE(*one_->Get("/sessions/key-70/" + id2, stored));
}

TEST_F(AuthEtcd, ExpiredSessionsAreRefusedAndCleaned) {
  sessions::Authenticator a(std::make_shared<sessions::backends::etcdBackend>(one_), platform::Duration(300ms));
  auto [id, token] = *a.Create(auth::User{"u1", {}, false});
  auto [id2, token2] = *a.Create(auth::User{"u2", {}, false});
  // A value that does not decode is skipped by the cleaning.
  auto raw = etcd_->NewClient();
  ASSERT_TRUE(raw);
  platform::etcd::PutRequest put;
  put.key = "/sessions/u3/garbage";
  put.value = "not a record";
  ASSERT_TRUE((*raw)->Put(put));
  std::this_thread::sleep_for(400ms);
  auto o = a.Authenticate(Bearer("u1", id, token));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->text(), "Session expired");
  sessions::types::Session s;
  EXPECT_TRUE(Eventually([&] { return !*one_->Get("/sessions/u1/" + id, s); }));
  ASSERT_TRUE(a.CleanExpiredSessions());
  EXPECT_FALSE(*one_->Get("/sessions/u2/" + id2, s));
  EXPECT_EQ(one_->GetKeysWithPrefix("/sessions/")->size(), 1u);
  (void)token2;
}

TEST_F(AuthEtcd, GroupsVersionsAndChangesFromAnotherController) {
  auto backend = std::make_shared<perms::backends::DBBackend>(one_);
  auto gc1 = perms::NewGroupController(backend);
  auto gc2 = perms::NewGroupController(std::make_shared<perms::backends::DBBackend>(two_));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(gc1->Set(perms::Group{"Ops", {"p" + std::to_string(i)}}));
  backend->WaitPruned();
  auto keys = *one_->GetKeysWithPrefix("permissionGroups/ops/");
  EXPECT_EQ(keys.size(), 20u);
  for (auto& k : keys) EXPECT_EQ(k.size(), std::string("permissionGroups/ops/").size() + 19) << k;
  EXPECT_EQ((*gc1->Get("OPS"))->Permissions, std::vector<std::string>{"p24"});
  // The second controller learns of the change through the store's watch.
  EXPECT_TRUE(Eventually([&] {
    auto g = gc2->Get("ops");
    return g && *g && (*g)->Permissions == std::vector<std::string>{"p24"};
  }));
  uint64_t before = gc1->Reloads();
  ASSERT_TRUE(gc2->Set(perms::Group{"qa", {"list_vms"}}));
  EXPECT_TRUE(Eventually([&] { return gc1->Reloads() > before; }));
  EXPECT_TRUE(Eventually([&] {
    auto l = gc1->List();
    return l && l->size() == 2;
  }));
  // Names that are not one path element are refused and write nothing.
  for (std::string bad : {"a/b", "..", "../ops"}) {
    EXPECT_FALSE(gc1->Set(perms::Group{bad, {"x"}})) << bad;
    EXPECT_FALSE(gc1->Delete(bad)) << bad;
  }
  EXPECT_EQ(one_->GetKeysWithPrefix("permissionGroups/")->size(), 21u);
  ASSERT_TRUE(gc2->Delete("OPS"));
  EXPECT_TRUE(one_->GetKeysWithPrefix("permissionGroups/ops/")->empty());
  EXPECT_TRUE(Eventually([&] {
    auto g = gc1->Get("ops");
    return g && !*g;
  }));
}

}  // namespace
