// Whole-process figures of the task queue, each against a reference measured in the same run:
//
//  1. post + reserve + done over HTTP with 1, 8 and 32 clients, against the raw store round
//     trips the same cycle needs (our etcd client issuing the same put, range, transaction and
//     delete directly); the controller's CPU per task at a paced 2,000 tasks per second,
//     against what the store client alone spends on the same three round trips and what the
//     controller's HTTP handling alone spends on three requests.
//  2. latency from a post to the answer of a reserver that waits for it (p50, p99).
//  3. N agents long-polling GET /queue/v1/cmd/task while start requests are posted at 50 per
//     second: store range requests and payload decodes per post, controller CPU and memory,
//     post-to-pickup time; the same against a stand-in that answers the same long polls
//     without queue or store, with the agents driven by one thread and by several.
//
// The controller runs in a child process (this program with "serve"), so its CPU time and
// memory are its own. Usage: kova_bench_queue [seconds per run] [agents (0: no long-polling run)];
// QUEUE_BENCH_CLIENTS="8 32" narrows the client counts and QUEUE_BENCH_NO_LATENCY skips the latency run.
#include <condition_variable>

#include "agents.hpp"
#include "bench_support.hpp"

namespace {
using namespace queuebench;
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  double seconds = argc >= 2 ? std::atof(argv[1]) : 5;
  int agents = argc >= 3 ? std::atoi(argv[2]) : 2000;
  RaiseFileLimit();
  curl_global_init(CURL_GLOBAL_ALL);
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::cerr << "etcd: " << err << "\n";
    return 1;
  }
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) self.assign(exe, n);
  Child ctl = StartController(self, etcd->endpoint());
  auto client = *etcd->NewClient();
  const std::string payload = StartPayload("bench");
  const std::string post_body = "{\"task\":\"" + payload + "\"}";

  // ---- 1. cycle throughput
  // Two references: the four round trips of a reserve that reads the head first (put, range,
  // transaction, delete), and the three that the controller needs when it already knows the
  // head key (put, a transaction that checks the key is still first, delete).
  std::printf("%-28s %9s %12s %7s %12s %7s %10s\n", "post+reserve+done, clients", "HTTP/s", "raw 4 trips", "ratio",
              "raw 3 trips", "ratio", "ctl cores");
  // QUEUE_BENCH_CLIENTS="32" (for one) narrows the client counts, for repeated comparisons.
  std::vector<int> client_counts = {1, 8, 32};
  if (const char* only = getenv("QUEUE_BENCH_CLIENTS")) {
    client_counts.clear();
    std::istringstream in(only);
    for (int n; in >> n;) client_counts.push_back(n);
  }
  // One cycle of the three store round trips the controller needs when it knows the head key.
  auto raw3_cycle = [&](int i) -> uint64_t {
    static thread_local uint64_t seq = 0;
    std::string prefix = "raw3/" + std::to_string(i) + "/ready/";
    std::string key = prefix + "1000/" + std::to_string(++seq);
    platform::etcd::PutRequest put;
    put.key = key;
    put.value = payload;
    auto p = client->Put(put);
    if (!p) return 0;
    platform::etcd::TxnRequest txn;
    txn.compare.push_back(
        platform::etcd::Compare::ModRevision(key, platform::etcd::Compare::Result::kEqual, p->header.revision));
    auto first = platform::etcd::Compare::Version(prefix, platform::etcd::Compare::Result::kEqual, 0);
    first.range_end = key;
    txn.compare.push_back(first);
    platform::etcd::PutRequest p2;
    p2.key = "raw3/" + std::to_string(i) + "/reserved/" + key.substr(prefix.size());
    p2.value = payload;
    platform::etcd::DeleteRangeRequest d;
    d.key = key;
    txn.success = {p2, d};
    auto t = client->Txn(txn);
    if (!t || !t->succeeded) return 0;
    platform::etcd::DeleteRangeRequest d2;
    d2.key = p2.key;
    return client->DeleteRange(d2) ? 1 : 0;
  };
  for (int clients : client_counts) {
    std::vector<std::unique_ptr<Http>> hs;
    for (int i = 0; i < clients; ++i) hs.push_back(std::make_unique<Http>(ctl.port));
    double cpu0 = ctl.Cpu();
    auto w0 = Clock::now();
    double http = RunThreads(clients, seconds, [&](int i) -> uint64_t {
      auto& h = *hs[i];
      std::string q = "/queue/v1/bench" + std::to_string(i);
      if (Field(h.Do("POST", q + "/task", post_body), "id").empty()) return 0;
      auto id = Field(h.Do("POST", q, "{\"timeout\":30000000000}"), "id");
      if (id.empty()) return 0;
      h.Do("DELETE", q, "{\"id\":\"" + id + "\"}");
      return 1;
    });
    double cores = (ctl.Cpu() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
    double raw = RunThreads(clients, seconds, [&](int i) -> uint64_t {
      static thread_local uint64_t seq = 0;
      std::string prefix = "raw/" + std::to_string(i) + "/ready/";
      std::string key = prefix + "1000/" + std::to_string(++seq);
      platform::etcd::PutRequest put;
      put.key = key;
      put.value = payload;
      if (!client->Put(put)) return 0;
      auto rr = platform::etcd::RangeRequest::Prefix(prefix);
      rr.limit = 1;
      rr.sort_order = platform::etcd::SortOrder::kAscend;
      auto r = client->Range(rr);
      if (!r || r->kvs.empty()) return 0;
      auto& kv = r->kvs[0];
      platform::etcd::TxnRequest txn;
      txn.compare.push_back(platform::etcd::Compare::ModRevision(kv.key, platform::etcd::Compare::Result::kEqual,
                                                                kv.mod_revision));
      platform::etcd::PutRequest p2;
      p2.key = "raw/" + std::to_string(i) + "/reserved/" + kv.key.substr(prefix.size());
      p2.value = kv.value;
      platform::etcd::DeleteRangeRequest d;
      d.key = kv.key;
      txn.success = {p2, d};
      if (!client->Txn(txn)) return 0;
      platform::etcd::DeleteRangeRequest d2;
      d2.key = p2.key;
      return client->DeleteRange(d2) ? 1 : 0;
    });
    double raw3 = RunThreads(clients, seconds, raw3_cycle);
    std::printf("%-28d %9.0f %12.0f %7.2f %12.0f %7.2f %10.2f\n", clients, http, raw, http / raw, raw3, http / raw3,
                cores);
  }
  {
    // The controller's CPU at a paced 2,000 tasks per second (or what it sustains).
    const int clients = 32;
    std::vector<std::unique_ptr<Http>> hs;
    for (int i = 0; i < clients; ++i) hs.push_back(std::make_unique<Http>(ctl.port));
    auto s0 = ctl.Stats();
    double cpu0 = ctl.Cpu();
    auto [done, wall] = RunPaced(clients, seconds, 2000, [&](int i) {
      auto& h = *hs[i];
      std::string q = "/queue/v1/paced" + std::to_string(i);
      h.Do("POST", q + "/task", post_body);
      auto id = Field(h.Do("POST", q, "{\"timeout\":30000000000}"), "id");
      if (!id.empty()) h.Do("DELETE", q, "{\"id\":\"" + id + "\"}");
    });
    double cpu = ctl.Cpu() - cpu0;
    auto s1 = ctl.Stats();
    uint64_t n = std::max<uint64_t>(done, 1);
    std::printf(
        "paced 2000 tasks/s target: %.0f tasks/s, controller %.2f cores (%.3f ms per task; %.2f range requests and "
        "%.2f transactions per task)\n",
        done / wall, cpu / wall, 1000 * cpu / n, double(s1[0] - s0[0]) / n, double(s1[1] - s0[1]) / n);
  }
  {
    // Reference: what the controller's HTTP handling alone spends on three requests per task
    // with the same bodies, paced the same way, on a path with no route (answered 404 without
    // any store call).
    const int clients = 32;
    std::vector<std::unique_ptr<Http>> hs;
    for (int i = 0; i < clients; ++i) hs.push_back(std::make_unique<Http>(ctl.port));
    double cpu0 = ctl.Cpu();
    auto [done, wall] = RunPaced(clients, seconds, 2000, [&](int i) {
      for (int j = 0; j < 3; ++j) hs[i]->Do("POST", "/unrouted", post_body);
    });
    double cpu = ctl.Cpu() - cpu0;
    std::printf("paced HTTP-only reference: %.0f cycles/s of 3 requests, controller %.2f cores (%.3f ms per cycle)\n",
                done / wall, cpu / wall, 1000 * cpu / std::max<uint64_t>(done, 1));
  }
  {
    // Reference: what our store client alone spends on the same three round trips per task,
    // paced the same way, measured in this process (which then runs nothing else).
    double cpu0 = SelfCpu();
    auto [done, wall] = RunPaced(32, seconds, 2000, raw3_cycle);
    double cpu = SelfCpu() - cpu0;
    std::printf("paced raw 3 trips reference: %.0f cycles/s, store client %.2f cores (%.3f ms per cycle)\n",
                done / wall, cpu / wall, 1000 * cpu / std::max<uint64_t>(done, 1));
  }

  // ---- 2. post -> waiting reserver latency (QUEUE_BENCH_NO_LATENCY skips it)
  if (!getenv("QUEUE_BENCH_NO_LATENCY")) {
    Http reserver(ctl.port), poster(ctl.port);
    std::vector<double> lat, raw_lat, new_lat, watched_lat, event_lat;
    // References for where a post's put spends its time: a put of a new key where nobody
    // watches, and a put of a new key into a range this client watches (as the controller's
    // client watches "queue/"), with the time until its event arrives on the watch.
    std::mutex ev_mu;
    std::condition_variable ev_cv;
    int64_t ev_revision = 0;
    Clock::time_point ev_at;
    auto watch = client->Watch("rawwatched/", platform::etcd::WatchOptions{
                                                  .range_end = platform::etcd::PrefixRangeEnd("rawwatched/"),
                                                  .on_response = [&](platform::etcd::WatchResponse& w) {
                                                    if (w.events.empty()) return;
                                                    std::lock_guard l(ev_mu);
                                                    ev_revision = w.events.back().kv.mod_revision;
                                                    ev_at = Clock::now();
                                                    ev_cv.notify_all();
                                                  }});
    for (int i = 0; i < 300; ++i) {
      std::atomic<bool> sent{false};
      Clock::time_point got;
      std::thread r([&] {
        sent = true;
        reserver.Do("POST", "/queue/v1/latency", "{\"timeout\":30000000000}");
        got = Clock::now();
      });
      while (!sent) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the reserver parks
      auto t0 = Clock::now();
      poster.Do("POST", "/queue/v1/latency/task", post_body);
      r.join();
      lat.push_back(std::chrono::duration<double, std::milli>(got - t0).count());
      auto id = Field(reserver.body, "id");
      reserver.Do("DELETE", "/queue/v1/latency", "{\"id\":\"" + id + "\"}");
      // Reference: one store put as the poster's own round trip.
      auto p0 = Clock::now();
      platform::etcd::PutRequest put;
      put.key = "raw/latency";
      put.value = payload;
      (void)client->Put(put);
      raw_lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
      put.key = "rawnew/" + std::to_string(i);
      p0 = Clock::now();
      (void)client->Put(put);
      new_lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
      put.key = "rawwatched/" + std::to_string(i);
      p0 = Clock::now();
      auto w = client->Put(put);
      watched_lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
      if (w) {
        std::unique_lock l(ev_mu);
        if (ev_cv.wait_for(l, std::chrono::seconds(5), [&] { return ev_revision >= w->header.revision; }))
          event_lat.push_back(std::chrono::duration<double, std::milli>(ev_at - p0).count());
      }
    }
    if (watch) watch->Cancel();
    std::sort(lat.begin(), lat.end());
    std::sort(raw_lat.begin(), raw_lat.end());
    auto pct = [](std::vector<double>& v, double p) { return v[std::min(v.size() - 1, size_t(p * v.size()))]; };
    std::printf("post -> waiting reserver: p50 %.2f ms, p99 %.2f ms (one raw store put: p50 %.2f ms, p99 %.2f ms)\n",
                pct(lat, 0.5), pct(lat, 0.99), pct(raw_lat, 0.5), pct(raw_lat, 0.99));
    for (auto* v : {&new_lat, &watched_lat, &event_lat}) std::sort(v->begin(), v->end());
    std::printf("raw put of a new key: unwatched p50 %.2f ms, p99 %.2f ms; into a range this client watches p50 %.2f ms, "
                "p99 %.2f ms, its event after p50 %.2f ms, p99 %.2f ms\n",
                pct(new_lat, 0.5), pct(new_lat, 0.99), pct(watched_lat, 0.5), pct(watched_lat, 0.99),
                event_lat.empty() ? -1.0 : pct(event_lat, 0.5), event_lat.empty() ? -1.0 : pct(event_lat, 0.99));
  }

  // ---- 3. long-polling agents on "cmd" (skipped with 0 agents)
  // The same agents and posts against the queue and against a stand-in that answers the same
  // long polls without queue or store (in the same server process): what the stand-in shows
  // is the harness's and the HTTP server's share. Each is driven by one thread (libcurl multi
  // over every connection) and by several (QUEUE_BENCH_AGENT_THREADS, default 8).
  if (agents > 0) {
    int driverThreads = 8;
    if (const char* t = getenv("QUEUE_BENCH_AGENT_THREADS")) driverThreads = std::max(1, std::atoi(t));
    const int posts = 250;  // at 50 per second
    auto pct = [](const std::vector<double>& v, double p) {
      return v.empty() ? -1.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    struct Run {
      const char* what;
      const char* path;
      int threads;
    };
    std::vector<Run> runs = {{"stand-in", "/stub/v1/cmd/task", 1},
                             {"stand-in", "/stub/v1/cmd/task", driverThreads},
                             {"queue", "/queue/v1/cmd/task", 1},
                             {"queue", "/queue/v1/cmd/task", driverThreads}};
    double standinP99 = -1;
    for (const auto& run : runs) {
      bool queue = std::string(run.what) == "queue";
      long rss0 = ctl.RssKB();
      Agents as(ctl.port, run.path, agents, run.threads);
      std::this_thread::sleep_for(std::chrono::seconds(3));  // every agent reaches its wait
      long rss_wait = ctl.RssKB();
      int threads_wait = ctl.Threads();
      auto s0 = ctl.Stats();
      uint64_t answers0 = as.Answers();
      Http poster(ctl.port);
      double cpu0 = ctl.Cpu();
      auto w0 = Clock::now();
      std::string postPath = queue ? "/queue/v1/cmd/task" : "/stub/v1/cmd/task";
      for (int i = 0; i < posts; ++i) {
        std::string id = std::string(queue ? "s" : "t") + std::to_string(i) + "-" + std::to_string(run.threads);
        as.Posted(id);
        poster.Do("POST", postPath, "{\"task\":\"" + StartPayload(id) + "\"}");
        std::this_thread::sleep_until(w0 + std::chrono::milliseconds(20 * (i + 1)));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      double cores = (ctl.Cpu() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
      long rss_end = ctl.RssKB();
      auto s1 = ctl.Stats();
      auto pickup = as.Pickups();
      double per = 1.0 / posts;
      std::printf("%d agents polling cmd (%s, %d driver thread%s), %d posts at 50/s: picked up %zu; "
                  "post -> pickup p50 %.1f ms, p99 %.1f ms; %.1f answers per post\n",
                  agents, run.what, run.threads, run.threads == 1 ? "" : "s", posts, pickup.size(), pct(pickup, 0.5),
                  pct(pickup, 0.99), double(as.Answers() - answers0) * per);
      if (!queue) {
        if (run.threads == driverThreads) standinP99 = pct(pickup, 0.99);
        continue;
      }
      std::printf("  per post: %.2f store range requests (%.2f index reads), %.2f payload decodes, %.2f move "
                  "transactions (%.2f lost); controller %.2f cores while posting, RSS before the agents %ld MB, "
                  "with agents waiting %ld MB, after the posts %ld MB, %d threads (%llu of them handler threads)\n",
                  double(s1[0] - s0[0]) * per, double(s1[3] - s0[3]) * per, double(s1[4] - s0[4]) * per,
                  double(s1[1] - s0[1]) * per, double(s1[2] - s0[2]) * per, cores, rss0 / 1024, rss_wait / 1024,
                  rss_end / 1024, threads_wait, static_cast<unsigned long long>(s1[5]));
      if (run.threads != driverThreads) continue;
      // The store's share: a pickup needs at least the post's write and the move transaction,
      // one after the other. The same two round trips by our store client, paced the same way.
      std::vector<double> floor;
      auto f0 = Clock::now();
      for (int i = 0; i < posts; ++i) {
        auto t0 = Clock::now();
        std::string key = "raw/floor/ready/1000/" + std::to_string(i);
        platform::etcd::PutRequest put;
        put.key = key;
        put.value = payload;
        auto p = client->Put(put);
        if (p) {
          platform::etcd::TxnRequest txn;
          txn.compare.push_back(platform::etcd::Compare::ModRevision(key, platform::etcd::Compare::Result::kEqual,
                                                                    p->header.revision));
          platform::etcd::PutRequest moved;
          moved.key = "raw/floor/reserved/1000/" + std::to_string(i);
          moved.value = payload;
          platform::etcd::DeleteRangeRequest d;
          d.key = key;
          txn.success = {moved, d};
          if (client->Txn(txn)) floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::this_thread::sleep_until(f0 + std::chrono::milliseconds(20 * (i + 1)));
      }
      std::sort(floor.begin(), floor.end());
      std::printf("  store share: a put then a move transaction, p50 %.1f ms, p99 %.1f ms\n", pct(floor, 0.5),
                  pct(floor, 0.99));
      std::printf("  ratio: queue p99 %.1f ms; the stand-in's %.1f ms with the same harness; the store's two writes "
                  "%.1f ms (goal: p99 under 50 ms)\n",
                  pct(pickup, 0.99), standinP99, pct(floor, 0.99));
    }
  }
  fprintf(ctl.to, "quit\n");
  fflush(ctl.to);
  int st = 0;
  waitpid(ctl.pid, &st, 0);
  return 0;
}
