// A fleet at process level: kova-controller processes on one etcd (or one cluster), the Go
// simulated agent (tests/peers/nodeagent) as the nodes, and what a test or a benchmark reads
// back from the store: the "controller" queue's backlog, the nodes' stored status, and the
// store's history replayed through a watch and audited.
//
// Each node report carries its sequence number (FreeDiskSpace) and its post time in Unix
// milliseconds (KovaDiskUsage); the controller stores both as they come, with its own clock
// at the handling (Timestamp). So the history of the node records tells which report each
// write came from, when it was posted and when it was handled.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/node.hpp"
#include "db/etcd_client.hpp"
#include "kovaqueue/encoding.hpp"
#include "peers/go_peer.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_do.hpp"
#include "support/proc.hpp"

namespace testsupport::fleet {

namespace pe = platform::etcd;
using std::chrono::seconds;

inline const std::string kControllerBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";

// The version the built controller reports ("Controller version:  0.1.0"); agents of that
// version are not asked to upgrade.
inline std::string ControllerVersion() {
  auto r = Run("'" + kControllerBin + "' -version");
  auto p = r.out.rfind(' ');
  std::string v = p == std::string::npos ? "" : r.out.substr(p + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

struct Options {
  std::vector<std::string> endpoints;  // the store's members, given to every controller
  int controllers = 2;
  int nodes = 100;
  int perAgent = 250;  // nodes per agent process
  int intervalSeconds = 5;
  std::string dir;                          // where the processes' output goes
  std::vector<std::string> controllerArgs;  // further flags of every controller
};

class Fleet {
 public:
  explicit Fleet(Options o) : opt_(std::move(o)), controllers_(opt_.controllers), agents_() {}
  ~Fleet() {
    agents_.clear();  // killed before their input closes: they must not unregister
    controllers_.clear();
  }

  // Starts the controllers, waits until each answers, then the agents, and waits until every
  // node said it is ready. False with *error.
  bool Start(std::string* error) {
    platform::httpclient::Client http{{}, platform::Duration(std::chrono::seconds(5))};
    std::string eps;
    for (const auto& e : opt_.endpoints) eps += (eps.empty() ? "" : ",") + e;
    for (int i = 0; i < opt_.controllers; ++i) {
      int port = FreePort();
      bases_.push_back("http://127.0.0.1:" + std::to_string(port));
      std::vector<std::string> args = {"-listen_addr=127.0.0.1:" + std::to_string(port), "-logtostderr",
                                       "-allow-empty-registry", "-etcd-endpoints=" + eps};
      args.insert(args.end(), opt_.controllerArgs.begin(), opt_.controllerArgs.end());
      testproc::Start(controllers_[i], kControllerBin, args, opt_.dir, {}, "controller-" + std::to_string(i));
    }
    for (int i = 0; i < opt_.controllers; ++i) {
      bool up = Eventually(
          [&] {
            return waitpid(controllers_[i].pid, nullptr, WNOHANG) == 0 &&
                   HttpDo(http, "GET", bases_[i] + "/config/v1/auth").StatusCode == 200;
          },
          std::chrono::seconds(60));
      if (!up) {
        *error = "controller " + std::to_string(i) + " did not answer: " + controllers_[i].Stderr().substr(0, 2000);
        return false;
      }
    }
    std::string agent = peers::BuildGoPeer("nodeagent");
    std::string version = ControllerVersion();
    int n = 0;
    for (int a = 0; n < opt_.nodes; ++a) {
      int count = std::min(opt_.perAgent, opt_.nodes - n);
      // Each agent process speaks to one controller first and to the others when that one
      // cannot be reached; the first ones alternate.
      std::string queues;
      for (int k = 0; k < opt_.controllers; ++k)
        queues += (k ? "," : "") + bases_[(a + k) % opt_.controllers] + "/queue";
      std::string prefix = "f" + std::to_string(a);
      agents_.emplace_back(std::make_unique<testproc::Child>());
      testproc::StartWithInput(*agents_.back(), agent,
                               {"-queue", queues, "-node", prefix, "-nodes", std::to_string(count), "-interval",
                                std::to_string(opt_.intervalSeconds) + "s", "-no-starts", "-agent-version", version},
                               opt_.dir, {}, "agent-" + std::to_string(a));
      for (int i = 0; i < count; ++i) ids_.push_back(prefix + "-" + std::to_string(i));
      counts_.push_back(count);
      n += count;
    }
    for (size_t a = 0; a < agents_.size(); ++a) {
      bool ready = Eventually([&] { return Events(a, "ready").size() == size_t(counts_[a]); }, std::chrono::seconds(60));
      if (!ready) {
        *error = "agent " + std::to_string(a) + " did not start its nodes: " + agents_[a]->Stderr().substr(0, 2000);
        return false;
      }
    }
    return true;
  }

  const std::vector<std::string>& NodeIds() const { return ids_; }
  // The controllers' and agents' process ids (those started so far).
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    for (const auto& c : controllers_)
      if (c.pid > 0) out.push_back(c.pid);
    for (const auto& a : agents_)
      if (a->pid > 0) out.push_back(a->pid);
    return out;
  }
  testproc::Child& Controller(int i) { return controllers_[i]; }
  bool ControllerRunning(int i) { return controllers_[i].pid > 0 && waitpid(controllers_[i].pid, nullptr, WNOHANG) == 0; }

  // SIGKILL, waited for; its CPU time so far stays counted.
  void KillController(int i) {
    cpuOfKilled_ += testsupport::ProcessCpuSeconds(controllers_[i].pid);
    controllers_[i].Signal(SIGKILL);
    controllers_[i].Wait();
  }

  // CPU seconds the controllers used so far (user and system; a killed one up to its kill).
  double ControllersCpuSeconds() {
    double t = cpuOfKilled_;
    for (auto& c : controllers_)
      if (c.pid > 0) t += testsupport::ProcessCpuSeconds(c.pid);
    return t;
  }

  // Mutes every node; node -> the sequence number of the last report it sent, once every node
  // answered within the limit.
  std::optional<std::map<std::string, uint64_t>> Mute(std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto& a : agents_) a->Send("mute");
    std::map<std::string, uint64_t> last;
    bool all = Eventually(
        [&] {
          last.clear();
          for (size_t a = 0; a < agents_.size(); ++a)
            for (const auto& j : Events(a, "muted")) last[j["node"].get<std::string>()] = j["seq"].get<uint64_t>();
          return last.size() == ids_.size();
        },
        limit);
    if (!all) return std::nullopt;
    return last;
  }

 private:
  // The agent's output lines whose "event" is `event`.
  std::vector<nlohmann::json> Events(size_t a, const std::string& event) {
    std::vector<nlohmann::json> out;
    std::istringstream in(agents_[a]->Stdout());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }

  Options opt_;
  std::vector<testproc::Child> controllers_;
  std::vector<std::unique_ptr<testproc::Child>> agents_;
  std::vector<std::string> bases_, ids_;
  std::vector<int> counts_;
  double cpuOfKilled_ = 0;
};

// ---- what the store holds now

struct Backlog {
  int64_t ready = -1, reserved = -1;
  int64_t total() const { return ready + reserved; }
};

inline int64_t CountPrefix(db::EtcdClient& dao, const std::string& prefix) {
  auto req = pe::RangeRequest::Prefix(prefix);
  req.count_only = true;
  auto r = dao.Client->Range(req, pe::CallOptions::WithTimeout(platform::Duration(10 * platform::Duration::Second)));
  return r ? r->count : -1;
}

inline Backlog ReadBacklog(db::EtcdClient& dao) {
  return {CountPrefix(dao, "queue/controller/ready/"), CountPrefix(dao, "queue/controller/reserved/")};
}

// The store's revision now; -1 when it cannot be read.
inline int64_t Revision(db::EtcdClient& dao) {
  auto req = pe::RangeRequest::Prefix("nodes/");
  req.count_only = true;
  auto r = dao.Client->Range(req, pe::CallOptions::WithTimeout(platform::Duration(10 * platform::Duration::Second)));
  return r ? r->header.revision : -1;
}

// What a node's stored status says of the report it came from.
struct NodeStatus {
  std::string state;
  uint64_t seq = 0;        // the report's sequence number
  int64_t postedMs = 0;    // when the agent posted it
  int64_t handledNs = 0;   // the controller's clock when it accepted it
  int64_t revision = 0;
};

inline std::optional<NodeStatus> DecodeNode(db::EtcdClient& dao, const std::string& value, int64_t revision) {
  controller::Node n;
  if (!dao.Decode(value, n)) return std::nullopt;
  return NodeStatus{n.State, n.FreeDiskSpace, int64_t(n.KovaDiskUsage), n.Timestamp.UnixNano(), revision};
}

// Every node's stored status, by node id.
inline std::map<std::string, NodeStatus> ReadNodes(db::EtcdClient& dao) {
  std::map<std::string, NodeStatus> out;
  auto r = dao.Client->Range(pe::RangeRequest::Prefix("nodes/"),
                             pe::CallOptions::WithTimeout(platform::Duration(20 * platform::Duration::Second)));
  if (!r) return out;
  for (const auto& kv : r->kvs)
    if (auto s = DecodeNode(dao, kv.value, kv.mod_revision)) out[kv.key.substr(6)] = *s;
  return out;
}

// ---- the store's history

// One change of a "controller" queue record, by the record's id ("<priority>/<task id>").
struct QueueChange {
  enum Kind { kPutReady, kDeleteReady, kPutReserved, kDeleteReserved } kind;
  std::string id;
  int64_t revision = 0;
  std::string type;  // a post: the record's type
  std::string node;  // a posted node report: its node and sequence number
  uint64_t seq = 0;
};

// One write of a node record that a report made (the handling's clock changed).
struct ReportWrite {
  std::string node;
  NodeStatus status;
};

struct History {
  std::vector<QueueChange> queue;
  std::vector<ReportWrite> writes;
};

// Replays every change of the node records and of the "controller" queue from `from` up to
// now, through a watch from that revision: a marker key written now ends the replay.
inline std::optional<History> ReadHistory(db::EtcdClient& dao, int64_t from) {
  const std::string marker = "nodes-history-end";
  auto put = dao.Client->Put({marker, "1"}, pe::CallOptions::WithTimeout(platform::Duration(10 * platform::Duration::Second)));
  if (!put) return std::nullopt;
  int64_t end = put->header.revision;
  pe::WatchOptions wo;
  wo.range_end = pe::PrefixRangeEnd("queue/controller/");
  wo.start_revision = from;
  auto w = dao.Client->Watch("nodes-", wo);
  History h;
  std::map<std::string, int64_t> lastClock;  // node -> the handling clock of its last write
  const std::string qp = "queue/controller/";
  while (true) {
    bool timedOut = false;
    auto r = w->NextFor(platform::Duration(60 * platform::Duration::Second), &timedOut);
    if (timedOut || !r || r->canceled || r->compact_revision != 0) break;
    for (const auto& ev : r->events) {
      const auto& kv = ev.kv;
      if (kv.key == marker) {
        w->Cancel();
        return h;
      }
      bool put = ev.type == pe::Event::Type::kPut;
      if (kv.key.starts_with("nodes/") && put) {
        std::string node = kv.key.substr(6);
        auto s = DecodeNode(dao, kv.value, kv.mod_revision);
        if (!s) continue;
        auto& clock = lastClock[node];
        if (s->handledNs != clock) h.writes.push_back({node, *s});
        clock = s->handledNs;
      } else if (kv.key.starts_with(qp)) {
        std::string rest = kv.key.substr(qp.size());
        auto slash = rest.find('/');
        if (slash == std::string::npos) continue;
        std::string state = rest.substr(0, slash);
        QueueChange c;
        c.id = rest.substr(slash + 1);
        c.revision = kv.mod_revision;
        if (state == "ready") {
          c.kind = put ? QueueChange::kPutReady : QueueChange::kDeleteReady;
        } else if (state == "reserved") {
          c.kind = put ? QueueChange::kPutReserved : QueueChange::kDeleteReserved;
        } else {
          continue;
        }
        if (c.kind == QueueChange::kPutReady) {
          auto task = kovaqueue::Decode(kv.value);
          if (task && *task) c.type = std::string((*task)->dynamic_type().name);
          if (c.type == "NodeStatusUpdate") {
            const auto& report = static_cast<const cent_common::NodeStatusUpdate&>(**task);
            c.node = report.NodeId;
            c.seq = report.FreeDiskSpace;
          }
        }
        h.queue.push_back(std::move(c));
      }
    }
  }
  w->Cancel();
  (void)end;
  return std::nullopt;
}

// What the history says of the queue's records and the reports.
struct Audit {
  int64_t posted = 0, reservations = 0, returns = 0, finished = 0;
  int64_t returnsAfter = 0;               // returns after the revision asked about
  std::map<std::string, int64_t> returnedTypes;  // returns by record type
  std::set<std::string> heldAt;      // records reserved at the revision asked about
  std::set<std::string> unfinished;  // records still ready or reserved at the end
  // Reports written after one of their records came back to the queue by more handlers than
  // reserved it after that: a holder from before the return still worked on it.
  std::vector<std::string> doubleHandled;
  // Reports never written between the node's first accepted report and its last one sent.
  struct Lost {
    std::string node;
    uint64_t seq = 0;
    int64_t reservedAt = 0;  // the last reservation of a record of it (0: never reserved)
    std::string text() const {
      return node + " report " + std::to_string(seq) + " (reserved at revision " + std::to_string(reservedAt) + ")";
    }
  };
  std::vector<Lost> lost;
};

// `at`: the revision whose reserved records make heldAt (0: none). `last`: node -> the last
// report sequence it sent (nodes absent are not checked for lost reports).
inline Audit AuditHistory(const History& h, int64_t at, const std::map<std::string, uint64_t>& last) {
  Audit a;
  // The changes of one record in one revision: a move to reserved (a reservation) deletes the
  // ready key and puts the reserved one; a return does the opposite; a finish only deletes.
  struct Step {
    bool putReady = false, delReady = false, putReserved = false, delReserved = false;
  };
  std::map<std::string, std::map<int64_t, Step>> steps;
  std::map<std::string, std::pair<std::string, uint64_t>> report;  // record -> its node and sequence
  std::map<std::string, std::string> type;                         // record -> its type
  for (const auto& c : h.queue) {
    Step& s = steps[c.id][c.revision];
    switch (c.kind) {
      case QueueChange::kPutReady: s.putReady = true; break;
      case QueueChange::kDeleteReady: s.delReady = true; break;
      case QueueChange::kPutReserved: s.putReserved = true; break;
      case QueueChange::kDeleteReserved: s.delReserved = true; break;
    }
    if (!c.node.empty()) report.emplace(c.id, std::make_pair(c.node, c.seq));
    if (!c.type.empty()) type.emplace(c.id, c.type);
  }
  // Per report (node, sequence): the revisions its records were reserved and returned at.
  std::map<std::pair<std::string, uint64_t>, std::vector<int64_t>> reservedAt, returnedAt;
  for (const auto& [id, byRev] : steps) {
    bool ready = false, reserved = false, held = false;
    auto rep = report.find(id);
    for (const auto& [rev, s] : byRev) {
      if (s.delReady && s.putReserved) {
        ++a.reservations;
        if (rep != report.end()) reservedAt[rep->second].push_back(rev);
      } else if (s.delReserved && s.putReady) {
        ++a.returns;
        if (at > 0 && rev > at) ++a.returnsAfter;
        ++a.returnedTypes[type.count(id) ? type[id] : "?"];
        if (rep != report.end()) returnedAt[rep->second].push_back(rev);
      } else if (s.putReady && !ready && !reserved) {
        ++a.posted;
      } else if ((s.delReserved && !s.putReady) || (s.delReady && !s.putReserved)) {
        ++a.finished;
      }
      ready = (ready || s.putReady) && !s.delReady;
      reserved = (reserved || s.putReserved) && !s.delReserved;
      if (rev <= at) held = reserved;
    }
    if (held) a.heldAt.insert(id);
    if (ready || reserved) a.unfinished.insert(id);
  }
  std::map<std::pair<std::string, uint64_t>, std::vector<int64_t>> writtenAt;
  std::map<std::string, std::set<uint64_t>> written;
  std::map<std::string, uint64_t> firstActive;
  for (const auto& w : h.writes) {
    writtenAt[{w.node, w.status.seq}].push_back(w.status.revision);
    written[w.node].insert(w.status.seq);
    if (w.status.state == "Active" && !firstActive.count(w.node)) firstActive[w.node] = w.status.seq;
  }
  for (const auto& [rep, returns] : returnedAt) {
    const auto& writes = writtenAt[rep];
    const auto& reserves = reservedAt[rep];
    for (int64_t r : returns) {
      auto after = [r](const std::vector<int64_t>& v) { return std::count_if(v.begin(), v.end(), [r](int64_t x) { return x > r; }); };
      if (after(writes) > after(reserves))
        a.doubleHandled.push_back(rep.first + " report " + std::to_string(rep.second) + ": " +
                                  std::to_string(after(writes)) + " writes after its return at revision " +
                                  std::to_string(r) + ", " + std::to_string(after(reserves)) + " reservations");
    }
  }
  for (const auto& [node, seq] : last) {
    auto f = firstActive.find(node);
    if (f == firstActive.end()) {
      a.lost.push_back({node, 0, 0});
      continue;
    }
    for (uint64_t s = f->second; s <= seq; ++s)
      if (!written[node].count(s)) {
        const auto& r = reservedAt[{node, s}];
        a.lost.push_back({node, s, r.empty() ? 0 : *std::max_element(r.begin(), r.end())});
      }
  }
  return a;
}

// ---- windows of a run

struct Window {
  double meanBacklog = 0;
  int64_t maxBacklog = 0;
  int64_t startRevision = 0, endRevision = 0;
  double seconds = 0, cpu = 0;
  int active = 0;
};

// One window: the backlog sampled every second, the nodes' states read at its end.
inline Window RunWindow(Fleet& fleet, db::EtcdClient& dao, int seconds) {
  Window w;
  w.startRevision = Revision(dao);
  double cpu0 = fleet.ControllersCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  int samples = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto b = ReadBacklog(dao);
    if (b.ready < 0 || b.reserved < 0) continue;
    w.meanBacklog += double(b.total());
    w.maxBacklog = std::max(w.maxBacklog, b.total());
    ++samples;
  }
  if (samples) w.meanBacklog /= samples;
  w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  w.cpu = fleet.ControllersCpuSeconds() - cpu0;
  w.endRevision = Revision(dao);
  for (const auto& [id, s] : ReadNodes(dao)) w.active += s.state == "Active";
  return w;
}

