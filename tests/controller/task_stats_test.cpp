// Task statistics: batches of 50 samples per reply type, the figures computed from them, and
// the JSON the statistics route writes.
#include "controller/task_stats.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/json/json.hpp"

namespace {

using namespace cent_common;
using controller::QueueCounter;
using platform::Time;

// Feeds samples with chosen times to a QueueCounter and compares the figures it works out. Reply
// sets the posting time and Feed the other two, so queue time is start minus posted and processing
// time is end minus start. Samples gather per type name, and the fiftieth sets off a computation
// that takes the batch and replaces that type's figures. Without an executor the figures are there
// once Feed returns; with one, its jobs must be joined before reading.
template <class T>
T Reply(int64_t posted) {
  T t;
  t.Timestamp = posted;
  return t;
}

// n samples of one reply posted at `posted`, reserved at `start`, handled until `end`.
void Feed(QueueCounter& c, const Task& reply, int n, int64_t start, int64_t end) {
  for (int i = 0; i < n; ++i) c.TaskTime(reply, Time::Unix(start), Time::Unix(end));
}

TEST(TaskStats, FiguresAppearWithTheFiftiethSample) {
  QueueCounter c;
  auto reply = Reply<StartVmResponse>(100);
  // Posted at 100, reserved at 104 and done at 105: 4 s queued, 1 s processing, 5 s in total.
  Feed(c, reply, 49, 104, 105);
  EXPECT_TRUE(c.GetStats().empty());
  Feed(c, reply, 1, 104, 105);
  auto stats = c.GetStats();
  ASSERT_EQ(stats.size(), 1u);
  const auto& s = stats.at("StartVmResponse");
  EXPECT_EQ(s.Type, "StartVmResponse");
  EXPECT_EQ(s.NumSamples, 50);
  EXPECT_EQ(s.AverageQueueTime, 4);
  EXPECT_EQ(s.MinQueueTime, 4);
  EXPECT_EQ(s.MaxQueueTime, 4);
  EXPECT_EQ(s.AverageProcessingTime, 1);
  EXPECT_EQ(s.MinProcessingTime, 1);
  EXPECT_EQ(s.MaxProcessingTime, 1);
  EXPECT_EQ(s.AverageTotalTime, 5);
}

TEST(TaskStats, AveragesAreTruncatedAndExtremesKept) {
  QueueCounter c;
  auto reply = Reply<NodeStatusUpdate>(0);
  // 25 samples queued 1 s and handled 0 s, 25 queued 2 s and handled 3 s.
  Feed(c, reply, 25, 1, 1);
  // Queue times add up to 25 * 1 + 25 * 2 = 75 and processing times to 25 * 0 + 25 * 3 = 75, each
  // 1.5 over 50 samples.
  Feed(c, reply, 25, 2, 5);
  // Copies the entry because GetStats returns a temporary map; a reference into it would dangle
  // after this statement.
  const auto s = c.GetStats().at("NodeStatusUpdate");
  EXPECT_EQ(s.AverageQueueTime, 1);       // 1.5 truncated
  EXPECT_EQ(s.AverageProcessingTime, 1);  // 1.5 truncated
  // The total is averaged by itself: (25 * 1 + 25 * 5) / 50 = 3, while adding the two truncated
  // averages would give 2.
  EXPECT_EQ(s.AverageTotalTime, 3);
  EXPECT_EQ(s.MinQueueTime, 1);
  EXPECT_EQ(s.MaxQueueTime, 2);
  EXPECT_EQ(s.MinProcessingTime, 0);
  EXPECT_EQ(s.MaxProcessingTime, 3);
}

TEST(TaskStats, FiguresDescribeTheLastBatchOnly) {
  QueueCounter c;
  Feed(c, Reply<StatusUpdate>(0), 50, 10, 10);
  Feed(c, Reply<StatusUpdate>(0), 50, 20, 30);
  const auto s = c.GetStats().at("StatusUpdate");
  EXPECT_EQ(s.NumSamples, 50);
  // Averaged over both batches this would be 15; 20 shows that the first batch no longer counts.
  EXPECT_EQ(s.AverageQueueTime, 20);
  EXPECT_EQ(s.MinQueueTime, 20);
  EXPECT_EQ(s.AverageProcessingTime, 10);
}

TEST(TaskStats, MinimumStartsAt999999) {
  QueueCounter c;
  // Each sample queues for 2000000 s, above the starting minimum, so the minimum is never lowered
  // while maximum and average follow the samples.
  Feed(c, Reply<PullTemplateResponse>(0), 50, 2000000, 2000000);
  const auto s = c.GetStats().at("PullTemplateResponse");
  EXPECT_EQ(s.MinQueueTime, 999999);
  EXPECT_EQ(s.MaxQueueTime, 2000000);
  EXPECT_EQ(s.AverageQueueTime, 2000000);
}

TEST(TaskStats, TypesAreCountedApart) {
  struct Case {
    std::shared_ptr<Task> reply;
    std::string name;
  };
  // Later steps pick entries by position, 9 for StartVmResponse and 12 for NodeRegister, so the
  // order matters. The last two have no name and share one count under the empty string.
  std::vector<Case> cases = {
      {std::make_shared<SaveImageResponse>(), "SaveImageResponse"},
      {std::make_shared<TerminateVmResponse>(), "TerminateVmResponse"},
      {std::make_shared<NodeConfigResponse>(), "NodeConfigResponse"},
      {std::make_shared<PKGInstallResponse>(), "PKGInstallResponse"},
      {std::make_shared<SaveImageProgress>(), "SaveImageProgress"},
      {std::make_shared<NodeStatusUpdate>(), "NodeStatusUpdate"},
      {std::make_shared<PullTemplateResponse>(), "PullTemplateResponse"},
      {std::make_shared<NodeUnregister>(), "NodeUnregister"},
      {std::make_shared<StatusUpdate>(), "StatusUpdate"},
      {std::make_shared<StartVmResponse>(), "StartVmResponse"},
      {std::make_shared<RequestProgressUpdate>(), "RequestProgressUpdate"},
      {std::make_shared<StartVmRequest>(), ""},
      {std::make_shared<NodeRegister>(), ""},
  };
  QueueCounter c;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(controller::TaskTypeName(*cases[i].reply), cases[i].name);
    // Leaves each named type at 30 and the two unnamed ones at 10 + 10 = 20 together.
    Feed(c, *cases[i].reply, cases[i].name.empty() ? 10 : 30, int64_t(i), int64_t(i));
  }
  EXPECT_TRUE(c.GetStats().empty());  // no type reached 50
  Feed(c, *cases[9].reply, 20, 7, 7);  // StartVmResponse reaches 50
  auto stats = c.GetStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.at("StartVmResponse").NumSamples, 50);
  EXPECT_EQ(stats.count("StatusUpdate"), 0u);
  Feed(c, *cases[12].reply, 30, 1, 1);  // the other records together reach 50 under ""
  stats = c.GetStats();
  ASSERT_EQ(stats.count(""), 1u);
  EXPECT_EQ(stats.at("").NumSamples, 50);
}

