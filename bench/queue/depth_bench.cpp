// The task queue at depth, whole-process figures against references measured in the same run:
//
//  1. backlog drain over HTTP (reserve, then done) with 1, 16 and 64 reservers at backlogs of
//     10, 1,000, 10,000 and 50,000 tasks (each delivered task is replaced by a new one, so the
//     backlog stays put): tasks per second against the rate at backlog 10 with the same
//     reservers, and against the raw store cycle (our store client doing the same move
//     transaction and delete on known keys, plus the same refill put); store range requests
//     per delivered task.
//  2. 1,000 reservers waiting over HTTP, then 1,000 posts: store range requests per post and
//     the time from a post to its answer.
//
// The controller runs in a child process (this program with "serve"). Usage:
// kova_bench_queue_depth [seconds per run]; QUEUE_DEPTH_BACKLOGS="10 1000" and
// QUEUE_DEPTH_RESERVERS="16" narrow the matrix, QUEUE_DEPTH_ROUNDS (3) sets the rounds.
#include "bench_support.hpp"

namespace {

using namespace queuebench;

std::vector<int> EnvList(const char* name, std::vector<int> def) {
  const char* v = getenv(name);
  if (!v) return def;
  std::vector<int> out;
  std::istringstream in(v);
  for (int n; in >> n;) out.push_back(n);
  return out;
}

// Writes `n` ready tasks of the queue straight into the store (as a post would), from 16
// threads. Keys are post-time ordered, as the queue makes them.
void Fill(platform::etcd::Client& client, const std::string& queue, int n, const std::string& payload) {
  std::atomic<int> next{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 16; ++t)
    th.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        auto id = kovaqueue::createJobID();
        platform::etcd::PutRequest put;
        put.key = "queue/" + queue + "/ready/1000/" + *id;
        put.value = payload;
        (void)client.Put(put);
      }
    });
  for (auto& t : th) t.join();
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * v.size()))];
}

// Latencies of the three steps of a cycle (milliseconds), gathered from many threads, so that a
// ratio can be read as where the time goes.
struct Steps {
  std::mutex mu;
  std::vector<double> ms[3];
  void Add(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2, Clock::time_point t3) {
    std::lock_guard lk(mu);
    Clock::time_point t[] = {t0, t1, t2, t3};
    for (int i = 0; i < 3; ++i) ms[i].push_back(std::chrono::duration<double, std::milli>(t[i + 1] - t[i]).count());
  }
  void Clear() {
    std::lock_guard lk(mu);
    for (auto& v : ms) v.clear();
  }
  std::string Medians(const char* a, const char* b, const char* c) {
    std::lock_guard lk(mu);
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s %.2f, %s %.2f, %s %.2f ms", a, Pct(ms[0], 0.5), b, Pct(ms[1], 0.5), c,
                  Pct(ms[2], 0.5));
    return buf;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  double seconds = argc >= 2 ? std::atof(argv[1]) : 3;
  RaiseFileLimit();
  curl_global_init(CURL_GLOBAL_ALL);
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::cerr << "etcd: " << err << "\n";
    return 1;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string self = n > 0 ? std::string(exe, size_t(n)) : std::string(argv[0]);
  Child ctl = StartController(self, etcd->endpoint());
  auto client = *etcd->NewClient();
  const std::string payload = StartPayload("bench");

