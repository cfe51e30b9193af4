// Store faults made with etcd's own access control: the controller logs in as a user whose
// role loses write access to one prefix at a time (granted and revoked with etcdctl), so the
// store itself refuses the controller's writes there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "controller/instance_keys.hpp"
#include "controller/start_request.hpp"
#include "controller_fixture.hpp"
#include "http_clients/http_clients.hpp"
#include "mac_support.hpp"
#include "support/test_registry.hpp"

namespace controllertest {
namespace {

// Prefixes the controller writes, each granted on its own so that one can be taken away.
const char* const kPrefixes[] = {"instances/", "instance_edits/", "requests/", "uuid/", "unknownvm/", "queue/",
                                 "sweeplocks/", "/MAC_ADDR/", "nodes/", "groups/", "config/"};

// One login for etcdctl (root) and another for the controller (ctl) share a store whose
// authentication is switched on once for the suite. SetUp then builds a new client, queue manager
// and controller for each test, with the client and the queue backend both logged in as ctl. A
// test makes one prefix read only, runs the controller against it and gives the prefix back. The
// role lives in the store and outlasts a test, so a prefix left read only would also break the
// clean-up in the next SetUp.
class InstanceRolesTest : public testsupport::EtcdSuiteTest {
 protected:
  // The suite's own member, as the suite turns on the store's authentication.
  static void SetUpTestSuite() {
    EtcdSuiteTest::SetUpTestSuite();
    ASSERT_NE(etcd_, nullptr);
    // These commands run without a login because authentication is still off. etcd refuses to
    // enable it until a root user with the root role exists, so "auth enable" comes last.
    ASSERT_EQ(Ctl("user add root:rootpw", false), 0);
    ASSERT_EQ(Ctl("user grant-role root root", false), 0);
    ASSERT_EQ(Ctl("role add ctl", false), 0);
    // etcd revokes a permission by its exact range, so one wide grant could not have a single
    // prefix taken out of it later.
    for (const char* p : kPrefixes) ASSERT_EQ(Ctl(std::string("role grant-permission ctl readwrite --prefix=true ") + p, false), 0);
    ASSERT_EQ(Ctl("user add ctl:ctlpw", false), 0);
    ASSERT_EQ(Ctl("user grant-role ctl ctl", false), 0);
    ASSERT_EQ(Ctl("auth enable", false), 0);
    http_clients::KovaHTTPClientConfig conf;
    conf.RequestTimeout = Seconds(5);
    http_clients::SetClientConfiguration(conf);
    registry_ = new testsupport::TestRegistry();
    ASSERT_EQ(registry_->PushSimple("tmpl", "Template", "stable").first, 200);
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
    EtcdSuiteTest::TearDownTestSuite();
  }

