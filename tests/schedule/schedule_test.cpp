// The scheduler in one process over a real etcd: records as Go writes them, registration
// rules, first run, failures, the run lock and its renewal, stale checks, back-off.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <vector>

#include "peers/go_peer.hpp"
#include "platform/json/json.hpp"
#include "schedule_support.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace scheduletest;
using platform::Time;
using schedule::Job;

// Adds nothing to StoreTest, whose SetUp deletes all keys unless a parent process supplied the
// endpoint. The tests below rely on that empty start when they count records under a prefix.
class SchedulerTest : public StoreTest {};

// Time field of the Go peer's input. The utc flag is sent apart from the offset, so UTC and a zone
// with offset 0 stay distinct: 1734400000123456789 at two hours east becomes
// "1734400000123456789@7200", the same instant in UTC ends in "@utc".
std::string TimeArg(const Time& t) {
  if (t.IsZero()) return "zero";
  return std::to_string(t.UnixNano()) + "@" + (t.utc ? std::string("utc") : std::to_string(t.offset_sec));
}

// Splits the nanoseconds into whole seconds and a remainder, so 1734400000123456789 gives
// 1734400000 and 123456789. Expects a non-negative value, since C++ division truncates toward zero
// and would leave a negative remainder.
Time At(int64_t unixNs, int32_t offset, bool utc) {
  Time t = Time::Unix(unixNs / 1000000000, unixNs % 1000000000);
  t.offset_sec = offset;
  t.utc = utc;
  return t;
}

TEST_F(SchedulerTest, RecordsAreWrittenAsGoWritesThem) {
  // The three jobs differ in what the encoder must get right: times never set, zones on both sides
  // of UTC with text that needs escaping, and UTC times with a one-nanosecond period.
  std::vector<Job> jobs;
  Job fresh;
  fresh.Function = "defragDB";
  fresh.RunEvery = Duration(3 * Duration::Hour);
  jobs.push_back(fresh);
  Job ran;
  ran.Function = "cleanQueues";
  ran.RunEvery = Duration(3 * Duration::Second);
  ran.LastRun = At(1734400000123456789, 2 * 3600, false);
  // Go's JSON encoder escapes <, > and & as well as quotes, and drops trailing zeros from a time's
  // fraction, here .1 s. The offset is -27000 s, that is -07:30.
  ran.LastResult = {false, "error: , a <b> & \"c\"", At(1734400000100000000, -(7 * 3600 + 30 * 60), false)};
  jobs.push_back(ran);
  Job utc;
  utc.Function = "MacAddressFillRange";
  utc.RunEvery = Duration(1);
  utc.LastRun = At(1734400000000000000, 0, true);
  utc.LastResult = {true, "", At(1734400000000001000, 0, true)};
  jobs.push_back(utc);
  schedule::Run run{"cleanMacAddresses", At(1734400000987654321, 3600, false)};

  // One tab-separated line per record, so no field may hold a tab or newline. Both strings are
  // built in the same order because the comparison is over the whole text.
  std::string input, ours;
  for (const auto& j : jobs) {
    input += "job\t" + j.Function + "\t" + std::to_string(j.RunEvery.ns) + "\t" + TimeArg(j.LastRun) + "\t" +
             (j.LastResult.Success ? "1" : "0") + "\t" + j.LastResult.Error + "\t" + TimeArg(j.LastResult.Time) + "\n";
    ours += schedule::Encode(j).value();
  }
  input += "run\t" + run.Function + "\t" + TimeArg(run.LastUpdated) + "\n";
  ours += schedule::Encode(run).value();
  EXPECT_EQ(ours, peers::RunGoPeer("schedulejson", input));

  // Written and read back through the store.
  schedule::ETCDBackend b(client_);
  ASSERT_TRUE(b.Set(ran));
  auto back = b.Get("cleanQueues");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->LastRun, ran.LastRun);
  EXPECT_EQ((*back)->LastResult.Error, ran.LastResult.Error);
  // Compares the raw stored text, which a round trip through Get alone would not check.
  EXPECT_EQ(Read("/schedule/jobs/cleanQueues").begin()->second, schedule::Encode(ran).value());
}

