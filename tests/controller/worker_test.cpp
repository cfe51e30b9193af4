// The worker loops against a real queue in a real etcd: dispatch by record type, retries of
// failed replies through the queue's sweep, replies without a handler, the reserve lock and
// the task statistics.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <atomic>
#include <map>
#include <set>

#include "controller/task_stats.hpp"
#include "controller_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace controllertest;
using testsupport::Lines;
using testsupport::LogCapture;

// Passes every call to the real queue and counts the Reserve calls in flight (the waiting
// ones) and the ReserveNow calls.
class CountingQueue : public cent_common::KovaQueue, public kovaqueue::ReservesNow {
 public:
  explicit CountingQueue(std::shared_ptr<cent_common::KovaQueue> q) : q_(std::move(q)) {}
  platform::Status AddTimeout(const cent_common::TimoutExtensionRequst& r) override { return q_->AddTimeout(r); }
  platform::Status Done(std::string_view id) override {
    ++doneCalls;
    int left = failDone.load();
    while (left > 0)
      if (failDone.compare_exchange_weak(left, left - 1)) return platform::fail("rpc error: code = Unavailable desc = Socket closed");
    return q_->Done(id);
  }
  // Done calls that fail without reaching the store, and Done calls in all.
  std::atomic<int> failDone{0}, doneCalls{0};
  platform::Result<cent_common::QueuedTask> Get() override { return q_->Get(); }
  std::string Name() const override { return q_->Name(); }
  platform::Result<std::string> Post(const cent_common::PostRequest& r) override { return q_->Post(r); }
  platform::Status Purge() override { return q_->Purge(); }
  platform::Result<cent_common::QueuedTask> Query(const cent_common::QueueQuery& q) override { return q_->Query(q); }
  platform::Status Release(std::string_view id) override { return q_->Release(id); }
  platform::Result<cent_common::QueuedTask> ReserveNow(const cent_common::ReserveRequest& r) override {
    ++nowCalls;
    return dynamic_cast<kovaqueue::ReservesNow&>(*q_).ReserveNow(r);
  }
  void ReserveNowAsync(const cent_common::ReserveRequest& r,
                       std::function<void(platform::Result<cent_common::QueuedTask>)> done) override {
    ++nowCalls;
    dynamic_cast<kovaqueue::ReservesNow&>(*q_).ReserveNowAsync(r, std::move(done));
  }
  size_t ReadyUntaken() override { return dynamic_cast<kovaqueue::ReservesNow&>(*q_).ReadyUntaken(); }
  platform::Result<cent_common::QueuedTask> Reserve(const cent_common::ReserveRequest& r) override {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    auto res = q_->Reserve(r);
    --inFlight;
    return res;
  }
  // Waiting reserves in flight (at most, and in all), and reserves that do not wait.
  std::atomic<int> inFlight{0}, maxInFlight{0}, calls{0}, nowCalls{0};

 private:
  std::shared_ptr<cent_common::KovaQueue> q_;
};

class CountingManager : public cent_common::KovaQueueManager {
 public:
  explicit CountingManager(std::shared_ptr<cent_common::KovaQueueManager> m) : m_(std::move(m)) {}
  std::shared_ptr<cent_common::KovaQueue> GetQueue(std::string_view name) override {
    std::lock_guard l(mu_);
    auto& q = queues_[std::string(name)];
    if (!q) q = std::make_shared<CountingQueue>(m_->GetQueue(name));
    return q;
  }
  std::shared_ptr<CountingQueue> Counting(const std::string& name) {
    GetQueue(name);
    std::lock_guard l(mu_);
    return queues_[name];
  }

 private:
  std::shared_ptr<cent_common::KovaQueueManager> m_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CountingQueue>> queues_;
};

template <class T>
std::shared_ptr<T> Reply(const std::string& id) {
  auto t = std::make_shared<T>();
  t->RequestId = id;
  t->CreateTimestamp();
  return t;
}

class WorkerTest : public ControllerTest {
 protected:
  // A sweep every second that sees a reservation as lapsed 2 s after it was taken (the queue's
  // clock runs 9 s ahead against its 10-second grace), and 1-second reservations.
  kovaqueue::QueueTimings ShortSweep() {
    kovaqueue::QueueTimings t;
    t.tickTime = Seconds(1);
    t.waitTime = Seconds(2);
    t.now_unix = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             9;
    };
    return t;
  }

  size_t KeysUnder(const std::string& prefix) {
    auto keys = dao_->GetKeysWithPrefix(prefix);
    EXPECT_TRUE(keys);
    return keys ? keys->size() : 0;
  }
};

