/*
 * Runs periodic jobs from threads of this process while etcd records decide who runs what and
 * when. A loop thread reads the job records each interval and hands every due one it has a
 * function for to a thread of its own. That thread creates the leased run key, reads the job
 * record again, calls the function while renewing the lease, then writes back the result and the
 * finish time. The function map has its own mutex; the stop flag and the task list share another,
 * so that stopping and starting tasks exclude each other. Register a function before its job can
 * run here.
 */
#include "schedule/schedule.hpp"

#include <future>

#include "platform/errors/try.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace schedule {

namespace pe = platform::etcd;

Result<std::string> Encode(platform::reflect::CRef value) {
  auto text = platform::json::Marshal(value);
  if (!text) return text;
  return *text + "\n";
}

// ---- ETCDClient

Result<bool> ETCDClient::PutIfNotExist(const std::string& key, const std::string& value, Duration ttl) {
  // Whole seconds only, the fraction is cut: 35 s gives 35, 1.5 s gives 1. The lease must exist
  // before the transaction, since the put names its ID.
  auto lease = Grant(ttl.ns / Duration::Second);
  if (!lease) return std::unexpected(lease.error());
  pe::TxnRequest txn;
  // In etcd a key's version is 0 exactly when it does not exist. Compare and put are one
  // transaction, so of several processes trying at once a single one creates the key.
  txn.compare.push_back(pe::Compare::Version(key, pe::Compare::Result::kEqual, 0));
  pe::PutRequest put;
  put.key = key;
  put.value = value;
  put.lease = lease->ID;
  txn.success.emplace_back(std::move(put));
  auto client = Client;
  auto t = retryOnTimeout<Result<pe::TxnResponse>>([&](const pe::CallOptions& o) { return client->Txn(txn, o); });
  if (!t) return std::unexpected(t.error());
  return t->succeeded;
}

// Writes no value: it reads the key to learn its lease ID and renews that lease once. A key that
// has gone counts as success and is not created again.
Status ETCDClient::PutAndTouch(const std::string& key) {
  auto r = Get(key);
  if (!r) return std::unexpected(r.error());
  if (r->kvs.empty()) return platform::ok();
  auto ka = KeepAliveOnce(r->kvs[0].lease);
  if (!ka) return std::unexpected(ka.error());
  if (sevlog::V(5)) sevlog::Info("lease for key " + key + " extended by :" + std::to_string(ka->TTL));
  return platform::ok();
}

// ---- ETCDBackend

