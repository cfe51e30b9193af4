// The worker loops and the unregister listener while the store is down: each waits longer
// after each failed reserve (up to 5 s), uses next to no CPU, and takes work again soon after
// the store is back.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <iostream>
#include <map>
#include <algorithm>
#include <thread>

#include "controller_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace controllertest;
using Clock = std::chrono::steady_clock;

struct Call {
  std::thread::id thread;
  Clock::time_point start, end;
  bool ok;
};

// Passes every call to the real queue and records each Reserve.
class RecordingQueue : public cent_common::KovaQueue {
 public:
  explicit RecordingQueue(std::shared_ptr<cent_common::KovaQueue> q) : q_(std::move(q)) {}
  platform::Status AddTimeout(const cent_common::TimoutExtensionRequst& r) override { return q_->AddTimeout(r); }
  platform::Status Done(std::string_view id) override { return q_->Done(id); }
  platform::Result<cent_common::QueuedTask> Get() override { return q_->Get(); }
  std::string Name() const override { return q_->Name(); }
  platform::Result<std::string> Post(const cent_common::PostRequest& r) override { return q_->Post(r); }
  platform::Status Purge() override { return q_->Purge(); }
  platform::Result<cent_common::QueuedTask> Query(const cent_common::QueueQuery& q) override { return q_->Query(q); }
  platform::Status Release(std::string_view id) override { return q_->Release(id); }
  platform::Result<cent_common::QueuedTask> Reserve(const cent_common::ReserveRequest& r) override {
    Call c{std::this_thread::get_id(), Clock::now(), {}, false};
    auto res = q_->Reserve(r);
    c.end = Clock::now();
    c.ok = res.has_value();
    std::lock_guard l(mu);
    calls.push_back(c);
    return res;
  }
  std::mutex mu;
  std::vector<Call> calls;

 private:
  std::shared_ptr<cent_common::KovaQueue> q_;
};

class RecordingManager : public cent_common::KovaQueueManager {
 public:
  explicit RecordingManager(std::shared_ptr<cent_common::KovaQueueManager> m) : m_(std::move(m)) {}
  // Records the reserves on "controller" (the worker loops') and on "node-unregister" (the
  // unregister listener's); other queues pass through.
  std::shared_ptr<cent_common::KovaQueue> GetQueue(std::string_view name) override {
    if (name != "controller" && name != "node-unregister") return m_->GetQueue(name);
    std::lock_guard l(mu_);
    auto& q = queues_[std::string(name)];
    if (!q) q = std::make_shared<RecordingQueue>(m_->GetQueue(name));
    return q;
  }
  std::shared_ptr<RecordingQueue> Recorded(const std::string& name) {
    std::lock_guard l(mu_);
    return queues_[name];
  }

 private:
  std::shared_ptr<cent_common::KovaQueueManager> m_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RecordingQueue>> queues_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class OutageTest : public ControllerTest {};

TEST_F(OutageTest, WorkersBackOffWhileTheStoreIsDownAndResumeAfter) {
  // Store calls given 250 ms, so that a failing reserve returns soon and the pause reaches its cap.
  auto manager = Manager({}, Seconds(0.25));
  auto recording = std::make_shared<RecordingManager>(manager);
  controller::Config cfg;
  cfg.NumWorkers = 2;
  auto c = Make(cfg, recording);
  ASSERT_TRUE(c);
  std::atomic<int64_t> handledAt{0};
  c->SetTaskHandler("NodeStatusUpdate", [&](const cent_common::Task&) -> platform::Status {
    handledAt = Clock::now().time_since_epoch().count();
    return platform::ok();
  });
  auto q = recording->GetQueue("controller");
  c->Listen();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  testsupport::LogCapture cap;
  etcd_->Stop();
  auto down = Clock::now();
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  double cpu = CpuSeconds() - cpu0;
  std::string err;
  ASSERT_TRUE(etcd_->Restart(&err)) << err;
  auto up = Clock::now();
  std::string log = cap.Take();

  // A reply posted after the restart is handled within 6 s.
  auto reply = std::make_shared<cent_common::NodeStatusUpdate>();
  reply->RequestId = "after-restart";
  reply->CreateTimestamp();
  ASSERT_TRUE(Eventually([&] { return manager->GetQueue("controller")->Post({reply, {}}).has_value(); }));
  auto posted = Clock::now();
  ASSERT_TRUE(Eventually([&] { return handledAt.load() != 0; }));
  double latency = Secs(Clock::time_point(Clock::duration(handledAt.load())) - posted);
  EXPECT_LE(latency, 6.0) << "the reply waited " << latency << " s";

  EXPECT_LT(cpu, 3.0) << "CPU seconds used during the 30-second outage";
  int errors = 0;
  for (const auto& l : testsupport::Lines(log)) errors += !l.empty();
  EXPECT_GT(errors, 0) << "no ERROR line for the failed reserves";

  // The reserves during the outage, in the order they were made (the reserve lock makes them
  // one at a time): after each failure the next reserve, by whichever worker, waits 100 ms,
  // doubling up to 5 s. The lock is not fair, so one worker may make every one of them.
  for (const char* name : {"controller", "node-unregister"}) {
    std::vector<Call> calls;
    {
      auto rec = recording->Recorded(name);
      ASSERT_TRUE(rec) << name;
      std::lock_guard l(rec->mu);
      for (const auto& call : rec->calls)
        if (call.start >= down && call.end <= up) calls.push_back(call);
    }
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
    std::vector<double> pauses;
    for (size_t i = 1; i < calls.size(); ++i) {
      if (!calls[i - 1].ok) pauses.push_back(Secs(calls[i].start - calls[i - 1].end));
    }
    std::string shown;
    for (double p : pauses) shown += std::to_string(p) + " ";
    std::cout << name << ": pauses after failed reserves (s): " << shown << "\n";
    ASSERT_GE(pauses.size(), 5u) << name;
    for (size_t i = 0; i < pauses.size(); ++i) {
      double expected = std::min(0.1 * double(1 << std::min<size_t>(i, 10)), 5.0);
      EXPECT_GE(pauses[i], expected * 0.9) << name << " pause " << i << " of " << shown;
      EXPECT_LE(pauses[i], expected + 0.5) << name << " pause " << i << " of " << shown;
    }
  }

  // The unregister listener resumes too.
  auto un = std::make_shared<cent_common::NodeUnregister>();
  un->NodeId = "after-restart";
  ASSERT_TRUE(manager->GetQueue("node-unregister")->Post({un, {}}));
  ASSERT_TRUE(Eventually([&] {
    auto keys = dao_->GetKeysWithPrefix("queue/node-unregister/");
    return keys && keys->empty();
  }));
}

}  // namespace
