// The store client base against a real etcd: connect probing, the time-limit retry (with
// the server stopped and continued), paging, streams, counts, leases and defragmentation.
#include "db/etcd/base_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/log_capture.hpp"

namespace db::etcd {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

using testsupport::LogCapture;
using testsupport::Lines;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t CountLine(const std::string& log, const std::string& line) {
  size_t n = 0;
  for (auto& l : Lines(log))
    if (l == line) ++n;
  return n;
}

std::unique_ptr<BaseClient> Connected(const std::vector<std::string>& endpoints, platform::Duration timeout = platform::Duration(5s)) {
  Config cfg;
  cfg.Client.endpoints = endpoints;
  cfg.Client.dial_timeout = platform::Duration(1s);
  cfg.RequestTimeout = timeout;
  auto b = std::make_unique<BaseClient>(cfg);
  auto s = b->Connect();
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return nullptr;
  return b;
}

class BaseClientTest : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty());
    b_ = Connected({endpoint_});
    ASSERT_TRUE(b_);
  }
  void TearDown() override {
    if (b_ && b_->Client) b_->Client->Close();
  }
  void PutAll(const std::vector<std::string>& keys) {
    for (auto& k : keys) ASSERT_TRUE(b_->Put(k, "v:" + k));
  }
  std::unique_ptr<BaseClient> b_;
};

TEST_F(BaseClientTest, EmptyPrefixReadsNothingAndLeavesTheMap) {
  std::map<std::string, std::string> out = {{"keep", "me"}};
  auto last = b_->GetManyByPrefix("nothing-here/", out, 10);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"keep", "me"}}));
  auto s = b_->StreamObjects("nothing-here/", 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 0);
  EXPECT_FALSE(s->stream.items->Recv().has_value());
  EXPECT_TRUE(s->stream.Err());
  auto n = b_->Count("nothing-here/");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// Paging continues at the next key in byte order, also when that key is the last one
// followed by a zero byte, "/" or "0".
TEST_F(BaseClientTest, PagingNeitherRepeatsNorSkips) {
  const std::string k = "pg/k";
  std::vector<std::string> keys = {"pg/a", k, k + std::string(1, '\0'), k + "/", k + "/x", k + "0", "pg/l"};
  PutAll(keys);
  for (int64_t limit : {1, 2, 3, 0}) {
    std::map<std::string, std::string> out;
    std::vector<std::string> order;
    auto last = b_->GetManyByPrefix("pg/", out, limit);
    ASSERT_TRUE(last);
    while (!last->empty()) {
      order.push_back(*last);
      last = b_->GetMoreFromPrefix("pg/", *last, out, limit);
      ASSERT_TRUE(last);
    }
    std::vector<std::string> got;
    for (auto& [key, v] : out) {
      got.push_back(key);
      EXPECT_EQ(v, "v:" + key);
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << "limit " << limit;
    size_t pages = limit > 0 ? (keys.size() + limit - 1) / limit : 1;
    EXPECT_EQ(order.size(), pages) << "limit " << limit;
    EXPECT_EQ(order.back(), sorted.back());
  }
}

TEST_F(BaseClientTest, StreamsOverOneBatchAndOneBatchPlusOne) {
  struct Case {
    std::string prefix;
    int keys;
    int64_t batch;
  } cases[] = {{"st1/", 5, 5}, {"st2/", 6, 5}, {"st3/", 7, 2}, {"st4/", 3, 0}, {"st5/", 1, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (int i = 0; i < c.keys; ++i) keys.push_back(c.prefix + std::to_string(i));
    PutAll(keys);
    auto s = b_->StreamObjects(c.prefix, c.batch);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, c.keys);
    std::vector<std::string> got;
    while (auto kv = s->stream.items->Recv()) {
      got.push_back(kv->Key);
      EXPECT_EQ(kv->Value, "v:" + kv->Key);
    }
    EXPECT_EQ(got, keys) << c.prefix;
    EXPECT_TRUE(s->stream.Err());
    auto ks = b_->StreamKeysWithPrefix(c.prefix, c.batch);
    ASSERT_TRUE(ks);
    std::vector<std::string> gotk;
    while (auto key = ks->items->Recv()) gotk.push_back(*key);
    EXPECT_EQ(gotk, keys) << c.prefix;
  }
}

TEST_F(BaseClientTest, AbandonedStreamStopsItsProducer) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("ab/" + std::to_string(100 + i));
  PutAll(keys);
  for (int round = 0; round < 3; ++round) {
    auto s = b_->StreamObjects("ab/", 3);
    ASSERT_TRUE(s);
    auto first = s->stream.items->Recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Key, "ab/100");
    s->stream.items->Close();
    // Dropping the handles joins the producer; this must not hang.
  }
  auto n = b_->Count("ab/");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20);
}