TEST_F(WorkerTest, FailedRepliesComeBackHandledOnesGoUnknownOnesAreLoggedOnce) {
  auto manager = Manager(ShortSweep());
  auto counting = std::make_shared<CountingManager>(manager);
  controller::Config cfg;
  cfg.NumWorkers = 2;
  auto c = Make(cfg, counting);
  ASSERT_TRUE(c);
  c->ReserveTimeout = Seconds(1);

  std::mutex mu;
  std::map<std::string, int> calls;
  // The start response fails on its first handling; the progress report always succeeds.
  c->SetTaskHandler("StartVmResponse", [&](const cent_common::Task& t) -> platform::Status {
    std::lock_guard l(mu);
    if (++calls[t.GetRequestId()] == 1) return platform::fail("store refused the instance write");
    return platform::ok();
  });
  c->SetTaskHandler("RequestProgressUpdate", [&](const cent_common::Task& t) -> platform::Status {
    std::lock_guard l(mu);
    ++calls[t.GetRequestId()];
    return platform::ok();
  });
  // A status report whose handler fails is marked done all the same.
  c->SetTaskHandler("NodeStatusUpdate", [&](const cent_common::Task& t) -> platform::Status {
    std::lock_guard l(mu);
    ++calls[t.GetRequestId()];
    return platform::fail("ignored");
  });

  auto q = manager->GetQueue("controller");
  LogCapture cap;
  c->Listen();
  ASSERT_TRUE(q->Post({Reply<cent_common::StartVmResponse>("start-1"), {}}));
  ASSERT_TRUE(q->Post({Reply<cent_common::RequestProgressUpdate>("progress-1"), {}}));
  ASSERT_TRUE(q->Post({Reply<cent_common::NodeStatusUpdate>("status-1"), {}}));
  ASSERT_TRUE(q->Post({Reply<cent_common::NodeRegister>("unknown-1"), {}}));

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return calls["start-1"] == 2;
  })) << "the failed reply did not come back";
  ASSERT_TRUE(Eventually([&] { return KeysUnder("queue/controller/") == 0; }))
      << "handled replies stay on the queue";
  std::string log = cap.Take();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(calls["progress-1"], 1);
    EXPECT_EQ(calls["status-1"], 1);
  }
  int unknown = 0;
  for (const auto& l : Lines(log)) unknown += l.rfind("Unkown task: ", 0) == 0;
  EXPECT_EQ(unknown, 1) << log;
  EXPECT_NE(log.find("unknown-1"), std::string::npos) << log;
  EXPECT_EQ(counting->Counting("controller")->maxInFlight.load(), 1) << "two workers waited in the queue at once";
  EXPECT_GT(counting->Counting("controller")->calls.load(), 2);
}

// Two controllers, each with its own store client and queue manager (as two processes on one
// store), start on the same backlog: their workers take records without waiting where they can
// and race for the same first records. A worker that loses a record to the other controller
// takes another; every record is handled once, by one worker at a time, and only one worker
// per controller ever waits in the queue.
TEST_F(WorkerTest, TwoControllersHandleEveryReplyOnceAndOneWorkerWaits) {
  constexpr int kReplies = 300;
  std::mutex mu;
  std::map<std::string, int> handled;
  std::set<std::string> inHandler;
  int overlapping = 0;
  std::array<int, 2> byController{};
  std::vector<std::shared_ptr<CountingManager>> counting;
  for (int i = 0; i < 2; ++i) {
    counting.push_back(std::make_shared<CountingManager>(Manager()));
    controller::Config cfg;
    cfg.NumWorkers = 4;
    auto c = Make(cfg, counting.back());
    ASSERT_TRUE(c);
    c->SetTaskHandler("RequestProgressUpdate", [&, i](const cent_common::Task& t) -> platform::Status {
      const std::string id = t.GetRequestId();
      {
        std::lock_guard l(mu);
        if (!inHandler.insert(id).second) ++overlapping;
        ++handled[id];
        ++byController[i];
      }
      std::this_thread::yield();
      std::lock_guard l(mu);
      inHandler.erase(id);
      return platform::ok();
    });
  }
  auto q = Manager()->GetQueue("controller");
  for (int i = 0; i < kReplies; ++i)
    ASSERT_TRUE(q->Post({Reply<cent_common::RequestProgressUpdate>("r-" + std::to_string(i)), {}}));
  for (auto& c : controllers_) c->Listen();

  ASSERT_TRUE(Eventually([&] { return KeysUnder("queue/controller/") == 0; })) << "replies left on the queue";
  std::lock_guard l(mu);
  EXPECT_EQ(handled.size(), size_t(kReplies));
  for (const auto& [id, n] : handled) EXPECT_EQ(n, 1) << id << " handled " << n << " times";
  EXPECT_EQ(overlapping, 0) << "a record was handled by two workers at once";
  for (auto& m : counting) {
    EXPECT_LE(m->Counting("controller")->maxInFlight.load(), 1) << "two workers of one controller waited at once";
    EXPECT_GT(m->Counting("controller")->nowCalls.load(), 0);
  }
  std::cerr << "replies handled by each controller: " << byController[0] << " " << byController[1] << "\n";
}

