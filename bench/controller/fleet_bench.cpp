// The node-report path at full fleet size, at process level: 2,000 simulated nodes (Go agent
// processes of 250 nodes each) reporting every 5 seconds, 400 reports a second, to two
// kova-controller processes with their default settings on one etcd.
//
// Printed per 20-second window: reports handled per second, the "controller" queue's backlog
// (mean and largest of one sample a second), the controllers' CPU per report. At the end: the
// time from a report's post to its handling (p50, p99: the post time the agent put in the
// report against the controller's clock stored with the record, every handled report of the
// windows, from the store's history), the reports lost or handled by two at once (as the fleet
// test audits them), and a verdict line against the goals: handled/offered at least 0.95, the
// backlog flat (the last window's mean within a tenth of the nodes of the first's) and under
// one report per node, p99 under 2 s. The reference measured in the same run is the raw store
// cycle of a report (reserve, read, conditional write, done) with the controllers' four
// workers: the offered rate is printed as a share of it, so a machine too loaded to offer 400
// reports a second is told apart from a controller that does not keep up.
//
// Usage: kova_bench_fleet [nodes (2000)] [report interval in s (5)] [seconds (120)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support/etcd_fixture.hpp"
#include "support/fleet_run.hpp"
#include "support/report_cycle.hpp"

namespace {

using namespace testsupport::fleet;
namespace rc = testsupport::reportcycle;

constexpr int kWindowSeconds = 20;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = argc > 1 ? std::atoi(argv[1]) : 2000;
  int interval = argc > 2 ? std::atoi(argv[2]) : 5;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 120;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::cerr << "etcd: " << err << "\n";
    return 1;
  }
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
    if (!s.manager || !rc::SeedNodes(s, 200, version) || !rc::Fill(*s.manager->GetQueue("controller"), 2000, 200, version))
      return 1;
    raw = rc::RawCycle(eps, 4, 2000);
    (void)s.dao->DeleteFromPrefix("nodes/node-");
    (void)s.dao->DeleteFromPrefix("queue/node-");
    s.manager->Stop();
  }
  double offered = double(nodes) / interval;
  std::printf("raw store cycle, 4 threads: %.0f reports/s, CPU %.0f us/report; offered: %d nodes every %d s = %.0f reports/s (%.2fx of the raw cycle)\n",
              raw.rate, raw.cpuPerReport * 1e6, nodes, interval, offered, offered / raw.rate);

  char dir[] = "/tmp/kova-bench-fleet-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  int64_t from = Revision(**dao);
  int status = 0;
  {
    Fleet fleet({eps, 2, nodes, 250, interval, dir, {}});
    if (!fleet.Start(&err)) {
      std::cerr << err << "\n";
      std::filesystem::remove_all(dir);
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    bool active = testsupport::Eventually([&] { return AllActive(**dao, nodes); }, std::chrono::seconds(300));
    std::printf("every node Active: %s after %.0f s\n", active ? "yes" : "no",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::vector<Window> ws;
    for (int k = 0; k < std::max(2, seconds / kWindowSeconds); ++k) ws.push_back(RunWindow(fleet, **dao, kWindowSeconds));
    auto last = fleet.Mute();
    bool settled = last && testsupport::Eventually(
                               [&] {
                                 for (const auto& [id, s] : ReadNodes(**dao))
                                   if (s.seq != (*last)[id]) return false;
                                 return ReadBacklog(**dao).total() == 0;
                               },
                               std::chrono::seconds(300));
    auto h = ReadHistory(**dao, from);
    if (!h || !last) {
      std::cerr << "the history could not be read\n";
      std::filesystem::remove_all(dir);
      return 1;
    }
    PrintWindows(ws, *h);
    auto audit = AuditHistory(*h, 0, *last);
    std::vector<double> latency;
    double handled = 0, cpu = 0, secs = 0;
    for (const auto& w : h->writes)
      if (w.status.revision > ws.front().startRevision && w.status.revision <= ws.back().endRevision) {
        latency.push_back(double(w.status.handledNs) / 1e6 - double(w.status.postedMs));
        ++handled;
      }
    for (const auto& w : ws) {
      cpu += w.cpu;
      secs += w.seconds;
    }
    double rate = handled / secs, p50 = Percentile(latency, 0.5), p99 = Percentile(latency, 0.99);
    double cpuPer = handled ? cpu / handled : 0;
    bool flat = ws.back().meanBacklog <= ws.front().meanBacklog + nodes / 10.0;
    bool under = std::all_of(ws.begin(), ws.end(), [&](const Window& w) { return w.meanBacklog < nodes; });
    bool ok = active && settled && audit.lost.empty() && audit.doubleHandled.empty() && rate >= 0.95 * offered &&
              flat && under && p99 < 2000;
    std::printf("post to handled: p50 %.0f ms, p99 %.0f ms over %zu reports; lost %zu, handled twice at once %zu, "
                "all records on their last report at the end: %s\n",
                p50, p99, latency.size(), audit.lost.size(), audit.doubleHandled.size(), settled ? "yes" : "no");
    std::printf("fleet of %d nodes, two controllers: %.0f reports/s handled of %.0f offered (ratio %.2fx, goal >= 0.95x), "
                "backlog %.1f -> %.1f (goal flat, < %d), p99 %.0f ms (goal < 2000), CPU %.2f ms/report (raw cycle %.2f, "
                "ratio %.2fx): %s\n",
                nodes, rate, offered, rate / offered, ws.front().meanBacklog, ws.back().meanBacklog, nodes, p99,
                cpuPer * 1e3, raw.cpuPerReport * 1e3, raw.cpuPerReport > 0 ? cpuPer / raw.cpuPerReport : 0,
                ok ? "met" : "not met");
    status = ok ? 0 : 2;
  }
  std::filesystem::remove_all(dir);
  return status;
}
