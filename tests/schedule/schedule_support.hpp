// Shared set-up of the scheduler tests: a real etcd per test binary (or the parent's, for a
// child process), scheduler back ends over their own store clients, and reading the store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "schedule/schedule.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/eventually.hpp"

namespace scheduletest {

using platform::Duration;

inline Duration Ms(int64_t ms) { return Duration(ms * Duration::Millisecond); }

using testsupport::Eventually;

class StoreTest : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    client_ = Client();
    ASSERT_TRUE(client_);
    if (!ParentEndpoint()) {
      ASSERT_TRUE(client_->DeleteFromPrefix(""));
    }
  }

  static std::shared_ptr<schedule::ETCDClient> Client(Duration requestTimeout = Ms(5000)) {
    db::etcd::Config cfg;
    cfg.Client.endpoints = {endpoint_};
    cfg.RequestTimeout = requestTimeout;
    auto b = schedule::NewETCDBackend(cfg);
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return b ? (*b)->client : nullptr;
  }
  // A back end with the shortened lock margin.
  static std::shared_ptr<schedule::ETCDBackend> Backend(Duration requestTimeout = Ms(5000)) {
    auto b = std::make_shared<schedule::ETCDBackend>(Client(requestTimeout));
    b->Margin = Ms(1000);
    return b;
  }
  // A scheduler with the shortened settings: check 1 s, keep-alive 1 s.
  static std::shared_ptr<schedule::Scheduler> Sched(std::shared_ptr<schedule::Backend> b, Duration check = Ms(1000)) {
    auto s = std::make_shared<schedule::Scheduler>(std::move(b), check);
    s->KeepAlive = Ms(1000);
    return s;
  }
  std::map<std::string, std::string> Read(const std::string& prefix) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(client_->GetManyByPrefix(prefix, out, 0));
    return out;
  }
  std::optional<schedule::Job> StoredJob(const std::string& name) {
    schedule::ETCDBackend b(client_);
    auto j = b.Get(name);
    EXPECT_TRUE(j);
    return j ? *j : std::nullopt;
  }

  std::shared_ptr<schedule::ETCDClient> client_;
};

}  // namespace scheduletest
