// The event agent against Go's own HTTP server and JSON encoder (tests/peers/eventrecv).
#include "eventLog/eventLog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_clients/http_clients.hpp"
#include "support/event_receiver.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace {

using eventLog::EventData;
using platform::Any;
using platform::Duration;
using testsupport::EventReceiver;

using testsupport::Eventually;

std::string Host() {
  char buf[256] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

class EventAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_clients::SetClientConfiguration({});
    if (!processRx_) processRx_ = new EventReceiver();  // the process's agent posts here
  }
  void SetUp() override { ASSERT_FALSE(rx_.url().empty()) << "the Go event receiver did not start"; }

  // A client over a RestSender to the receiver's path, pausing `pause` after failures.
  std::unique_ptr<eventLog::EventClient> Client(std::function<std::string()> url, Duration pause) {
    auto sender = std::make_shared<eventLog::RestSender>(std::move(url), http_clients::GetEventLogClient());
    auto c = std::make_unique<eventLog::EventClient>(sender, pause);
    c->Start();
    return c;
  }

  EventReceiver rx_;
  static inline EventReceiver* processRx_ = nullptr;
};

// Runs first in this binary (gtest keeps the order of definition): nothing has made the
// process's agent yet, so Send must do nothing. Then the first MakeAgent wins.
TEST_F(EventAgentTest, SendBeforeMakeAgentDoesNothingAndTheFirstAgentStays) {
  ASSERT_EQ(eventLog::GetAgent(), nullptr);
  eventLog::Send(EventData{{"name", "early"}});
  EXPECT_EQ(eventLog::GetAgent(), nullptr);

  auto& rx = *processRx_;
  std::string first = rx.url() + "/first", second = rx.url() + "/second";
  eventLog::MakeAgent([first] { return first; });
  auto agent = eventLog::GetAgent();
  ASSERT_NE(agent, nullptr);
  eventLog::MakeAgent([second] { return second; });
  EXPECT_EQ(eventLog::GetAgent(), agent);

  eventLog::Send(EventData{{"name", "StartVM"}, {"type", "apiAction"}});
  ASSERT_TRUE(Eventually([&] { return rx.Accepted().size() == 1; }));
  auto got = rx.Accepted();
  EXPECT_EQ(got[0].path, "/first");
  auto j = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(j["name"], "StartVM");
  // Members in name order, as Go writes a map.
  std::string order;
  for (auto& [k, v] : j.items()) order += k + ",";
  EXPECT_EQ(order, "machineName,name,time,type,");
  EXPECT_EQ(got[0].body, got[0].go_body);
  EXPECT_EQ(got[0].content_type, "application/json");
}

