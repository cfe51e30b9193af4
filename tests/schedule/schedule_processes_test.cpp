// Two scheduler processes sharing one real etcd, with shortened settings (check 1 s, periods
// 3 s, keep-alive 1 s, margin 1 s). Job functions record each run in the store under
// "/test/runs/<job>/<start ns>" = "<process> <start ns> <end ns>" (end 0 while running).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "schedule_support.hpp"

namespace {

using namespace scheduletest;
using platform::Time;

constexpr int64_t kSec = Duration::Second;
constexpr int64_t kPeriod = 3 * kSec;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct RunRecord {
  std::string process;
  int64_t start = 0, end = 0;
};

class SchedulerProcessesTest : public StoreTest {
 protected:
  pid_t Spawn(const std::string& tag, const std::string& jobs, int seconds) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("KOVA_TEST_ETCD_ENDPOINT", endpoint_.c_str(), 1);
      setenv("KOVA_SCHED_TAG", tag.c_str(), 1);
      setenv("KOVA_SCHED_JOBS", jobs.c_str(), 1);
      setenv("KOVA_SCHED_SECONDS", std::to_string(seconds).c_str(), 1);
      execl("/proc/self/exe", "schedule_processes_test", "--gtest_also_run_disabled_tests",
            "--gtest_filter=SchedulerProcessesTest.DISABLED_Process", nullptr);
      _exit(127);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::vector<RunRecord> Runs(const std::string& job) {
    std::vector<RunRecord> out;
    for (auto& [k, v] : Read("/test/runs/" + job + "/")) {
      RunRecord r;
      std::istringstream in(v);
      in >> r.process >> r.start >> r.end;
      out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.start < b.start; });
    return out;
  }
};

// A child process: registers the jobs named in KOVA_SCHED_JOBS ("name:millis,..."), each
// with a period of 3 s and a function that takes that long, runs the scheduler for
// KOVA_SCHED_SECONDS and stops it.
TEST_F(SchedulerProcessesTest, DISABLED_Process) {
  const std::string tag = Env("KOVA_SCHED_TAG");
  auto s = Sched(Backend());
  auto recorder = Client();
  std::istringstream jobs(Env("KOVA_SCHED_JOBS"));
  for (std::string item; std::getline(jobs, item, ',');) {
    std::string name = item.substr(0, item.find(':'));
    int ms = std::stoi(item.substr(item.find(':') + 1));
    ASSERT_TRUE(s->Register(name, Duration(kPeriod), [recorder, tag, name, ms] {
      int64_t start = Time::Now().UnixNano();
      std::string key = "/test/runs/" + name + "/" + std::to_string(start);
      auto put = [&](int64_t end) {
        return recorder->Put(key, tag + " " + std::to_string(start) + " " + std::to_string(end));
      };
      if (auto p = put(0); !p) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return put(Time::Now().UnixNano());
    }));
  }
  s->Start();
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(Env("KOVA_SCHED_SECONDS"))));
  s->Stop();
}

TEST_F(SchedulerProcessesTest, EachJobRunsOncePerPeriodAcrossTwoProcesses) {
  const int seconds = 60;
  int64_t t0 = Time::Now().UnixNano();
  pid_t a = Spawn("p1", "shared-a:200,shared-b:1500,only-p1:100", seconds);
  pid_t b = Spawn("p2", "shared-a:200,shared-b:1500", seconds);
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  for (const std::string job : {"shared-a", "shared-b", "only-p1"}) {
    SCOPED_TRACE(job);
    auto runs = Runs(job);
    // Ran for the whole time: roughly every period plus the job and at most one check.
    ASSERT_GE(runs.size(), 8u);
    EXPECT_GE(runs[0].start - t0, 1 * kSec);
    // Upper bounds leave room for a loaded machine: they catch a job that stops being run,
    // not a slow one. Running twice in one period is what the lower bounds catch.
    EXPECT_LT(runs[0].start - t0, 8 * kSec);
    std::set<std::string> processes;
    for (size_t i = 0; i < runs.size(); ++i) {
      processes.insert(runs[i].process);
      if (i + 1 == runs.size()) continue;
      ASSERT_NE(runs[i].end, 0) << "run " << i << " never ended";
      int64_t gap = runs[i + 1].start - runs[i].end;
      EXPECT_GE(gap, kPeriod) << "runs " << i << " and " << i + 1;
      EXPECT_LE(gap, kPeriod + 6 * kSec) << "runs " << i << " and " << i + 1;
    }
    if (job == "only-p1") {
      EXPECT_EQ(processes, std::set<std::string>{"p1"});
    }
  }
}

TEST_F(SchedulerProcessesTest, AKilledProcessesJobIsTakenUpOnceItsLockLapses) {
  pid_t a = Spawn("p1", "long:8000", 60);
  ASSERT_TRUE(Eventually([&] { return !Runs("long").empty(); }, Duration(10 * kSec)));
  pid_t b = Spawn("p2", "long:300", 30);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // p2 checks and finds the lock held
  EXPECT_EQ(Runs("long").size(), 1u);
  int64_t killed = Time::Now().UnixNano();
  kill(a, SIGKILL);
  EXPECT_EQ(Wait(a), 128 + SIGKILL);
  // The lock's lease (2 s) runs out; p2's next check after that starts the job.
  ASSERT_TRUE(Eventually([&] { return Runs("long").size() >= 2; }, Duration(10 * kSec)));
  auto runs = Runs("long");
  EXPECT_EQ(runs[0].process, "p1");
  EXPECT_EQ(runs[0].end, 0);  // killed mid-job
  EXPECT_EQ(runs[1].process, "p2");
  EXPECT_LE(runs[1].start - killed, 2 * kSec + 1 * kSec + 1 * kSec);
  kill(b, SIGTERM);
  Wait(b);
}

}  // namespace
