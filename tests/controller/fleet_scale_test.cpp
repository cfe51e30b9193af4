// The controller at fleet scale, at process level: two kova-controller processes with their
// default settings (two workers each, 15 s reservations, a sweep every 60 s) on one store, a
// fleet of simulated nodes (Go agent processes) reporting every 5 seconds.
//
// The fleet is sized from the machine: the raw store cycle of a report (reserve, read the
// node record, write it back, done) is measured first on the same store with the controllers'
// four workers, and the fleet reports at half that rate (20 to 1,000 nodes), so the test
// means the same on two cores as on eight.
//
// What is checked, from the store and its history (replayed through a watch at the end):
//   - the "controller" queue's backlog does not grow from one 30-second window to the next and
//     stays under one report per node; every node is Active at the end of each window;
//   - nothing is lost: every report a node sent from its first accepted one to its last was
//     written to its record (each report carries its sequence number), except a report the
//     killed controller held, which comes back after newer ones and is not applied over them;
//     each record ends on the last report sent;
//   - no report is handled by two workers at once: a queue record can only be reserved again
//     after it came back to the queue (the store's move from ready to reserved allows one
//     reservation at a time), so after every return the writes of that report must not
//     outnumber the reservations made after it: a write more means a holder from before the
//     return was still at work;
//   - every queue record is finished at the end.
// One controller is then killed with SIGKILL: the other takes every node over and the records
// the killed one held come back with the sweep (~75 s with the default timings).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>

#include "controller_fixture.hpp"
#include "fleet_checks.hpp"

namespace {

using namespace testsupport::fleet;
using namespace fleettest;
using controllertest::Eventually;

class FleetScaleTest : public controllertest::ControllerTest {};

TEST_F(FleetScaleTest, TwoControllersKeepUpAndOneKilledLosesNothing) {
  std::vector<std::string> eps{endpoint_};
  std::string version = ControllerVersion();
  ASSERT_FALSE(version.empty());
  int nodes = SizeFleet(eps, version);
  ASSERT_GT(nodes, 0) << "the raw store cycle could not be measured";
  testproc::TempDir dir;
  int64_t from = Revision(*dao_);
  Fleet fleet({eps, 2, nodes, 250, kIntervalSeconds, dir.path, {}});
  std::string err;
  ASSERT_TRUE(fleet.Start(&err)) << err;
  ASSERT_TRUE(Eventually([&] { return AllActive(*dao_, nodes); }, std::chrono::seconds(180)))
      << "not every node became Active: " << StateCounts(*dao_) << ", backlog " << ReadBacklog(*dao_).total();
  // Every node Active can come before the start-up burst is handled (each node's first reports
  // wait for its configuration, and a loaded machine makes the burst larger): the windows
  // measure the steady state, once the backlog is under one report per node. Controllers that
  // do not keep up never get there.
  ASSERT_TRUE(Eventually([&] { return ReadBacklog(*dao_).total() < nodes; }, std::chrono::seconds(180)))
      << "the start-up backlog did not drain: " << ReadBacklog(*dao_).total() << " reports";

  // Three windows: the backlog does not grow and stays under one report per node.
  std::vector<Window> ws;
  for (int k = 0; k < 3; ++k) ws.push_back(RunWindow(fleet, *dao_, kWindowSeconds));
  for (size_t k = 0; k < ws.size(); ++k) {
    EXPECT_EQ(ws[k].active, nodes) << "window " << k + 1 << ": not every node Active";
    EXPECT_LT(ws[k].meanBacklog, nodes) << "window " << k + 1;
    if (k > 0) {
      EXPECT_LE(ws[k].meanBacklog, ws[k - 1].meanBacklog + std::max(5.0, nodes / 10.0))
          << "the backlog grew from window " << k << " to " << k + 1;
    }
  }

  // Controller 0 is killed while it holds reports: it is stopped (SIGSTOP) when reports are
  // reserved; the records still reserved a second later are its own (the survivor finishes
  // its own in milliseconds), and it is killed then. Without such records it goes on and the
  // next try comes.
  auto reservedIds = [&] {
    std::set<std::string> ids;
    if (auto keys = dao_->GetKeysWithPrefix("queue/controller/reserved/"))
      for (const auto& k : *keys) ids.insert(k.substr(std::string("queue/controller/reserved/").size()));
    return ids;
  };
  std::set<std::string> heldByKilled;
  for (int tries = 0; tries < 30 && heldByKilled.empty(); ++tries) {
    Eventually([&] { return ReadBacklog(*dao_).reserved >= 2; }, std::chrono::seconds(10));
    fleet.Controller(0).Signal(SIGSTOP);
    auto first = reservedIds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& r : reservedIds())
      if (first.count(r)) heldByKilled.insert(r);
    if (heldByKilled.empty()) fleet.Controller(0).Signal(SIGCONT);
  }
  fleet.KillController(0);
  int64_t killedAt = Revision(*dao_);
  auto atKill = ReadNodes(*dao_);
  std::cout << "controller 0 killed holding " << heldByKilled.size() << " reserved records\n";
  auto killStart = std::chrono::steady_clock::now();
  // The survivor takes every node over (a later report of each is written) and what the
  // killed one held comes back and is handled.
  auto id = [](const std::string& k) { return k.substr(k.rfind('/', k.rfind('/') - 1) + 1); };
  bool recovered = Eventually(
      [&] {
        auto now = ReadNodes(*dao_);
        for (const auto& [n, s] : atKill)
          if (now[n].seq <= s.seq) return false;
        auto left = dao_->GetKeysWithPrefix("queue/controller/");
        if (!left) return false;
        std::set<std::string> ids;
        for (const auto& k : *left) ids.insert(id(k));
        for (const auto& k : heldByKilled)
          if (ids.count(id(k))) return false;
        return true;
      },
      std::chrono::seconds(180));
  EXPECT_TRUE(recovered) << "the survivor did not take every node over, or held reports did not come back";
  std::printf("after the kill: every node taken over and every record it held handled within %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killStart).count());
  EXPECT_TRUE(fleet.ControllerRunning(1));

  Audit audit;
  History history;
  ASSERT_NO_FATAL_FAILURE(MuteAndAudit(fleet, *dao_, from, killedAt, audit, history, /*checkLost=*/false));
  PrintWindows(ws, history);
  // A report the killed controller held comes back with the sweep after its node's later
  // reports were written: the survivor does not apply it over them and says so. Only such
  // reports may be missing from the history, each named by the survivor's line.
  std::string survivor = fleet.Controller(1).Stderr();
  EXPECT_LE(audit.lost.size(), heldByKilled.size()) << "more reports unwritten than the killed controller held";
  for (const auto& l : audit.lost)
    EXPECT_TRUE(UnwrittenReportLogged(survivor, l.node)) << "unwritten without the survivor's refusal: " << l.text();
  std::printf("reports held at the kill and not applied over newer ones: %zu\n", audit.lost.size());
  // What the killed controller held was reserved at the kill, came back by the sweep and was
  // finished (no record is left unfinished, checked above).
  ASSERT_FALSE(heldByKilled.empty()) << "controller 0 never held a record when stopped";
  for (const auto& r : heldByKilled) EXPECT_TRUE(audit.heldAt.count(r)) << r << " not reserved at the kill";
  EXPECT_GE(audit.returnsAfter, int64_t(heldByKilled.size())) << "the killed controller's records did not come back";
}

}  // namespace
