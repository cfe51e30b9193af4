// The data-access object against a real etcd: gob-encoded values, optimistic transactions
// (also from two processes), leases, removal, key lists and watches.
#include "db/etcd_client.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/gob/gob.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/log_capture.hpp"

extern char** environ;

namespace db {
namespace {

using namespace std::chrono_literals;
using cent_common::DBEvent;
using cent_common::Instance;
using testsupport::EtcdServer;

using testsupport::LogCapture;
using testsupport::Lines;

std::shared_ptr<EtcdClient> Dao(const std::string& endpoint) {
  auto c = ConnectEtcdClient({endpoint}, platform::Duration(5s), etcd::Config{}, false);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

// Adds one to the counter kept in the instance's message.
cent_common::InstanceEdit Increment() {
  return [](Instance i) -> platform::Result<std::optional<Instance>> {
    i.Message = std::to_string((i.Message.empty() ? 0 : std::stoi(i.Message)) + 1);
    return std::optional<Instance>(std::move(i));
  };
}

void EditMany(EtcdClient& dao, const std::string& id, int threads, int each) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        auto r = (t % 2 == 0) ? dao.GetAndUpdateInstanceByUUID(id, Increment())
                              : dao.GetAndUpdateInstanceByVMID("uuid/vm-" + id, Increment());
        if (!r || !*r) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  if (bad) std::abort();
}

// Helper process: edits one instance from another process.
TEST(DaoHelper, Run) {
  const char* ep = std::getenv("KOVA_DAO_ENDPOINT");
  if (!ep) GTEST_SKIP() << "helper process only";
  auto dao = Dao(ep);
  ASSERT_TRUE(dao);
  EditMany(*dao, "shared", 4, 50);
}

class DaoTest : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty());
    dao_ = Dao(endpoint_);
    ASSERT_TRUE(dao_);
  }
  void TearDown() override {
    if (dao_) {
      dao_->Shutdown();
      dao_->Client->Close();
    }
  }
  void PutInstance(const std::string& id) {
    Instance i;
    i.InstanceID = id;
    i.State = std::string(cent_common::kStateScheduling);
    ASSERT_TRUE(dao_->Set("instances/" + id, i));
    ASSERT_TRUE(dao_->Set("uuid/vm-" + id, std::string(id)));
  }
  std::string Raw(const std::string& key) {
    auto r = dao_->etcd::BaseClient::Get(key);
    EXPECT_TRUE(r);
    return r && !r->kvs.empty() ? r->kvs[0].value : std::string("<absent>");
  }
  std::shared_ptr<EtcdClient> dao_;
};

TEST_F(DaoTest, SetStoresOneGobStreamAndGetDecodesIt) {
  Instance in;
  in.InstanceID = "i1";
  in.State = "Started";
  in.NodeId = "node-7";
  in.Name = "vm one";
  ASSERT_TRUE(dao_->Set("instances/i1", in));
  // The stored bytes are exactly one fresh gob stream of the record.
  std::string want;
  ASSERT_TRUE(platform::gob::Encode(want, in));
  EXPECT_EQ(Raw("instances/i1"), want);

  Instance out;
  auto f = dao_->Get("instances/i1", out);
  ASSERT_TRUE(f);
  EXPECT_TRUE(*f);
  EXPECT_TRUE(platform::reflect::DeepEqual(in, out));

  // Without a target Get is a presence test; an absent key is logged, not an error.
  LogCapture cap;
  f = dao_->Get("instances/i1", platform::reflect::Ref(platform::reflect::type_of<Instance>(), nullptr));
  ASSERT_TRUE(f);
  EXPECT_TRUE(*f);
  f = dao_->Get("instances/none", out);
  std::string log = cap.Take();
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
  EXPECT_EQ(log, "EtcdClient.Get: key: instances/none not found\n");
  // A value that does not decode counts as absent.
  ASSERT_TRUE(dao_->SetIfNotExists("plain", "not gob"));
  f = dao_->Get("plain", out);
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
}

