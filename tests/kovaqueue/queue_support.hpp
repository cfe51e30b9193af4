// Shared set-up of the queue tests: one real etcd per test binary, a queue back end over it,
// and task builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/tasks.hpp"
#include "kovaqueue/backend_etcd.hpp"
#include "kovaqueue/manager.hpp"
#include "kovaqueue/queue.hpp"
#include "kovaqueue/encoding.hpp"
#include "kovaqueue/records.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/eventually.hpp"

namespace kovaqueue::testing {

using platform::Duration;
using testsupport::Eventually;

inline Duration Seconds(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }

inline int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A child process of a test uses its parent's store (KOVA_TEST_ETCD_ENDPOINT).
class QueueTest : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty());
    backend_ = NewBackend();
    if (!ParentEndpoint()) { ASSERT_TRUE(backend_->DeleteFromPrefix("")); }  // a clean store per test
  }
  void TearDown() override {
    for (auto& m : managers_) m->Stop();
    managers_.clear();
  }

  static std::shared_ptr<EtcdQueueBackend> NewBackend(Duration request_timeout = Seconds(5)) {
    db::etcd::Config cfg;
    cfg.Client.endpoints = {endpoint_};
    cfg.Client.dial_timeout = Seconds(5);
    cfg.RequestTimeout = request_timeout;
    auto b = std::make_shared<EtcdQueueBackend>(cfg);
    auto st = b->Connect();
    EXPECT_TRUE(st) << st.error().text();
    return b;
  }

  HTTPQueueManager& Manager(QueueTimings t = {}, std::shared_ptr<QueueEtcdBackend> backend = nullptr) {
    managers_.push_back(std::make_unique<HTTPQueueManager>(backend ? backend : backend_, std::move(t)));
    return *managers_.back();
  }
  std::shared_ptr<HTTPQueue> Queue(HTTPQueueManager& m, const std::string& name) {
    auto q = m.GetHTTPQueue(name);
    EXPECT_TRUE(q);
    EXPECT_TRUE(q->WaitWatchersReady(Seconds(10)));
    return q;
  }

  std::vector<KeyValue> Keys(const std::string& prefix) {
    auto p = backend_->Page(prefix, "", 0);
    EXPECT_TRUE(p);
    return p ? *p : std::vector<KeyValue>{};
  }

  std::shared_ptr<EtcdQueueBackend> backend_;
  std::vector<std::unique_ptr<HTTPQueueManager>> managers_;
};

struct StartSpec {
  std::string id;
  std::optional<std::string> node, usb, group;
  std::string source = "tmpl";
  uint64_t priority = 0;
};

inline std::shared_ptr<cent_common::StartVmRequest> Start(const StartSpec& s) {
  auto t = std::make_shared<cent_common::StartVmRequest>();
  t->RequestId = s.id;
  t->InstanceId = "inst-" + s.id;
  t->SourceVmId = s.source;
  t->NodeId = s.node;
  t->USBDevice = s.usb;
  t->GroupID = s.group;
  t->Priority = s.priority;
  return t;
}

inline std::shared_ptr<cent_common::NodeStatusUpdate> Report(const std::string& id, uint64_t priority = 0) {
  auto t = std::make_shared<cent_common::NodeStatusUpdate>();
  t->RequestId = id;
  t->NodeId = "node-" + id;
  t->Priority = priority;
  return t;
}

// The request id of a reserve's task (empty for an error or no task) and of an encoded task
// (empty if it does not decode).
inline std::string RequestIdOf(const TaskResult& r) { return r && r->task ? r->task->GetRequestId() : std::string(); }
inline std::string RequestIdOf(const std::string& payload) {
  auto t = Decode(payload);
  return t && *t ? (*t)->GetRequestId() : std::string();
}

inline std::string MustPost(cent_common::KovaQueue& q, std::shared_ptr<cent_common::Task> t, Duration ttl = {}) {
  auto id = q.Post(cent_common::PostRequest{std::move(t), ttl});
  EXPECT_TRUE(id) << (id ? "" : id.error().text());
  return id ? *id : "";
}

// A store watch of one queue's ready range that hands the queue its changes, as a manager's
// watch does, and that a test can hold back: while held, the changes wait (in order), so the
// queue does not yet know what other processes wrote.
class HeldWatch {
 public:
  HeldWatch(std::shared_ptr<EtcdQueueBackend> backend, std::shared_ptr<HTTPQueue> q)
      : backend_(std::move(backend)), q_(std::move(q)) {
    thread_ = std::thread([this] {
      (void)backend_->RunWatcherForPrefix(
          StatePrefix(q_->Name(), kStateReady),
          [this](const std::vector<WatchedChange>& changes) {
            std::lock_guard lk(mu_);
            held_.insert(held_.end(), changes.begin(), changes.end());
            if (!hold_) handOverLocked();
          },
          stop_,
          [this] {
            std::lock_guard lk(mu_);
            started_ = true;
            cv_.notify_all();
          });
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return started_; });
    lk.unlock();
    q_->MarkWatchReady();
  }
  ~HeldWatch() {
    stop_ = true;
    backend_->InterruptWatchers();
    thread_.join();
  }
  bool started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    handOverLocked();
  }

 private:
  void handOverLocked() {
    if (held_.empty()) return;
    std::vector<const WatchedChange*> batch;
    for (auto& c : held_) batch.push_back(&c);
    q_->OnReadyChanges(batch);
    held_.clear();
  }

  std::shared_ptr<EtcdQueueBackend> backend_;
  std::shared_ptr<HTTPQueue> q_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, hold_ = false;
  std::vector<WatchedChange> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One queue as two processes see it, each through a back end (a store connection) of its own
// and a watch of its own that a test can hold back: `q` and `watch` on the test's back end,
// `other` and `other_watch` on `other_backend`.
struct TwoProcesses {
  TwoProcesses(std::shared_ptr<EtcdQueueBackend> mine, std::shared_ptr<EtcdQueueBackend> theirs, const std::string& name,
               std::shared_ptr<Runtime> rt, const QueueTimings& t)
      : q(HTTPQueue::NewHTTPQueue(name, mine, rt, t)),
        watch(mine, q),
        other_backend(std::move(theirs)),
        other(HTTPQueue::NewHTTPQueue(name, other_backend, rt, t)),
        other_watch(other_backend, other) {}
  bool started() { return watch.started() && other_watch.started(); }

  std::shared_ptr<HTTPQueue> q;
  HeldWatch watch;
  std::shared_ptr<EtcdQueueBackend> other_backend;
  std::shared_ptr<HTTPQueue> other;
  HeldWatch other_watch;
};

}  // namespace kovaqueue::testing
