// Template distribution end to end against the built-in registry: agents pull the version over
// HTTP with byte-counted progress; a node that dies mid-pull keeps its entry at its last
// progress and completes once restarted; failures (a template the registry does not hold, the
// registry stopped mid-download) end the entry with the node's error; progress handled after
// the reply leaves the outcome; the view and stored records checked with Go.
#include <gtest/gtest.h>

#include <set>

#include "builtin_registry_fleet.hpp"
#include "cent_common/go_peer.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace controllertest;
using controller::DistributeTemplateNodeStatus;

class BuiltinRegistryPull : public BuiltinRegistryFleet {
 protected:
  // The progress an agent reports after the first `files` files of the base template: bytes
  // so far over all bytes, in the node's float arithmetic.
  static float After(int files) {
    const int64_t sizes[] = {int64_t(kConfig.size()), int64_t(kNvram.size()), int64_t(kAux.size()),
                             int64_t(kDisk.size())};
    int64_t done = 0, total = 0;
    for (int i = 0; i < 4; ++i) {
      total += sizes[i];
      if (i < files) done += sizes[i];
    }
    return float(done) / float(total);
  }
};

TEST_F(BuiltinRegistryPull, FleetPullsWithProgressAndAKilledNodeCompletesAfterRestart) {
  // a, b, c: active members of g; d: an inactive member; e: active outside the group.
  StoreNode("a", "Active", true);
  StoreNode("b", "Active", true);
  StoreNode("c", "Active", true);
  StoreNode("d", "Unhealthy", true);
  StoreNode("e", "Active", false);

  auto r = ctl_->DistributeTemplateToNodes(kBase, std::string("v1"), std::nullopt, std::string("g"), std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  const std::string R = *r;
  // One request id, three entries at 0, before any node acts.
  for (const char* n : {"a", "b", "c"}) {
    auto e = DistEntry(R, n);
    ASSERT_TRUE(e) << n;
    EXPECT_EQ(e->Progress, 0.0f) << n;
    EXPECT_FALSE(e->HasOutcome()) << n;
  }
  EXPECT_FALSE(DistEntry(R, "d"));
  EXPECT_FALSE(DistEntry(R, "e"));

  // a pulls straight through; b pauses after its first file (one report: reports are handled
  // by several workers, in no fixed order); c dies after its second file, before reporting
  // it, with a short reservation so that its request comes back soon.
  StartAgent("a");
  Agent& pausing = StartAgent("b", {"-pull-pause-after", "1"});
  Agent& dying = StartAgent("c", {"-pull-exit-after", "2", "-reserve", "1s"});
  StartAgent("e");

  ASSERT_TRUE(Eventually([&] { return DistFinished(R, "a"); }, Seconds(60)));
  ASSERT_TRUE(pausing.WaitOutput("pull-paused"));
  ASSERT_TRUE(Eventually([&] { return DistEntry(R, "b")->Progress == After(1); }));
  EXPECT_FALSE(DistEntry(R, "b")->HasOutcome());
  ASSERT_TRUE(pausing.Command("resume"));
  ASSERT_TRUE(Eventually([&] { return DistFinished(R, "b"); }, Seconds(60)));
  for (const char* n : {"a", "b"}) {
    auto e = DistEntry(R, n);
    EXPECT_TRUE(e->Status) << n;
    EXPECT_EQ(e->Progress, 1.0f) << n;
    EXPECT_EQ(e->Error, "") << n;
    EXPECT_GT(LeaseTTL("dist_request/" + R + "/" + n), 10 * 3600 - 60) << n;
  }

  // The killed node's entry keeps the progress of its first file, with no outcome.
  ASSERT_EQ(dying.WaitExit(Seconds(60)), 4) << testproc::ReadFile(dying.out);
  ASSERT_TRUE(ControllerQueueDrained());
  auto mid = DistEntry(R, "c");
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->Progress, After(1));
  EXPECT_FALSE(mid->HasOutcome());
  // Restarted, it takes the request once the sweep has released it, and completes.
  StartAgent("c");
  ASSERT_TRUE(Eventually([&] { return DistFinished(R, "c"); }, Seconds(60)));
  EXPECT_TRUE(DistEntry(R, "c")->Status);
  EXPECT_EQ(DistEntry(R, "c")->Progress, 1.0f);
  // Every download came from the registry: the version's four files, by a, b and c twice
  // (the dead node's first pass stopped after two of them; under load its short reservation
  // may lapse mid-pull and hand it the request once more).
  ASSERT_TRUE(Eventually([&] { return Requests("GET /download/") >= 4u * 3 + 2; }));
  EXPECT_GE(Requests("GET /registry/pull?id=base&tag_name=v1"), 4u);

  // A progress report handled after the reply (a retried report) leaves the outcome.
  auto late = std::make_shared<cent_common::RequestProgressUpdate>();
  late->RequestId = "late-progress";
  late->OrigRequestID = R;
  late->NodeID = "a";
  late->Progress = 0.5f;
  ASSERT_TRUE(manager_->GetQueue("controller")->Post({late, Duration{}}));
  ASSERT_TRUE(ControllerQueueDrained());
  EXPECT_TRUE(DistEntry(R, "a")->Status);
  EXPECT_EQ(DistEntry(R, "a")->Progress, 1.0f);

  // The view shows the three entries; it and the stored records read the same in Go.
  auto view = ctl_->GetDistributeStatus(R);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->DistributeNodeStatus.size(), 3u);
  std::string input = "dist " + RawRecord("dist_request/" + R);
  for (const char* n : {"a", "b", "c"}) input += " " + RawRecord("dist_request/" + R + "/" + n);
  testpeer::GoPeer peer;
  auto lines = testpeer::GoPeer::Lines(peer.Run("stored", input + "\n"));
  ASSERT_EQ(lines.size(), 1u);
  auto ours = platform::json::Marshal(*view);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, lines[0]);
}