  // Returns the raw status of std::system, where 0 means the command succeeded. The arguments
  // reach a shell unquoted, so they must hold no characters special to it.
  static int Ctl(const std::string& args, bool asRoot = true) {
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint_ + (asRoot ? " --user=root:rootpw " : " ") +
                      args + " > /dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  // Write access to one prefix taken away (reading stays) or given back.
  static void ReadOnly(const std::string& prefix) {
    ASSERT_EQ(Ctl("role revoke-permission ctl --prefix=true " + prefix), 0);
    ASSERT_EQ(Ctl("role grant-permission ctl read --prefix=true " + prefix), 0);
  }
  // Granting a range that the role already has replaces its permission type, so the read grant
  // needs no revoke first.
  static void Writable(const std::string& prefix) {
    ASSERT_EQ(Ctl("role grant-permission ctl readwrite --prefix=true " + prefix), 0);
  }

  void SetUp() override {
    db::etcd::Config cfg;
    cfg.Client.username = "ctl";
    cfg.Client.password = "ctlpw";
    auto d = db::ConnectEtcdClient({endpoint_}, Seconds(5), cfg, true);
    ASSERT_TRUE(d) << d.error().text();
    dao_ = *d;
    // The store outlives each test, so records of an earlier one would upset the exact key counts.
    for (const char* p : {"instances/", "requests/", "uuid/", "/MAC_ADDR/", "queue/"}) ASSERT_TRUE(dao_->RemoveFromPrefix(p));
    db::etcd::Config qcfg = cfg;
    // The queue backend gets its endpoint and time-outs from the config alone, while
    // ConnectEtcdClient above takes them as arguments.
    qcfg.Client.endpoints = {endpoint_};
    qcfg.Client.dial_timeout = Seconds(5);
    qcfg.RequestTimeout = Seconds(5);
    auto b = std::make_shared<kovaqueue::EtcdQueueBackend>(qcfg);
    ASSERT_TRUE(b->Connect());
    kovaqueue::QueueTimings t;
    t.tickTime = Seconds(1);
    manager_ = std::make_shared<kovaqueue::HTTPQueueManager>(b, t);
    controller::Config ccfg;
    ccfg.LocalRegistryAddress = registry_->Address();
    ccfg.RemoteRegistryAddress = registry_->Address();
    ccfg.ManageMacAddresses = true;
    ccfg.NumWorkers = 2;
    auto c = controller::NewController(manager_, dao_, ccfg);
    ASSERT_TRUE(c) << c.error().text();
    c_ = *c;
    c_->MacManager = mactest::MacManagerOver(dao_);
    c_->ReserveTimeout = Seconds(1);
  }
  void TearDown() override {
    manager_->Stop();
    if (c_) c_->Stop();
  }

  // A failed read gives -1, which can't be mistaken for an empty prefix.
  int64_t Keys(const std::string& prefix) {
    auto k = dao_->GetKeysWithPrefix(prefix);
    EXPECT_TRUE(k);
    return k ? int64_t(k->size()) : -1;
  }

  static inline testsupport::TestRegistry* registry_ = nullptr;
  std::shared_ptr<db::EtcdClient> dao_;
  std::shared_ptr<kovaqueue::HTTPQueueManager> manager_;
  std::shared_ptr<controller::Controller> c_;
};

TEST_F(InstanceRolesTest, StartRefusedByTheStoreLeavesNothingBehind) {
  controller::StartVMRequest req;
  req.VmID = "tmpl";
  for (std::string prefix : {"requests/", "queue/"}) {
    SCOPED_TRACE(prefix);
    ReadOnly(prefix);
    auto r = c_->StartVM(req);
    // Given back before the assertions, since a fatal one would leave the test with the prefix
    // still read only.
    Writable(prefix);
    ASSERT_FALSE(r);
    EXPECT_EQ(Keys("instances/"), 0);
    EXPECT_EQ(Keys("requests/"), 0);
    // Polled, unlike the two counts above, because the address may be released after StartVM has
    // returned.
    EXPECT_TRUE(Eventually([&] { return Keys("/MAC_ADDR/") == 0; }, Seconds(10)));
  }
  // The same request now succeeds, so the role caused the refusals. Counts of exactly 1 also rule
  // out leftovers from the two failed rounds.
  auto ok = c_->StartVM(req);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(Keys("instances/"), 1);
  EXPECT_EQ(Keys("/MAC_ADDR/"), 1);
}

TEST_F(InstanceRolesTest, ResponseRefusedByTheStoreIsHandledAgainAfterTheSweep) {
  controller::StartVMRequest req;
  req.VmID = "tmpl";
  auto id = c_->StartVM(req);
  ASSERT_TRUE(id) << id.error().text();
  cent_common::Instance inst;
  ASSERT_TRUE(dao_->Get(controller::InstanceKey(*id), inst));
  // Taken away only after StartVM, which has to write the instance record itself.
  ReadOnly("instances/");
  c_->Listen();
  auto resp = std::make_shared<cent_common::StartVmResponse>();
  resp->RequestId = *inst.InFlightReqID;
  resp->InstanceId = *id;
  resp->NodeID = "node-a";
  resp->VmInfo.emplace();
  resp->VmInfo->Id = "vm-roles";
  resp->VmInfo->Status = "running";
  ASSERT_TRUE(manager_->GetQueue("controller")->Post({resp, {}}));
  // Refused: the reply stays reserved and the instance waits.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(dao_->Get(controller::InstanceKey(*id), inst));
  EXPECT_EQ(inst.State, "Scheduling");
  EXPECT_EQ(Keys("queue/controller/"), 1);
  Writable("instances/");
  // Nothing is posted again: the change to Started has to come from the reply still held in the
  // queue.
  EXPECT_TRUE(Eventually(
      [&] {
        cent_common::Instance now;
        return dao_->Get(controller::InstanceKey(*id), now) && now.State == "Started";
      },
      Seconds(60)));
  EXPECT_TRUE(Eventually([&] { return Keys("queue/controller/") == 0; }, Seconds(30)));
  EXPECT_EQ(Keys("requests/"), 0);
}

}  // namespace
}  // namespace controllertest