TEST_F(BaseClientTest, DeleteFromPrefixCountAndLeases) {
  PutAll({"dp/a", "dp/ab", "dp/b", "dpx"});
  ASSERT_TRUE(b_->DeleteFromPrefix("dp/a"));
  std::map<std::string, std::string> out;
  ASSERT_TRUE(b_->GetManyByPrefix("dp", out, 0));
  std::vector<std::string> left;
  for (auto& [k, v] : out) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"dp/b", "dpx"}));
  EXPECT_EQ(*b_->Count("dp"), 2);

  // The fraction of the time to live is dropped: 1.9 s asks for a lease of 1 s, under a
  // second for 0 s (the server raises both to its minimum).
  struct Case {
    platform::Duration ttl;
    int64_t granted;
  } cases[] = {{platform::Duration(1900ms), 1}, {platform::Duration(900ms), 0}, {platform::Duration(60s), 60}};
  for (const auto& c : cases) {
    ASSERT_TRUE(b_->PutWithTTL("ttl/k", "v", c.ttl));
    auto g = b_->Get("ttl/k");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->kvs.size(), 1u);
    int64_t lease = g->kvs[0].lease;
    ASSERT_NE(lease, 0);
    auto ttl = b_->Client->LeaseTimeToLive(lease, false, platform::etcd::CallOptions::WithTimeout(platform::Duration(5s)));
    ASSERT_TRUE(ttl);
    if (c.granted >= 2) {
      EXPECT_EQ(ttl->grantedTTL, c.granted);
    } else {
      EXPECT_LE(ttl->grantedTTL, 2);  // raised by the server to its minimum lease
    }
  }
  auto g = b_->Grant(30);
  ASSERT_TRUE(g);
  auto ka = b_->KeepAliveOnce(g->ID);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->TTL, 30);
  ASSERT_TRUE(b_->Revoke(g->ID));
  ka = b_->KeepAliveOnce(g->ID);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->TTL, 0);
}

TEST(BaseClientConnect, ProbesEndpointsInOrder) {
  std::string err;
  auto s = EtcdServer::Start({}, &err);
  ASSERT_TRUE(s) << err;
  std::string dead1 = "127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  std::string dead2 = "127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  {
    LogCapture cap;
    Config cfg;
    cfg.Client.endpoints = {dead1, s->endpoint(), dead2};
    BaseClient b(cfg);
    b.ProbeTimeout = platform::Duration(1s);
    auto st = b.Connect();
    std::string log = cap.Take();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(log, "");
    EXPECT_TRUE(b.Put("probe", "ok"));
    b.Client->Close();
  }
  {
    Config cfg;
    cfg.Client.endpoints = {dead1, dead2, "127.0.0.1:" + std::to_string(testsupport::ClosedPort())};
    BaseClient b(cfg);
    b.ProbeTimeout = platform::Duration(1s);
    auto st = b.Connect();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kEtcdUnreachableError));
    EXPECT_EQ(st.error().text(), "Etcd endpoint at " + dead1 + " is unreachable\nEtcd endpoint at " + dead2 +
                                     " is unreachable\nEtcd endpoint at " + cfg.Client.endpoints[2] + " is unreachable");
  }
  {
    BaseClient b(Config{});
    auto st = b.Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "etcdclient: no available endpoints");
    EXPECT_EQ(b.Client, nullptr);
  }
}

// The client-side time limit: the server is stopped (SIGSTOP) so that requests hang, and
// continued (SIGCONT) during the second attempt, or only after both.
TEST(BaseClientTimeout, RetriesOnceAfterClientSideTimeout) {
  std::string err;
  auto s = EtcdServer::Start({}, &err);
  ASSERT_TRUE(s) << err;
  auto b = Connected({s->endpoint()}, platform::Duration(1s));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Put("t/k", "before"));
  sevlog::SetVerbosity("2");

  // Continued during the second attempt: the second result comes back, no error line. The
  // server is continued as soon as the retry is announced (not after a fixed sleep, which a
  // loaded machine can stretch past the second attempt), and this client's limit leaves a
  // continued server ample time to answer the second attempt.
  auto slow = Connected({s->endpoint()}, platform::Duration(4s));
  ASSERT_TRUE(slow);
  {
    LogCapture cap;
    const int64_t infos = sevlog::Stats.Info.Lines();
    s->Pause();
    std::atomic<bool> returned{false};
    std::thread resume([&] {
      while (!returned && sevlog::Stats.Info.Lines() == infos) std::this_thread::sleep_for(5ms);
      s->Resume();
    });
    auto g = slow->Get("t/k");
    returned = true;
    resume.join();
    std::string log = cap.Take();
    ASSERT_TRUE(g) << g.error().text() << "\n" << log << "\netcd log:\n" << ReadAll(s->log_file_);
    ASSERT_EQ(g->kvs.size(), 1u);
    EXPECT_EQ(g->kvs[0].value, "before");
    EXPECT_EQ(CountLine(log, "etcd action client side timeout"), 1u) << log;
    EXPECT_EQ(CountLine(log, "Retrying request to DB"), 1u) << log;
    EXPECT_EQ(CountLine(log, "Multiple consecutive client side etcd timeouts ocurred"), 0u) << log;
  }
  // Stopped through both attempts: the time-out error, logged.
  {
    LogCapture cap;
    s->Pause();
    auto p = b->Put("t/k", "during");
    s->Resume();
    std::string log = cap.Take();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(platform::etcd::kDeadlineExceeded));
    EXPECT_EQ(p.error().text(), "context deadline exceeded");
    EXPECT_EQ(CountLine(log, "etcd action client side timeout"), 2u) << log;
    EXPECT_EQ(CountLine(log, "Retrying request to DB"), 1u) << log;
    EXPECT_EQ(CountLine(log, "Multiple consecutive client side etcd timeouts ocurred"), 1u) << log;
  }
  sevlog::SetVerbosity("0");
  auto g = slow->Get("t/k");
  ASSERT_TRUE(g) << g.error().text();
  b->Client->Close();
  slow->Client->Close();
}

