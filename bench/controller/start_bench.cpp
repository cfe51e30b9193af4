// Starts per second end to end, against the queue's own HTTP cycle, on one etcd in one run:
//
//  - starts: StartVM (8 caller threads) until the instance is "Started", the start taken and
//    answered by 1, 8 or 32 simulated node agents (Go processes polling the queue API over
//    HTTP), with 2 and 8 worker loops; p99 of StartVM-to-"Started" and the store calls per
//    start by method (etcd's own count of gRPC calls, agents' included);
//  - reference: the HTTP post-reserve-done cycle of one task on the same queue API by as many
//    clients as agents (cycles per second);
//  - CPU: this process's CPU per start at a paced 20 starts per second (8 workers, 8 agents),
//    against its CPU per cycle at a paced 20 cycles per second (client threads' own CPU left
//    out);
//  - a start in a group with a fallback (its capacity checked) with 100 and with 10,000
//    instances in the group: StartVM's time, and the ratio of the two (goal: at most 1.2);
//  - replies: save-image replies, whose handler waits for its instance update (run beside the
//    status write), against progress replies, handled by the same 8 worker loops from a full
//    queue: replies per second of each kind and their ratio, with the store calls per reply.
//  - the goal's comparison: with 8 and 32 agents, as many worker loops and StartVM callers as
//    the reference has clients (the same threads on both sides; with 8 workers against 32
//    clients the reference ran four times the loops), and beside it 8 workers; each with
//    replies taken ahead and one at a time, alternated over three rounds.
// Goals: starts per second at least 0.5x cycles per second with 8 and 32 agents (as many
// workers as agents), CPU per start at most 4 cycles (8 workers).
//
// Usage: kova_bench_instance_road [starts per run (default 200)] [group: only the start in a group |
//        starts: only the starts with 8 or 32 agents against their references | replies: only the replies]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "controller/instance_keys.hpp"
#include "controller/save_image.hpp"
#include "controller/start_request.hpp"
#include "db/etcd_client.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/api.hpp"
#include "kovaqueue/encoding.hpp"
#include "kovaqueue/manager.hpp"
#include "peers/go_peer.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"
#include "support/store_calls.hpp"
#include "support/test_registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Duration;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

std::string Http(CURL* h, const std::string& method, const std::string& url, const std::string& body) {
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (curl_easy_perform(h) != CURLE_OK) return "";
  return out;
}

using testsupport::CallCounts;
using testsupport::StoreCalls;
using testsupport::Total;

// `clients` threads each running post-reserve-done cycles of one task; cycles per second, or
// with `pace` > 0 that many cycles per second in all, giving the clients' own CPU.
double Cycles(int port, int clients, int total, double pace, double* clientCPU) {
  auto t = std::make_shared<cent_common::StatusUpdate>();
  t->RequestId = "bench";
  t->Info.emplace();
  t->Info->Id = "vm-bench";
  t->Info->Status = "running";
  auto payload = kovaqueue::Encode(t);
  const std::string post = "{\"task\":\"" + *payload + "\"}";
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/queue/v1/benchref";
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  double cpu = 0;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      double c0 = ThreadCPU();
      CURL* h = curl_easy_init();
      curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
      for (int i; (i = next++) < total;) {
        if (pace > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i * 1e6 / pace)));
        if (Http(h, "POST", base + "/task", post).find("\"OK\"") == std::string::npos) ++failed;
        std::string r = Http(h, "POST", base, "{\"timeout\":15000000000}");
        size_t p = r.find("\"id\":\"");
        if (p == std::string::npos) {
          ++failed;
          continue;
        }
        std::string id = r.substr(p + 6, r.find('"', p + 6) - p - 6);
        if (Http(h, "DELETE", base, "{\"id\":\"" + id + "\"}").find("\"OK\"") == std::string::npos) ++failed;
      }
      curl_slist_free_all(hdr);
      curl_easy_cleanup(h);
      std::lock_guard lk(mu);
      cpu += ThreadCPU() - c0;
    });
  for (auto& th : threads) th.join();
  double secs = Secs(Clock::now() - start);
  if (clientCPU) *clientCPU = cpu;
  if (failed) std::cerr << failed << " reference cycles failed\n";
  return total / secs;
}

