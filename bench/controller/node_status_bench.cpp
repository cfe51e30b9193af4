// Node status reports handled per second against the raw store cycle they need, both
// measured in the same run on the same etcd:
//
//   handled:   worker loops running processNodeStatus on steady-state reports (configuration
//              and agent current) of 200 nodes, posted beforehand; 2 and 8 workers in one
//              controller, the same split over two controllers, and two controllers of 2 and
//              of 8 workers each, every controller with its own store connections.
//   reference: the same number of threads (over as many store connections as controllers),
//              each looping over the queue's Reserve and Done and one read plus one
//              conditional write (revision compare) of the node record through our etcd
//              client, on the same reports.
//
//   serialised: the raw cycle again with one Reserve at a time per controller (each with its
//              own store connections), the others reading and writing meanwhile: the ceiling
//              a reserve lock around every reserve would set.
//
// Goals: handled / reference at least 0.8, two controllers of N workers each at least 1.6x one
// controller of N, CPU per report at most 1.5x the raw cycle's (the exit status still checks
// 0.6). The raw cycle with twice the threads against the raw cycle with N is printed beside the
// two-controller ratio: what the store lets a second controller add at most. Also printed: the
// store calls per report by kind (etcd's own count: conflicts and retries show there), etcd's
// CPU per report, the fleet of nodes reporting every 10 seconds that two workers keep up with,
// and the process's CPU time per report (both runs include the queue manager's own work).
//
// Usage: kova_bench_node_status [reports per run (default 2000)] [backlog (default 0)]
// With a backlog, one more run: 2 workers of one controller handling n reports while that many
// more wait in the queue behind them (a fleet that fell behind), against the same run without.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "db/etcd_client.hpp"
#include "kovaqueue/backend_etcd.hpp"
#include "kovaqueue/manager.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"
#include "support/proc.hpp"
#include "support/report_cycle.hpp"
#include "support/store_calls.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Duration;
using namespace testsupport::reportcycle;

constexpr int kNodes = 200;
constexpr const char* kVersion = "3.1.0";

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Run = Rate;

