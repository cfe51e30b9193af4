// Template distribution against a real etcd and the real queue: which nodes are asked, the
// records and their leases, replies and progress through the worker loop, the listing, the
// events at a Go receiver, and the JSON view and stored records checked with Go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cent_common/go_peer.hpp"
#include "controller_fixture.hpp"
#include "eventLog/eventLog.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/encoding.hpp"
#include "kovaqueue/queue.hpp"
#include "platform/json/json.hpp"
#include "support/event_receiver.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace controllertest;
using cent_common::PullTemplateRequest;
using cent_common::PullTemplateResponse;
using cent_common::RequestProgressUpdate;
using controller::DistributeRequestStatus;
using controller::DistributeTemplateNodeStatus;
using controller::Node;
using platform::Time;

// Each test stores a small fleet, builds a controller with a fixed clock, distributes a template
// and reads the outcome back from etcd, the node queues and the event receiver. A distribution
// leaves a request record at dist_request/ID, one entry at dist_request/ID/NODE for each node
// asked, and a pull request on that node's queue. Node replies then change the entries, either
// through the "controller" queue, which needs Listen first, or by calling the handlers directly.
// The receiver is shared by the whole suite, so a test counts only events from base_ onward.
class DistributionTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    http_clients::SetClientConfiguration({});
    rx_ = new testsupport::EventReceiver();
    std::string url = rx_->url() + "/log/event";
    // The lambda holds its own copy of the URL, so asking for the address never touches rx_, which
    // is deleted at the end of the suite.
    eventLog::MakeAgent([url] { return url; });
  }
  static void TearDownTestSuite() {
    delete rx_;
    ControllerTest::TearDownTestSuite();
  }

  void SetUp() override {
    ControllerTest::SetUp();
    // The receiver outlives a single test and keeps what it accepted. Remembering the count here
    // lets Events skip what earlier tests sent.
    base_ = rx_->Accepted().size();
  }

  // a, b: active members of g; c: active, no group; d: unhealthy member; e: member not heard
  // from for an hour (shown Offline).
  void StoreFleet() {
    cent_common::NodeGroup g;
    g.GroupId = "g";
    g.GroupName = "group g";
    ASSERT_TRUE(dao_->Set("groups/g", g));
    struct N {
      const char* id;
      const char* state;
      bool member;
      int64_t age;
    } fleet[] = {{"a", "Active", true, 0}, {"b", "Active", true, 0}, {"c", "Active", false, 0},
                 {"d", "Unhealthy", true, 0}, {"e", "Active", true, 3600}};
    for (const auto& f : fleet) {
      Node n;
      n.NodeID = f.id;
      n.State = f.state;
      // The age is subtracted from kNow, so "e" is stamped 3600 s in the past while its stored
      // State still says "Active". Only comparing the timestamp with the controller's clock can
      // rule it out, so a test must run the controller at or near kNow.
      n.Timestamp = kNow.Add(Duration(-f.age * Duration::Second));
      // Membership lives in the node's own record, as a copy of the group. The record under
      // groups/ lists no members.
      if (f.member) n.Config.Membership.push_back(g);
      ASSERT_TRUE(dao_->Set(std::string("nodes/") + f.id, n));
    }
  }

  std::shared_ptr<controller::Controller> MakeAt(Time now) {
    controller::Config cfg;
    cfg.RemoteRegistryAddress = "http://registry.example:8089";
    // The two registry addresses differ on purpose: pull requests must carry the remote one, and a
    // mix-up would show in the RegistryAddr check.
    cfg.LocalRegistryAddress = "http://127.0.0.1:8085";
    auto c = Make(cfg);
    // Replacing Now fixes both the time written to a request and the node ages seen by the
    // controller. A failed Make gives null, which callers must assert on before use.
    if (c) c->Now = [now] { return now; };
    return c;
  }

  // The pull requests with request id r waiting on node n's queue.
  std::vector<std::shared_ptr<const PullTemplateRequest>> Pulls(controller::Controller& c, const std::string& n,
                                                                const std::string& r) {
    auto q = std::dynamic_pointer_cast<kovaqueue::HTTPQueue>(c.queueManager->GetQueue(n));
    EXPECT_TRUE(q);
    std::vector<std::shared_ptr<const PullTemplateRequest>> out;
    // ASSERT macros return void and cannot be used in a function with a result, so the helpers
    // here record a failure with EXPECT and then return early.
    if (!q) return out;
    auto all = q->GetAll();
    EXPECT_TRUE(all);
    if (!all) return out;
    for (const auto& [key, task] : *all) {
      auto p = std::dynamic_pointer_cast<const PullTemplateRequest>(task);
      // Pull requests from earlier distributions stay on a node's queue when no node takes them,
      // so the request id is needed to tell them apart. Tasks of other types fail the cast and are
      // skipped.
      if (p && p->RequestId == r) out.push_back(p);
    }
    return out;
  }

  std::set<std::string> EntryNodes(const std::string& r) {
    // The trailing slash keeps the request record itself out of the result, as well as any id that
    // merely starts with r. For "dist_request/R/a" the part kept is "a".
    auto keys = dao_->GetKeysWithPrefix("dist_request/" + r + "/");
    EXPECT_TRUE(keys);
    std::set<std::string> out;
    if (keys)
      for (auto& k : *keys) out.insert(k.substr(("dist_request/" + r + "/").size()));
    return out;
  }

  DistributeTemplateNodeStatus Entry(const std::string& r, const std::string& n) {
    DistributeTemplateNodeStatus e;
    auto got = dao_->Get("dist_request/" + r + "/" + n, e);
    EXPECT_TRUE(got && *got) << r << "/" << n;
    return e;
  }

  // Remaining seconds of the lease that holds key (0 when none).
  int64_t LeaseTTL(const std::string& key) {
    // The base class Get returns the raw key-value with its lease id, which the typed Get used in
    // Entry does not hand out. In etcd a lease id of 0 means the key has no lease and never
    // expires.
    auto r = dao_->db::etcd::BaseClient::Get(key);
    if (!r || r->kvs.empty() || r->kvs[0].lease == 0) return 0;
    auto ttl = dao_->Client->LeaseTimeToLive(r->kvs[0].lease, false);
    return ttl ? ttl->TTL : 0;
  }

  std::vector<nlohmann::json> Events(const std::string& name) {
    std::vector<nlohmann::json> out;
    auto all = rx_->Accepted();
    for (size_t i = base_; i < all.size(); ++i) {
      const auto& e = all[i];
      auto j = nlohmann::json::parse(e.body);
      // An event without a name reads as an empty string here instead of throwing, so it is passed
      // over.
      if (j.value("name", "") == name) out.push_back(j);
    }
    return out;
  }

  // Posts a node reply on "controller" and waits until a worker has taken it off the queue.
  void Reply(controller::Controller& c, std::shared_ptr<cent_common::Task> t) {
    auto q = std::dynamic_pointer_cast<kovaqueue::HTTPQueue>(c.queueManager->GetQueue("controller"));
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Post(cent_common::PostRequest{t, Duration{}}));
    // The wait ends only when the whole queue is empty, so without running workers it times out.
    // Waiting after each post also means that consecutive replies are taken in the order the test
    // sends them.
    ASSERT_TRUE(Eventually([&] {
      auto all = q->GetAll();
      return all && all->empty();
    }));
  }

  static inline testsupport::EventReceiver* rx_ = nullptr;
  size_t base_ = 0;
};

