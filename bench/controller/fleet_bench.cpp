// The node-report path at full fleet size, at process level: 2,000 simulated nodes (Go agent
// processes of 250 nodes each) reporting every 5 seconds, 400 reports a second, to two
// kova-controller processes with their default settings on one etcd.
//
// The run is bounded: the nodes get at most kActiveLimit to become Active, then a fixed number
// of windows is measured, then the nodes are muted and the backlog gets at most kDrainLimit to
// drain. Printed per window: reports handled per second (from the store's history), the
// "controller" queue's backlog (mean, largest, and its change over the window in reports a
// second), the controllers' CPU per report, and the time from a report's post to its handling
// (p50, p99: the post time the agent put in the report against the controller's clock stored
// with the record). At the end, over all windows: the same figures, the reports lost or handled
// by two workers at once (as the fleet test audits them, when the backlog drained), and a
// verdict line against the goals: handled/offered at least 0.95, the backlog flat (the last
// window's mean within a tenth of the nodes of the first's) and under one report per node, p99
// under 2 s.
//
// Where the time goes, over the windows: a probe on a connection of its own puts and reads one
// key of its own in turn (p50, p99 against the same probe on the idle store before the fleet
// starts), etcd's own time per call kind from a request's arrival to its answer (etcd runs
// with "--metrics extensive") with its log fsync and backend commit times, etcd's CPU, and
// each controller's CPU by thread (the store client's completion thread is "etcd-cq", the
// worker loops "worker").
//
// The reference measured in the same run is the raw store cycle of a report (post, reserve,
// read, conditional write, done) with the controllers' four workers as threads: a machine that
// cannot carry 400 reports a second is told apart from a controller that does not keep up by
// the rate handled against 400/s and against that cycle.
//
// SIGINT, SIGTERM and SIGHUP stop every child (etcd, controllers, agents) before the process
// ends. Exit status 0 once the measurement ran (whatever its verdict), 1 when it could not.
//
// Usage: kova_bench_fleet [nodes (2000)] [report interval in s (5)] [windows (4)] [window s (20)]
//                         [workers per controller (0: the controller's default)]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "support/etcd_fixture.hpp"
#include "support/fleet_run.hpp"
#include "support/report_cycle.hpp"
#include "support/store_calls.hpp"