namespace {

// A record that does not decode is logged and left out, so one bad entry does not keep the other
// jobs from running. ReadOne returns an error in that case.
template <class T>
Result<std::vector<T>> ReadAll(ETCDClient& c, std::string_view prefix) {
  db::etcd::GetOptions o;
  o.prefix = true;
  auto r = c.Get(prefix, o);
  if (!r) return std::unexpected(r.error());
  std::vector<T> out;
  for (auto& kv : r->kvs) {
    T v;
    if (auto d = platform::json::Unmarshal(kv.value, v); !d) {
      sevlog::Error(platform::Sprintf("Error decoding %s . %s : %s ", kv.value, std::string(d.error().kind().name),
                                      d.error().text()));
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

template <class T>
Result<std::optional<T>> ReadOne(ETCDClient& c, const std::string& key) {
  auto r = c.Get(key);
  if (!r) return std::unexpected(r.error());
  if (r->kvs.empty()) return std::optional<T>();
  T v;
  KOVA_TRY(platform::json::Unmarshal(r->kvs[0].value, v));
  return std::optional<T>(std::move(v));
}

}  // namespace

Result<std::vector<Job>> ETCDBackend::GetAll() { return ReadAll<Job>(*client, "/schedule/jobs"); }

Result<std::optional<Job>> ETCDBackend::Get(const std::string& name) {
  return ReadOne<Job>(*client, std::string(kJobsPrefix) + name);
}

Result<std::optional<Run>> ETCDBackend::GetRun(const std::string& name) {
  return ReadOne<Run>(*client, std::string(kRunsPrefix) + name);
}

Result<std::vector<Run>> ETCDBackend::GetRuns() { return ReadAll<Run>(*client, "/schedule/runs"); }

Status ETCDBackend::Set(const Job& job) {
  auto text = Encode(job);
  if (!text) return std::unexpected(text.error());
  return client->Put(std::string(kJobsPrefix) + job.Function, *text);
}

// The margin keeps the lock alive between renewals: with the defaults the lease lasts 20 + 15 = 35
// s and is renewed about every 20 s, which leaves 15 s for a late renewal.
Result<bool> ETCDBackend::SetRun(const Run& run, Duration interval) {
  auto text = Encode(run);
  if (!text) return std::unexpected(text.error());
  return client->PutIfNotExist(std::string(kRunsPrefix) + run.Function, *text, Duration(interval.ns + Margin.ns));
}

Status ETCDBackend::Touch(const Run& run) { return client->PutAndTouch(std::string(kRunsPrefix) + run.Function); }

Result<std::shared_ptr<ETCDBackend>> NewETCDBackend(db::etcd::Config cfg) {
  if (cfg.Client.dial_timeout.ns <= 0) cfg.Client.dial_timeout = Duration(2 * Duration::Second);
  auto c = std::make_shared<ETCDClient>(std::move(cfg));
  KOVA_TRY(c->Connect());
  return std::make_shared<ETCDBackend>(std::move(c));
}

// ---- Scheduler

Scheduler::Scheduler(std::shared_ptr<Backend> b, Duration checkInterval)
    : backend(std::move(b)), checkInterval_(checkInterval) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::Register(const std::string& name, Duration period, JobFunc fn) {
  if (period.ns < checkInterval_.ns)
    return platform::fail(platform::Sprintf(
        "Failed registering %s to scheduler since its execution time (%s) is shorter than the scheduler's interval(%s)",
        name, period.String(), checkInterval_.String()));
  // Moves fn away, so each path through Register may call it only once. It also runs when the
  // store can't be read: the function is then ready should the job's record be there at a later
  // check.
  auto keep = [&] {
    std::lock_guard lk(registerLock);
    funcMap[name] = std::move(fn);
  };
  auto jobs = backend->GetAll();
  if (!jobs) {
    keep();
    return std::unexpected(jobs.error());
  }
  for (auto& job : *jobs) {
    if (job.Function != name) continue;
    keep();
    if (job.RunEvery.ns == period.ns) return platform::ok();
    // Only the period changes; LastRun stays, so registering again at a restart does not by itself
    // make the job due.
    job.RunEvery = period;
    return backend->Set(job);
  }
  Job job;
  job.Function = name;
  job.RunEvery = period;
  keep();
  return backend->Set(job);
}

// The comparison is strict: with LastRun at 100 s and a period of 60 s the job is not due at 160
// s, but is one nanosecond later.
bool Scheduler::due(const Job& job, Time now) const {
  return job.LastRun.Add(job.RunEvery).UnixNano() < now.UnixNano();
}

// Returns a copy, so the job runs without holding registerLock and a long one does not block
// Register.
std::optional<Scheduler::JobFunc> Scheduler::function(const std::string& name) {
  std::lock_guard lk(registerLock);
  auto it = funcMap.find(name);
  if (it == funcMap.end()) return std::nullopt;
  return it->second;
}

Status Scheduler::CheckIfNeedToRunJobs() {
  if (sevlog::V(1)) sevlog::Info("Scheduler: checking if need to run any jobs");
  auto jobs = backend->GetAll();
  if (!jobs) return std::unexpected(jobs.error());
  Time now = Now();
  for (auto& job : *jobs) {
    if (!due(job, now)) continue;
    // A job without a function here is left to the processes that registered it.
    if (!function(job.Function)) continue;
    // A job still running keeps its old LastRun in the store and so looks due at each check; the
    // extra RunJob ends at the run lock. The record is captured by value because the list is gone
    // before the thread ends.
    go([this, job] { RunJob(job); });
  }
  return platform::ok();
}

void Scheduler::RunJob(Job job) {
  const std::string name = job.Function;
  auto lock = backend->GetRun(name);
  if (!lock) {
    sevlog::Error("Error while getting Scheduler Run " + lock.error().text());
    return;
  }
  // Spares the lease and the transaction when a lock is already there. It decides nothing alone:
  // SetRun below settles a race between processes.
  if (*lock) return;
  Run run{name, Now()};
  auto written = backend->SetRun(run, KeepAlive);
  if (!written) {
    sevlog::Error("Error while running job" + written.error().text());
    return;
  }
  if (!*written) return;
  // The check that found the job due may have read it before another process finished the
  // same run (and that process's lock has run out since): run only if it is still due.
  auto fresh = backend->Get(name);
  if (!fresh) {
    sevlog::Error("Error while getting Scheduler job " + fresh.error().text());
    return;
  }
  if (!*fresh || !due(**fresh, Now())) {
    if (sevlog::V(1)) sevlog::Info("Scheduler: job " + name + " already ran, skipping");
    return;
  }
  // The fresh record is the one written back at the end, so a period changed since the check is
  // not undone.
  job = **fresh;
  if (sevlog::V(1)) sevlog::Info("Scheduler: Running job " + name);

  std::promise<RunResult> promise;
  auto result = promise.get_future();
  // The function gets its own thread so that this one can renew the lock: a 50 s job is renewed at
  // about 20 s and 40 s. Capturing the promise by reference holds because the thread is joined
  // before the promise goes out of scope.
  std::thread worker([this, name, &promise] {
    RunResult r;
    if (auto fn = function(name)) {
      auto st = (*fn)();
      r.Time = Now();
      if (st) {
        r.Success = true;
      } else {
        r.Error = platform::Sprintf("%s: , %s", std::string(st.error().kind().name), st.error().text());
      }
    } else {
      sevlog::Error("missing function with name " + name + " from schedule");
      r.Time = Now();
      // Recorded like a failed run, so LastRun advances here too.
      r.Error = "function " + name + " not found";
    }
    promise.set_value(std::move(r));
  });
  while (result.wait_for(KeepAlive.chrono()) != std::future_status::ready) backend->Touch(run);
  worker.join();
  job.LastResult = result.get();
  // The finish time, after success and failure alike: a 60 s job that starts at 0 and takes 10 s
  // is next due after 70 s, and a failed one waits a full period as well.
  job.LastRun = Now();
  if (sevlog::V(1)) {
    if (job.LastResult.Success) {
      sevlog::Info("Scheduler: job " + name + " finished succesfully");
    } else {
      sevlog::Info("Scheduler: job " + name + " finished with error " + job.LastResult.Error);
    }
  }
  backend->Set(job);
}

bool Scheduler::sleep(Duration d) {
  std::unique_lock lk(mu_);
  // The predicate is tested before waiting, so a stop that came earlier returns false at once.
  return !cv_.wait_for(lk, d.chrono(), [&] { return stop_; });
}

void Scheduler::RunSchedulerLoop(Duration interval) {
  if (!sleep(interval)) return;
  while (true) {
    // The attempt count starts again at 1 after a successful check, so the pauses grow only over
    // failures in a row.
    for (int64_t attempt = 1;; ++attempt) {
      auto st = CheckIfNeedToRunJobs();
      if (st) break;
      Duration wait(BackoffStep.ns * attempt);
      sevlog::Error(platform::Sprintf("Error while checking run jobs retrying in %d seconds.  error:%s , %s",
                                      wait.ns / Duration::Second, std::string(st.error().kind().name),
                                      st.error().text()));
      if (!sleep(wait)) return;
    }
    if (!sleep(interval)) return;
  }
}

void Scheduler::go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Tested under the same mutex under which Stop takes the list, so no task can be added after
  // that and miss being joined.
  if (stop_) return;
  // Join the tasks that have ended.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  jobs_.push_back(Task{std::thread([fn = std::move(fn), done] {
                         fn();
                         // Set last, so joining a task marked done waits only for its thread to
                         // exit.
                         done->store(true);
                       }),
                       done});
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  // stop_ is never reset, so a stopped scheduler can't be started again.
  if (loop_.joinable() || stop_) return;
  loop_ = std::thread([this] { RunSchedulerLoop(checkInterval_); });
}