TEST_F(DaoTest, SetIfNotExistsTable) {
  ASSERT_TRUE(dao_->Put("sine/empty", ""));
  ASSERT_TRUE(dao_->Put("sine/full", "x"));
  struct Case {
    std::string key;
    bool written;
    std::string after;
  } cases[] = {{"sine/absent", true, "new"}, {"sine/empty", true, "new"}, {"sine/full", false, "x"}};
  for (const auto& c : cases) {
    auto r = dao_->SetIfNotExists(c.key, "new");
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(*r, c.written) << c.key;
    EXPECT_EQ(Raw(c.key), c.after);
  }
  // Racing callers: exactly one writes.
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto r = dao_->SetIfNotExists("sine/race", "w" + std::to_string(i));
      if (r && *r) ++winners;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(DaoTest, InstanceUpdatesByUuidAndVmid) {
  PutInstance("u1");
  // No new instance: nothing written, succeeded.
  std::string before = Raw("instances/u1");
  auto r = dao_->GetAndUpdateInstanceByUUID("u1", [](Instance) -> platform::Result<std::optional<Instance>> {
    return std::optional<Instance>();
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Raw("instances/u1"), before);

  struct Case {
    std::string name;
    std::function<platform::Result<bool>()> call;
    std::string error;
    std::string log;
  } cases[] = {
      {"uuid absent", [&] { return dao_->GetAndUpdateInstanceByUUID("nope", Increment()); }, "Instance not nope found",
       "Instance nope not found\n"},
      {"vmid no mapping", [&] { return dao_->GetAndUpdateInstanceByVMID("uuid/none", Increment()); },
       "Instance not found",
       "Could not get instance id for VM id uuid/none value is blank or not found\nGot error Instance not found Type error\n"},
      {"edit error",
       [&] {
         return dao_->GetAndUpdateInstanceByUUID(
             "u1", [](Instance) -> platform::Result<std::optional<Instance>> { return platform::fail("refused"); });
       },
       "refused", "GetAndUpdateInstanceByUUID instance found\nEdit func returned error: refused\n"},
  };
  for (auto& c : cases) {
    LogCapture cap;
    auto res = c.call();
    std::string log = cap.Take();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().text(), c.error) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
  EXPECT_EQ(Raw("instances/u1"), before);

  r = dao_->GetAndUpdateInstanceByVMID("uuid/vm-u1", Increment());
  ASSERT_TRUE(r);
  r = dao_->GetAndUpdateInstanceByUUID("u1", Increment());
  ASSERT_TRUE(r);
  Instance out;
  ASSERT_TRUE(*dao_->Get("instances/u1", out));
  EXPECT_EQ(out.Message, "2");
  EXPECT_EQ(out.InstanceID, "u1");
}

// Two processes, four threads each, edit one instance through both entry points: no update
// is lost.
TEST_F(DaoTest, TwoProcessesEditingOneInstanceLoseNoUpdate) {
  PutInstance("shared");
  std::vector<std::string> env_s = {"KOVA_DAO_ENDPOINT=" + endpoint_};
  for (char** e = environ; *e; ++e) env_s.push_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=DaoHelper.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  EditMany(*dao_, "shared", 4, 50);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  Instance out;
  ASSERT_TRUE(*dao_->Get("instances/shared", out));
  EXPECT_EQ(out.Message, "400");
}

// Every transaction fails with a store-server error (the edited record is over the server's
// request size): 11 transactions, ten retries, then the error.
TEST_F(DaoTest, VmidUpdateRetriesStoreServerErrorsTenTimes) {
  PutInstance("big");
  int calls = 0;
  LogCapture cap;
  auto r = dao_->GetAndUpdateInstanceByVMID("uuid/vm-big", [&](Instance i) -> platform::Result<std::optional<Instance>> {
    ++calls;
    i.Message = std::string(1700 * 1024, 'x');
    return std::optional<Instance>(std::move(i));
  });
  std::string log = cap.Take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "etcdserver: request is too large");
  EXPECT_EQ(calls, 11);
  std::vector<std::string> got;
  for (auto& l : Lines(log))
    if (l.rfind("Got error ", 0) == 0) got.push_back(l);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i)
    want.push_back("Got error etcdserver: request is too large Type rpctypes.EtcdError retrying number " + std::to_string(i));
  want.push_back("Got error etcdserver: request is too large Type rpctypes.EtcdError giving up after 10 retries");
  EXPECT_EQ(got, want);
}