// Report writes per window from the history, printed with the window's backlog and CPU.
inline void PrintWindows(const std::vector<Window>& ws, const History& h) {
  for (size_t k = 0; k < ws.size(); ++k) {
    const auto& w = ws[k];
    auto n = std::count_if(h.writes.begin(), h.writes.end(), [&](const ReportWrite& r) {
      return r.status.revision > w.startRevision && r.status.revision <= w.endRevision;
    });
    std::printf("window %zu: %.0f reports handled/s, backlog mean %.1f max %lld, %d nodes Active, controllers' CPU %.2f ms/report\n",
                k + 1, n / w.seconds, w.meanBacklog, (long long)w.maxBacklog, w.active, n ? 1000 * w.cpu / n : 0.0);
  }
}

// "Active 3, <empty> 2": the stored nodes by state.
inline std::string StateCounts(db::EtcdClient& dao) {
  std::map<std::string, int> n;
  for (const auto& [id, s] : ReadNodes(dao)) ++n[s.state.empty() ? "<empty>" : s.state];
  std::string out;
  for (const auto& [state, count] : n) out += (out.empty() ? "" : ", ") + state + " " + std::to_string(count);
  return out.empty() ? "no node records" : out;
}

inline bool AllActive(db::EtcdClient& dao, int nodes) {
  auto all = ReadNodes(dao);
  if (int(all.size()) != nodes) return false;
  for (const auto& [id, s] : all)
    if (s.state != "Active") return false;
  return true;
}

}  // namespace testsupport::fleet