TEST_F(SchedulerTest, RegistrationRules) {
  // The scheduler is never started here, so the 30-minute interval only serves as the limit that
  // periods are compared with.
  auto s = Sched(Backend(), Duration(30 * Duration::Minute));
  auto refused = s->Register("short", Duration(10 * Duration::Minute), [] { return platform::ok(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed registering short to scheduler since its execution time (10m0s) is shorter than the scheduler's "
            "interval(30m0s)");
  EXPECT_TRUE(Read("/schedule/jobs/").empty());
  ASSERT_TRUE(s->Register("equal", Duration(30 * Duration::Minute), [] { return platform::ok(); }));
  auto first = client_->Get("/schedule/jobs/equal");
  ASSERT_TRUE(first && !first->kvs.empty());

  // The same period again writes nothing.
  ASSERT_TRUE(s->Register("equal", Duration(30 * Duration::Minute), [] { return platform::ok(); }));
  auto same = client_->Get("/schedule/jobs/equal");
  // etcd raises mod_revision on every put, even of an identical value, so equal revisions show
  // that no write took place.
  EXPECT_EQ(same->kvs[0].mod_revision, first->kvs[0].mod_revision);

  // Another period rewrites the record and keeps its last run.
  Job j = *StoredJob("equal");
  j.LastRun = Time::Now();
  ASSERT_TRUE(schedule::ETCDBackend(client_).Set(j));
  ASSERT_TRUE(s->Register("equal", Duration(1 * Duration::Hour), [] { return platform::ok(); }));
  auto changed = StoredJob("equal");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->RunEvery.ns, Duration::Hour);
  EXPECT_TRUE(changed->LastRun.Equal(j.LastRun));

  EXPECT_FALSE(schedule::InitScheduler(Backend(), Duration(0)));
  EXPECT_FALSE(schedule::InitScheduler(Backend(), Ms(-1)));
  EXPECT_EQ(schedule::Instance(), nullptr);
}

// Periods of 30 s leave room for just one run of each job within the test, whatever its result.
TEST_F(SchedulerTest, FirstRunOneIntervalAfterStartAndFailuresAreRecorded) {
  auto s = Sched(Backend());
  std::atomic<int> okRuns{0}, badRuns{0};
  std::atomic<int64_t> firstRun{0};
  ASSERT_TRUE(s->Register("ok", Duration(30 * Duration::Second), [&] {
    int64_t zero = 0;
    // Stores the time only while firstRun is still 0, so a later run cannot overwrite it. A failed
    // exchange writes the current value into zero, which is why that is a fresh local on each
    // call.
    firstRun.compare_exchange_strong(zero, Time::Now().UnixNano());
    okRuns++;
    return platform::ok();
  }));
  ASSERT_TRUE(s->Register("bad", Duration(30 * Duration::Second), [&] {
    badRuns++;
    return platform::fail("boom <1>");
  }));
  int64_t started = Time::Now().UnixNano();
  s->Start();
  ASSERT_TRUE(Eventually([&] { return okRuns == 1 && badRuns == 1; }, Ms(5000)));
  EXPECT_GE(firstRun - started, Duration::Second);
  EXPECT_LT(firstRun - started, 2 * Duration::Second + 500 * Duration::Millisecond);
  // badRuns rises inside the job function, before the outcome reaches the store, so the record
  // needs a wait of its own.
  ASSERT_TRUE(Eventually([&] { return !StoredJob("bad")->LastRun.IsZero(); }, Ms(3000)));
  auto bad = StoredJob("bad");
  EXPECT_FALSE(bad->LastResult.Success);
  EXPECT_EQ(bad->LastResult.Error, "error: , boom <1>");
  auto ok = StoredJob("ok");
  EXPECT_TRUE(ok->LastResult.Success);
  EXPECT_EQ(ok->LastResult.Error, "");
  // Not again before the next period, failed or not.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(okRuns.load(), 1);
  EXPECT_EQ(badRuns.load(), 1);
  // The job functions refer to locals declared after s, which are destroyed before it, so the
  // scheduler has to be stopped first.
  s->Stop();
}

TEST_F(SchedulerTest, OnlyJobsRegisteredHereAreStarted) {
  Job foreign;
  foreign.Function = "foreign";
  // With no last run and a period of 1 s this job is due, so only the missing registration keeps
  // it from starting.
  foreign.RunEvery = Duration(Duration::Second);
  ASSERT_TRUE(schedule::ETCDBackend(client_).Set(foreign));
  auto before = client_->Get("/schedule/jobs/foreign");
  // A record that does not decode is skipped with an error line; the others are examined.
  ASSERT_TRUE(client_->Put("/schedule/jobs/garbage", "not json"));
  auto s = Sched(Backend());
  std::atomic<int> runs{0};
  ASSERT_TRUE(s->Register("mine", Duration(Duration::Second), [&] {
    runs++;
    return platform::ok();
  }));
  testsupport::LogCapture log;
  // A single check called directly, without Start, so "mine" cannot be started a second time by a
  // later one.
  ASSERT_TRUE(s->CheckIfNeedToRunJobs());
  ASSERT_TRUE(Eventually([&] { return runs == 1; }, Ms(5000)));
  s->Stop();  // joins whatever the check started
  EXPECT_NE(log.Take().find("Error decoding not json . SyntaxError : "), std::string::npos);
  // A run's lock record outlasts a short job until its lease lapses, so it still shows which jobs
  // were taken up.
  EXPECT_EQ(Read("/schedule/runs/").size(), 1u);  // "mine" only
  auto after = client_->Get("/schedule/jobs/foreign");
  EXPECT_EQ(after->kvs[0].mod_revision, before->kvs[0].mod_revision);
}

TEST_F(SchedulerTest, AStaleCheckDoesNotRunAJobThatRanMeanwhile) {
  auto s = Sched(Backend());
  std::atomic<int> runs{0};
  ASSERT_TRUE(s->Register("j", Duration(3 * Duration::Second), [&] {
    runs++;
    return platform::ok();
  }));
  Job stale = *StoredJob("j");  // due: never ran
  // Another process ran it meanwhile and its lock has run out.
  Job done = stale;
  done.LastRun = Time::Now();
  done.LastResult = {true, "", done.LastRun};
  ASSERT_TRUE(schedule::ETCDBackend(client_).Set(done));
  // No lock exists at this point and the copy passed in still says the job never ran, so only the
  // stored LastRun can hold it back.
  s->RunJob(stale);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(StoredJob("j")->LastRun.Equal(done.LastRun));
}

TEST_F(SchedulerTest, ALongJobKeepsItsLockAndOthersStayOut) {
  // Each scheduler has its own back end and store client, as two processes would.
  auto a = Sched(Backend()), b = Sched(Backend());
  std::atomic<int> runsA{0}, runsB{0};
  std::atomic<bool> release{false};
  ASSERT_TRUE(a->Register("long", Duration(3 * Duration::Second), [&] {
    runsA++;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return platform::ok();
  }));
  ASSERT_TRUE(b->Register("long", Duration(3 * Duration::Second), [&] {
    runsB++;
    return platform::ok();
  }));
  Job job = *StoredJob("long");
  // RunJob returns only after the job function has ended, so it needs its own thread while release
  // is false.
  std::thread runner([&] { a->RunJob(job); });
  ASSERT_TRUE(Eventually([&] { return runsA == 1; }, Ms(3000)));
  // The lock's lease is 2 s (keep-alive 1 s + margin 1 s); after 5 s it is still held.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto lock = client_->Get("/schedule/runs/long");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->kvs.size(), 1u);
  // Neither this copy nor the stored record shows a finished run yet, so the job still looks due
  // and it is the lock that keeps b out.
  b->RunJob(job);
  EXPECT_EQ(runsB.load(), 0);
  release = true;
  runner.join();
  EXPECT_TRUE(StoredJob("long")->LastResult.Success);
  // Left to run out after the job.
  EXPECT_TRUE(Eventually([&] { return Read("/schedule/runs/").empty(); }, Ms(5000)));
}

TEST_F(SchedulerTest, ChecksBackOffWhileTheStoreIsPausedAndRunsResumeUndoubled) {
  if (!etcd_) GTEST_SKIP() << "needs its own store";
  // The short request timeout makes a check against the paused store fail quickly. With about 0.5
  // s per failure, three failures and the waits between them take some 16.5 s, which fits the 22 s
  // pause.
  auto s = Sched(Backend(Ms(500)));
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> runs;  // start, end
  ASSERT_TRUE(s->Register("tick", Duration(3 * Duration::Second), [&] {
    int64_t start = Time::Now().UnixNano();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lk(mu);
    // Added at the end of a run, so count() leaves out one still in progress. The mutex is needed
    // because the test thread reads the vector meanwhile.
    runs.emplace_back(start, Time::Now().UnixNano());
    return platform::ok();
  }));
  auto count = [&] {
    std::lock_guard lk(mu);
    return runs.size();
  };
  testsupport::LogCapture log;
  s->Start();
  ASSERT_TRUE(Eventually([&] { return count() == 1; }, Ms(5000)));
  // Waits until the first run's result is stored, so that the pause does not interrupt that write.
  ASSERT_TRUE(Eventually([&] { return !StoredJob("tick")->LastRun.IsZero(); }, Ms(3000)));
  etcd_->Pause();
  std::this_thread::sleep_for(std::chrono::seconds(22));  // 3 failed checks: waits of 5 and 10 s
  etcd_->Resume();
  size_t pausedRuns = count();
  // The third failure is followed by a 15 s wait that may outlast the pause by about 10 s, and two
  // runs then need at least one 3 s period between them, hence the long limit.
  ASSERT_TRUE(Eventually([&] { return count() >= pausedRuns + 2; }, Ms(30000)));
  s->Stop();
  std::string text = log.Take();
  size_t p5 = text.find("Error while checking run jobs retrying in 5 seconds.  error:");
  size_t p10 = text.find("Error while checking run jobs retrying in 10 seconds.  error:");
  size_t p15 = text.find("Error while checking run jobs retrying in 15 seconds.  error:");
  ASSERT_NE(p5, std::string::npos) << text;
  ASSERT_NE(p10, std::string::npos) << text;
  ASSERT_NE(p15, std::string::npos) << text;
  EXPECT_LT(p5, p10);
  EXPECT_LT(p10, p15);
  std::lock_guard lk(mu);
  // Measured from the end of one run to the start of the next, so a run repeated after the pause
  // would show up as a gap under 3 s.
  for (size_t i = 1; i < runs.size(); ++i)
    EXPECT_GE(runs[i].first - runs[i - 1].second, 3 * Duration::Second) << "run " << i;
}

}  // namespace