void Scheduler::Stop() {
  std::vector<Task> jobs;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // The threads are joined after mu_ is released: the loop needs it in sleep and go, and joining
    // while holding it would deadlock. Running jobs are not interrupted, so Stop lasts as long as
    // the longest of them.
    jobs.swap(jobs_);
  }
  cv_.notify_all();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  for (auto& t : jobs)
    if (t.thread.joinable()) t.thread.join();
}

// ---- process-wide scheduler

namespace {
std::mutex instanceMu;
std::shared_ptr<Scheduler> instance;
}  // namespace

Status InitScheduler(std::shared_ptr<Backend> backend, Duration checkInterval) {
  if (checkInterval.ns <= 0)
    return platform::fail(
        platform::Sprintf("The scheduler's check interval must be positive, not %s", checkInterval.String()));
  auto s = std::make_shared<Scheduler>(std::move(backend), checkInterval);
  {
    std::lock_guard lk(instanceMu);
    instance = s;
  }
  s->Start();
  return platform::ok();
}

std::shared_ptr<Scheduler> Instance() {
  std::lock_guard lk(instanceMu);
  return instance;
}

void StopScheduler() {
  std::shared_ptr<Scheduler> s;
  {
    std::lock_guard lk(instanceMu);
    // Taken out under the lock but stopped outside it, so callers of Instance get null at once and
    // don't wait for running jobs.
    s.swap(instance);
  }
  if (s) s->Stop();
}

}  // namespace schedule

KOVA_DEFINE_RECORD(schedule::RunResult, "RunResult",
                   KOVA_FIELD(Success, "success"),
                   KOVA_FIELD(Error, "error"),
                   KOVA_FIELD(Time, "time"));

KOVA_DEFINE_RECORD(schedule::Job, "Job",
                   KOVA_FIELD(Function, "function"),
                   KOVA_FIELD(RunEvery, "run_every"),
                   KOVA_FIELD(LastRun, "last_run"),
                   KOVA_FIELD(LastResult, "last_result"));

KOVA_DEFINE_RECORD(schedule::Run, "Run",
                   KOVA_FIELD(Function, "function"),
                   KOVA_FIELD(LastUpdated, "last_updated"));
