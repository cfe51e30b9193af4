// What the process-level fleet tests share: the fleet sized from the machine, and the end of
// a run (the fleet muted, every record on its last report, the history audited).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "support/eventually.hpp"
#include "support/fleet_run.hpp"
#include "support/report_cycle.hpp"

namespace fleettest {

using namespace testsupport::fleet;
namespace rc = testsupport::reportcycle;
using testsupport::Eventually;

constexpr int kIntervalSeconds = 5;
constexpr int kWindowSeconds = 30;
constexpr int kWorkers = 4;  // two controllers with the default two workers each

// Whether a controller's log says why a report of this node went unwritten: a store error
// while handling it, or an older report not applied over a newer one.
inline bool UnwrittenReportLogged(const std::string& log, const std::string& node) {
  return log.find("Error updating node " + node + ":") != std::string::npos ||
         log.find("report of " + node + " made at") != std::string::npos;
}

// Nodes reporting at half the raw store cycle of a report (post, reserve, read, write, done)
// with the controllers' workers as threads, measured now on the store.
inline int SizeFleet(const std::vector<std::string>& endpoints, const std::string& version) {
  constexpr int kSeedNodes = 100, kReports = 800;
  auto s = rc::Connect(endpoints);
  if (!s.dao || !s.manager) return 0;
  int nodes = 0;
  if (rc::SeedNodes(s, kSeedNodes, version)) {
    auto raw = rc::RawCycle(endpoints, kWorkers, kReports, {.postNodes = kSeedNodes, .version = version});
    nodes = std::clamp(int(raw.rate / 2 * kIntervalSeconds), 20, 1000);
    std::cout << "raw store cycle of a report with " << kWorkers << " threads: " << int(raw.rate)
              << " reports/s; fleet: " << nodes << " nodes reporting every " << kIntervalSeconds << " s ("
              << nodes / kIntervalSeconds << " reports/s)\n";
  }
  (void)s.dao->DeleteFromPrefix("nodes/node-");
  (void)s.dao->DeleteFromPrefix("queue/node-");
  s.manager->Stop();
  return nodes;
}

// Mutes the fleet, waits until every record holds the last report sent and the queue is
// empty, and audits the history since `from`.
inline void MuteAndAudit(Fleet& fleet, db::EtcdClient& dao, int64_t from, int64_t killedAt, Audit& audit,
                         History& history, bool checkLost = true) {
  auto last = fleet.Mute();
  ASSERT_TRUE(last) << "the agents did not stop reporting";
  std::map<std::string, uint64_t> stored;
  bool settled = Eventually(
      [&] {
        stored.clear();
        for (const auto& [id, s] : ReadNodes(dao)) stored[id] = s.seq;
        return stored == *last && ReadBacklog(dao).total() == 0;
      },
      std::chrono::seconds(180));
  int behind = 0;
  for (const auto& [id, seq] : *last) behind += stored[id] != seq;
  EXPECT_TRUE(settled) << behind << " nodes' records do not hold their last report; backlog "
                       << ReadBacklog(dao).total();
  auto h = ReadHistory(dao, from);
  ASSERT_TRUE(h) << "the store's history could not be read";
  history = std::move(*h);
  // A node behind: its last writes, to tell a stale report written late from one never handled.
  int shown = 0;
  for (const auto& [id, seq] : *last) {
    if (stored[id] == seq || shown++ == 3) continue;
    std::printf("%s: last report sent %llu, stored %llu; its last writes (revision, report, posted, handled ms):", id.c_str(),
                (unsigned long long)seq, (unsigned long long)stored[id]);
    std::vector<const ReportWrite*> ws;
    for (const auto& w : history.writes)
      if (w.node == id) ws.push_back(&w);
    for (size_t i = ws.size() > 5 ? ws.size() - 5 : 0; i < ws.size(); ++i)
      std::printf(" (%lld, %llu, %lld, %lld)", (long long)ws[i]->status.revision, (unsigned long long)ws[i]->status.seq,
                  (long long)ws[i]->status.postedMs, (long long)(ws[i]->status.handledNs / 1000000));
    std::printf("\n");
    // The queue changes of the stored (stale) report's records: kind 0 posted, 1 taken from
    // ready, 2 reserved, 3 reservation ended.
    std::printf("  its stored report's queue changes (revision, kind):");
    for (const auto& c : history.queue) {
      bool of = c.node == id && c.seq == stored[id];
      if (!of)
        for (const auto& d : history.queue)
          if (d.id == c.id && d.node == id && d.seq == stored[id]) of = true;
      if (of) std::printf(" (%lld, %d)", (long long)c.revision, int(c.kind));
    }
    std::printf("\n");
  }
  audit = AuditHistory(history, killedAt, *last);
  std::printf("queue: %lld records posted, %lld reservations, %lld came back to the queue (%lld after the kill), "
              "%lld finished\n",
              (long long)audit.posted, (long long)audit.reservations, (long long)audit.returns,
              (long long)audit.returnsAfter, (long long)audit.finished);
  for (const auto& [type, n] : audit.returnedTypes) std::printf("  came back: %lld %s\n", (long long)n, type.c_str());
  if (checkLost) {
    EXPECT_TRUE(audit.lost.empty()) << audit.lost.size() << " reports lost, first: " << audit.lost.front().text();
  }
  EXPECT_TRUE(audit.doubleHandled.empty()) << audit.doubleHandled.size()
                                           << " reports handled by two at once, first: " << audit.doubleHandled.front();
  EXPECT_TRUE(audit.unfinished.empty()) << audit.unfinished.size() << " queue records left";
}

}  // namespace fleettest