// `controllers` controllers of `workers` worker loops each, each over its own store
// connections, until n reports are handled. With `posters`, as many threads post further
// reports meanwhile (over connections of their own, as agents post through another
// controller), so the queue's watch carries a post for every report handled, as in a fleet;
// the CPU figure then includes theirs.
Run Handled(const std::string& endpoint, int controllers, int workers, int n, int posters = 0) {
  std::vector<Store> stores;
  std::vector<std::shared_ptr<controller::Controller>> cs;
  std::atomic<int> handled{0};
  for (int i = 0; i < controllers; ++i) {
    stores.push_back(Connect(endpoint));
    controller::Config cfg;
    cfg.NumWorkers = workers;
    cfg.Version = kVersion;
    auto c = controller::NewController(stores.back().manager, stores.back().dao, cfg);
    if (!c) return {};
    auto* raw = c->get();
    (*c)->SetTaskHandler("NodeStatusUpdate", [raw, &handled](const cent_common::Task& t) -> platform::Status {
      raw->processNodeStatus(static_cast<const cent_common::NodeStatusUpdate&>(t));
      ++handled;
      return platform::ok();
    });
    cs.push_back(*c);
  }
  Store post = posters > 0 ? Connect(endpoint) : Store{};
  std::vector<std::thread> ps;
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  for (auto& c : cs) c->Listen();
  for (int i = 0; i < posters; ++i)
    ps.emplace_back([&, i] {
      auto q = post.manager->GetQueue("controller");
      for (int k = i; handled.load() < n; k += posters) (void)q->Post({Report(k % kNodes, kVersion), {}});
    });
  while (handled.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  Run r;
  r.rate = n / Secs(Clock::now() - t0);
  r.cpuPerReport = (CpuSeconds() - cpu0) / n;
  for (auto& t : ps) t.join();
  if (post.manager) post.manager->Stop();
  for (auto& s : stores) s.manager->Stop();
  for (auto& c : cs) c->Stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  int backlog = argc > 2 ? std::atoi(argv[2]) : 0;
  // The controllers' log files go to a directory of the run's own, removed at the end.
  char logdir[] = "/tmp/kova-bench-node-status-XXXXXX";
  if (!mkdtemp(logdir)) return 1;
  sevlog::SetLogDir(logdir);
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::cerr << "etcd: " << err << "\n";
    return 1;
  }
  const std::string ep = etcd->endpoint();
  Store setup = Connect(ep);
  if (!setup.dao || !setup.manager) {
    std::cerr << "cannot connect to etcd\n";
    return 1;
  }
  auto q = setup.manager->GetQueue("controller");
  // The records exist and run the current configuration: every report is a steady one.
  if (!SeedNodes(setup, kNodes, kVersion)) return 1;

  struct Case {
    const char* name;
    int controllers, workers;  // workers of each controller
  } cases[] = {{"2 workers, one controller", 1, 2},
               {"8 workers, one controller", 1, 8},
               {"2 workers split over two controllers", 2, 1},
               {"8 workers split over two controllers", 2, 4},
               {"two controllers of 2 workers", 2, 2},
               {"two controllers of 8 workers", 2, 8}};
  const std::string metrics = etcd->client_url();
  // etcd's CPU seconds and call counts around a run, per report.
  struct StoreCost {
    double cpu = 0, calls = 0;
    std::string byKind;
  };
  auto measured = [&](auto run, StoreCost& cost) {
    double cpu0 = testsupport::ProcessCpuSeconds(etcd->pid());
    auto calls0 = testsupport::StoreCalls(metrics);
    Run r = run();
    auto calls1 = testsupport::StoreCalls(metrics);
    cost.cpu = (testsupport::ProcessCpuSeconds(etcd->pid()) - cpu0) / n;
    cost.calls = testsupport::PerItemTotal(calls0, calls1, n);
    cost.byKind = testsupport::PerItem(calls0, calls1, n);
    return r;
  };
  bool ok = true;
  double fleet = 0;
  std::map<int, Run> oneController, rawOne;  // workers -> one controller's run, its raw cycle
  for (const auto& k : cases) {
    const int threads = k.controllers * k.workers;
    StoreCost refCost, runCost;
    if (!Fill(*q, n, kNodes, kVersion)) return 1;
    Run ref = measured([&] { return RawCycle(ep, threads, n, {.controllers = k.controllers}); }, refCost);
    if (!Fill(*q, n, kNodes, kVersion)) return 1;
    Run run = measured([&] { return Handled(ep, k.controllers, k.workers, n); }, runCost);
    if (!Fill(*q, n, kNodes, kVersion)) return 1;
    Run serial = RawCycle(ep, threads, n, {.controllers = k.controllers, .serialise = true});
    double ratio = run.rate / ref.rate;
    std::printf(
        "node reports, %-36s %6.0f/s  raw store cycle (%d threads) %6.0f/s  ratio %.2fx (goal >= 0.8x)  "
        "CPU %.0f us/report (raw cycle %.0f us, ratio %.2fx, goal <= 1.5x)  raw cycle, reserves one at a time "
        "per controller %6.0f/s (ratio %.2fx)\n",
        k.name, run.rate, threads, ref.rate, ratio, run.cpuPerReport * 1e6, ref.cpuPerReport * 1e6,
        run.cpuPerReport / ref.cpuPerReport, serial.rate, run.rate / serial.rate);
    std::printf("  store calls per report: handled %.2f (%s); raw cycle %.2f (%s); etcd CPU %.0f us/report (raw cycle %.0f us)\n",
                runCost.calls, runCost.byKind.c_str(), refCost.calls, refCost.byKind.c_str(), runCost.cpu * 1e6,
                refCost.cpu * 1e6);
    if (k.controllers == 1) {
      oneController[k.workers] = run;
      rawOne[k.workers] = ref;
    }
    if (k.controllers == 2 && oneController.count(k.workers))
      std::printf("node reports, two controllers of %d workers against one: ratio %.2fx (goal >= 1.6x); the raw cycle "
                  "with %d threads against %d: %.2fx (what the store allows); CPU per report %.2fx of one controller's\n",
                  k.workers, run.rate / oneController[k.workers].rate, threads, k.workers,
                  ref.rate / rawOne[k.workers].rate, run.cpuPerReport / oneController[k.workers].cpuPerReport);
    if (k.controllers == 1) {
      // The same workers while reports keep coming in, as in a fleet: the reserve's order check
      // waits for the queue's watch, which then carries every post too.
      if (!Fill(*q, n, kNodes, kVersion)) return 1;
      Run posted = Handled(ep, 1, k.workers, n, /*posters=*/k.workers);
      std::printf("node reports, %-36s while as many threads post: %6.0f/s (%.2fx of the run without posts)\n", k.name,
                  posted.rate, posted.rate / run.rate);
      (void)setup.dao->DeleteFromPrefix("queue/controller/");
    }
    if (k.workers == 2 && k.controllers == 1) fleet = run.rate * 10;
    ok = ok && ratio >= 0.6;
  }
  if (backlog > 0) {
    (void)setup.dao->DeleteFromPrefix("queue/controller/");
    if (!Fill(*q, n, kNodes, kVersion)) return 1;
    Run plain = Handled(ep, 1, 2, n);
    (void)setup.dao->DeleteFromPrefix("queue/controller/");
    if (!Fill(*q, n + backlog, kNodes, kVersion)) return 1;
    Run behind = Handled(ep, 1, 2, n);
    std::printf("node reports, 2 workers, one controller, %d more reports waiting: %6.0f/s against %6.0f/s with none "
                "(%.2fx)\n",
                backlog, behind.rate, plain.rate, behind.rate / plain.rate);
    (void)setup.dao->DeleteFromPrefix("queue/controller/");
  }
  std::printf("two workers keep up with a fleet of about %.0f nodes reporting every 10 s\n", fleet);
  setup.manager->Stop();
  std::filesystem::remove_all(logdir);
  return ok ? 0 : 2;
}