struct Agents {
  std::vector<pid_t> pids;
  Agents(const std::string& bin, const std::string& base, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      pid_t p = fork();
      if (p == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        int in[2];
        if (pipe(in) == 0) dup2(in[0], 0);  // standard input stays open while we live
        std::string node = prefix + std::to_string(i);
        execl(bin.c_str(), bin.c_str(), "-queue", base.c_str(), "-node", node.c_str(), "-no-status", nullptr);
        _exit(127);
      }
      pids.push_back(p);
    }
  }
  ~Agents() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
};

struct StartRun {
  double perSecond = 0, p99 = 0, storeCalls = 0, cpu = 0;
  uint64_t takenAhead = 0;  // replies the controller's workers took ahead
  // Mean handler time of the start responses and of the progress reports (ms), and the share
  // of the workers' time spent in handlers (the rest: moving replies, or waiting for them).
  double responseMs = 0, progressMs = 0, inHandlers = 0;
  // Mean ms: StartVM's call; its return until an agent took the request; until the agent
  // posted its progress report; until a worker reserved that; until it was applied
  // ("Pulling"); from there until "Started".
  std::array<double, 6> stages{};
  std::string byMethod;
  int failed = 0;
};

// `total` starts by `callers` threads (paced at `pace` per second when > 0), until every
// instance is "Started". The "Started" records are seen through a watch on "instances/"; the
// CPU its callback spends is not counted as the controller's.
StartRun Starts(controller::Controller& c, db::EtcdClient& dao, int total, double pace, const std::string& etcdURL,
                int callerThreads = 8) {
  StartRun run;
  // The two reply kinds' own handlers, timed. Shared with the handlers, which may run after
  // this function returns (a late progress report).
  struct HandlerTimes {
    std::atomic<int64_t> responseNs{0}, progressNs{0};
    std::atomic<int> responses{0}, progresses{0};
  };
  auto times = std::make_shared<HandlerTimes>();
  c.SetTaskHandler("StartVmResponse", [&c, times](const cent_common::Task& t) {
    auto t0 = Clock::now();
    auto s = c.processStartVMResponse(static_cast<const cent_common::StartVmResponse&>(t));
    times->responseNs += (Clock::now() - t0).count();
    ++times->responses;
    return s;
  });
  c.SetTaskHandler("RequestProgressUpdate", [&c, times](const cent_common::Task& t) {
    auto t0 = Clock::now();
    auto s = c.processProgressUpdate(static_cast<const cent_common::RequestProgressUpdate&>(t));
    times->progressNs += (Clock::now() - t0).count();
    ++times->progresses;
    return s;
  });
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> begun, returned, pullingAt, startedAt;
  std::atomic<int> next{0}, failed{0};
  double watchCPU = 0;
  auto now = dao.db::etcd::BaseClient::Get("instances/");
  if (!now) std::exit(1);
  platform::etcd::WatchOptions wo;
  wo.range_end = platform::etcd::PrefixRangeEnd("instances/");
  wo.start_revision = now->header.revision + 1;
  wo.on_response = [&](platform::etcd::WatchResponse& r) {
    double c0 = ThreadCPU();
    auto at = Clock::now();
    std::vector<std::string> started, pulling;
    for (auto& e : r.events) {
      if (e.type != platform::etcd::Event::Type::kPut) continue;
      cent_common::Instance inst;
      if (!dao.Decode(e.kv.value, inst)) continue;
      if (inst.State == "Started") started.push_back(e.kv.key.substr(10));
      if (inst.State == "Pulling") pulling.push_back(e.kv.key.substr(10));
    }
    std::lock_guard lk(mu);
    for (auto& id : started) startedAt.emplace(id, at);
    for (auto& id : pulling) pullingAt.emplace(id, at);
    watchCPU += ThreadCPU() - c0;
    cv.notify_all();
  };
  auto watch = dao.Client->Watch("instances/", wo);
  // The queues' side, through a watch on "queue/": when an agent took each start request off
  // "cmd", and when each progress report was posted to "controller" and reserved there.
  std::map<std::string, std::string> instanceOf;  // request id -> instance id
  std::map<std::string, Clock::time_point> takenAt, progressPosted, progressReserved;  // by instance / request
  platform::etcd::WatchOptions qo;
  qo.range_end = platform::etcd::PrefixRangeEnd("queue/");
  qo.start_revision = now->header.revision + 1;
  qo.on_response = [&](platform::etcd::WatchResponse& r) {
    double c0 = ThreadCPU();
    auto at = Clock::now();
    std::lock_guard lk(mu);
    for (auto& e : r.events) {
      if (e.type != platform::etcd::Event::Type::kPut) continue;
      const std::string& k = e.kv.key;
      bool cmdTaken = k.rfind("queue/cmd/reserved/", 0) == 0;
      bool posted = k.rfind("queue/controller/ready/", 0) == 0;
      bool reserved = k.rfind("queue/controller/reserved/", 0) == 0;
      if (!cmdTaken && !posted && !reserved) continue;
      auto t = kovaqueue::Decode(e.kv.value);
      if (!t || !*t) continue;
      if (auto* req = dynamic_cast<cent_common::StartVmRequest*>(t->get()); req && cmdTaken) {
        takenAt.emplace(req->InstanceId, at);
        instanceOf[req->RequestId] = req->InstanceId;
      } else if (auto* p = dynamic_cast<cent_common::RequestProgressUpdate*>(t->get())) {
        (posted ? progressPosted : progressReserved).emplace(p->OrigRequestID, at);
      }
    }
    watchCPU += ThreadCPU() - c0;
  };
  auto queueWatch = dao.Client->Watch("queue/", qo);
  CallCounts calls0 = StoreCalls(etcdURL);
  double cpu0 = ProcessCPU();
  auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < callerThreads; ++t)
    callers.emplace_back([&] {
      for (int i; (i = next++) < total;) {
        if (pace > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i * 1e6 / pace)));
        controller::StartVMRequest req;
        req.VmID = "tmpl";
        auto t0 = Clock::now();
        auto id = c.StartVM(req);
        if (!id) {
          ++failed;
          continue;
        }
        std::lock_guard lk(mu);
        begun[*id] = t0;
        returned[*id] = Clock::now();
      }
    });
  for (auto& t : callers) t.join();
  auto settled = [&] {
    int n = 0;
    for (auto& [id, t0] : begun) n += startedAt.count(id);
    return n + failed >= total;
  };
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(120), settled);
  }
  double secs = Secs(Clock::now() - start);
  watch->Cancel();
  queueWatch->Cancel();
  run.responseMs = times->responses ? times->responseNs / 1e6 / times->responses : 0;
  run.progressMs = times->progresses ? times->progressNs / 1e6 / times->progresses : 0;
  run.inHandlers = (times->responseNs + times->progressNs) / 1e9 / (secs * double(c.numWorkers));
  std::lock_guard lk(mu);
  run.cpu = ProcessCPU() - cpu0 - watchCPU;
  CallCounts calls1 = StoreCalls(etcdURL);
  run.storeCalls = (Total(calls1) - Total(calls0)) / total;
  run.byMethod = testsupport::PerItem(calls0, calls1, total);
  // Where a start's time goes: StartVM itself, from its return until the progress report was
  // applied ("Pulling": the agent took the request and its first reply was handled), and
  // from there to "Started" (the start response handled).
  // The part before "Pulling" split in its steps: StartVM's return until an agent took the
  // request, until the agent's progress report was posted, until a worker reserved it, and
  // until its handler applied it.
  std::array<double, 7> sum{};
  int pulled = 0;
  std::map<std::string, std::string> requestOf;
  for (auto& [req, inst] : instanceOf) requestOf[inst] = req;
  for (auto& [id, t0] : begun) {
    auto p = pullingAt.find(id);
    auto st = startedAt.find(id);
    auto rq = requestOf.find(id);
    if (p == pullingAt.end() || st == startedAt.end() || rq == requestOf.end()) continue;
    auto posted = progressPosted.find(rq->second);
    auto taken = progressReserved.find(rq->second);
    if (posted == progressPosted.end() || taken == progressReserved.end() || !takenAt.count(id)) continue;
    const Clock::time_point steps[] = {t0, returned[id], takenAt[id], posted->second, taken->second, p->second,
                                       st->second};
    for (int i = 0; i < 6; ++i) sum[i] += Secs(steps[i + 1] - steps[i]);
    ++pulled;
  }
  if (pulled)
    for (int i = 0; i < 6; ++i) run.stages[i] = sum[i] / pulled * 1000;
  std::vector<double> l;
  for (auto& [id, t0] : begun)
    if (auto it = startedAt.find(id); it != startedAt.end()) l.push_back(Secs(it->second - t0));
  run.failed = total - int(l.size());
  run.perSecond = l.size() / secs;
  std::sort(l.begin(), l.end());
  run.p99 = l.empty() ? 0 : l[std::min(l.size() - 1, size_t(l.size() * 0.99))];
  return run;
}

