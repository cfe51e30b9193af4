// The store of a test suite: one etcd member started for the whole suite, or, in a child
// process that a test started, the parent's member (KOVA_TEST_ETCD_ENDPOINT), so parent and
// child work on one store. Fixtures derive from EtcdSuiteTest and read endpoint_.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/etcd_fixture.hpp"

namespace testsupport {

class EtcdSuiteTest : public ::testing::Test {
 protected:
  // Set in a child process: the endpoint of its parent's store.
  static const char* ParentEndpoint() { return std::getenv("KOVA_TEST_ETCD_ENDPOINT"); }

  static void SetUpTestSuite() {
    if (ParentEndpoint()) {
      endpoint_ = ParentEndpoint();
      return;
    }
    std::string err;
    etcd_ = EtcdServer::Start({}, &err).release();
    ASSERT_NE(etcd_, nullptr) << err;
    endpoint_ = etcd_->endpoint();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
    endpoint_.clear();
  }

  // The suite's member (null in a child process) and the endpoint to use either way.
  static inline EtcdServer* etcd_ = nullptr;
  static inline std::string endpoint_;
};

}  // namespace testsupport
