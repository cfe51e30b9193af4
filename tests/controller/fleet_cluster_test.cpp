// The fleet of the fleet-scale test on a three-member etcd cluster on loopback: both
// controllers are given all three endpoints; mid-run the member that leads is killed with
// SIGKILL and, a window later, started again on its data. The controllers carry on through the
// other two members, no report is handled by two workers at once, every record ends on its
// node's last report and the queue is empty at the end (checked as fleet_scale_test does).
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <sstream>

#include "controller_fixture.hpp"
#include "fleet_checks.hpp"

namespace {

using namespace testsupport::fleet;
using namespace fleettest;
using controllertest::Eventually;

class FleetClusterTest : public controllertest::ControllerTest {};

// A report held at the kill must not come back late and overwrite newer ones: the check that
// every record ends on its node's last report (MuteAndAudit) fails when it does.
TEST_F(FleetClusterTest, LeaderKilledAndRestarted) {
  std::string err;
  auto cluster = testsupport::EtcdCluster::Start(3, &err);
  ASSERT_TRUE(cluster) << err;
  auto eps = cluster->endpoints();
  auto dao = db::ConnectEtcdClient(eps, controllertest::Seconds(20), db::etcd::Config{}, false);
  ASSERT_TRUE(dao);
  std::string version = ControllerVersion();
  int nodes = SizeFleet(eps, version);
  ASSERT_GT(nodes, 0) << "the raw store cycle could not be measured";
  testproc::TempDir dir;
  int64_t from = Revision(**dao);
  Fleet fleet({eps, 2, nodes, 250, kIntervalSeconds, dir.path, {}});
  ASSERT_TRUE(fleet.Start(&err)) << err;
  ASSERT_TRUE(Eventually([&] { return AllActive(**dao, nodes); }, std::chrono::seconds(180)))
      << "not every node became Active: " << StateCounts(**dao) << ", backlog " << ReadBacklog(**dao).total();

  std::vector<Window> ws;
  ws.push_back(RunWindow(fleet, **dao, kWindowSeconds));
  // The member that leads, by its own status.
  int leader = -1;
  for (size_t i = 0; i < cluster->members.size(); ++i) {
    auto st = (*dao)->Client->Status(eps[i], platform::etcd::CallOptions::WithTimeout(controllertest::Seconds(5)));
    if (st && st->header.member_id == st->leader) leader = int(i);
  }
  ASSERT_GE(leader, 0) << "no member leads";
  auto& m = *cluster->members[leader];
  kill(m.pid(), SIGKILL);
  m.Stop();  // reaps the killed member
  int64_t killedAt = Revision(**dao);
  std::cout << "killed the leading member " << leader << " at revision " << killedAt << "\n";
  ws.push_back(RunWindow(fleet, **dao, kWindowSeconds));
  ASSERT_TRUE(m.Restart(&err)) << err;
  std::cout << "started member " << leader << " again at revision " << Revision(**dao) << "\n";
  ws.push_back(RunWindow(fleet, **dao, kWindowSeconds));
  EXPECT_TRUE(fleet.ControllerRunning(0));
  EXPECT_TRUE(fleet.ControllerRunning(1));
  EXPECT_EQ(ws.back().active, nodes) << "not every node Active after the restart";

  Audit audit;
  History history;
  ASSERT_NO_FATAL_FAILURE(MuteAndAudit(fleet, **dao, from, 0, audit, history, false));
  PrintWindows(ws, history);
  // A report whose handling meets a store error (a request in flight to the killed member) is
  // logged and marked done, as every node report is: the node's next report brings its status
  // again; a report made before one of its node already written is not applied (and logged).
  // So a report may go unwritten only when taken during the windows around the kill (one taken
  // just before it meets it too), and only with a controller's line for its node.
  std::string errors = fleet.Controller(0).Stderr() + fleet.Controller(1).Stderr();
  // What the controllers said of records held across the outage, for a failure's reader.
  {
    std::istringstream in(errors);
    int shown = 0;
    for (std::string line; std::getline(in, line) && shown < 20;)
      if (line.find("Releasing ") != std::string::npos || line.find("] Handling ") != std::string::npos ||
          line.find("] Done of ") != std::string::npos || line.find("outcome of the move") != std::string::npos) {
        std::cout << "  " << line.substr(0, 300) << "\n";
        ++shown;
      }
  }
  // The error line names the node, except where the record's first read failed
  // ("processNodeStatus: " and the error): those may account for as many reports.
  size_t unnamed = 0, readErrors = 0;
  {
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("E") && line.find("] processNodeStatus: ") != std::string::npos) ++readErrors;
  }
  for (const auto& l : audit.lost) {
    EXPECT_TRUE(l.reservedAt > ws[0].startRevision && l.reservedAt <= ws[2].endRevision)
        << "lost outside the outage: " << l.text();
    if (!UnwrittenReportLogged(errors, l.node)) ++unnamed;
  }
  EXPECT_LE(unnamed, readErrors) << "reports lost without an error line";
  std::printf("reports dropped on a store error during the outage: %zu\n", audit.lost.size());
  // No older report written over a newer one of its node (a report handled late, after its
  // node's next ones).
  std::map<std::string, uint64_t> newest;
  std::vector<std::string> stale;
  for (const auto& w : history.writes) {
    auto& n = newest[w.node];
    if (w.status.seq < n)
      stale.push_back(w.node + " report " + std::to_string(w.status.seq) + " after " + std::to_string(n) + " (revision " +
                      std::to_string(w.status.revision) + ")");
    n = std::max(n, w.status.seq);
  }
  EXPECT_TRUE(stale.empty()) << stale.size() << " older reports written over newer ones, first: " << stale.front();
  // The controllers carried on through the other two members: reports were handled while the
  // leader was down.
  auto during = std::count_if(history.writes.begin(), history.writes.end(), [&](const ReportWrite& w) {
    return w.status.revision > killedAt && w.status.revision <= ws[1].endRevision;
  });
  EXPECT_GT(during, 0) << "no report handled while the leader was down";
}

}  // namespace
