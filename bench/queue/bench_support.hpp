// What the queue benchmarks share: the controller child process (the benchmark's own
// executable run with "serve"), its CPU, memory and store counters, and a keep-alive HTTP
// client.
#pragma once

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/tasks.hpp"
#include "kovaqueue/api.hpp"
#include "kovaqueue/backend_etcd.hpp"
#include "kovaqueue/encoding.hpp"
#include "kovaqueue/manager.hpp"
#include "platform/etcd/client.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "support/etcd_fixture.hpp"
#include "support/proc.hpp"

namespace queuebench {


using Clock = std::chrono::steady_clock;
using platform::Duration;

// Runs the controller as a child process and gives the benchmarks the means to drive and measure
// it. StartController forks and executes the given binary in serve mode, joined to it by two
// pipes. Serve prints its port as the first line, then answers each "stats" line with one STATS
// line until "quit" or end of input. Load can come from Http clients on the threads of RunThreads
// or RunPaced, while Child reads the controller's CPU time, memory and thread count from outside
// the process.
inline void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// ---------------------------------------------------------------------------- the controller

inline std::string Field(const std::string& json, const std::string& key) {
  // A text search, not a JSON parser: it finds the first "key":" with no space after the colon and
  // takes all up to the next quote, so an escaped quote would end the value early. {"task":"abc"}
  // gives abc.
  auto k = "\"" + key + "\":\"";
  auto p = json.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  return json.substr(p, json.find('"', p) - p);
}


// Returns 1 if the manager or the server can't start. No PORT line is printed then, which is how
// StartController notices.
inline int Serve(const std::string& endpoint) {
  RaiseFileLimit();
  db::etcd::Config cfg;
  cfg.Client.endpoints = {endpoint};
  cfg.RequestTimeout = Duration(20 * Duration::Second);
  auto m = kovaqueue::NewHTTPQueueManager(cfg);
  if (!m) {
    std::cerr << "serve: " << m.error().text() << "\n";
    return 1;
  }
  kovaqueue::QueueAPI api(*m);
  platform::router::Router router;
  api.RegisterRoutes(router.PathPrefix("/queue").Subrouter());
  // A stand-in for the queue's long poll, without queue or store, for the benchmark's
  // reference: GET waits (its answer deferred, no thread held) and POST {"task": ...} hands
  // the task to the longest-waiting GET, in the queue's answer form.
  struct StubPolls {
    std::mutex mu;
    std::deque<std::shared_ptr<platform::httpserver::DeferredAnswer>> waiting;
  };
  auto stub = std::make_shared<StubPolls>();
  router
      .HandleFunc("/stub/v1/cmd/task",
                  [stub](platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r) {
                    auto body = r.ReadAll();
                    if (r.method == "GET") {
                      auto later = w.Defer();
                      if (!later) {
                        w.WriteHeader(500);
                        return;
                      }
                      std::lock_guard lk(stub->mu);
                      stub->waiting.push_back(std::move(later));
                      return;
                    }
                    std::string task = body ? Field(*body, "task") : std::string();
                    std::shared_ptr<platform::httpserver::DeferredAnswer> later;
                    {
                      std::lock_guard lk(stub->mu);
                      // Takes the longest-waiting GET whose client is still there and discards
                      // those that have gone. The lock covers only this search, not the writing of
                      // the answer. With no live waiter the task isn't kept, and the POST is
                      // answered OK all the same.
                      while (!stub->waiting.empty() && !later) {
                        later = std::move(stub->waiting.front());
                        stub->waiting.pop_front();
                        if (later->ClientGone()) later.reset();
                      }
                    }
                    if (later) {
                      later->Writer().header().Set("Content-Type", "application/json");
                      (void)later->Writer().Write("{\"status\":\"OK\",\"message\":\"\",\"body\":{\"task\":\"" + task +
                                                  "\",\"id\":\"stub\"}}\n");
                      later->Finish();
                    }
                    w.header().Set("Content-Type", "application/json");
                    (void)w.Write("{\"status\":\"OK\",\"message\":\"\"}\n");
                  })
      .Methods({"GET", "POST"});
  platform::httpserver::Server server(router.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  if (!port || !server.Start()) return 1;
  // Printed only once the server has started, so whoever reads the port can connect. endl matters:
  // stdout is a pipe here and would otherwise hold the line back.
  std::cout << "PORT " << *port << std::endl;
  std::string cmd;
  // End of input ends the loop like "quit" does, so the controller also stops when the benchmark
  // closes its end of the pipe.
  while (std::getline(std::cin, cmd)) {
    if (cmd == "stats") {
      auto& c = (*m)->backend()->counters;
      auto cmdq = (*m)->GetHTTPQueue("cmd");
      // Child::Stats reads these six numbers by position; change both together.
      std::cout << "STATS " << c.ranges << " " << c.txns << " " << c.lost << " " << cmdq->page_reads() << " "
                << cmdq->page_decodes() << " " << server.HandlerThreads() << std::endl;
    } else if (cmd == "quit") {
      break;
    }
  }
  server.Stop();
  (*m)->Stop();
  return 0;
}

// ---------------------------------------------------------------------------- the harness

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  int port = 0;

  std::string Line() {
    char buf[512];
    if (!fgets(buf, sizeof buf, from)) return "";
    return buf;
  }
  std::vector<uint64_t> Stats() {
    // Without the flush the request would stay in the stdio buffer and Line would wait for an
    // answer that never comes. substr(6) skips "STATS ".
    fprintf(to, "stats\n");
    fflush(to);
    std::istringstream in(Line().substr(6));
    std::vector<uint64_t> v(6);
    for (auto& x : v) in >> x;
    return v;
  }
  // User plus system CPU seconds of the controller so far.
  double Cpu() const { return testsupport::ProcessCpuSeconds(pid); }
  // In kB, as the kernel reports it; 0 if the line isn't found.
  long RssKB() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }
  int Threads() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
  }
};

