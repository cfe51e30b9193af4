// The periodic jobs with short periods over a real etcd: each does its work when the
// process-wide scheduler runs it.
#include <gtest/gtest.h>

#include "controller/controller_fixture.hpp"
#include "controller/mac_support.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "cronjob/cronjob.hpp"
#include "kovaqueue/encoding.hpp"
#include "support/log_capture.hpp"

namespace {

using controllertest::ControllerTest;
using controllertest::Eventually;
using controllertest::Seconds;
using namespace mactest;

// Registers the periodic jobs with the process-wide scheduler, backed by a real etcd, and judges
// them by the job records and the keys they leave in the store. SetUp starts the scheduler with a
// one-second check interval, so registration has to come after it. A test then registers jobs,
// polls Ran until the stored record shows a run, and inspects the data. TearDown stops the
// scheduler before the base fixture goes away, so that no job is started against a store being
// dismantled.
class CronjobTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    db::etcd::Config cfg;
    cfg.Client.endpoints = {endpoint_};
    auto b = schedule::NewETCDBackend(cfg);
    ASSERT_TRUE(b);
    (*b)->Margin = Seconds(1);
    ASSERT_TRUE(schedule::InitScheduler(*b, Seconds(1)));
    schedule::Instance()->KeepAlive = Seconds(1);
  }
  void TearDown() override {
    schedule::StopScheduler();
    ControllerTest::TearDown();
  }
  // Reads the record straight from the store through a temporary backend that borrows the dao's
  // connected client, instead of asking the scheduler. A failed read and a missing record both
  // come back as nullopt.
  std::optional<schedule::Job> Job(const std::string& name) {
    schedule::ETCDBackend b(std::make_shared<schedule::ETCDClient>(dao_->Config_));
    b.client->Client = dao_->Client;
    auto j = b.Get(name);
    return j ? *j : std::nullopt;
  }
  // A record alone is not enough, since it may exist with a zero LastRun before the job has run.
  bool Ran(const std::string& name) {
    auto j = Job(name);
    return j && !j->LastRun.IsZero();
  }
};

TEST_F(CronjobTest, RegistrationRules) {
  // Period 0: nothing registered, nothing written.
  ASSERT_TRUE(cronjob::RegisterDefragTask(dao_, Seconds(0)));
  EXPECT_FALSE(Job("defragDB"));
  // Shorter than the check interval: refused with the scheduler's message.
  auto st = cronjob::RegisterCleanQueuesTask(Manager(), Seconds(0.5));
  // Half a second is below the one-second interval given to InitScheduler, and the message quotes
  // both values.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Failed registering cleanQueues to scheduler since its execution time (500ms) is shorter than the "
            "scheduler's interval(1s)");
  EXPECT_FALSE(Job("cleanQueues"));
}

TEST_F(CronjobTest, SessionCleaningRemovesExpiredSessions) {
  namespace sessions = auth::authentication::authenticators::sessions;
  // Sessions last 0.3 s, far less than the 3 s period of the cleaning job registered below.
  auto a = std::make_shared<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(dao_),
                                                     Seconds(0.3));
  auto created = a->Create(auth::User{"u1", {}, false});
  ASSERT_TRUE(created);
  const std::string key = "/sessions/u1/" + created->first;
  // Confirms the key exists first, otherwise its absence at the end would prove nothing.
  EXPECT_TRUE(Value(*dao_, key));
  ASSERT_TRUE(cronjob::RegisterSessionCleaningTask(a, Seconds(0)));  // period 0: nothing
  EXPECT_FALSE(Job("cleanSessions"));
  ASSERT_TRUE(cronjob::RegisterSessionCleaningTask(a, Seconds(3)));
  EXPECT_TRUE(Eventually([&] { return Ran("cleanSessions"); }, Seconds(10)));
  EXPECT_TRUE(Job("cleanSessions")->LastResult.Success);
  EXPECT_EQ(Value(*dao_, key), std::nullopt);
}

TEST_F(CronjobTest, TheJobsDoTheirWork) {
  // A day-old task in a queue the manager knows.
  auto qm = Manager();
  auto q = qm->GetQueue("controller");
  ASSERT_TRUE(q);
  auto old = std::make_shared<cent_common::NodeStatusUpdate>();
  old->RequestId = "old";
  old->NodeId = "n1";
  // Two days back, in seconds: 2 * 86400 = 172800.
  old->Timestamp = platform::Time::Now().UnixSec() - 2 * 86400;
  auto enc = kovaqueue::Encode(old);
  ASSERT_TRUE(enc);
  // Written directly under the queue's ready prefix, so the test knows the exact key to look for
  // afterwards.
  ASSERT_TRUE(dao_->Put("queue/controller/ready/1000/1_old", *enc));
  // A stale reservation, a live one, and a pool to refill.
  auto m = MacManagerOver(dao_);
  // No instance is stored for "gone", which makes this reservation stale; "live" gets an instance
  // with the matching address two lines below.
  ASSERT_TRUE(m->ReserveAddress(std::string("02:00:00:00:00:01"), "gone"));
  ASSERT_TRUE(m->ReserveAddress(std::string("02:00:00:00:00:02"), "live"));
  ASSERT_TRUE(PutInstance(*dao_, "live", "02:00:00:00:00:02"));
  controller::Config cfg;
  cfg.ManageMacAddresses = cfg.UseMacAddrRange = true;
  auto ctl = Make(cfg, qm);
  // The controller shares the manager used by the cleaning job, so the filler and the cleaner work
  // on the same reservations.
  ctl->MacManager = m;
  ctl->MacProvider = Pool(PoolClient(endpoint_), "02:00:00:00:00:00-02:00:00:00:00:09");

  // Capture starts before the jobs are registered, so that the first defragmentation line cannot
  // be missed.
  testsupport::LogCapture log;
  ASSERT_TRUE(cronjob::RegisterDefragTask(dao_, Seconds(3)));
  ASSERT_TRUE(cronjob::RegisterCleanQueuesTask(qm, Seconds(3)));
  ASSERT_TRUE(cronjob::RegisterMacAddressCleaningTask(m, Seconds(3)));
  ASSERT_TRUE(cronjob::RegisterMacAddressRangeFiller(ctl, Seconds(3)));
  // All four jobs must have run before the store is examined, because the checks below depend on
  // their combined effect.
  for (const char* name : {"defragDB", "cleanQueues", "cleanMacAddresses", "MacAddressFillRange"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Eventually([&] { return Ran(name); }, Seconds(15)));
    EXPECT_TRUE(Job(name)->LastResult.Success) << Job(name)->LastResult.Error;
  }
  std::string text = log.Take();
  EXPECT_EQ(Value(*dao_, "queue/controller/ready/1000/1_old"), std::nullopt);
  EXPECT_EQ(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:01"), std::nullopt);
  EXPECT_EQ(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:02"), "live");
  // The range 00 to 09 holds ten addresses and "live" keeps one, leaving 9. The address of "gone"
  // counts as free again. A failed count becomes -1 and cannot match.
  EXPECT_EQ(ctl->CountMacAddresses().value_or(-1), 9);  // all but the held one
  // Defragmentation changes no key, so its log line is the evidence that it reached this server.
  EXPECT_NE(text.find("Defragging " + std::string("http://") + endpoint_), std::string::npos) << text;
}

}  // namespace
