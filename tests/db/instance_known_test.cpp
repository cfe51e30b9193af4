// The instance edit on keys taken as known from the client's own last commit: when another
// client changed them meanwhile, the edit must decide on what the store holds, whatever it
// decides (write, write nothing, fail), and never on the client's stale copy.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/etcd_client.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"

namespace db {
namespace {

using namespace std::chrono_literals;
using cent_common::Instance;
using cent_common::InstanceTxn;
using platform::Duration;
using platform::Result;

class InstanceKnownTest : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty());
    for (auto* c : {&mine_, &other_}) {
      auto r = ConnectEtcdClient({endpoint_}, Duration(5s), etcd::Config{}, false);
      ASSERT_TRUE(r) << r.error().text();
      *c = *r;
    }
  }
  void TearDown() override {
    for (auto* c : {mine_.get(), other_.get()})
      if (c) {
        c->Shutdown();
        c->Client->Close();
      }
  }

  // Creates the instance and its request record through `mine_`, which then knows both.
  void Create(const std::string& id, const std::string& req) {
    auto r = mine_->CreateInstance(id, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
      EXPECT_FALSE(cur);
      Instance i;
      i.InstanceID = id;
      i.State = "Scheduling";
      i.Message = "created";
      if (auto s = txn.Put("instances/" + id, i, Duration{}); !s) return std::unexpected(s.error());
      if (auto s = txn.Put(req, std::string("request"), Duration{}); !s) return std::unexpected(s.error());
      return true;
    });
    ASSERT_TRUE(r && *r);
  }
  std::optional<Instance> Stored(const std::string& id) {
    Instance i;
    auto f = other_->Get("instances/" + id, i);
    EXPECT_TRUE(f);
    if (!f || !*f) return std::nullopt;
    return i;
  }

  std::shared_ptr<EtcdClient> mine_, other_;
};