// `total` replies of one kind posted to "controller" before 8 worker loops start, each for an
// instance of its own set up for it; replies handled per second until the queue is empty, and
// the store calls per reply.
struct Replies {
  double perSecond = 0;
  double storeCalls = 0;
  std::string byMethod;
};
Replies HandleReplies(const std::shared_ptr<kovaqueue::HTTPQueueManager>& m, const std::shared_ptr<db::EtcdClient>& dao,
                      const controller::Config& cfg, bool save,
                      int total, const std::string& etcdURL, bool ahead = true) {
  Replies out;
  auto c = controller::NewController(m, dao, cfg);
  auto queue = m->GetQueue("controller");
  if (!c || !queue) std::exit(1);
  (*c)->ReserveAhead = ahead;
  for (int i = 0; i < total; ++i) {
    std::string id = (save ? "save-" : "pull-") + std::to_string(i);
    cent_common::Instance inst;
    inst.InstanceID = id;
    inst.SourceVMID = "tmpl";
    std::shared_ptr<cent_common::Task> reply;
    if (save) {
      inst.State = "Pushing";
      controller::SaveImageStatus st;
      st.ID = "sreq-" + id;
      st.Status = std::string(controller::kSavePending);
      if (!(*c)->setSaveImageStatus(st, Duration{})) std::exit(1);
      auto r = std::make_shared<cent_common::SaveImageResponse>();
      r->RequestId = st.ID;
      r->InstanceId = id;
      reply = r;
    } else {
      inst.State = "Scheduling";
      inst.InFlightReqID = "req-" + id;
      cent_common::StartVmRequest req;
      req.RequestId = *inst.InFlightReqID;
      req.InstanceId = id;
      req.SourceVmId = "tmpl";
      if (!dao->Set(controller::RequestKey(req.RequestId), req)) std::exit(1);
      auto r = std::make_shared<cent_common::RequestProgressUpdate>();
      r->OrigRequestID = req.RequestId;
      r->NodeID = "node-a";
      r->Progress = 0.5f;
      reply = r;
    }
    if (!dao->Set(controller::InstanceKey(id), inst) || !queue->Post(cent_common::PostRequest{reply, Duration{}}))
      std::exit(1);
  }
  CallCounts calls0 = StoreCalls(etcdURL);
  auto t0 = Clock::now();
  (*c)->Listen();
  while (true) {
    auto ready = dao->GetKeysWithPrefix("queue/controller/ready/");
    auto reserved = dao->GetKeysWithPrefix("queue/controller/reserved/");
    if (ready && reserved && ready->empty() && reserved->empty()) break;
    if (Clock::now() - t0 > std::chrono::seconds(120)) {
      std::printf("replies: the queue did not empty within 120 s\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.perSecond = total / Secs(Clock::now() - t0);
  (*c)->Stop();
  CallCounts calls1 = StoreCalls(etcdURL);
  out.storeCalls = (Total(calls1) - Total(calls0)) / total;
  out.byMethod = testsupport::PerItem(calls0, calls1, total);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 200;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a file
  curl_global_init(CURL_GLOBAL_ALL);
  sevlog::SetVerbosity("0");
  sevlog::SetAlsoToStderr(false);
  char logdir[] = "/tmp/kova-bench-road-XXXXXX";
  if (!mkdtemp(logdir)) return 1;
  sevlog::SetLogDir(logdir);
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::cerr << "etcd: " << err << "\n";
    return 1;
  }
  http_clients::KovaHTTPClientConfig hc;
  hc.RequestTimeout = Duration(10 * Duration::Second);
  http_clients::SetClientConfiguration(hc);
  testsupport::TestRegistry registry;
  registry.PushSimple("tmpl", "Template", "stable");
  std::string agentBin = peers::BuildGoPeer("nodeagent");

  db::etcd::Config cfg;
  cfg.Client.endpoints = {etcd->endpoint()};
  auto m = kovaqueue::NewHTTPQueueManager(cfg);
  auto dao = db::ConnectEtcdClient({etcd->endpoint()}, Duration(20 * Duration::Second), {}, false);
  if (!m || !dao) {
    std::cerr << "store clients failed\n";
    return 1;
  }
  kovaqueue::QueueAPI api(*m);
  platform::router::Router router;
  api.RegisterRoutes(router.PathPrefix("/queue").Subrouter());
  platform::httpserver::Server server(router.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  if (!port || !server.Start()) return 1;
  std::string base = "http://127.0.0.1:" + std::to_string(*port) + "/queue";

  auto controllerWith = [&](int workers, bool ahead = true) {
    controller::Config ccfg;
    ccfg.NumWorkers = workers;
    ccfg.LocalRegistryAddress = registry.Address();
    ccfg.RemoteRegistryAddress = registry.Address();
    auto c = controller::NewController(*m, *dao, ccfg);
    if (!c) std::exit(1);
    (*c)->ReserveAhead = ahead;
    (*c)->Listen();
    return *c;
  };
  auto clean = [&] {
    for (const char* p : {"instances/", "requests/", "uuid/", "unknownvm/", "instance_edits/"}) (void)(*dao)->RemoveFromPrefix(p);
  };

  // "group" as the second argument: only the start in a group.
  const bool groupOnly = argc > 2 && std::string(argv[2]) == "group";
  // "starts": only the starts with 8 workers and 8 or 32 agents against their references.
  const bool startsOnly = argc > 2 && std::string(argv[2]) == "starts";
  // "replies": only the save-image and progress replies.
  const bool repliesOnly = argc > 2 && std::string(argv[2]) == "replies";
  if (!groupOnly && !startsOnly) {
    // Alternated, so that both kinds see the same machine: medians of three rounds each.
    controller::Config ccfg;
    ccfg.NumWorkers = 8;
    std::vector<double> save, progress, ratio, oneAtATime, aheadRatio;
    Replies lastSave, lastProgress;
    for (int round = 0; round < 3; ++round) {
      lastProgress = HandleReplies(*m, *dao, ccfg, false, total, etcd->client_url());
      clean();
      // The same progress replies with each worker taking one reply at a time.
      oneAtATime.push_back(HandleReplies(*m, *dao, ccfg, false, total, etcd->client_url(), false).perSecond);
      clean();
      aheadRatio.push_back(lastProgress.perSecond / oneAtATime.back());
      lastSave = HandleReplies(*m, *dao, ccfg, true, total, etcd->client_url());
      clean();
      (void)(*dao)->RemoveFromPrefix(std::string(controller::kSaveImagePrefix));
      save.push_back(lastSave.perSecond);
      progress.push_back(lastProgress.perSecond);
      ratio.push_back(lastSave.perSecond / lastProgress.perSecond);
    }
    for (auto* v : {&save, &progress, &ratio, &oneAtATime, &aheadRatio}) std::sort(v->begin(), v->end());
    std::printf("replies, 8 workers, %d queued: save-image %.0f/s, progress %.0f/s, ratio %.2fx (median of 3); "
                "store calls per reply: save-image %.1f (%s), progress %.1f (%s)\n",
                total, save[1], progress[1], ratio[1], lastSave.storeCalls, lastSave.byMethod.c_str(),
                lastProgress.storeCalls, lastProgress.byMethod.c_str());
    std::printf("progress replies, 8 workers, %d queued: reserve-ahead %.0f/s, one at a time %.0f/s, ratio %.2fx "
                "(median of 3)\n",
                total, progress[1], oneAtATime[1], aheadRatio[1]);
    if (repliesOnly) {
      server.Stop();
      (*m)->Stop();
      std::filesystem::remove_all(logdir);
      return 0;
    }
  }
  if (!groupOnly) {

  std::printf("starts per run: %d (8 caller threads), store calls counted by etcd\n", total);
  std::map<int, double> cycles;
  for (int clients : {1, 8, 32}) {
    if (startsOnly && clients == 1) continue;
    cycles[clients] = Cycles(*port, clients, std::max(total, 200), 0, nullptr);
    std::printf("reference: HTTP post-reserve-done cycle, %2d clients: %.0f cycles/s\n", clients, cycles[clients]);
  }
  // The goal's comparison, with the same threads on both sides: as many worker loops and
  // StartVM callers as the reference has clients (one per agent), taking replies ahead and
  // not, alternated over three rounds (medians), beside 8 workers and 8 callers (and, with 8
  // agents, the default 2 workers).
  for (int agents : {8, 32}) {
    std::set<int> workerCounts{8, agents};
    if (agents == 8) workerCounts.insert(2);  // the controller's default
    for (int workers : workerCounts) {
      std::map<bool, std::vector<StartRun>> runs;
      for (int round = 0; round < 3; ++round)
        for (bool ahead : {false, true}) {
          auto c = controllerWith(workers, ahead);
          Agents a(agentBin, base, agents, "fair-" + std::to_string(round) + "-" + std::to_string(workers) + "-" +
                                               std::to_string(agents) + "-" + (ahead ? "a-" : "s-"));
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          auto r = Starts(*c, **dao, total, 0, etcd->client_url(), std::max(8, workers));
          r.takenAhead = c->RepliesTakenAhead();
          c->Stop();
          runs[ahead].push_back(r);
          clean();
        }
      for (bool ahead : {false, true}) {
        auto& v = runs[ahead];
        std::sort(v.begin(), v.end(), [](const StartRun& x, const StartRun& y) { return x.perSecond < y.perSecond; });
        const StartRun& r = v[1];
        std::printf("starts, %2d workers, %2d callers, %2d agents, %s: %.1f starts/s (rounds %.1f %.1f %.1f), "
                    "ratio %.2fx cycles/s%s, p99 to Started %.0f ms, %.1f store calls per start (%s), "
                    "%.0f%% of replies taken ahead; handlers: response %.1f ms, progress %.1f ms, "
                    "%.0f%% of the workers' time; stages (ms): StartVM %.1f, in cmd %.1f, agent %.1f, in controller queue %.1f, "
                    "progress handled %.1f, to Started %.1f%s\n",
                    workers, std::max(8, workers), agents, ahead ? "reserve-ahead" : "one at a time", r.perSecond,
                    v[0].perSecond, v[1].perSecond, v[2].perSecond, r.perSecond / cycles[agents],
                    workers == agents && ahead ? " (goal >= 0.5)" : "", r.p99 * 1000, r.storeCalls,
                    r.byMethod.c_str(), 100.0 * double(r.takenAhead) / (2.0 * total), r.responseMs, r.progressMs,
                    100 * r.inHandlers, r.stages[0], r.stages[1], r.stages[2], r.stages[3],
                    r.stages[4], r.stages[5],
                    r.failed ? (" FAILED " + std::to_string(r.failed)).c_str() : "");
      }
    }
  }
  for (int workers : {2, 8}) {
    for (int agents : {1, 8, 32}) {
      if (startsOnly) continue;
      auto c = controllerWith(workers);
      Agents a(agentBin, base, agents, "bench-" + std::to_string(workers) + "-" + std::to_string(agents) + "-");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto r = Starts(*c, **dao, total, 0, etcd->client_url());
      c->Stop();
      std::printf("starts, %d workers, %2d agents: %.1f starts/s, ratio %.2fx cycles/s%s, p99 to Started %.0f ms, "
                  "%.1f store calls per start (%s)%s\n",
                  workers, agents, r.perSecond, r.perSecond / cycles[agents], workers == 8 && agents > 1 ? " (goal >= 0.5)" : "",
                  r.p99 * 1000, r.storeCalls, r.byMethod.c_str(),
                  r.failed ? (" FAILED " + std::to_string(r.failed)).c_str() : "");
      clean();
    }
  }
  if (startsOnly) {
    server.Stop();
    (*m)->Stop();
    std::filesystem::remove_all(logdir);
    return 0;
  }
  // As many callers as agents (the reference cycle's client count): 8 callers bound the rate
  // above.
  {
    auto c = controllerWith(8);
    Agents a(agentBin, base, 32, "callers-");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto r = Starts(*c, **dao, total, 0, etcd->client_url(), 32);
    c->Stop();
    std::printf("starts, 8 workers, 32 agents, 32 callers: %.1f starts/s, ratio %.2fx cycles/s, p99 to Started %.0f ms, "
                "%.1f store calls per start%s\n",
                r.perSecond, r.perSecond / cycles[32], r.p99 * 1000, r.storeCalls,
                r.failed ? (" FAILED " + std::to_string(r.failed)).c_str() : "");
    clean();
  }
  // CPU at a paced rate.
  {
    double clientCPU = 0;
    double cpu0 = ProcessCPU();
    Cycles(*port, 8, 100, 20, &clientCPU);
    double perCycle = (ProcessCPU() - cpu0 - clientCPU) / 100;
    auto c = controllerWith(8);
    Agents a(agentBin, base, 8, "paced-");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto r = Starts(*c, **dao, 100, 20, etcd->client_url());
    c->Stop();
    double perStart = r.cpu / 100;
    std::printf("CPU at 20/s: %.2f ms per start, %.2f ms per cycle, ratio %.2f cycles (goal <= 4); "
                "%.1f store calls per start (%s)\n",
                perStart * 1000, perCycle * 1000, perStart / perCycle, r.storeCalls, r.byMethod.c_str());
    clean();
  }
  }
  // A start in a group with a fallback, so that the group's capacity is checked, with 100 and
  // with 10,000 other instances of that group in the store: StartVM's own time (no agent takes
  // the requests; they stay queued).
  {
    cent_common::NodeGroup fallback, group;
    fallback.GroupId = fallback.GroupName = "g-fallback";
    group.GroupId = group.GroupName = "g-big";
    group.FallbackGroupId = fallback.GroupId;
    if (!(*dao)->Set("groups/g-fallback", fallback) || !(*dao)->Set("groups/g-big", group)) return 1;
    controller::Config ccfg;
    ccfg.NumWorkers = 0;
    ccfg.LocalRegistryAddress = registry.Address();
    ccfg.RemoteRegistryAddress = registry.Address();
    auto c = controller::NewController(*m, *dao, ccfg);
    if (!c) return 1;
    const int starts = 40;
    double small = 0, smallCheck = 0;
    int filled = 0;
    for (int size : {100, 10000}) {
      std::vector<std::thread> ts;
      std::atomic<int> failedPuts{0};
      for (int w = 0; w < 8; ++w)
        ts.emplace_back([&, w] {
          for (int i = filled + w; i < size; i += 8) {
            cent_common::Instance in;
            in.InstanceID = "fill-" + std::to_string(100000 + i);
            in.State = "Started";
            in.SourceVMID = "tmpl";
            in.GroupId = "g-big";
            in.NodeId = "node-" + std::to_string(i % 200);
            auto enc = (*dao)->Encode(in);
            if (!enc || !(*dao)->Put("instances/" + in.InstanceID, *enc)) ++failedPuts;
          }
        });
      for (auto& t : ts) t.join();
      filled = size;
      if (failedPuts) return 1;
      auto one = [&] {
        controller::StartVMRequest req;
        req.VmID = "tmpl";
        req.GroupId = "g-big";
        return c->get()->StartVM(req).has_value();
      };
      if (!one()) return 1;  // the first check starts the kept counts
      auto t0 = Clock::now();
      for (int i = 0; i < starts; ++i)
        if (!one()) return 1;
      double perStart = Secs(Clock::now() - t0) / starts;
      // The capacity check alone, to tell its share from the store writes'.
      t0 = Clock::now();
      for (int i = 0; i < starts; ++i)
        if (!c->get()->IsGroupAtFullCapacity("g-big")) return 1;
      double perCheck = Secs(Clock::now() - t0) / starts;
      std::printf("start in a group with a fallback, %5d instances in the group: %.2f ms per StartVM, "
                  "of which the capacity check %.2f ms\n",
                  size, perStart * 1000, perCheck * 1000);
      if (size == 100) {
        small = perStart;
        smallCheck = perCheck;
      } else {
        std::printf("start in a group, 10000 instances against 100: ratio %.2fx (goal <= 1.2); the capacity check "
                    "alone %.2fx\n",
                    perStart / small, perCheck / smallCheck);
      }
    }
    (*c)->Stop();
    clean();
    (void)(*dao)->RemoveFromPrefix("queue/cmd/");
  }
  server.Stop();
  (*m)->Stop();
  std::filesystem::remove_all(logdir);
  return 0;
}
