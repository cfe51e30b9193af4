// The scheduler: periodic jobs that run once per period across every controller sharing one
// store. Each job's record ("/schedule/jobs/<name>") says when it last ran; a process runs a
// due job only after creating its leased run lock ("/schedule/runs/<name>"), renewed while
// the job runs and left to run out after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/etcd/base_client.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace schedule {

using platform::Duration;
using platform::Result;
using platform::Status;
using platform::Time;

inline constexpr std::string_view kJobsPrefix = "/schedule/jobs/";
inline constexpr std::string_view kRunsPrefix = "/schedule/runs/";

struct RunResult {
  bool Success = false;
  std::string Error;
  platform::Time Time;
};

struct Job {
  std::string Function;
  Duration RunEvery;
  platform::Time LastRun;
  RunResult LastResult;
};

// The run lock of a job.
struct Run {
  std::string Function;
  platform::Time LastUpdated;
};

// A record as stored: JSON as Go's encoder writes it, followed by a line break.
Result<std::string> Encode(platform::reflect::CRef value);

// The store client of the scheduler.
class ETCDClient : public db::etcd::BaseClient {
 public:
  using BaseClient::BaseClient;
  // Creates the key with a lease of ttl (whole seconds) only when it does not exist; whether
  // it did.
  Result<bool> PutIfNotExist(const std::string& key, const std::string& value, Duration ttl);
  // Renews the lease of the key when it exists.
  Status PutAndTouch(const std::string& key);
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::vector<Job>> GetAll() = 0;
  // The job's record, absent when there is none.
  virtual Result<std::optional<Job>> Get(const std::string& name) = 0;
  virtual Result<std::optional<Run>> GetRun(const std::string& name) = 0;
  virtual Result<std::vector<Run>> GetRuns() = 0;
  virtual Status Set(const Job& job) = 0;
  // Creates the run lock with a time to live of interval plus the margin; whether it did.
  virtual Result<bool> SetRun(const Run& run, Duration interval) = 0;
  virtual Status Touch(const Run& run) = 0;
};

class ETCDBackend : public Backend {
 public:
  explicit ETCDBackend(std::shared_ptr<ETCDClient> client) : client(std::move(client)) {}
  Result<std::vector<Job>> GetAll() override;
  Result<std::optional<Job>> Get(const std::string& name) override;
  Result<std::optional<Run>> GetRun(const std::string& name) override;
  Result<std::vector<Run>> GetRuns() override;
  Status Set(const Job& job) override;
  Result<bool> SetRun(const Run& run, Duration interval) override;
  Status Touch(const Run& run) override;

  std::shared_ptr<ETCDClient> client;
  // Added to the keep-alive interval for the run lock's time to live.
  Duration Margin{15 * Duration::Second};
};

// Connects the scheduler's store client (dial time-out 2 seconds when the settings give none).
Result<std::shared_ptr<ETCDBackend>> NewETCDBackend(db::etcd::Config cfg);

class Scheduler {
 public:
  using JobFunc = std::function<Status()>;

  Scheduler(std::shared_ptr<Backend> backend, Duration checkInterval);
  ~Scheduler();

  // Records the job (a new one, or a changed period) and keeps its function. A period
  // shorter than the check interval is refused and nothing is kept.
  Status Register(const std::string& name, Duration period, JobFunc fn);
  // Starts, each in a task of its own, every due job that this process has a function for.
  Status CheckIfNeedToRunJobs();
  // Runs one job under its run lock (returns when the job has ended or was not run here).
  void RunJob(Job job);
  // The checking loop: one interval, a check, one interval, ...; a failed check is tried
  // again after 5, 10, 15, ... seconds. Returns when Stop is called.
  void RunSchedulerLoop(Duration interval);

  // Starts RunSchedulerLoop on a task of its own.
  void Start();
  // Ends the loop and waits for it and for the jobs running here.
  void Stop();

  // How often a running job's lock is renewed (its time to live is this plus the margin).
  Duration KeepAlive{20 * Duration::Second};
  // The first pause after a failed check; the n-th is n times this.
  Duration BackoffStep{5 * Duration::Second};
  std::function<Time()> Now = [] { return Time::Now(); };

  Duration checkInterval() const { return checkInterval_; }

 private:
  // Waits up to d; false when stopped.
  bool sleep(Duration d);
  bool due(const Job& job, Time now) const;
  std::optional<JobFunc> function(const std::string& name);

  std::shared_ptr<Backend> backend;
  std::map<std::string, JobFunc> funcMap;
  std::mutex registerLock;
  Duration checkInterval_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread loop_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> jobs_;  // under mu_
  void go(std::function<void()> fn);
};

// Makes the process-wide scheduler over the backend and starts its loop. A check interval of
// zero or less is refused.
Status InitScheduler(std::shared_ptr<Backend> backend, Duration checkInterval);
// The process-wide scheduler (null before InitScheduler).
std::shared_ptr<Scheduler> Instance();
// Stops and drops the process-wide scheduler.
void StopScheduler();

}  // namespace schedule

KOVA_DECLARE_TYPE(schedule::RunResult);
KOVA_DECLARE_TYPE(schedule::Job);
KOVA_DECLARE_TYPE(schedule::Run);