TEST_F(WorkerTest, WithoutWorkersRepliesStay) {
  auto manager = Manager();
  controller::Config cfg;
  cfg.NumWorkers = 0;
  auto c = Make(cfg, manager);
  ASSERT_TRUE(c);
  std::atomic<int> handled{0};
  c->SetTaskHandler("NodeStatusUpdate", [&](const cent_common::Task&) -> platform::Status {
    ++handled;
    return platform::ok();
  });
  c->Listen();
  auto q = manager->GetQueue("controller");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Post({Reply<cent_common::NodeStatusUpdate>("s" + std::to_string(i)), {}}));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(KeysUnder("queue/controller/ready/"), 3u);
}

TEST_F(WorkerTest, FiftyRepliesOfOneTypeShowInTheStatistics) {
  auto manager = Manager();
  controller::Config cfg;
  cfg.NumWorkers = 2;
  auto c = Make(cfg, manager);
  ASSERT_TRUE(c);
  // PKGInstallResponse: no other test of this binary handles it.
  std::atomic<int> handled{0};
  c->SetTaskHandler("PKGInstallResponse", [&](const cent_common::Task&) -> platform::Status {
    ++handled;
    return platform::ok();
  });
  c->Listen();
  auto q = manager->GetQueue("controller");
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(q->Post({Reply<cent_common::PKGInstallResponse>("pkg-" + std::to_string(i)), {}}));
  ASSERT_TRUE(Eventually([&] { return handled.load() == 50; }));
  ASSERT_TRUE(Eventually([&] { return controller::counter().GetStats().contains("PKGInstallResponse"); }));
  EXPECT_EQ(controller::counter().GetStats().at("PKGInstallResponse").NumSamples, 50);
}

TEST_F(WorkerTest, VncPasswordsAppearInNoLogLine) {
  auto manager = Manager();
  controller::Config cfg;
  cfg.NumWorkers = 1;
  auto c = Make(cfg, manager);
  ASSERT_TRUE(c);
  std::atomic<int> handled{0};
  // Both replies have handlers (their "Task: " lines are written at verbosity 5): the start
  // response a test's, the virtual machine report the controller's own, which logs at
  // verbosity 5 what it does with the report.
  c->SetTaskHandler("StartVmResponse", [&](const cent_common::Task&) -> platform::Status {
    ++handled;
    return platform::ok();
  });
  auto withVnc = [](cent_common::VmInfo& vm) {
    vm.Id = "vm-1";
    vm.VncPort = 5900;
    vm.VncPassword = "s3cret-pw";
    vm.VncConnectionString = "vnc://:s3cret-pw@10.0.0.5:5900";
  };
  auto start = Reply<cent_common::StartVmResponse>("start-vnc");
  start->VmInfo.emplace();
  withVnc(*start->VmInfo);
  auto status = Reply<cent_common::StatusUpdate>("status-vnc");
  status->Info.emplace();
  withVnc(*status->Info);

  ASSERT_TRUE(sevlog::SetVerbosity("5"));
  LogCapture cap;
  c->Listen();
  auto q = manager->GetQueue("controller");
  ASSERT_TRUE(q->Post({start, {}}));
  ASSERT_TRUE(q->Post({status, {}}));
  ASSERT_TRUE(Eventually([&] { return handled.load() == 1 && KeysUnder("queue/controller/") == 0; }));
  std::string log = cap.Take();
  ASSERT_TRUE(sevlog::SetVerbosity("0"));
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  bool taskLine = false, statusLine = false;
  for (const auto& l : Lines(log)) {
    taskLine |= l.rfind("Task: ", 0) == 0 && l.find("start-vnc") != std::string::npos &&
                l.find("********") != std::string::npos;
    statusLine |= l.rfind("Task: ", 0) == 0 && l.find("status-vnc") != std::string::npos &&
                  l.find("********") != std::string::npos;
  }
  EXPECT_TRUE(taskLine) << log;
  EXPECT_TRUE(statusLine) << log;
  EXPECT_NE(log.find("processStatusUpdate: uuid vm-1"), std::string::npos) << log;
}

