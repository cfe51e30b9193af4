// Node status reports handled per second against the raw store cycle they need, both
// measured in the same run on the same etcd:
//
//   handled:   worker loops running processNodeStatus on steady-state reports (configuration
//              and agent current) of 200 nodes, posted beforehand; 2 and 8 workers, in one
//              controller or split over two controllers with their own store connections.
//   reference: the same number of threads, each looping over the queue's Reserve and Done
//              and one read plus one conditional write (revision compare) of the node record
//              through our etcd client, on the same reports.
//
//   serialised: the raw cycle again with the workers' own constraint, one Reserve at a time per
//              controller (each with its own store connections), the others reading and
//              writing meanwhile: the ceiling the reserve lock sets.
//
// Goals: handled / reference at least 0.8, two controllers at least 1.6x one, CPU per report at
// most 1.5x the raw cycle's (the exit status still checks 0.6). Also printed: the fleet of nodes reporting every
// 10 seconds that two workers keep up with, and the process's CPU time per report (both
// runs include the queue manager's own work).
//
// Usage: kova_bench_node_status [reports per run (default 2000)]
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
#include "support/report_cycle.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Duration;
using namespace testsupport::reportcycle;

constexpr int kNodes = 200;
constexpr const char* kVersion = "3.1.0";

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Run = Rate;

// `controllers` controllers with `workers` worker loops in all, each over its own store
// connections, until n reports are handled.
Run Handled(const std::string& endpoint, int controllers, int workers, int n) {
  std::vector<Store> stores;
  std::vector<std::shared_ptr<controller::Controller>> cs;
  std::atomic<int> handled{0};
  for (int i = 0; i < controllers; ++i) {
    stores.push_back(Connect(endpoint));
    controller::Config cfg;
    cfg.NumWorkers = workers / controllers;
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
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  for (auto& c : cs) c->Listen();
  while (handled.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  Run r;
  r.rate = n / Secs(Clock::now() - t0);
  r.cpuPerReport = (CpuSeconds() - cpu0) / n;
  for (auto& s : stores) s.manager->Stop();
  for (auto& c : cs) c->Stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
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
    int controllers, workers;
  } cases[] = {{"2 workers, one controller", 1, 2},
               {"8 workers, one controller", 1, 8},
               {"2 workers, two controllers", 2, 2},
               {"8 workers, two controllers", 2, 8}};
  bool ok = true;
  double fleet = 0;
  std::map<int, double> oneController;  // workers -> reports/s of one controller
  for (const auto& k : cases) {
    if (!Fill(*q, n, kNodes, kVersion)) return 1;
    Run ref = RawCycle(ep, k.workers, n);
    if (!Fill(*q, n, kNodes, kVersion)) return 1;
    Run run = Handled(ep, k.controllers, k.workers, n);
    if (!Fill(*q, n, kNodes, kVersion)) return 1;
    Run serial = RawCycle(ep, k.workers, n, {.controllers = k.controllers, .serialise = true});
    double ratio = run.rate / ref.rate;
    std::printf(
        "node reports, %-28s %6.0f/s  raw store cycle %6.0f/s  ratio %.2fx (goal >= 0.8x)  "
        "CPU %.0f us/report (raw cycle %.0f us, ratio %.2fx, goal <= 1.5x)  raw cycle, reserves one at a time "
        "per controller %6.0f/s (ratio %.2fx)\n",
        k.name, run.rate, ref.rate, ratio, run.cpuPerReport * 1e6, ref.cpuPerReport * 1e6,
        run.cpuPerReport / ref.cpuPerReport, serial.rate, run.rate / serial.rate);
    if (k.controllers == 1) oneController[k.workers] = run.rate;
    if (k.controllers == 2 && oneController.count(k.workers))
      std::printf("node reports, two controllers of %d workers against one: ratio %.2fx (goal >= 1.6x)\n", k.workers,
                  run.rate / oneController[k.workers]);
    if (k.workers == 2 && k.controllers == 1) fleet = run.rate * 10;
    ok = ok && ratio >= 0.6;
  }
  std::printf("two workers keep up with a fleet of about %.0f nodes reporting every 10 s\n", fleet);
  setup.manager->Stop();
  std::filesystem::remove_all(logdir);
  return ok ? 0 : 2;
}
