// The transactional instance edit when the store's answer to its commit comes too late: the
// commit went through, the client timed out and sent the transaction once more. The resent
// one must find that its first try committed and report the write, not apply it again.
// A loopback relay between the client and etcd holds the commit's answer past the client's
// time limit.
#include <gtest/gtest.h>

#include <string>

#include "db/etcd_client.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/tcp_relay.hpp"

namespace db {
namespace {

using namespace std::chrono_literals;
using cent_common::Instance;
using cent_common::InstanceTxn;
using platform::Duration;
using platform::Result;

class InstanceEditResendTest : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty());
    relay_ = std::make_unique<testsupport::TcpRelay>(endpoint_);
    auto direct = ConnectEtcdClient({endpoint_}, Duration(5s), etcd::Config{}, false);
    ASSERT_TRUE(direct) << direct.error().text();
    direct_ = *direct;
    // Through the relay, with a short time limit: a held answer makes the call time out.
    auto relayed = ConnectEtcdClient({relay_->endpoint()}, Duration(1s), etcd::Config{}, false);
    ASSERT_TRUE(relayed) << relayed.error().text();
    relayed_ = *relayed;
  }
  void TearDown() override {
    for (auto* c : {relayed_.get(), direct_.get()})
      if (c) {
        c->Shutdown();
        c->Client->Close();
      }
    relayed_.reset();
    direct_.reset();
    relay_.reset();
  }

  void PutInstance(const std::string& id) {
    Instance i;
    i.InstanceID = id;
    i.State = "Scheduling";
    i.Message = "0";
    ASSERT_TRUE(direct_->Set("instances/" + id, i));
  }
  Instance Stored(const std::string& id) {
    Instance i;
    auto f = direct_->Get("instances/" + id, i);
    EXPECT_TRUE(f && *f) << id;
    return i;
  }
  // The remaining seconds of a key's lease: -1 absent, 0 without lease.
  int64_t LeaseTTL(const std::string& key) {
    auto r = direct_->etcd::BaseClient::Get(key);
    EXPECT_TRUE(r);
    if (!r || r->kvs.empty()) return -1;
    if (r->kvs[0].lease == 0) return 0;
    auto ttl = direct_->Client->LeaseTimeToLive(r->kvs[0].lease, false);
    EXPECT_TRUE(ttl);
    return ttl ? ttl->TTL : -1;
  }

  std::unique_ptr<testsupport::TcpRelay> relay_;
  std::shared_ptr<EtcdClient> direct_, relayed_;
};

// Edits shaped like the controller's: a counter rewrite of the record, and the handling of a
// node's reply that consumes the request record (a second handling finds none and drops it).
TEST_F(InstanceEditResendTest, HeldCommitAnswerIsReportedNotAppliedTwice) {
  struct Case {
    std::string name;
    bool consumesRequest;
  };
  const Case cases[] = {{"rewrite", false}, {"reply", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "held-" + tc.name;
    PutInstance(id);
    ASSERT_TRUE(direct_->Set("requests/req-" + id, std::string("pending")));
    int released = relay_->HoldsReleased();
    int runs = 0;
    auto r = relayed_->EditInstance(id, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
      ++runs;
      if (!cur) return platform::fail("no instance");
      if (tc.consumesRequest) {
        auto rec = txn.Read("requests/req-" + id);
        if (!rec) return std::unexpected(rec.error());
        if (!*rec) return false;  // handled before: dropped
        txn.Delete("requests/req-" + id);
        if (auto s = txn.Put("uuid/vm-" + id, id, Duration(300s)); !s) return std::unexpected(s.error());
      }
      Instance next = *cur;
      next.Message = std::to_string(std::stoi(next.Message) + 1);
      next.State = "Started";
      if (auto s = txn.Put("instances/" + id, next, Duration{}); !s) return std::unexpected(s.error());
      // The commit that follows reaches the store; its answer is held until the client gives up.
      if (runs == 1) relay_->HoldAnswersUntilNextCall();
      return true;
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(*r) << "the first try's write is reported";
    EXPECT_EQ(relay_->HoldsReleased(), released + 1) << "the commit's answer was held past the time limit";
    EXPECT_EQ(runs, 1);
    Instance after = Stored(id);
    EXPECT_EQ(after.Message, "1");
    EXPECT_EQ(after.State, "Started");
    EXPECT_EQ(LeaseTTL("instances/" + id), 0);
    if (tc.consumesRequest) {
      EXPECT_EQ(LeaseTTL("requests/req-" + id), -1);
      int64_t ttl = LeaseTTL("uuid/vm-" + id);
      EXPECT_TRUE(ttl > 290 && ttl <= 300) << ttl;
    }
    // The marker the edit left goes by itself.
    EXPECT_GT(LeaseTTL(std::string(EtcdClient::kEditMarkerPrefix) + id), 0);
  }
}

// A later edit, without a held answer, applies normally on top; and one whose marker lease
// the store no longer knows still commits (on a new lease).
TEST_F(InstanceEditResendTest, LaterEditsApplyAndALostMarkerLeaseIsReplaced) {
  PutInstance("later");
  auto bump = [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    Instance next = *cur;
    next.Message = std::to_string(std::stoi(next.Message) + 1);
    if (auto s = txn.Put("instances/later", next, Duration{}); !s) return std::unexpected(s.error());
    return true;
  };
  auto r = relayed_->EditInstance("later", bump);
  ASSERT_TRUE(r && *r);
  auto key = direct_->etcd::BaseClient::Get(std::string(EtcdClient::kEditMarkerPrefix) + "later");
  ASSERT_TRUE(key && !key->kvs.empty());
  ASSERT_TRUE(direct_->Revoke(key->kvs[0].lease));
  r = relayed_->EditInstance("later", bump);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Stored("later").Message, "2");
  EXPECT_GT(LeaseTTL(std::string(EtcdClient::kEditMarkerPrefix) + "later"), 0);
  EXPECT_EQ(relay_->HoldsReleased(), 0);
}

}  // namespace
}  // namespace db