TEST(TaskText, MasksVncSecretsAndLeavesTheRecordAlone) {
  cent_common::NodeStatusUpdate r;
  r.RequestId = "r-1";
  r.NodeId = "node-1";
  r.VMs.resize(2);
  r.VMs[0].VncPassword = "pw-one";
  r.VMs[1].VncConnectionString = "vnc://:pw-two@host";
  r.VMs[1].Name = "kept";
  std::string text = controller::TaskText(r);
  EXPECT_EQ(text.find("pw-one"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-two"), std::string::npos) << text;
  EXPECT_NE(text.find("node-1"), std::string::npos) << text;
  EXPECT_NE(text.find("kept"), std::string::npos) << text;
  EXPECT_EQ(r.VMs[0].VncPassword, "pw-one");
}

// A Done that fails (the store changing its leader) is tried again while the record is
// reserved: the record goes at once instead of coming back with the sweep to be handled again.
TEST_F(WorkerTest, FailedDoneIsTriedAgainAndTheRecordIsHandledOnce) {
  auto manager = Manager();
  auto counting = std::make_shared<CountingManager>(manager);
  controller::Config cfg;
  cfg.NumWorkers = 1;
  auto c = Make(cfg, counting);
  ASSERT_TRUE(c);
  std::atomic<int> handled{0};
  c->SetTaskHandler("RequestProgressUpdate", [&](const cent_common::Task&) -> platform::Status {
    ++handled;
    return platform::ok();
  });
  auto queue = counting->Counting("controller");
  queue->failDone = 3;
  c->Listen();
  ASSERT_TRUE(manager->GetQueue("controller")->Post({Reply<cent_common::RequestProgressUpdate>("progress-1"), {}}));
  ASSERT_TRUE(Eventually([&] { return queue->doneCalls.load() == 4; })) << "Done was not tried again";
  ASSERT_TRUE(Eventually([&] { return KeysUnder("queue/controller/") == 0; })) << "the record stays reserved";
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(queue->failDone.load(), 0);
}

// One worker in front of a backlog moves its next record while it handles the one before:
// the records still come in the queue's order (priority text, then post order), each once.
TEST_F(WorkerTest, RepliesTakenAheadComeInQueueOrder) {
  auto manager = Manager();
  controller::Config cfg;
  cfg.NumWorkers = 1;
  auto c = Make(cfg, manager);
  ASSERT_TRUE(c);
  std::mutex mu;
  std::vector<std::string> order;
  c->SetTaskHandler("RequestProgressUpdate", [&](const cent_common::Task& t) -> platform::Status {
    std::lock_guard l(mu);
    order.push_back(t.GetRequestId());
    return platform::ok();
  });
  // Priority 2 sorts after the default 1000 (the priority is compared as text).
  constexpr int kReplies = 12;
  std::vector<std::string> expected, later;
  auto q = manager->GetQueue("controller");
  for (int i = 0; i < kReplies; ++i) {
    auto r = Reply<cent_common::RequestProgressUpdate>("r-" + std::to_string(i));
    if (i % 2 == 0) r->Priority = 2;
    (i % 2 == 0 ? later : expected).push_back(r->RequestId);
    ASSERT_TRUE(q->Post({r, {}}));
  }
  expected.insert(expected.end(), later.begin(), later.end());
  c->Listen();
  ASSERT_TRUE(Eventually([&] { return KeysUnder("queue/controller/") == 0; })) << "replies left on the queue";
  std::lock_guard l(mu);
  EXPECT_EQ(order, expected);
  // Every record after the first was moved during its predecessor's handling.
  EXPECT_EQ(c->RepliesTakenAhead(), uint64_t(kReplies - 1));
}

// Two controllers (two processes on one store) on a backlog, workers taking records ahead, and
// handlers that fail on a record's first handling: a failed record stays reserved and comes
// back; every record ends handled once successfully, never by two workers at once.
TEST_F(WorkerTest, TwoControllersTakingAheadHandleEachRecordOnceAndFailedOnesComeBack) {
  constexpr int kReplies = 120;
  std::mutex mu;
  std::map<std::string, int> tries;
  std::set<std::string> inHandler;
  int overlapping = 0;
  for (int i = 0; i < 2; ++i) {
    controller::Config cfg;
    cfg.NumWorkers = 2;
    auto c = Make(cfg, Manager(ShortSweep()));
    ASSERT_TRUE(c);
    c->ReserveTimeout = Seconds(3);
    c->SetTaskHandler("RequestProgressUpdate", [&](const cent_common::Task& t) -> platform::Status {
      const std::string id = t.GetRequestId();
      int n;
      {
        std::lock_guard l(mu);
        if (!inHandler.insert(id).second) ++overlapping;
        n = ++tries[id];
      }
      std::this_thread::yield();
      std::lock_guard l(mu);
      inHandler.erase(id);
      if (std::stoi(id.substr(2)) % 10 == 0 && n == 1) return platform::fail("the instance write failed");
      return platform::ok();
    });
  }
  auto q = Manager()->GetQueue("controller");
  for (int i = 0; i < kReplies; ++i)
    ASSERT_TRUE(q->Post({Reply<cent_common::RequestProgressUpdate>("r-" + std::to_string(i)), {}}));
  for (auto& c : controllers_) c->Listen();

  ASSERT_TRUE(Eventually([&] { return KeysUnder("queue/controller/") == 0; }, Seconds(60)))
      << "replies left on the queue";
  std::lock_guard l(mu);
  EXPECT_EQ(tries.size(), size_t(kReplies));
  for (const auto& [id, n] : tries) EXPECT_EQ(n, std::stoi(id.substr(2)) % 10 == 0 ? 2 : 1) << id;
  EXPECT_EQ(overlapping, 0) << "a record was handled by two workers at once";
  uint64_t ahead = 0;
  for (auto& c : controllers_) ahead += c->RepliesTakenAhead();
  EXPECT_GT(ahead, 0u) << "no worker took a record ahead";
}

// A worker stopped while it holds a record taken ahead gives that record back to the queue
// instead of leaving it reserved until its reservation runs out.
TEST_F(WorkerTest, StopGivesBackTheRecordTakenAhead) {
  auto manager = Manager(ShortSweep());  // its 2-second wait bounds the stop's
  controller::Config cfg;
  cfg.NumWorkers = 1;
  auto c = Make(cfg, manager);
  ASSERT_TRUE(c);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::map<std::string, int> handled;
  c->SetTaskHandler("RequestProgressUpdate", [&](const cent_common::Task& t) -> platform::Status {
    std::unique_lock l(mu);
    ++handled[t.GetRequestId()];
    if (t.GetRequestId() == "r-0") cv.wait(l, [&] { return go; });
    return platform::ok();
  });
  auto q = manager->GetQueue("controller");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(q->Post({Reply<cent_common::RequestProgressUpdate>("r-" + std::to_string(i)), {}}));
  c->Listen();
  // r-0 in its handler and r-1 moved ahead.
  ASSERT_TRUE(Eventually([&] { return KeysUnder("queue/controller/reserved/") == 2; }));
  std::thread stopper([&] { c->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the stop begin first
  {
    std::lock_guard l(mu);
    go = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(KeysUnder("queue/controller/reserved/"), 0u) << "a record stays reserved after the stop";
  std::lock_guard l(mu);
  EXPECT_EQ(handled.size() + KeysUnder("queue/controller/ready/"), 3u);
  for (const auto& [id, n] : handled) EXPECT_EQ(n, 1) << id;
}

}  // namespace