// A pull that cannot complete ends the entry with the node's error, and the entry keeps the
// progress it had: a template the registry does not hold, and a registry stopped while the
// node is between two files.
TEST_F(BuiltinRegistryPull, FailedPullsEndWithTheNodesError) {
  StoreNode("a", "Active", false);
  StoreNode("b", "Active", false);
  StartAgent("a");
  Agent& pausing = StartAgent("b", {"-pull-pause-after", "1"});

  auto missing = ctl_->DistributeTemplateToNodes("missing", std::nullopt, std::nullopt, std::nullopt,
                                                 std::vector<std::string>{"a"});
  ASSERT_TRUE(missing);
  ASSERT_TRUE(Eventually([&] { return DistFinished(*missing, "a"); }, Seconds(60)));
  auto failed = DistEntry(*missing, "a");
  EXPECT_FALSE(failed->Status);
  // The agent's text carries the registry's own message.
  EXPECT_NE(failed->Error.find("pull of missing refused: Could not find VMmissing"), std::string::npos)
      << failed->Error;
  EXPECT_EQ(failed->Progress, 0.0f);

  auto cut = ctl_->DistributeTemplateToNodes(kBase, std::nullopt, std::nullopt, std::nullopt,
                                             std::vector<std::string>{"b"});
  ASSERT_TRUE(cut);
  ASSERT_TRUE(pausing.WaitOutput("pull-paused"));
  ASSERT_TRUE(Eventually([&] { return DistEntry(*cut, "b")->Progress == After(1); }));
  StopRegistry();
  ASSERT_TRUE(pausing.Command("resume"));
  ASSERT_TRUE(Eventually([&] { return DistFinished(*cut, "b"); }, Seconds(60)));
  auto stopped = DistEntry(*cut, "b");
  EXPECT_FALSE(stopped->Status);
  EXPECT_NE(stopped->Error.find("connection refused"), std::string::npos) << stopped->Error;
  EXPECT_EQ(stopped->Progress, After(1));

  // The listing shows both, newest first.
  auto all = ctl_->GetAllDistributeStatuses();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  std::set<std::string> ids{(*all)[0].Request.ID, (*all)[1].Request.ID};
  EXPECT_EQ(ids, (std::set<std::string>{*missing, *cut}));
  // Newest first by the second (requests of one second come in either order).
  EXPECT_GE((*all)[0].Request.Time.UnixSec(), (*all)[1].Request.Time.UnixSec());
}

}  // namespace
