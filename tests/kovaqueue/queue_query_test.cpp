// Query and scoring: start requests on "cmd" chosen for the asking node, page by page.
#include <future>

#include "queue_support.hpp"

namespace kovaqueue::testing {
namespace {

using cent_common::QueueQuery;

QueueQuery NodeA() {
  QueueQuery q;
  q.NodeID = "node-a";
  q.Groups = {"g1", "g2"};
  q.USBDevices = {"yubikey"};
  q.Prefer = {"macos-14", "macos-14", "xcode"};
  return q;
}

TEST(QueueScoring, ScoresAndSkipsByNodeDeviceGroupAndPreference) {
  struct Case {
    std::string name;
    StartSpec spec;
    std::optional<int64_t> score;  // nullopt: not a candidate
  };
  const Case cases[] = {
      {"untargeted", {"1"}, 0},
      {"this node", {"2", "node-a"}, 10},
      {"other node", {"3", "node-b"}, std::nullopt},
      {"device offered", {"4", std::nullopt, "yubikey"}, 2},
      {"device missing", {"5", std::nullopt, "dongle"}, std::nullopt},
      {"group member", {"6", std::nullopt, std::nullopt, "g2"}, 2},
      {"not a member", {"7", std::nullopt, std::nullopt, "g9"}, std::nullopt},
      {"preferred twice", {"8", std::nullopt, std::nullopt, std::nullopt, "macos-14"}, 2},
      {"everything", {"9", "node-a", "yubikey", "g1", "xcode"}, 15},
      {"case matters", {"10", "Node-A"}, std::nullopt},
      {"empty node is absent", {"11", ""}, 0},
  };
  std::vector<KeyValue> page;
  for (auto& c : cases) {
    auto enc = Encode(Start(c.spec));
    ASSERT_TRUE(enc);
    page.push_back({"queue/cmd/ready/1000/" + c.spec.id, *enc, 1, 0});
  }
  // Not candidates: a record that is not a start request, a value that does not decode, a key
  // outside the queue range.
  auto term = std::make_shared<cent_common::TerminateVmRequest>();
  term->RequestId = "term";
  page.push_back({"queue/cmd/ready/1000/term", *Encode(term), 1, 0});
  page.push_back({"queue/cmd/ready/1000/junk", "%%%", 1, 0});
  page.push_back({"other/cmd/ready/1000/x", *Encode(Start({"x"})), 1, 0});

  auto scored = scoreTasks(page, NodeA());
  std::map<std::string, int64_t> got;
  for (auto& s : scored) got[s.task->GetRequestId()] = s.score;
  for (auto& c : cases) {
    if (c.score) {
      ASSERT_TRUE(got.count(c.spec.id)) << c.name;
      EXPECT_EQ(got[c.spec.id], *c.score) << c.name;
    } else {
      EXPECT_FALSE(got.count(c.spec.id)) << c.name;
    }
  }
  EXPECT_EQ(got.size(), 7u);
}

class QueueQueryTest : public QueueTest {
 protected:
  // Posts start requests in order; `suits(i)` decides whether request i is for node-a.
  void PostMany(HTTPQueue& q, int n, const std::function<bool(int)>& suits) {
    for (int i = 1; i <= n; ++i)
      MustPost(q, Start({"r" + std::to_string(i), suits(i) ? std::optional<std::string>("node-a")
                                                            : std::optional<std::string>("node-z")}));
  }
};

TEST_F(QueueQueryTest, ReadsTheSecondPageWhenTheFirstHoldsNoCandidate) {
  auto& m = Manager();
  auto q = Queue(m, "cmd");
  PostMany(*q, 45, [](int i) { return i == 41; });
  QueueQuery query = NodeA();
  query.ReserveTimeout = Seconds(30);
  auto r = q->Query(query);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->task);
  EXPECT_EQ(r->task->GetRequestId(), "r41");
  EXPECT_TRUE(r->id.starts_with("reserved/1000/"));
  EXPECT_GT(r->task->GetReserveExpiry(), 0);
  EXPECT_EQ(Keys("queue/cmd/reserved").size(), 1u);
  EXPECT_EQ(q->parks(), 0u);
}

// 39 or 41 requests for other nodes: nothing, at once. Exactly 40: the query reads the empty
// second page and waits there, so a suitable request posted meanwhile is returned.
TEST_F(QueueQueryTest, WaitsOnlyBehindAFullPage) {
  for (int n : {39, 41}) {
    SCOPED_TRACE(n);
    auto& m = Manager();
    auto q = Queue(m, "cmd" + std::to_string(n));
    PostMany(*q, n, [](int) { return false; });
    auto r = q->Query(NodeA());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->task, nullptr);
    EXPECT_EQ(r->id, "");
    EXPECT_EQ(q->parks(), 0u);
  }
  auto& m = Manager();
  auto q = Queue(m, "cmd40");
  PostMany(*q, 40, [](int) { return false; });
  auto fut = std::async(std::launch::async, [&] { return q->Query(NodeA()); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  MustPost(*q, Start({"late", "node-a"}));
  auto r = fut.get();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->task);
  EXPECT_EQ(r->task->GetRequestId(), "late");
}

TEST_F(QueueQueryTest, FullPageWithoutCandidatesWaitsForItsTimerAndNeverSpins) {
  // The requests are posted before the querying manager starts watching, so that no late
  // event of a post wakes the parked query a further time.
  PostMany(*Queue(Manager(), "cmd"), 40, [](int) { return false; });
  QueueTimings t;
  t.waitTime = Seconds(3);  // leaves a loaded machine time to rewrite the key before the timer
  auto& m = Manager(t);
  auto q = Queue(m, "cmd");
  auto fut = std::async(std::launch::async, [&] { return q->Query(NodeA()); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  // A rewrite of a ready key keeps 40 keys: the query reads the pages again and parks again.
  auto head = q->Get();
  ASSERT_TRUE(head && head->task);
  ASSERT_TRUE(q->AddTimeout({head->id, Seconds(1)}));
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->task, nullptr);
  EXPECT_EQ(q->parks(), 2u);
}

TEST_F(QueueQueryTest, ACandidateOnTheFirstPageWinsOverABetterOneLater) {
  auto& m = Manager();
  auto q = Queue(m, "cmd");
  // Page 1: 39 for other nodes and one untargeted (score 0); page 2: one for node-a (10).
  for (int i = 1; i <= 40; ++i)
    MustPost(*q, Start({"p" + std::to_string(i), i == 20 ? std::nullopt : std::optional<std::string>("node-z")}));
  MustPost(*q, Start({"best", "node-a"}));
  auto r = q->Query(NodeA());
  ASSERT_TRUE(r && r->task);
  EXPECT_EQ(r->task->GetRequestId(), "p20");
  // On one page the higher score wins whatever the key order.
  auto r2 = q->Query(NodeA());
  ASSERT_TRUE(r2 && r2->task);
  EXPECT_EQ(r2->task->GetRequestId(), "best");
}

TEST_F(QueueQueryTest, EmptyQueueWokenByASuitableOrUnsuitablePost) {
  auto& m = Manager();
  auto q = Queue(m, "cmd");
  // Unsuitable: the woken query re-reads, finds no candidate on a short page, answers nothing.
  auto fut = std::async(std::launch::async, [&] { return q->Query(NodeA()); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  MustPost(*q, Start({"for-b", "node-b"}));
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->task, nullptr);
  ASSERT_TRUE(q->Purge());
  // Suitable: returned at once.
  auto fut2 = std::async(std::launch::async, [&] { return q->Query(NodeA()); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  MustPost(*q, Start({"for-a", "node-a"}));
  auto r2 = fut2.get();
  ASSERT_TRUE(r2 && r2->task);
  EXPECT_EQ(r2->task->GetRequestId(), "for-a");
}

TEST_F(QueueQueryTest, AQueryAfterAPurgeDoesNotSeeThePurgedTasks) {
  QueueTimings t;
  t.waitTime = Seconds(10);
  auto rt = std::make_shared<Runtime>(2);
  // Without a watch, the purge itself must tell the queue's index that its keys went.
  auto q = HTTPQueue::NewHTTPQueue("cmd", backend_, rt, t);
  q->MarkWatchReady();
  MustPost(*q, Start({"for-b", "node-b"}));
  ASSERT_EQ(q->Query(NodeA())->task, nullptr);  // a page with no candidate for node-a
  ASSERT_TRUE(q->Purge());
  auto fut = std::async(std::launch::async, [&] { return q->Query(NodeA()); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; })) << "answered from the purged task";
  MustPost(*q, Start({"for-a", "node-a"}));
  auto r = fut.get();
  ASSERT_TRUE(r && r->task);
  EXPECT_EQ(r->task->GetRequestId(), "for-a");
  q->Stop();
  rt->Stop();
}

TEST_F(QueueQueryTest, NeverReturnsARecordThatIsNotAStartRequest) {
  auto& m = Manager();
  auto q = Queue(m, "cmd");
  auto term = std::make_shared<cent_common::TerminateVmRequest>();
  term->RequestId = "term";
  MustPost(*q, term);
  MustPost(*q, Start({"start"}));
  auto r = q->Query(NodeA());
  ASSERT_TRUE(r && r->task);
  EXPECT_EQ(r->task->GetRequestId(), "start");
  auto r2 = q->Query(NodeA());
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->task, nullptr);
  EXPECT_EQ(Keys("queue/cmd/ready").size(), 1u);
}

// Many queries and one request each: every request goes to exactly one node.
TEST_F(QueueQueryTest, ConcurrentQueriesTakeEachRequestOnce) {
  // Every query must still wait when the last one parks: with the default 10 s wait, a store
  // that stalled for seconds on a loaded machine let the first ones end before the last
  // parked.
  QueueTimings t;
  t.waitTime = Seconds(30);
  auto& m = Manager(t);
  auto q = Queue(m, "cmd");
  constexpr int kNodes = 24;
  std::vector<std::future<TaskResult>> futs;
  for (int i = 0; i < kNodes; ++i)
    futs.push_back(std::async(std::launch::async, [&] { return q->Query(NodeA()); }));
  ASSERT_TRUE(Eventually([&] { return q->parked() == kNodes; }));
  for (int i = 0; i < kNodes; ++i) MustPost(*q, Start({"s" + std::to_string(i)}));
  std::set<std::string> got;
  int empty = 0;
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_TRUE(r);
    if (r->task)
      EXPECT_TRUE(got.insert(r->task->GetRequestId()).second);
    else
      ++empty;
  }
  // Queries that lost every race answer nothing; nothing is handed out twice, and whatever
  // is not handed out is still ready.
  EXPECT_EQ(got.size() + Keys("queue/cmd/ready").size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(Keys("queue/cmd/reserved").size(), got.size());
}

}  // namespace
}  // namespace kovaqueue::testing
