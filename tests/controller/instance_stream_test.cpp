// The instance stream over a real etcd: the listing view, the count, records that do not
// decode, and a consumer that stops early.
#include <gtest/gtest.h>

#include "controller_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace controllertest;
using cent_common::Instance;
using platform::Time;

class InstanceStreamTest : public ControllerTest {
 protected:
  void Put(const std::string& id, const std::string& state, Duration age) {
    Instance i;
    i.InstanceID = id;
    i.State = state;
    i.Message = "kept";
    i.Ts = kNow.Add(Duration(-age.ns));
    ASSERT_TRUE(dao_->Set("instances/" + id, i));
  }
  std::shared_ptr<controller::Controller> MakeAt(Time now) {
    auto c = Make();
    if (c) c->Now = [now] { return now; };
    return c;
  }
};

TEST_F(InstanceStreamTest, EmptyStoreGivesCountZeroAndAClosedStream) {
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  auto s = c->StreamVMs();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 0);
  EXPECT_FALSE(s->stream->Recv().has_value());
  EXPECT_TRUE(s->stream->Err());
}

TEST_F(InstanceStreamTest, ListingViewAndUndecodableRecords) {
  const Duration timeout = Seconds(120);
  struct Case {
    const char* id;
    const char* state;
    Duration age;
    const char* shownState;
    const char* shownMessage;
  } cases[] = {
      {"a-started-fresh", "Started", Seconds(60), "Started", "kept"},
      {"b-started-at-limit", "Started", timeout, "Started", "kept"},
      {"c-started-silent", "Started", Seconds(121), "Error", "Instance stopped communicating"},
      {"d-error-old", "Error", Seconds(180), "Error", "kept"},
      {"e-pulling-old", "Pulling", Seconds(180), "Pulling", "kept"},
  };
  for (const auto& k : cases) Put(k.id, k.state, k.age);
  ASSERT_TRUE(dao_->Put("instances/broken", "not an instance"));
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  testsupport::LogCapture cap;
  auto s = c->StreamVMs();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, int64_t(std::size(cases)) + 1);  // counted when opened, skipped later
  std::vector<Instance> got;
  while (auto i = s->stream->Recv()) got.push_back(*i);
  std::string log = cap.Take();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t n = 0; n < got.size(); ++n) {
    SCOPED_TRACE(cases[n].id);
    EXPECT_EQ(got[n].InstanceID, cases[n].id);  // key order
    EXPECT_EQ(got[n].State, cases[n].shownState);
    EXPECT_EQ(got[n].Message, cases[n].shownMessage);
  }
  EXPECT_NE(log.find("Failed to decode instance instances/broken "), std::string::npos) << log;
  // The stored record keeps its state.
  Instance stored;
  ASSERT_EQ(dao_->Get("instances/c-started-silent", stored), true);
  EXPECT_EQ(stored.State, "Started");
}

TEST_F(InstanceStreamTest, AConsumerThatStopsEarlyEndsTheStream) {
  for (int i = 0; i < 450; ++i) Put("i" + std::to_string(1000 + i), "Started", Seconds(1));
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  for (int round = 0; round < 3; ++round) {
    auto s = c->StreamVMs();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total, 450);
    ASSERT_TRUE(s->stream->Recv().has_value());
    if (round == 0) {
      s->stream->Close();  // the client went away
      EXPECT_FALSE(s->stream->Recv().has_value());
    }
    // Dropping the stream (with or without Close) joins the store's reader; a reader left
    // waiting for the consumer would hang here.
    s->stream.reset();
  }
  // The store is still usable and the full stream still complete.
  auto s = c->StreamVMs();
  ASSERT_TRUE(s);
  int n = 0;
  while (s->stream->Recv()) ++n;
  EXPECT_EQ(n, 450);
}

}  // namespace