// A page that cannot be read after the first ends the stream with an error the consumer
// sees, not with what looks like a complete result.
TEST(BaseClientTimeout, StreamFailureAfterFirstPageReachesTheConsumer) {
  std::string err;
  auto s = EtcdServer::Start({}, &err);
  ASSERT_TRUE(s) << err;
  auto b = Connected({s->endpoint()}, platform::Duration(300ms));
  ASSERT_TRUE(b);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(b->Put("sf/" + std::to_string(i), "v"));
  LogCapture cap;
  auto st = b->StreamObjects("sf/", 2);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 9);
  auto first = st->stream.items->Recv();
  ASSERT_TRUE(first);
  s->Pause();
  int got = 1;
  while (st->stream.items->Recv()) ++got;
  s->Resume();
  std::string log = cap.Take();
  EXPECT_LT(got, 9);
  auto e = st->stream.Err();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "context deadline exceeded");
  EXPECT_EQ(CountLine(log, "context deadline exceeded"), 1u) << log;
  b->Client->Close();
}

TEST(BaseClientDefrag, DefragmentsEveryMemberOfACluster) {
  std::string err;
  auto cluster = testsupport::EtcdCluster::Start(3, &err);
  ASSERT_TRUE(cluster) << err;
  auto b = Connected(cluster->endpoints());
  ASSERT_TRUE(b);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b->Put("df/" + std::to_string(i), std::string(1000, 'x')));
  ASSERT_TRUE(b->DeleteFromPrefix("df/"));
  LogCapture cap;
  auto d = b->Defrag();
  std::string log = cap.Take();
  ASSERT_TRUE(d) << d.error().text();
  auto ml = b->Client->MemberList(platform::etcd::CallOptions::WithTimeout(platform::Duration(5s)));
  ASSERT_TRUE(ml);
  ASSERT_EQ(ml->members.size(), 3u);
  for (const auto& m : ml->members) {
    EXPECT_EQ(CountLine(log, "Member urls[" + m.clientURLs.at(0) + "]"), 1u) << log;
    EXPECT_EQ(CountLine(log, "Defragging " + m.clientURLs.at(0)), 1u) << log;
  }
  // A member that lists no client URL (added, never started) is skipped; the others are
  // defragmented and the whole succeeds.
  // The store accepts a new member only once every member has been connected for a while.
  std::string peer = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  auto added = b->Client->MemberAdd({peer}, true, platform::etcd::CallOptions::WithTimeout(platform::Duration(10s)));
  for (int i = 0; i < 40 && !added && added.error().text() == "etcdserver: unhealthy cluster"; ++i) {
    std::this_thread::sleep_for(500ms);
    added = b->Client->MemberAdd({peer}, true, platform::etcd::CallOptions::WithTimeout(platform::Duration(10s)));
  }
  ASSERT_TRUE(added) << added.error().text();
  LogCapture cap1;
  auto d1 = b->Defrag();
  std::string log1 = cap1.Take();
  ASSERT_TRUE(d1) << d1.error().text();
  EXPECT_EQ(CountLine(log1, "Member urls[]"), 1u) << log1;
  size_t defragging = 0;
  for (auto& l : Lines(log1))
    if (l.rfind("Defragging ", 0) == 0) ++defragging;
  EXPECT_EQ(defragging, 3u) << log1;

  // A member that cannot be reached fails the defragmentation at once, with the logged line;
  // the members after it are not defragmented.
  testsupport::EtcdServer& down = *cluster->members[2];
  down.Stop();
  LogCapture cap2;
  auto d2 = b->Defrag();
  std::string log2 = cap2.Take();
  ASSERT_FALSE(d2);
  const platform::etcd::Member* dm = nullptr;
  for (const auto& m : ml->members)
    if (m.name == down.name()) dm = &m;
  ASSERT_NE(dm, nullptr);
  std::string head = platform::Sprintf("Error while defragging %d %s %s*status.Error rpc error: code = Unavailable desc = ",
                                       dm->ID, dm->name, dm->clientURLs.at(0));
  size_t error_lines = 0;
  for (auto& l : Lines(log2))
    if (l.rfind("Error while defragging ", 0) == 0) {
      ++error_lines;
      EXPECT_EQ(l.rfind(head, 0), 0u) << l;
    }
  EXPECT_EQ(error_lines, 1u) << log2;
  b->Client->Close();
}

}  // namespace
}  // namespace db::etcd