namespace {

using namespace testsupport::fleet;
namespace rc = testsupport::reportcycle;

constexpr auto kActiveLimit = std::chrono::seconds(120);
constexpr auto kDrainLimit = std::chrono::seconds(60);

// The children the signal handler stops: filled before they can outlive a signal.
constexpr int kMaxChildren = 64;
std::atomic<pid_t> children[kMaxChildren];
std::atomic<int> childCount{0};
std::atomic<bool> interrupted{false};

void Register(pid_t pid) {
  int i = childCount.load();
  if (pid > 0 && i < kMaxChildren) {
    children[i] = pid;
    childCount = i + 1;
  }
}

extern "C" void OnSignal(int sig) {
  interrupted = true;
  for (int i = 0; i < childCount.load(); ++i)
    if (pid_t p = children[i].load(); p > 0) kill(p, SIGKILL);
  const char msg[] = "fleet bench: interrupted, children stopped\n";
  (void)!write(2, msg, sizeof msg - 1);
  (void)sig;
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Waits until `done` or the limit, checking every second; false when interrupted or timed out.
template <class F>
bool WaitFor(F done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!interrupted) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

// Sequential put and read of one key of the probe's own, on a connection of its own, until
// stopped; their latencies in ms.
class Probe {
 public:
  explicit Probe(std::shared_ptr<db::EtcdClient> dao) : dao_(std::move(dao)) {}
  void Start() {
    thread_ = std::thread([this] {
      auto opt = pe::CallOptions::WithTimeout(platform::Duration(20 * platform::Duration::Second));
      for (uint64_t i = 0; !stop_ && !interrupted; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = bool(dao_->Client->Put({.key = "probe/key", .value = std::to_string(i)}, opt));
        auto t1 = std::chrono::steady_clock::now();
        ok = dao_->Client->Range({.key = "probe/key"}, opt) && ok;
        auto t2 = std::chrono::steady_clock::now();
        if (ok) {
          put_.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          get_.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // Stops it; "put p50 0.90 p99 2.10 ms, read p50 ... (N pairs)".
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    char buf[160];
    std::snprintf(buf, sizeof buf, "put p50 %.2f p99 %.2f ms, read p50 %.2f p99 %.2f ms (%zu pairs)", Percentile(put_, 0.5),
                  Percentile(put_, 0.99), Percentile(get_, 0.5), Percentile(get_, 0.99), put_.size());
    return buf;
  }

 private:
  std::shared_ptr<db::EtcdClient> dao_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<double> put_, get_;
};

// The CPU of each controller over a window by thread name, in shares of a core: "etcd-cq 0.21,
// worker 0.08, ..." (largest first, those above 1% of a core).
std::string ThreadShares(const std::map<std::string, double>& a, const std::map<std::string, double>& b, double seconds) {
  std::vector<std::pair<double, std::string>> d;
  for (const auto& [name, t] : b) d.push_back({(t - (a.count(name) ? a.at(name) : 0.0)) / seconds, name});
  std::sort(d.rbegin(), d.rend());
  std::string out;
  char buf[96];
  for (const auto& [share, name] : d)
    if (share >= 0.01) {
      std::snprintf(buf, sizeof buf, "%s%s %.2f", out.empty() ? "" : ", ", name.c_str(), share);
      out += buf;
    }
  return out;
}

struct Figures {
  size_t handled = 0;
  double p50 = 0, p99 = 0;
};

// The reports written in (from, to] and their post-to-handled times.
Figures Handled(const History& h, int64_t from, int64_t to) {
  std::vector<double> latency;
  for (const auto& w : h.writes)
    if (w.status.revision > from && w.status.revision <= to)
      latency.push_back(double(w.status.handledNs) / 1e6 - double(w.status.postedMs));
  return {latency.size(), Percentile(latency, 0.5), Percentile(latency, 0.99)};
}

// Records of the "controller" queue marked done in (from, to]: their reserved key deleted, not
// put back to ready at that revision. Node reports of nodes still waiting for their
// configuration are handled without a write of their record: this counts them too.
size_t Done(const History& h, int64_t from, int64_t to) {
  std::set<std::pair<std::string, int64_t>> back;
  for (const auto& c : h.queue)
    if (c.kind == QueueChange::kPutReady && c.revision > from && c.revision <= to) back.insert({c.id, c.revision});
  size_t n = 0;
  for (const auto& c : h.queue)
    if (c.kind == QueueChange::kDeleteReserved && c.revision > from && c.revision <= to && !back.count({c.id, c.revision})) ++n;
  return n;
}

int Run(int nodes, int interval, int windows, int windowSeconds, int workers) {
  std::string err;
  testsupport::EtcdOptions eo;
  eo.extra_args = {"--metrics", "extensive"};
  auto etcd = testsupport::EtcdServer::Start(eo, &err);
  if (!etcd) {
    std::cerr << "etcd: " << err << "\n";
    return 1;
  }
  Register(etcd->pid());
  std::vector<std::string> eps{etcd->endpoint()};
  auto dao = db::ConnectEtcdClient(eps, platform::Duration(20 * platform::Duration::Second), db::etcd::Config{}, false);
  if (!dao) {
    std::cerr << "cannot connect to etcd\n";
    return 1;
  }
  std::string version = ControllerVersion();

  // The reference: the raw store cycle of a report with four threads, on this store.
  rc::Rate raw;
  {
    auto s = rc::Connect(eps);
    if (!s.manager || !rc::SeedNodes(s, 200, version)) return 1;
    raw = rc::RawCycle(eps, 4, 2000, {.postNodes = 200, .version = version});
    (void)s.dao->DeleteFromPrefix("nodes/node-");
    (void)s.dao->DeleteFromPrefix("queue/node-");
    s.manager->Stop();
  }
  if (interrupted) return 1;
  double offered = double(nodes) / interval;
  std::printf("raw store cycle of a report, 4 threads: %.0f reports/s, CPU %.2f ms/report; offered: %d nodes every %d s "
              "= %.0f reports/s (%.2fx of the raw cycle)\n",
              raw.rate, raw.cpuPerReport * 1e3, nodes, interval, offered, offered / raw.rate);
  std::fflush(stdout);

  std::string idleProbe;
  {
    Probe p(*dao);
    p.Start();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    idleProbe = p.Stop();
  }

  char dir[] = "/tmp/kova-bench-fleet-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  int64_t from = Revision(**dao);
  int status = 1;
  {
    std::vector<std::string> controllerArgs;
    if (workers > 0) controllerArgs.push_back("-num-workers=" + std::to_string(workers));
    Fleet fleet({eps, 2, nodes, 250, interval, dir, controllerArgs});
    bool started = fleet.Start(&err);
    for (pid_t p : fleet.Pids()) Register(p);
    if (!started || interrupted) {
      std::cerr << (interrupted ? "interrupted" : err) << "\n";
      std::filesystem::remove_all(dir);
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    bool active = WaitFor([&] { return AllActive(**dao, nodes); }, kActiveLimit);
    std::printf("every node Active: %s after %.0f s (%s)\n", active ? "yes" : "no",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), StateCounts(**dao).c_str());
    std::fflush(stdout);
    std::vector<Window> ws;
    auto calls0 = testsupport::StoreCalls(etcd->client_url());
    auto times0 = testsupport::ReadStoreTimes(etcd->client_url());
    double etcdCpu0 = testsupport::ProcessCpuSeconds(etcd->pid());
    std::vector<std::map<std::string, double>> threads0;
    for (int c = 0; c < 2; ++c) threads0.push_back(testsupport::ThreadCpuSeconds(fleet.Controller(c).pid));
    auto probeStart = std::chrono::steady_clock::now();
    Probe probe(*dao);
    probe.Start();
    std::vector<Backlog> edges{ReadBacklog(**dao)};
    for (int k = 0; k < windows && !interrupted; ++k) {
      ws.push_back(RunWindow(fleet, **dao, windowSeconds));
      edges.push_back(ReadBacklog(**dao));
      std::printf("window %d done: backlog %lld\n", k + 1, (long long)edges.back().total());
      std::fflush(stdout);
    }
    std::string loadedProbe = probe.Stop();
    double probeSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - probeStart).count();
    auto calls1 = testsupport::StoreCalls(etcd->client_url());
    auto times1 = testsupport::ReadStoreTimes(etcd->client_url());
    double etcdCpu1 = testsupport::ProcessCpuSeconds(etcd->pid());
    std::printf("store probe (own connection, put then read of one key every 20 ms): idle %s; under the fleet %s\n",
                idleProbe.c_str(), loadedProbe.c_str());
    std::printf("etcd over the windows: %.2f cores; its time per call: %s\n", (etcdCpu1 - etcdCpu0) / probeSecs,
                testsupport::StoreTimesText(times0, times1, probeSecs).c_str());
    for (int c = 0; c < 2; ++c)
      std::printf("controller %d CPU by thread (cores): %s\n", c,
                  ThreadShares(threads0[c], testsupport::ThreadCpuSeconds(fleet.Controller(c).pid), probeSecs).c_str());
    std::fflush(stdout);
    if (interrupted || ws.empty()) {
      std::filesystem::remove_all(dir);
      return 1;
    }
    auto last = fleet.Mute();
    bool settled = last && WaitFor(
                               [&] {
                                 for (const auto& [id, s] : ReadNodes(**dao))
                                   if (s.seq != (*last)[id]) return false;
                                 return ReadBacklog(**dao).total() == 0;
                               },
                               kDrainLimit);
    int64_t left = ReadBacklog(**dao).total();
    auto h = ReadHistory(**dao, from);
    if (!h) {
      std::cerr << "the history could not be read\n";
      std::filesystem::remove_all(dir);
      return 1;
    }
    double cpu = 0, secs = 0;
    for (size_t k = 0; k < ws.size(); ++k) {
      const auto& w = ws[k];
      auto f = Handled(*h, w.startRevision, w.endRevision);
      size_t done = Done(*h, w.startRevision, w.endRevision);
      double growth = (double(edges[k + 1].total()) - double(edges[k].total())) / w.seconds;
      std::printf("window %zu: %.0f reports handled/s (%.0f node records written/s), backlog mean %.1f max %lld, "
                  "change %+.1f reports/s, CPU %.2f ms/report, post to written p50 %.0f ms p99 %.0f ms\n",
                  k + 1, double(done) / w.seconds, double(f.handled) / w.seconds, w.meanBacklog, (long long)w.maxBacklog,
                  growth, done ? 1e3 * w.cpu / double(done) : 0.0, f.p50, f.p99);
      cpu += w.cpu;
      secs += w.seconds;
    }
    auto all = Handled(*h, ws.front().startRevision, ws.back().endRevision);
    size_t doneAll = Done(*h, ws.front().startRevision, ws.back().endRevision);
    double rate = double(doneAll) / secs;
    double cpuPer = doneAll ? cpu / double(doneAll) : 0;
    bool flat = ws.back().meanBacklog <= ws.front().meanBacklog + nodes / 10.0;
    bool under = std::all_of(ws.begin(), ws.end(), [&](const Window& w) { return w.meanBacklog < nodes; });
    std::string audit = "not audited (the backlog did not drain: " + std::to_string(left) + " reports left)";
    bool clean = false;
    if (settled) {
      auto a = AuditHistory(*h, 0, *last);
      clean = a.lost.empty() && a.doubleHandled.empty();
      audit = "lost " + std::to_string(a.lost.size()) + ", handled twice at once " + std::to_string(a.doubleHandled.size());
    }
    // Everything the store served over the windows (the agents' posts and waits, the
    // controllers' handling and sweeps), per second and per report handled.
    double windowSecs = double(windowSeconds) * double(ws.size());
    std::printf("store calls over the windows: %.0f/s (%s per second); %.1f per report handled\n",
                testsupport::PerItemTotal(calls0, calls1, 1) / windowSecs,
                testsupport::PerItem(calls0, calls1, int(windowSecs)).c_str(),
                doneAll ? testsupport::PerItemTotal(calls0, calls1, 1) / double(doneAll) : 0.0);
    bool met = active && settled && clean && rate >= 0.95 * offered && flat && under && all.p99 < 2000;
    std::printf("all windows: %.0f reports/s handled, post to written p50 %.0f ms, p99 %.0f ms over %zu node records "
                "written; %s\n",
                rate, all.p50, all.p99, all.handled, audit.c_str());
    std::printf("fleet of %d nodes, two controllers%s: handled/offered ratio %.2fx (%.0f of %.0f reports/s, goal >= 0.95x), "
                "ratio to the raw cycle %.2fx (%.0f/s), backlog %.1f -> %.1f (goal flat, < %d), p99 %.0f ms (goal < 2000), "
                "CPU %.2f ms/report, ratio to the raw cycle's %.2fx: %s\n",
                nodes, workers > 0 ? (" of " + std::to_string(workers) + " workers").c_str() : "", rate / offered, rate,
                offered, raw.rate > 0 ? rate / raw.rate : 0.0, raw.rate,
                ws.front().meanBacklog, ws.back().meanBacklog, nodes, all.p99, cpuPer * 1e3,
                raw.cpuPerReport > 0 ? cpuPer / raw.cpuPerReport : 0.0, met ? "met" : "not met");
    if (!met && rate < 0.95 * offered)
      std::printf("this machine sustains %.0f reports/s with two controllers (%.2fx of 400/s, %.2fx of the raw store "
                  "cycle measured in this run), about %.0f nodes reporting every %d s\n",
                  rate, rate / 400.0, raw.rate > 0 ? rate / raw.rate : 0.0, rate * interval, interval);
    status = 0;
  }
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  InstallHandlers();
  int nodes = argc > 1 ? std::atoi(argv[1]) : 2000;
  int interval = argc > 2 ? std::atoi(argv[2]) : 5;
  int windows = argc > 3 ? std::atoi(argv[3]) : 4;
  int windowSeconds = argc > 4 ? std::atoi(argv[4]) : 20;
  int workers = argc > 5 ? std::atoi(argv[5]) : 0;
  if (nodes <= 0 || interval <= 0 || windows <= 0 || windowSeconds <= 0 || workers < 0) {
    std::cerr << "usage: kova_bench_fleet [nodes] [interval s] [windows] [window s] [workers per controller]\n";
    return 1;
  }
  int rc = Run(nodes, interval, windows, windowSeconds, workers);
  return interrupted ? 130 : rc;
}