// Status 0 is success and anything else a failure. With err left null, a failed reply carries no
// text of its own and the entry gets the general "Node returned an error".
std::shared_ptr<PullTemplateResponse> PullReply(const std::string& r, const std::string& node, int64_t status,
                                                std::shared_ptr<cent_common::GoError> err = nullptr) {
  auto p = std::make_shared<PullTemplateResponse>();
  p->RequestId = r;
  p->NodeId = node;
  p->RequestStatus = status;
  p->Err = std::move(err);
  return p;
}

std::shared_ptr<RequestProgressUpdate> Progress(const std::string& r, const std::string& node, float progress) {
  auto p = std::make_shared<RequestProgressUpdate>();
  p->RequestId = "progress-" + node;
  // The distribution is found through OrigRequestID together with NodeID. RequestId is the
  // report's own id and deliberately matches no distribution.
  p->OrigRequestID = r;
  p->NodeID = node;
  p->Progress = progress;
  return p;
}

TEST_F(DistributionTest, AsksTheActiveCandidates) {
  StoreFleet();
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::optional<std::string> group;
    List nodes;
    // Candidates are counted before nodes are ruled out. "listed" names five nodes, so five are
    // recorded, but only a and c are asked: "unknown" has no record, d is unhealthy and e is
    // offline. "listed members of g" keeps both names as candidates, yet asks only a because c is
    // not in g.
    size_t candidates;
    std::set<std::string> asked;
  } cases[] = {
      {"all nodes", std::nullopt, std::nullopt, 5, {"a", "b", "c"}},
      {"all members of g", "g", std::nullopt, 5, {"a", "b"}},
      {"listed", std::nullopt, List({"c", "a", "unknown", "d", "e"}), 5, {"a", "c"}},
      {"listed members of g", "g", List({"c", "a"}), 2, {"a"}},
      {"empty list", std::nullopt, List(std::vector<std::string>{}), 0, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c->DistributeTemplateToNodes("tmpl-1", std::string("v2"), uint64_t(7), k.group, k.nodes);
    ASSERT_TRUE(r) << r.error().text();
    DistributeRequestStatus req;
    // Comparing with true demands both that the read succeeded and that the key was found.
    ASSERT_EQ(dao_->Get("dist_request/" + *r, req), true);
    EXPECT_EQ(req.ID, *r);
    EXPECT_EQ(req.TemplateID, "tmpl-1");
    EXPECT_EQ(req.Tag, std::optional<std::string>("v2"));
    EXPECT_EQ(req.Version, std::optional<uint64_t>(7));
    EXPECT_EQ(req.Time.UnixSec(), kNow.UnixSec());
    EXPECT_EQ(req.NodeStatus.size(), k.candidates);
    // The bound is 35940 s: ten hours, less a minute for the time that passes between granting the
    // lease and reading it.
    EXPECT_GT(LeaseTTL("dist_request/" + *r), 10 * 3600 - 60);
    EXPECT_EQ(EntryNodes(*r), k.asked);
    for (const char* n : {"a", "b", "c", "d", "e"}) {
      auto pulls = Pulls(*c, n, *r);
      if (!k.asked.count(n)) {
        EXPECT_TRUE(pulls.empty()) << n;
        continue;
      }
      ASSERT_EQ(pulls.size(), 1u) << n;
      EXPECT_EQ(pulls[0]->RegistryAddr, "http://registry.example:8089");
      EXPECT_EQ(pulls[0]->TemplateId, "tmpl-1");
      EXPECT_EQ(pulls[0]->Tag, std::optional<std::string>("v2"));
      EXPECT_EQ(pulls[0]->Version, std::optional<uint64_t>(7));
      EXPECT_FALSE(pulls[0]->NodeId.has_value());
      auto e = Entry(*r, n);
      EXPECT_EQ(e.NodeID, n);
      EXPECT_FALSE(e.Status);
      EXPECT_EQ(e.Error, "");
      EXPECT_EQ(e.Progress, 0.0f);
      EXPECT_GT(LeaseTTL("dist_request/" + *r + "/" + n), 10 * 3600 - 60);
    }
  }
  // The empty list still recorded its request, yet shows no status.
  testsupport::LogCapture log;
  auto all = c->GetAllDistributeStatuses();
  ASSERT_TRUE(all);
  // Five requests were recorded, but the one with the empty list has no node entries and is left
  // out, which leaves four.
  EXPECT_EQ(all->size(), 4u);
  EXPECT_NE(log.Take().find("GetDistributeStatus: No nodes related to request found"), std::string::npos);

  // One event per distribution, with its optional values, or null when absent.
  ASSERT_TRUE(Eventually([&] { return Events("DistributeTemplateToNodes").size() == std::size(cases); }));
  auto ev = Events("DistributeTemplateToNodes");
  std::set<std::string> groups;
  for (const auto& e : ev) {
    EXPECT_EQ(e["type"], "apiAction");
    EXPECT_EQ(e["sub_type"], "templateAction");
    EXPECT_EQ(e["template_id"], "tmpl-1");
    EXPECT_EQ(e["tag"], "v2");
    EXPECT_EQ(e["version"], 7);
    EXPECT_TRUE(e.contains("request_id"));
    // dump keeps a JSON null apart from a string: null becomes the text null, while the group
    // becomes "g" with its quotes. An event sent with the text "null" would therefore not pass.
    groups.insert(e["group_id"].dump());
  }
  EXPECT_EQ(groups, (std::set<std::string>{"null", "\"g\""}));
  auto r = c->DistributeTemplateToNodes("tmpl-2", std::nullopt, std::nullopt, std::nullopt, List({"a"}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(Eventually([&] { return Events("DistributeTemplateToNodes").size() == std::size(cases) + 1; }));
  for (const auto& e : Events("DistributeTemplateToNodes"))
    if (e["request_id"] == *r) {
      EXPECT_TRUE(e["tag"].is_null());
      EXPECT_TRUE(e["version"].is_null());
      EXPECT_TRUE(e["group_id"].is_null());
    }
}

TEST_F(DistributionTest, UnknownGroupWritesNothing) {
  StoreFleet();
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  auto r = c->DistributeTemplateToNodes("tmpl-1", std::nullopt, std::nullopt, std::string("nope"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(controller::kNoSuchGroupError));
  EXPECT_EQ(r.error().text(), "No such group nope");
  // A refused call returns no request id to look up, so the whole prefix is checked for leftovers.
  auto keys = dao_->GetKeysWithPrefix("dist_request/");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE(Pulls(*c, "a", "").empty());
}

TEST_F(DistributionTest, RepliesAndProgressThroughTheWorkers) {
  StoreFleet();
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  // Starts the workers that empty the "controller" queue. Every Reply below depends on it.
  c->Listen();
  auto r = c->DistributeTemplateToNodes("tmpl-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  const std::string R = *r;

  Reply(*c, Progress(R, "a", 0.25f));
  Reply(*c, Progress(R, "b", 0.4f));
  EXPECT_EQ(Entry(R, "a").Progress, 0.25f);
  EXPECT_EQ(Entry(R, "b").Progress, 0.4f);

  Reply(*c, PullReply(R, "a", 0));
  Reply(*c, PullReply(R, "b", 1, std::make_shared<cent_common::AgentError>("disk full", 3)));
  Reply(*c, PullReply(R, "c", 2));
  // Success raises progress to 1 whatever was reported before (a was at 0.25), a failure keeps the
  // last report (b stays at 0.4), and c, which never reported, stays at 0.
  struct Want {
    const char* node;
    bool status;
    const char* error;
    float progress;
  } want[] = {{"a", true, "", 1.0f}, {"b", false, "disk full", 0.4f}, {"c", false, "Node returned an error", 0.0f}};
  auto check = [&] {
    for (const auto& w : want) {
      SCOPED_TRACE(w.node);
      auto e = Entry(R, w.node);
      EXPECT_EQ(e.Status, w.status);
      EXPECT_EQ(e.Error, w.error);
      EXPECT_EQ(e.Progress, w.progress);
      // In etcd a put without a lease detaches the key from the one it had. A long remaining time
      // after each update shows that the rewritten entry still expires.
      EXPECT_GT(LeaseTTL("dist_request/" + R + "/" + w.node), 10 * 3600 - 60);
    }
  };
  check();
  // Progress handled after the reply (a retried report, or a second worker) leaves the outcome.
  for (const char* n : {"a", "b", "c"}) Reply(*c, Progress(R, n, 0.75f));
  // None of the expected values is 0.75, so a late report that got through would show on whichever
  // node it changed.
  check();

  // Events: one per reply, "error" only on failure.
  ASSERT_TRUE(Eventually([&] { return Events("TemplatePulled").size() == 3; }));
  for (const auto& e : Events("TemplatePulled")) {
    EXPECT_EQ(e["type"], "systemAction");
    EXPECT_EQ(e["sub_type"], "templateAction");
    std::string n = e["node_id"];
    for (const auto& w : want)
      if (n == w.node) {
        EXPECT_EQ(e["status"], w.status) << n;
        EXPECT_EQ(e.contains("error"), !w.status) << n;
        if (!w.status) {
          EXPECT_EQ(e["error"], w.error);
        }
      }
  }

  // A reply that matches no entry is dropped (done, logged) and writes nothing.
  {
    testsupport::LogCapture log;
    Reply(*c, PullReply(R, "zz", 0));
    EXPECT_NE(log.Take().find("processDistributeTaskUpdate: " + R + " not found"), std::string::npos);
  }
  // The dropped reply must not have created an entry for "zz" either.
  EXPECT_EQ(EntryNodes(R), (std::set<std::string>{"a", "b", "c"}));

  // A report for something that is no distribution is not one of ours.
  ASSERT_TRUE(c->processPullTemplateProgress(*Progress("not-a-distribution", "a", 0.5f)));
  EXPECT_TRUE(EntryNodes("not-a-distribution").empty());

  // The view shows every entry by node.
  auto view = c->GetDistributeStatus(R);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Request.ID, R);
  ASSERT_EQ(view->DistributeNodeStatus.size(), 3u);
  EXPECT_TRUE(view->DistributeNodeStatus.at("a").Status);
  EXPECT_EQ(view->DistributeNodeStatus.at("b").Error, "disk full");
}

TEST_F(DistributionTest, ListingNewestFirstAndExpiredRequests) {
  StoreFleet();
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  std::vector<std::string> ids;
  // Three requests: the first a minute before the other two, which share a second.
  for (Time t : {kNow.Add(Duration(-60 * Duration::Second)), kNow, kNow.Add(Duration(300 * Duration::Millisecond))}) {
    c->Now = [t] { return t; };
    auto r = c->DistributeTemplateToNodes("tmpl", std::nullopt, std::nullopt, std::nullopt,
                                          std::vector<std::string>{"a"});
    ASSERT_TRUE(r);
    ids.push_back(*r);
  }
  auto all = c->GetAllDistributeStatuses();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Compared as a set because two requests fall in the same second, and their order between
  // themselves is left open. Only the older one has a fixed place, the last.
  std::set<std::string> firstTwo{(*all)[0].Request.ID, (*all)[1].Request.ID};
  EXPECT_EQ(firstTwo, (std::set<std::string>{ids[1], ids[2]}));
  EXPECT_EQ((*all)[2].Request.ID, ids[0]);

  // A request whose record ended (its lease) while the node's entry lives: the reply still
  // updates the entry, yet the request is no longer listed and shows no status.
  ASSERT_TRUE(dao_->Remove("dist_request/" + ids[0]));
  c->processDistributeTaskUpdate(*PullReply(ids[0], "a", 0));
  EXPECT_TRUE(Entry(ids[0], "a").Status);
  testsupport::LogCapture log;
  EXPECT_FALSE(c->GetDistributeStatus(ids[0]));
  EXPECT_FALSE(c->GetDistributeStatus("never-was"));
  std::string lines = log.Take();
  EXPECT_NE(lines.find("GetDistributeStatus: " + ids[0] + " not found"), std::string::npos);
  EXPECT_NE(lines.find("GetDistributeStatus: never-was not found"), std::string::npos);
  all = c->GetAllDistributeStatuses();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(DistributionTest, ViewAndStoredRecordsMatchGo) {
  StoreFleet();
  // The nanoseconds make the comparison cover the fractional digits of the time as well.
  auto c = MakeAt(Time::Unix(1800000000, 123456789));
  ASSERT_TRUE(c);
  // The values are picked for where JSON writers differ: Go escapes <, > and & but leaves é as it
  // is, and the version is the largest uint64, which a signed integer or a double could not hold
  // exactly.
  auto withTag = c->DistributeTemplateToNodes("t<&>\u00e9", std::string("<b>&tag"), uint64_t(18446744073709551615ull),
                                              std::nullopt, std::vector<std::string>{"a", "b", "c"});
  auto bare = c->DistributeTemplateToNodes("plain", std::nullopt, std::nullopt, std::nullopt,
                                           std::vector<std::string>{"a"});
  ASSERT_TRUE(withTag && bare);
  ASSERT_TRUE(c->processPullTemplateProgress(*Progress(*withTag, "a", 0.3f)));
  // U+2028 is another character that Go escapes, here inside an error text next to quotes and
  // angle brackets.
  c->processDistributeTaskUpdate(*PullReply(*withTag, "b", 1, std::make_shared<cent_common::AgentError>("\u2028 <x> \"q\"")));
  c->processDistributeTaskUpdate(*PullReply(*withTag, "c", 0));

  testpeer::GoPeer peer;
  std::string input;
  std::vector<std::string> ours;
  for (const std::string& r : {*withTag, *bare}) {
    auto raw = [&](const std::string& key) {
      auto g = dao_->db::etcd::BaseClient::Get(key);
      EXPECT_TRUE(g && !g->kvs.empty()) << key;
      // Base64 contains no spaces or line breaks, so the stored bytes cannot upset the input
      // format: one line per request, with the request record first and its node entries after it,
      // separated by spaces.
      return g && !g->kvs.empty() ? kovaqueue::Base64Encode(g->kvs[0].value) : std::string();
    };
    input += "dist " + raw("dist_request/" + r);
    auto keys = dao_->GetKeysWithPrefix("dist_request/" + r + "/");
    ASSERT_TRUE(keys);
    for (const auto& k : *keys) input += " " + raw(k);
    input += "\n";
    auto view = c->GetDistributeStatus(r);
    ASSERT_TRUE(view);
    auto j = platform::json::Marshal(*view);
    ASSERT_TRUE(j);
    ours.push_back(*j);
  }
  auto lines = testpeer::GoPeer::Lines(peer.Run("stored", input));
  ASSERT_EQ(lines.size(), 2u);
  // The texts must be equal byte for byte, so key order, escaping and number format count, not
  // just the values.
  EXPECT_EQ(ours[0], lines[0]);
  EXPECT_EQ(ours[1], lines[1]);
  EXPECT_NE(ours[0].find("\"tag\":\"\\u003cb\\u003e\\u0026tag\""), std::string::npos) << ours[0];
  // In this view an absent tag leaves the key out altogether, unlike the distribution event, where
  // it is present as null.
  EXPECT_EQ(ours[1].find("\"tag\""), std::string::npos) << ours[1];
}

}  // namespace