  // ---- 1. backlog drain
  // Every queue is filled first; then each round measures every backlog in turn with the
  // same reservers, and a cell keeps its best round, so that the cells compared in a ratio
  // saw the same load on this shared machine (a cell measured minutes after another does not).
  auto backlogs = EnvList("QUEUE_DEPTH_BACKLOGS", {10, 1000, 10000, 50000});
  auto reservers = EnvList("QUEUE_DEPTH_RESERVERS", {1, 16, 64});
  const int rounds = std::max(1, EnvList("QUEUE_DEPTH_ROUNDS", {3}).front());
  for (int backlog : backlogs) Fill(*client, "drain" + std::to_string(backlog), backlog, payload);
  // Reference: the raw store cycle: the move transaction of a known key and the delete of the
  // reserved key, plus the same refill put, by our store client on keys it knows. Measured
  // in every round, beside the HTTP cells, with as many threads as reservers; and with as
  // many threads as the smallest backlog lets work at once (16 reservers on 10 tasks keep at
  // most 10 in flight).
  // Each thread works on a queue of its own and takes its keys oldest first; the key that
  // its refill writes joins the end of its list, so the cycle never runs out of keys.
  const int rawThreads = *std::max_element(reservers.begin(), reservers.end());
  std::vector<std::deque<platform::etcd::KeyValue>> rawKeys(rawThreads);
  for (int t = 0; t < rawThreads; ++t) {
    const std::string q = "raw" + std::to_string(t);
    Fill(*client, q, 200, payload);
    auto r = client->Range(platform::etcd::RangeRequest::Prefix("queue/" + q + "/ready/"));
    if (r) rawKeys[t].assign(r->kvs.begin(), r->kvs.end());
  }
  Steps rawSteps, httpSteps;
  auto rawCycle = [&](int threads) {
    rawSteps.Clear();
    return RunThreads(threads, seconds, [&](int i) -> uint64_t {
      if (rawKeys[i].empty()) return 0;
      auto kv = rawKeys[i].front();
      rawKeys[i].pop_front();
      const std::string q = "raw" + std::to_string(i);
      platform::etcd::TxnRequest txn;
      txn.compare.push_back(platform::etcd::Compare::ModRevision(kv.key, platform::etcd::Compare::Result::kEqual,
                                                                kv.mod_revision));
      platform::etcd::PutRequest moved;
      moved.key = "queue/" + q + "/reserved/" + kv.key.substr(("queue/" + q + "/ready/").size());
      moved.value = kv.value;
      platform::etcd::DeleteRangeRequest d;
      d.key = kv.key;
      txn.success = {moved, d};
      auto t0 = Clock::now();
      auto t = client->Txn(txn);
      if (!t || !t->succeeded) return 0;
      auto t1 = Clock::now();
      platform::etcd::DeleteRangeRequest d2;
      d2.key = moved.key;
      if (!client->DeleteRange(d2)) return 0;
      auto t2 = Clock::now();
      platform::etcd::PutRequest put;
      put.key = "queue/" + q + "/ready/1000/" + *kovaqueue::createJobID();
      put.value = payload;
      auto written = client->Put(put);
      if (!written) return 0;
      rawSteps.Add(t0, t1, t2, Clock::now());
      platform::etcd::KeyValue next;
      next.key = put.key;
      next.mod_revision = written->header.revision;
      next.value = put.value;
      rawKeys[i].push_back(std::move(next));
      return 1;
    });
  };
  // Each round's rate at each backlog against the raw cycle and against backlog 10 of the
  // same round: the machine's load changes from minute to minute, so the best raw round and
  // the best HTTP round may come from different loads; the median of same-round ratios does not.
  std::printf("backlog drain over HTTP (reserve + done; each task replaced), %.0f s per run, best of %d rounds\n",
              seconds, rounds);
  struct Cell {
    double rate = 0, rangesPerTask = 0, cores = 0;
    std::vector<double> vsRaw, vsFirst, vsFew;  // same-round ratios
  };
  std::map<std::pair<int, int>, Cell> cells;  // (reservers, backlog)
  std::map<int, double> bestRaw, bestFew;
  for (int r : reservers) {
    const int few = std::min(r, backlogs.front());
    for (int round = 0; round < rounds; ++round) {
      std::map<int, double> thisRound;
      for (int backlog : backlogs) {
        const std::string q = "drain" + std::to_string(backlog);
        std::vector<std::unique_ptr<Http>> hs;
        for (int i = 0; i < r; ++i) hs.push_back(std::make_unique<Http>(ctl.port));
        auto s0 = ctl.Stats();
        double cpu0 = ctl.Cpu();
        auto w0 = Clock::now();
        std::atomic<uint64_t> delivered{0};
        httpSteps.Clear();
        double rate = RunThreads(r, seconds, [&](int i) -> uint64_t {
          auto& h = *hs[i];
          auto t0 = Clock::now();
          auto id = Field(h.Do("POST", "/queue/v1/" + q, "{\"timeout\":30000000000}"), "id");
          if (id.empty()) return 0;
          auto t1 = Clock::now();
          h.Do("DELETE", "/queue/v1/" + q, "{\"id\":\"" + id + "\"}");
          auto t2 = Clock::now();
          // The replacement, written as a post writes it.
          auto job = kovaqueue::createJobID();
          platform::etcd::PutRequest put;
          put.key = "queue/" + q + "/ready/1000/" + *job;
          put.value = payload;
          (void)client->Put(put);
          httpSteps.Add(t0, t1, t2, Clock::now());
          ++delivered;
          return 1;
        });
        double cores = (ctl.Cpu() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
        auto s1 = ctl.Stats();
        thisRound[backlog] = rate;
        std::printf("  %d reservers, round %d, backlog %d: %.0f tasks/s; medians: %s\n", r, round + 1, backlog, rate,
                    httpSteps.Medians("reserve", "done", "refill put").c_str());
        Cell& c = cells[{r, backlog}];
        if (rate > c.rate) {
          c.rate = rate;
          c.rangesPerTask = double(s1[0] - s0[0]) / double(std::max<uint64_t>(delivered, 1));
          c.cores = cores;
        }
      }
      double raw = rawCycle(r);
      std::printf("  %d reservers, round %d, raw cycle with %d threads: %.0f cycles/s; medians: %s\n", r, round + 1, r,
                  raw, rawSteps.Medians("move txn", "delete", "refill put").c_str());
      bestRaw[r] = std::max(bestRaw[r], raw);
      double rawFew = few < r ? rawCycle(few) : 0;
      if (rawFew > 0) bestFew[r] = std::max(bestFew[r], rawFew);
      for (auto& [backlog, rate] : thisRound) {
        Cell& c = cells[{r, backlog}];
        if (raw > 0) c.vsRaw.push_back(rate / raw);
        if (thisRound[backlogs.front()] > 0) c.vsFirst.push_back(rate / thisRound[backlogs.front()]);
        if (rawFew > 0) c.vsFew.push_back(rate / rawFew);
      }
    }
    std::printf("%-9s %-10s %10s %18s %14s | median of same-round ratios: %-14s %-12s\n", "backlog", "reservers",
                "tasks/s", "range req./task", "ctl cores", "vs backlog 10", "vs raw cycle");
    for (int backlog : backlogs) {
      const Cell& c = cells[{r, backlog}];
      std::printf("%-9d %-10d %10.0f %18.3f %14.2f | %28.2fx %12.2fx   (vs raw, rounds:", backlog, r, c.rate,
                  c.rangesPerTask, c.cores, Pct(c.vsFirst, 0.5), Pct(c.vsRaw, 0.5));
      for (double x : c.vsRaw) std::printf(" %.2f", x);
      std::printf(")\n");
    }
    std::printf("raw store cycle, %d threads: best %.0f cycles/s (goal with 16 reservers: >= 0.75x)\n", r, bestRaw[r]);
    if (bestFew[r] > 0)
      std::printf("raw store cycle, %d threads (as many as tasks at backlog %d): best %.0f cycles/s; HTTP drain at "
                  "backlog %d against it, median of same-round ratios %.2fx\n",
                  few, backlogs.front(), bestFew[r], backlogs.front(), Pct(cells[{r, backlogs.front()}].vsFew, 0.5));
    std::fflush(stdout);
  }
  // ---- 2. 1,000 waiting reservers, 1,000 posts
  if (!getenv("QUEUE_DEPTH_NO_WAITERS")) {
    const int waiters = 1000, posts = 1000;
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(waiters + 10));
    struct Waiter {
      CURL* h;
      std::string body;
    };
    std::vector<Waiter> ws(waiters);
    curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string url = "http://127.0.0.1:" + std::to_string(ctl.port) + "/queue/v1/waiting";
    const std::string req = "{\"timeout\":60000000000}";
    auto arm = [&](Waiter& w) {
      w.body.clear();
      curl_easy_setopt(w.h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(w.h, CURLOPT_POSTFIELDS, req.c_str());
      curl_easy_setopt(w.h, CURLOPT_HTTPHEADER, hdr);
      curl_easy_setopt(w.h, CURLOPT_WRITEFUNCTION, Collect);
      curl_easy_setopt(w.h, CURLOPT_WRITEDATA, &w.body);
      curl_easy_setopt(w.h, CURLOPT_PRIVATE, &w);
      curl_easy_setopt(w.h, CURLOPT_TIMEOUT, 60L);
      curl_multi_add_handle(multi, w.h);
    };
    for (auto& w : ws) {
      w.h = curl_easy_init();
      arm(w);
    }
    std::mutex mu;
    std::map<std::string, Clock::time_point> posted;
    std::vector<double> answer_ms;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
      int running = 0;
      while (!stop) {
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg != CURLMSG_DONE) continue;
          Waiter* w = nullptr;
          curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &w);
          curl_multi_remove_handle(multi, m->easy_handle);
          auto task = Field(w->body, "task");
          if (!task.empty()) {
            auto t = kovaqueue::Decode(task);
            std::lock_guard lk(mu);
            if (t && *t) {
              auto it = posted.find((*t)->GetRequestId());
              if (it != posted.end())
                answer_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
            }
          }
          arm(*w);  // a node agent asks again
        }
        curl_multi_poll(multi, nullptr, 0, 20, nullptr);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every reserver reaches its wait
    auto s0 = ctl.Stats();
    double cpu0 = ctl.Cpu();
    Http poster(ctl.port);
    auto p0 = Clock::now();
    for (int i = 0; i < posts; ++i) {
      std::string id = "w" + std::to_string(i);
      {
        std::lock_guard lk(mu);
        posted[id] = Clock::now();
      }
      poster.Do("POST", "/queue/v1/waiting/task", "{\"task\":\"" + StartPayload(id) + "\"}");
    }
    double post_wall = std::chrono::duration<double>(Clock::now() - p0).count();
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lk(mu);
        if (answer_ms.size() >= size_t(posts)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto s1 = ctl.Stats();
    double cpu = ctl.Cpu() - cpu0;
    stop = true;
    loop.join();
    std::lock_guard lk(mu);
    std::printf("%d waiting reservers, %d posts (%.0f posts/s): answered %zu; per post %.2f store range requests, "
                "%.2f move transactions (%.2f lost), controller %.2f ms CPU; post -> answer p50 %.1f ms, p99 %.1f ms\n",
                waiters, posts, posts / post_wall, answer_ms.size(), double(s1[0] - s0[0]) / posts,
                double(s1[1] - s0[1]) / posts, double(s1[2] - s0[2]) / posts, 1000 * cpu / posts, Pct(answer_ms, 0.5),
                Pct(answer_ms, 0.99));
    for (auto& w : ws) {
      curl_multi_remove_handle(multi, w.h);
      curl_easy_cleanup(w.h);
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(hdr);
  }
  fprintf(ctl.to, "quit\n");
  fflush(ctl.to);
  int st = 0;
  waitpid(ctl.pid, &st, 0);
  return 0;
}