// Each case: what the other client does after the creation, the edit `mine_` then runs (with
// the request record read ahead), and what must follow. The edits decide on what they read,
// so an edit run on the stale copy ("Scheduling", "created", request present) would end
// differently.
TEST_F(InstanceKnownTest, EditsDecideOnTheStoreNotOnTheirOwnLastCommit) {
  struct Case {
    std::string name;
    std::function<void(EtcdClient&, const std::string& id, const std::string& req)> meanwhile;
    // The edit; `seen` gets the state and message it decided on (the last run's).
    std::function<Result<bool>(std::optional<Instance>&, InstanceTxn&, const std::string& req, std::string& seen)> edit;
    bool ok;       // the edit's call succeeds
    bool wrote;    // ... and reports a write
    std::string seen;
    std::optional<std::string> message;  // stored afterwards (none: no record)
  };
  auto setState = [](const std::string& state, const std::string& message) {
    return [=](EtcdClient& o, const std::string& id, const std::string&) {
      Instance i;
      i.InstanceID = id;
      i.State = state;
      i.Message = message;
      ASSERT_TRUE(o.Set("instances/" + id, i));
    };
  };
  auto nothing = [](EtcdClient&, const std::string&, const std::string&) {};
  // Appends to the message of a "Scheduling" instance; writes nothing for any other state.
  auto appendIfScheduling = [](std::optional<Instance>& cur, InstanceTxn& txn, const std::string&,
                               std::string& seen) -> Result<bool> {
    seen = cur ? cur->State + "/" + cur->Message : "absent";
    if (!cur || cur->State != "Scheduling") return false;
    Instance i = *cur;
    i.Message += "+mine";
    if (auto s = txn.Put("instances/" + i.InstanceID, i, Duration{}); !s) return std::unexpected(s.error());
    return true;
  };
  // Fails on a "Scheduling" instance, appends otherwise.
  auto failIfScheduling = [](std::optional<Instance>& cur, InstanceTxn& txn, const std::string&,
                             std::string& seen) -> Result<bool> {
    seen = cur ? cur->State + "/" + cur->Message : "absent";
    if (cur && cur->State == "Scheduling") return platform::fail("still scheduling");
    if (!cur) return false;
    Instance i = *cur;
    i.Message += "+mine";
    if (auto s = txn.Put("instances/" + i.InstanceID, i, Duration{}); !s) return std::unexpected(s.error());
    return true;
  };
  // Consumes the request record with the edit, as a start response does.
  auto consumeRequest = [](std::optional<Instance>& cur, InstanceTxn& txn, const std::string& req,
                           std::string& seen) -> Result<bool> {
    auto r = txn.Read(req);
    if (!r) return std::unexpected(r.error());
    seen = *r ? "request" : "no request";
    if (!*r || !cur) return false;
    txn.Delete(req);
    Instance i = *cur;
    i.Message += "+consumed";
    if (auto s = txn.Put("instances/" + i.InstanceID, i, Duration{}); !s) return std::unexpected(s.error());
    return true;
  };
  const Case cases[] = {
      {"unchanged", nothing, appendIfScheduling, true, true, "Scheduling/created", "created+mine"},
      {"rewritten, still writes", setState("Scheduling", "other"), appendIfScheduling, true, true,
       "Scheduling/other", "other+mine"},
      {"rewritten, now writes nothing", setState("Started", "other"), appendIfScheduling, true, false,
       "Started/other", "other"},
      {"rewritten, no longer fails", setState("Started", "other"), failIfScheduling, true, true, "Started/other",
       "other+mine"},
      {"unchanged, fails", nothing, failIfScheduling, false, false, "Scheduling/created", "created"},
      {"removed", [](EtcdClient& o, const std::string& id, const std::string&) { ASSERT_TRUE(o.Remove("instances/" + id)); },
       appendIfScheduling, true, false, "absent", std::nullopt},
      {"request consumed by another", [](EtcdClient& o, const std::string&, const std::string& req) { ASSERT_TRUE(o.Remove(req)); },
       consumeRequest, true, false, "no request", "created"},
      {"request still there", nothing, consumeRequest, true, true, "request", "created+consumed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "known-" + std::to_string(n), req = "requests/known-" + std::to_string(n);
    ++n;
    Create(id, req);
    c.meanwhile(*other_, id, req);
    std::string seen;
    auto r = mine_->EditInstance(id, [&](std::optional<Instance>& cur, InstanceTxn& txn) { return c.edit(cur, txn, req, seen); },
                                 {req});
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
    if (r) { EXPECT_EQ(*r, c.wrote); }
    EXPECT_EQ(seen, c.seen);
    auto stored = Stored(id);
    ASSERT_EQ(stored.has_value(), c.message.has_value());
    if (stored) { EXPECT_EQ(stored->Message, *c.message); }
    // A further edit after the outcome (the client's copy now current or forgotten) sees the
    // stored record too.
    std::string again;
    auto r2 = mine_->EditInstance(id, [&](std::optional<Instance>& cur, InstanceTxn&) -> Result<bool> {
      again = cur ? cur->Message : "absent";
      return false;
    });
    ASSERT_TRUE(r2);
    EXPECT_FALSE(*r2);
    EXPECT_EQ(again, stored ? stored->Message : "absent");
  }
}

// Two clients editing one instance in turns, each on its own copy of the other's last
// commit: no increment is lost.
TEST_F(InstanceKnownTest, AlternatingClientsLoseNoEdit) {
  Create("known-turns", "requests/known-turns");
  auto increment = [](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    if (!cur) return platform::fail("no instance");
    Instance i = *cur;
    i.Message = std::to_string(std::stoi(i.Message == "created" ? "0" : i.Message) + 1);
    if (auto s = txn.Put("instances/" + i.InstanceID, i, Duration{}); !s) return std::unexpected(s.error());
    return true;
  };
  for (int i = 0; i < 20; ++i) {
    auto& c = (i % 3 == 0) ? other_ : mine_;  // mine_ twice in a row, then the other
    auto r = c->EditInstance("known-turns", increment);
    ASSERT_TRUE(r && *r) << i;
  }
  EXPECT_EQ(Stored("known-turns")->Message, "20");
}

}  // namespace
}  // namespace db