TEST_F(EventAgentTest, BodiesAreTheBytesGoWrites) {
  auto c = Client([u = rx_.url() + "/log/event"] { return u; }, Duration(5 * Duration::Second));
  // What Send does before queueing, here with the agent of the test.
  auto stamp = [](EventData d) {
    d["time"] = Any(int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
    d["machineName"] = Any(Host());
    return d;
  };
  std::vector<EventData> events = {
      {{"name", "TerminateVM"}, {"type", "apiAction"}, {"sub_type", "vmAction"}, {"instance_id", "i-1"}},
      // Texts Go escapes (HTML-safe, line separators, controls) and non-ASCII text. (Invalid
      // UTF-8 cannot be checked this way: Go's decoder has already replaced it.)
      {{"name", "a<b>&c \u2028 \u2029 \x01 \t \"q\" \\"}, {"zz", "ünïcödé"}},
      // Numbers, booleans, null, nested objects and lists.
      {{"name", "ConfigNode"},
       {"max_vm_count", Any(uint64_t(18446744073709551615ull))},
       {"priority", Any(int64_t(-7))},
       {"progress", Any(0.5)},
       {"big", Any(1e21)},
       {"small", Any(1e-7)},
       {"ok", true},
       {"none", nullptr},
       {"nested", Any(Any::Object{{"b", 1}, {"a", Any(Any::Array{1, "two", false})}})}},
  };
  for (auto& e : events) c->NewEvent(eventLog::Event{stamp(e)});
  ASSERT_TRUE(Eventually([&] { return rx_.Accepted().size() == events.size(); }));
  for (const auto& got : rx_.Accepted()) {
    EXPECT_EQ(got.path, "/log/event");
    EXPECT_EQ(got.go_error, "");
    EXPECT_EQ(got.body, got.go_body) << "Go writes the same event differently";
  }
  // Numbers that pass through float64 unchanged come out as Go formats a float64.
  EXPECT_EQ(rx_.Accepted()[0].body, rx_.Accepted()[0].go_float_body);
}

TEST_F(EventAgentTest, SendStampsTimeAndMachineNameOverTheCallers) {
  // The process's agent (made by the first test, to "/first").
  ASSERT_NE(eventLog::GetAgent(), nullptr);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  auto& rx = *processRx_;
  size_t before = rx.Accepted().size();
  eventLog::Send(EventData{{"name", "DeleteNode"}, {"time", "caller's"}, {"machineName", "caller's"}});
  ASSERT_TRUE(Eventually([&] { return rx.Accepted().size() == before + 1; }));
  auto j = nlohmann::json::parse(rx.Accepted().back().body);
  ASSERT_TRUE(j["time"].is_number_integer());
  EXPECT_GE(j["time"].get<int64_t>(), now);
  EXPECT_LE(j["time"].get<int64_t>(), now + 5);
  EXPECT_EQ(j["machineName"], Host());
}

TEST_F(EventAgentTest, FailingReceiverPausesRetriesTheSameEventAndDropsNewOnes) {
  const Duration pause(300 * Duration::Millisecond);
  auto c = Client([u = rx_.url() + "/log/event"] { return u; }, pause);
  testsupport::LogCapture cap;
  rx_.Fail("boom");
  c->NewEvent({{{"name", "e1"}}});
  ASSERT_TRUE(Eventually([&] { return !c->running(); }));
  // Sent while paused: dropped.
  c->NewEvent({{{"name", "e2"}}});
  c->NewEvent({{{"name", "e3"}}});
  ASSERT_TRUE(Eventually([&] { return rx_.Events().size() >= 4; }));
  rx_.Succeed();
  ASSERT_TRUE(Eventually([&] { return c->running(); }));
  c->NewEvent({{{"name", "e4"}}});
  c->NewEvent({{{"name", "e5"}}});
  ASSERT_TRUE(Eventually([&] { return rx_.Accepted().size() == 3; }));
  std::string log = cap.Take();

  auto all = rx_.Events();
  std::vector<int64_t> failedAt;
  for (const auto& e : all) {
    std::string name = nlohmann::json::parse(e.body)["name"];
    if (e.failed) {
      EXPECT_EQ(name, "e1") << "only the failed event is posted while the receiver fails";
      failedAt.push_back(e.unix_nano);
    }
  }
  ASSERT_GE(failedAt.size(), 4u);
  // The first retry follows at once, each further one after the pause.
  for (size_t i = 2; i < failedAt.size(); ++i)
    EXPECT_GE(failedAt[i] - failedAt[i - 1], pause.ns * 9 / 10) << "retry " << i;
  std::vector<std::string> accepted;
  for (const auto& e : rx_.Accepted()) accepted.push_back(nlohmann::json::parse(e.body)["name"]);
  EXPECT_EQ(accepted, (std::vector<std::string>{"e1", "e4", "e5"}));

  // The receiver's reply body is the logged error.
  bool boomLine = false;
  for (const auto& l : testsupport::Lines(log)) boomLine |= l == "boom";
  EXPECT_TRUE(boomLine) << log;
}

TEST_F(EventAgentTest, AChangedUrlIsUsedFromTheNextEvent) {
  std::mutex mu;
  std::string url = rx_.url() + "/a";
  auto c = Client(
      [&] {
        std::lock_guard l(mu);
        return url;
      },
      Duration(5 * Duration::Second));
  c->NewEvent({{{"name", "one"}}});
  ASSERT_TRUE(Eventually([&] { return rx_.Accepted().size() == 1; }));
  {
    std::lock_guard l(mu);
    url = rx_.url() + "/b";
  }
  c->NewEvent({{{"name", "two"}}});
  ASSERT_TRUE(Eventually([&] { return rx_.Accepted().size() == 2; }));
  EXPECT_EQ(rx_.Accepted()[0].path, "/a");
  EXPECT_EQ(rx_.Accepted()[1].path, "/b");
}

// A sender that holds every send until released, and records what it got.
class GateSender : public eventLog::EventSender {
 public:
  platform::Status Send(const EventData& e) override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    names.push_back(e.at("name").as<std::string>());
    return platform::ok();
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> names;
};

TEST(EventClient, AFullQueueHoldsNoCallerAndKeepsEveryEventInOrder) {
  auto gate = std::make_shared<GateSender>();
  eventLog::EventClient c(gate);
  c.Start();
  // The sender is stuck on the first event; the queue fills and overflows. Each NewEvent
  // returns at once (a blocking one would hang this test).
  const int n = 3 * int(eventLog::EventClient::kQueueBufferSize);
  for (int i = 0; i < n; ++i) c.NewEvent({{{"name", std::to_string(i)}}});
  EXPECT_GE(c.pending(), size_t(n - 1));
  gate->Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(gate->mu);
    return gate->names.size() == size_t(n);
  }));
  for (int i = 0; i < n; ++i) EXPECT_EQ(gate->names[i], std::to_string(i));
}

TEST(EventClient, StopEndsARetryPause) {
  struct Failing : eventLog::EventSender {
    platform::Status Send(const EventData&) override { return platform::fail("down"); }
  };
  auto c = std::make_unique<eventLog::EventClient>(std::make_shared<Failing>(), Duration(3600 * Duration::Second));
  c->Start();
  c->NewEvent({{{"name", "x"}}});
  ASSERT_TRUE(Eventually([&] { return !c->running(); }));
  c.reset();  // joins the sender task in the middle of its hour-long pause (or hangs)
}

}  // namespace