TEST_F(DaoTest, TtlKeysExtendRemoveAndPrefixes) {
  ASSERT_TRUE(dao_->SetWithTTL("ttl/a", std::string("A"), platform::Duration(60s)));
  auto g = dao_->etcd::BaseClient::Get("ttl/a");
  ASSERT_TRUE(g);
  int64_t lease = g->kvs.at(0).lease;
  ASSERT_NE(lease, 0);
  // Extending keeps the lease and its granted time to live; the 10 seconds are not used.
  ASSERT_TRUE(dao_->SetWithTTLOrExtend("ttl/a", std::string("A2"), platform::Duration(10s)));
  g = dao_->etcd::BaseClient::Get("ttl/a");
  EXPECT_EQ(g->kvs.at(0).lease, lease);
  auto ttl = dao_->Client->LeaseTimeToLive(lease, false, platform::etcd::CallOptions::WithTimeout(platform::Duration(5s)));
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->grantedTTL, 60);
  EXPECT_GT(ttl->TTL, 50);
  std::string v;
  ASSERT_TRUE(*dao_->Get("ttl/a", v));
  EXPECT_EQ(v, "A2");
  // A key without a lease gets a new one.
  ASSERT_TRUE(dao_->Set("ttl/b", std::string("B")));
  ASSERT_TRUE(dao_->SetWithTTLOrExtend("ttl/b", std::string("B"), platform::Duration(30s)));
  EXPECT_NE(dao_->etcd::BaseClient::Get("ttl/b")->kvs.at(0).lease, 0);

  // Removing a leased key removes it at once and revokes its lease, which removes every
  // other key on the lease shortly after.
  ASSERT_TRUE(dao_->Put("ttl/sibling", "s", etcd::PutOptions{lease, false}));
  ASSERT_TRUE(dao_->Remove("ttl/a"));
  EXPECT_EQ(Raw("ttl/a"), "<absent>");
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = Raw("ttl/sibling") == "<absent>";
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(dao_->Remove("ttl/never-there"));

  // Keys and prefix removal: a prefix without "/" also covers a key continuing it.
  for (const char* k : {"kp/a", "kp/b", "kpx", "kp/a/1"}) ASSERT_TRUE(dao_->Set(k, std::string(k)));
  auto keys = dao_->GetKeysWithPrefix("kp");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"kp/a", "kp/a/1", "kp/b", "kpx"}));
  ASSERT_TRUE(dao_->RemoveFromPrefix("kp/a"));
  EXPECT_EQ(*dao_->GetKeysWithPrefix("kp"), (std::vector<std::string>{"kp/b", "kpx"}));
  auto none = dao_->GetKeysWithPrefix("kq/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DaoTest, LeasedReadModifyWrite) {
  auto ttlOf = [&](const std::string& key) -> int64_t {
    auto g = dao_->etcd::BaseClient::Get(key);
    if (!g || g->kvs.empty() || g->kvs[0].lease == 0) return 0;
    auto t = dao_->Client->LeaseTimeToLive(g->kvs[0].lease, false,
                                           platform::etcd::CallOptions::WithTimeout(platform::Duration(5s)));
    return t ? t->grantedTTL : -1;
  };
  using Stored = std::optional<std::string>;
  // Absent key: the edit sees nothing and its value is written under a new lease.
  auto r = dao_->GetAndUpdateWithTTL(
      "rmw/a",
      [](const Stored& s) -> platform::Result<Stored> {
        EXPECT_FALSE(s);
        return Stored("one");
      },
      platform::Duration(40s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Raw("rmw/a"), "one");
  EXPECT_EQ(ttlOf("rmw/a"), 40);

  // A key changed by another writer between the edit's read and its commit: the edit runs
  // again on the new value, and only that run's value is written, leased.
  ASSERT_TRUE(dao_->Put("rmw/b", "v0"));
  int runs = 0;
  r = dao_->GetAndUpdateWithTTL(
      "rmw/b",
      [&](const Stored& s) -> platform::Result<Stored> {
        if (++runs == 1) { EXPECT_TRUE(dao_->Put("rmw/b", "other")); }
        return Stored(s.value_or("<none>") + "+1");
      },
      platform::Duration(50s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Raw("rmw/b"), "other+1");
  EXPECT_EQ(ttlOf("rmw/b"), 50);

  // Nothing to write, or a refusing edit: the stored value and its lease stay as they were.
  ASSERT_TRUE(dao_->Put("rmw/c", "kept"));
  r = dao_->GetAndUpdateWithTTL("rmw/c", [](const Stored&) -> platform::Result<Stored> { return Stored(); },
                                platform::Duration(60s));
  ASSERT_TRUE(r);
  EXPECT_EQ(Raw("rmw/c"), "kept");
  EXPECT_EQ(ttlOf("rmw/c"), 0);
  r = dao_->GetAndUpdateWithTTL(
      "rmw/a", [](const Stored&) -> platform::Result<Stored> { return platform::fail("refused"); },
      platform::Duration(60s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(Raw("rmw/a"), "one");
  EXPECT_EQ(ttlOf("rmw/a"), 40);
}

TEST_F(DaoTest, ListKeysPagesWithoutRepeating) {
  const std::string k = "lk/k";
  for (const std::string& key : {std::string("lk/a"), k, k + "/", k + "0", std::string("lk/z")})
    ASSERT_TRUE(dao_->Put(key, "v"));
  std::vector<std::string> all;
  std::string from;
  for (int page = 0; page < 10; ++page) {
    auto ch = dao_->ListKeys("lk/", from, 2);
    ASSERT_TRUE(ch);
    std::vector<std::string> got;
    while (auto key = (*ch)->Recv()) got.push_back(*key);
    if (got.empty()) break;
    all.insert(all.end(), got.begin(), got.end());
    from = got.back();
  }
  EXPECT_EQ(all, (std::vector<std::string>{"lk/a", k, k + "/", k + "0", "lk/z"}));
}

TEST_F(DaoTest, StreamObjectsDeliversEncodedValues) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dao_->Set("so/" + std::to_string(i), std::to_string(i * 10)));
  auto s = dao_->StreamObjects("so/", 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 5);
  int n = 0;
  while (auto kv = s->pairs->Recv()) {
    std::string v;
    ASSERT_TRUE(dao_->Decode(kv->Value, v));
    EXPECT_EQ(kv->Key, "so/" + std::to_string(n));
    EXPECT_EQ(v, std::to_string(n * 10));
    ++n;
  }
  EXPECT_EQ(n, 5);
  ASSERT_TRUE(s->Err);
  EXPECT_TRUE(s->Err());
}

TEST_F(DaoTest, WatchTurnsChangesIntoEvents) {
  auto ch = dao_->Watch("wa/");
  std::this_thread::sleep_for(300ms);
  LogCapture cap;
  ASSERT_TRUE(dao_->Set("wa/text", std::string("hello")));
  ASSERT_TRUE(dao_->Set("wa/zero", std::string("")));
  ASSERT_TRUE(dao_->Set("other/x", std::string("no")));
  ASSERT_TRUE(dao_->Remove("wa/text"));
  // Values of other kinds are no fault and are handed on as the record's text; a value that
  // is no stream at all is.
  Instance rec;
  rec.InstanceID = "rec-1";
  ASSERT_TRUE(dao_->Set("wa/record", rec));
  ASSERT_TRUE(dao_->Set("wa/number", int64_t(42)));
  ASSERT_TRUE(dao_->SetIfNotExists("wa/broken", "\x03\xff\xff\xff"));
  std::vector<DBEvent> got;
  while (got.size() < 6) {
    auto e = ch->RecvFor(10s);
    ASSERT_TRUE(e) << "missing event";
    got.push_back(*e);
  }
  std::string log = cap.Take();
  EXPECT_EQ(got[0].Type, "PUT");
  EXPECT_EQ(got[0].Key, "wa/text");
  EXPECT_EQ(got[0].Value, platform::Any("hello"));
  // An empty decoded text is replaced by the record in compact text form.
  EXPECT_EQ(got[1].Type, "PUT");
  ASSERT_TRUE(got[1].Value.is<std::string>());
  EXPECT_EQ(got[1].Value.as<std::string>().rfind("key: \"wa/zero\" create_revision: ", 0), 0u) << got[1].Value.as<std::string>();
  EXPECT_EQ(got[2].Type, "DELETE");
  EXPECT_EQ(got[2].Key, "wa/text");
  ASSERT_TRUE(got[2].Value.is<std::string>());
  EXPECT_EQ(got[2].Value.as<std::string>().rfind("key: \"wa/text\" mod_revision: ", 0), 0u) << got[2].Value.as<std::string>();
  for (size_t i : {3, 4, 5}) {
    EXPECT_EQ(got[i].Type, "PUT");
    ASSERT_TRUE(got[i].Value.is<std::string>());
    EXPECT_EQ(got[i].Value.as<std::string>().rfind("key: \"" + got[i].Key + "\" create_revision: ", 0), 0u)
        << got[i].Value.as<std::string>();
  }
  EXPECT_EQ(got[3].Key, "wa/record");
  EXPECT_NE(got[3].Value.as<std::string>().find("rec-1"), std::string::npos);
  // One error line, for the broken value: the deletion and the other kinds are not errors.
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("gob: "), std::string::npos) << log;
  ch->Close();
}

// A watch of deletions hands on only the removals under the prefix, in order, among writes
// before, between and after them (the store filters the writes out).
TEST_F(DaoTest, WatchDeletionsDeliversOnlyRemovals) {
  auto ch = dao_->WatchDeletions("wd/");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(dao_->Set("wd/a", std::string("1")));
  ASSERT_TRUE(dao_->Set("wd/b", std::string("2")));
  ASSERT_TRUE(dao_->Remove("wd/a"));
  ASSERT_TRUE(dao_->Set("wd/a", std::string("3")));
  ASSERT_TRUE(dao_->Set("other/x", std::string("no")));
  ASSERT_TRUE(dao_->Remove("other/x"));
  ASSERT_TRUE(dao_->Set("wd/c", std::string("4")));
  ASSERT_TRUE(dao_->RemoveFromPrefix("wd/"));
  ASSERT_TRUE(dao_->Set("wd/last", std::string("5")));
  ASSERT_TRUE(dao_->Remove("wd/last"));
  std::vector<std::string> got;
  while (got.size() < 5) {
    auto e = ch->RecvFor(10s);
    ASSERT_TRUE(e) << "missing event after " << got.size();
    EXPECT_EQ(e->Type, "DELETE") << e->Key;
    got.push_back(e->Key);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"wd/a", "wd/a", "wd/b", "wd/c", "wd/last"}));
  EXPECT_FALSE(ch->RecvFor(300ms));
  ch->Close();
}