inline Child StartController(const std::string& self, const std::string& endpoint) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept its copy of the write end, its stdin would never reach end of file.
    close(in[1]);
    close(out[0]);
    execl(self.c_str(), self.c_str(), "serve", endpoint.c_str(), nullptr);
    // _exit rather than exit, so that the child doesn't flush the parent's copied stdio buffers.
    // The parent then reads an empty line and gives up.
    _exit(127);
  }
  close(in[0]);
  // With this copy open, Line would block instead of seeing end of file when the child dies.
  close(out[1]);
  c.to = fdopen(in[1], "w");
  c.from = fdopen(out[0], "r");
  auto l = c.Line();
  if (l.rfind("PORT ", 0) != 0) {
    std::cerr << "controller did not start\n";
    std::exit(1);
  }
  c.port = std::stoi(l.substr(5));
  return c;
}

// libcurl aborts the transfer if the callback returns fewer bytes than it was given.
inline size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One keep-alive HTTP client.
struct Http {
  // Reusing one handle keeps the connection open between requests; a handle may serve only one
  // thread at a time.
  CURL* h = curl_easy_init();
  std::string base;
  std::string body;
  curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
  explicit Http(int port) : base("http://127.0.0.1:" + std::to_string(port)) {}
  ~Http() {
    curl_slist_free_all(hdr);
    curl_easy_cleanup(h);
  }
  // Returns the body whatever the HTTP status; a failed transfer gives an empty string.
  std::string Do(const char* method, const std::string& path, const std::string& data) {
    body.clear();
    curl_easy_setopt(h, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    // libcurl doesn't copy this data, so it must live until curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(data.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    if (curl_easy_perform(h) != CURLE_OK) return "";
    return body;
  }
};


inline std::string StartPayload(const std::string& id) {
  auto t = std::make_shared<cent_common::StartVmRequest>();
  t->RequestId = id;
  t->InstanceId = "inst-" + id;
  t->RegistryAddr = "https://registry.example:8089";
  t->SourceVmId = "macos-14";
  t->Tag = "latest";
  t->VCPU = 4;
  t->VRAM = 8192;
  return *kovaqueue::Encode(t);
}

template <class F>
inline double RunThreads(int n, double seconds, F&& body) {  // returns operations per second
  // body(i) returns how many operations it did. Each thread counts locally and adds its sum once
  // at the end, so the counter causes no contention. The clock is read after the joins: 1000
  // operations in a 2 s run whose last one ends at 2.5 s count as 400/s.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ops{0};
  std::vector<std::thread> th;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    th.emplace_back([&, i] {
      uint64_t mine = 0;
      while (!stop) mine += body(i);
      ops += mine;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : th) t.join();
  return ops / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `body` on n threads, each paced to its share of `rate` cycles per second, for `seconds`.
// Returns the cycles done and the wall time taken.
template <class F>
inline std::pair<uint64_t, double> RunPaced(int n, double seconds, double rate, F&& body) {
  std::atomic<uint64_t> done{0};
  const double per_thread = rate / n;
  auto w0 = Clock::now();
  RunThreads(n, seconds, [&](int i) -> uint64_t {
    // RunThreads starts new threads on each call, so k and start begin afresh for each run.
    static thread_local uint64_t k = 0;
    static thread_local auto start = Clock::now();
    // Due times are counted from start, not from the previous cycle, so a late thread catches up
    // without sleeping. A rate of 100 on 4 threads is 25 each, and cycle 5 is due at 200 ms.
    std::this_thread::sleep_until(start + std::chrono::duration<double>(k / per_thread));
    ++k;
    body(i);
    ++done;
    return 1;
  });
  return {done.load(), std::chrono::duration<double>(Clock::now() - w0).count()};
}

// User plus system CPU seconds of this process so far.
inline double SelfCpu() {
  rusage ru{};
  // RUSAGE_SELF covers all threads of this process but not the controller child.
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}


}  // namespace queuebench
