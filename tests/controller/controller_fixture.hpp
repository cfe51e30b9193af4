// Shared set-up of the controller tests: one real etcd per test binary (or the parent's, for a
// child process of a test), a data-access object and a queue manager over it, and a
// controller made by NewController.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "controller/controller.hpp"
#include "db/etcd_client.hpp"
#include "kovaqueue/backend_etcd.hpp"
#include "kovaqueue/manager.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/eventually.hpp"

namespace controllertest {

using platform::Duration;

inline Duration Seconds(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }

// A fixed "now" for tests that place records at ages before it.
inline const platform::Time kNow = platform::Time::Unix(1800000000);

using testsupport::Eventually;

class ControllerTest : public testsupport::EtcdSuiteTest {
 protected:

  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty());
    dao_ = NewDAO();
    ASSERT_TRUE(dao_);
    if (!ParentEndpoint()) {
      ASSERT_TRUE(dao_->DeleteFromPrefix(""));  // a clean store per test
    }
    for (const char* k : {controller::kLocalRegistryAddressKey, controller::kRemoteRegistryAddressKey,
                          controller::kEventLogUrlKey})
      config::GetConfigInstance().Set(k, std::string());
  }
  void TearDown() override {
    // Queues first: a worker waiting in one returns at once.
    for (auto& m : managers_) m->Stop();
    for (auto& c : controllers_) c->Stop();
    controllers_.clear();
    managers_.clear();
  }

  static std::shared_ptr<db::EtcdClient> NewDAO(Duration requestTimeout = Seconds(5)) {
    db::etcd::Config cfg;
    auto c = db::ConnectEtcdClient({endpoint_}, requestTimeout, cfg, false);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }

  // Queue timings for tests that need a lapsed reservation back soon: a sweep every second
  // whose clock runs `ahead` seconds in front of the real one, so a request whose grace is
  // shorter than that is back on its queue about a second after its reservation lapsed.
  static kovaqueue::QueueTimings SweepAhead(int64_t ahead) {
    kovaqueue::QueueTimings t;
    t.tickTime = Seconds(1);
    t.waitTime = Seconds(2);
    t.now_unix = [ahead] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             ahead;
    };
    return t;
  }

  // A distribution's stored entry for one node, and whether it holds an outcome.
  std::optional<controller::DistributeTemplateNodeStatus> DistEntry(const std::string& r, const std::string& n) {
    controller::DistributeTemplateNodeStatus e;
    auto got = dao_->Get("dist_request/" + r + "/" + n, e);
    if (!got || !*got) return std::nullopt;
    return e;
  }
  bool DistFinished(const std::string& r, const std::string& n) {
    auto e = DistEntry(r, n);
    return e && e->HasOutcome();
  }

  std::shared_ptr<kovaqueue::HTTPQueueManager> Manager(kovaqueue::QueueTimings t = {},
                                                       Duration requestTimeout = Seconds(5)) {
    db::etcd::Config cfg;
    cfg.Client.endpoints = {endpoint_};
    cfg.Client.dial_timeout = Seconds(5);
    cfg.RequestTimeout = requestTimeout;
    auto b = std::make_shared<kovaqueue::EtcdQueueBackend>(cfg);
    auto st = b->Connect();
    EXPECT_TRUE(st) << st.error().text();
    auto m = std::make_shared<kovaqueue::HTTPQueueManager>(b, std::move(t));
    managers_.push_back(m);
    return m;
  }

  // A controller over a fresh queue manager (unless one is given) and the test's store client.
  std::shared_ptr<controller::Controller> Make(controller::Config cfg = {},
                                               std::shared_ptr<cent_common::KovaQueueManager> qm = nullptr,
                                               std::shared_ptr<cent_common::DAO> dao = nullptr) {
    if (!qm) qm = Manager();
    auto c = controller::NewController(qm, dao ? dao : dao_, std::move(cfg));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (!c) return nullptr;
    controllers_.push_back(*c);
    return *c;
  }

  std::shared_ptr<db::EtcdClient> dao_;
  std::vector<std::shared_ptr<kovaqueue::HTTPQueueManager>> managers_;
  std::vector<std::shared_ptr<controller::Controller>> controllers_;
};

}  // namespace controllertest