// The watch of the data-access object outlives a member restart during which the store was
// written and compacted: re-created from the current revision, the consumer keeps getting
// events instead of waiting on a dead watch.
TEST(DaoWatch, ResumesAfterRestartAndCompaction) {
  std::string err;
  auto cluster = testsupport::EtcdCluster::Start(3, &err);
  ASSERT_TRUE(cluster) << err;
  auto dao = Dao(cluster->members[0]->endpoint());
  ASSERT_TRUE(dao);
  auto other = ConnectEtcdClient({cluster->members[1]->endpoint()}, platform::Duration(5s), etcd::Config{}, false);
  ASSERT_TRUE(other);
  auto ch = dao->Watch("rc/");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*other)->Set("rc/1", std::string("one")));
  auto e = ch->RecvFor(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Key, "rc/1");

  cluster->members[0]->Stop();
  for (int i = 2; i < 6; ++i) ASSERT_TRUE((*other)->Set("rc/" + std::to_string(i), std::string("v")));
  auto head = (*other)->etcd::BaseClient::Get("rc/5");
  ASSERT_TRUE(head);
  ASSERT_TRUE((*other)->Client->Compact(head->kvs[0].mod_revision, true,
                                        platform::etcd::CallOptions::WithTimeout(platform::Duration(5s))));
  ASSERT_TRUE(cluster->members[0]->Restart(&err)) << err;
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE((*other)->Set("rc/after", std::string("later")));
  bool seen = false;
  while (!seen) {
    auto n = ch->RecvFor(20s);
    ASSERT_TRUE(n) << "the watch went dead";
    seen = n->Key == "rc/after";
  }
  ch->Close();
  dao->Shutdown();
  (*other)->Shutdown();
}

TEST(DaoConnect, UnreachableStoreIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sevlog::SetToStderr(true);
        sevlog::SetSkipHeaders(true);
        std::string ep = "127.0.0.1:" + std::to_string(testsupport::ClosedPort());
        NewEtcdClient({ep}, platform::Duration(1s), etcd::Config{}, false);
      },
      testing::ExitedWithCode(255), "Failed to connect to etcd:  \\[127\\.0\\.0\\.1:[0-9]+\\]");
}

TEST(EtcdEndpoints, SetKeepsEveryPiece) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
  } cases[] = {{"a:1", {"a:1"}}, {"a:1,b:2", {"a:1", "b:2"}}, {"", {""}}, {"a,,b", {"a", "", "b"}}};
  for (auto& c : cases) {
    EtcdEndpoints e;
    ASSERT_TRUE(e.Set(c.text));
    EXPECT_EQ(e.list, c.list) << c.text;
  }
}

}  // namespace
}  // namespace db