TEST(TaskStats, ComputationWithoutSamplesKeepsTheLastFigures) {
  QueueCounter c;
  c.calculateCummulitiveStats("StartVmResponse");  // never seen: nothing to divide
  EXPECT_TRUE(c.GetStats().empty());
  Feed(c, Reply<StartVmResponse>(0), 50, 3, 4);
  c.calculateCummulitiveStats("StartVmResponse");  // the list was just taken: empty
  const auto s = c.GetStats().at("StartVmResponse");
  EXPECT_EQ(s.NumSamples, 50);
  EXPECT_EQ(s.AverageQueueTime, 3);
}

TEST(TaskStats, ComputesOnTheExecutorAndHandsOutCopies) {
  QueueCounter c;
  std::vector<std::thread> threads;
  std::mutex mu;
  c.SetExecutor([&](std::function<void()> job) {
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(job));
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&c] { Feed(c, Reply<StartVmResponse>(10), 100, 12, 13); });
  for (auto& p : posters) p.join();
  {
    // How many computations start depends on how the lists were taken meanwhile.
    std::lock_guard lock(mu);
    EXPECT_GE(threads.size(), 1u);
    // Four threads post 400 samples, enough for at most 400 / 50 = 8 batches.
    EXPECT_LE(threads.size(), 8u);
  }
  for (auto& t : threads) t.join();
  auto stats = c.GetStats();
  ASSERT_EQ(stats.count("StartVmResponse"), 1u);
  EXPECT_GT(stats.at("StartVmResponse").NumSamples, 0);
  // Each sample waited 12 - 10 = 2 s, so the average is certain even where the batch size is not.
  EXPECT_EQ(stats.at("StartVmResponse").AverageQueueTime, 2);
  stats.at("StartVmResponse").NumSamples = -1;  // a copy
  EXPECT_GT(c.GetStats().at("StartVmResponse").NumSamples, 0);
}

TEST(TaskStats, WritesTheRouteKeys) {
  QueueCounter c;
  Feed(c, Reply<StatusUpdate>(100), 50, 104, 105);
  auto json = platform::json::Marshal(c.GetStats());
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json,
            "{\"StatusUpdate\":{\"type\":\"StatusUpdate\",\"average_queue_time\":4,\"min_queue_time\":4,"
            "\"max_queue_time\":4,\"average_processing_time\":1,\"min_processing_time\":1,\"max_processing_time\":1,"
            "\"average_total_time\":5,\"num_samples\":50}}");
  // The tests here feed counters of their own, so the process's shared one must still be empty.
  EXPECT_TRUE(controller::counter().GetStats().empty());  // a fresh process has none
}

}  // namespace
