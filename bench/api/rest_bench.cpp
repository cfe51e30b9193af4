// The REST API against the controller's own operations, on one etcd in one run:
//
//  - lists: GET /api/v1/vm over 10,000 stored instances and GET /api/v1/node over 1,000
//    nodes (answers read whole by a libcurl client), against reading and decoding the same
//    prefixes with the store client (StreamObjects and Decode). Goal: at least 0.5x.
//  - starts: POST /api/v1/vm with count 1 by enough clients to hide the 100 ms pause after
//    each start, against StartVM called in process by 8 threads (as the instance-road
//    benchmark calls it); starts per second. Goal: at least 0.8x. Also this process's CPU per
//    start both ways.
//
// Usage: kova_bench_rest [instances (default 10000)] [starts (default 400)]
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/controller_api.hpp"
#include "controller/controller.hpp"
#include "controller/start_request.hpp"
#include "db/etcd_client.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/backend_etcd.hpp"
#include "kovaqueue/manager.hpp"
#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"
#include "support/test_registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Duration;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sums user and system time over every thread of this process, so server, controller and clients
// all count, while etcd, a process of its own, does not. The total runs from process start, so
// callers subtract two readings.
double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but s * n
// would make libcurl abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One request on a reused handle; the answer's body, "" on failure.
std::string Http(CURL* h, const std::string& method, const std::string& url, const std::string& body = "") {
  std::string out;
  // Options stay on the handle between requests, so each call sets again whatever an earlier one
  // may have changed.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps this pointer without copying the text, so body has to live until
    // curl_easy_perform returns. Setting it also turns the request into a POST; CUSTOMREQUEST only
    // replaces the method word that is sent.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    // Comes after POSTFIELDS, which leaves the handle in POST mode, so that a handle last used for
    // a POST sends a plain GET again.
    curl_easy_setopt(h, CURLOPT_HTTPGET, method == "GET" ? 1L : 0L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // Only transfer errors give "". An HTTP error status still counts as CURLE_OK here, and its body
  // is returned, so a caller has to look at the text.
  if (curl_easy_perform(h) != CURLE_OK) return "";
  return out;
}

// Runs fn(i) for i in [0, n) on `threads` threads.
void Parallel(int threads, int n, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      // fetch_add hands out each index once, and a thread ends when it draws one past the range:
      // with n = 400 and 8 threads the counter stops at 408. An n of zero runs nothing. fn is
      // called from several threads at once and must allow that.
      for (int i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  for (auto& t : ts) t.join();
}

// The median of `rounds` timings of fn.
double Median(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(Secs(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  // The middle one for odd counts: 5 rounds give index 2. An even count gives the upper of the two
  // middle ones, and rounds must be at least 1.
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int instances = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Used as a divisor for the CPU figures below, so it must be at least 1; atoi gives 0 for text
  // that is not a number.
  const int starts = argc > 2 ? std::atoi(argv[2]) : 400;
  constexpr int kNodes = 1000;
  sevlog::SetLogDir(testsupport::MakeTempDir("rest-bench-logs"));
  sevlog::SetAlsoToStderr(false);
  curl_global_init(CURL_GLOBAL_ALL);

  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::fprintf(stderr, "etcd: %s\n", err.c_str());
    return 1;
  }
  testsupport::TestRegistry registry;
  registry.PushSimple("tmpl", "Template", "stable");
  http_clients::SetClientConfiguration({});
  auto dao = *db::ConnectEtcdClient({etcd->endpoint()}, Duration(5 * Duration::Second), db::etcd::Config{}, false);
  db::etcd::Config qcfg;
  qcfg.Client.endpoints = {etcd->endpoint()};
  qcfg.RequestTimeout = Duration(5 * Duration::Second);
  auto backend = std::make_shared<kovaqueue::EtcdQueueBackend>(qcfg);
  (void)backend->Connect();
  auto manager = std::make_shared<kovaqueue::HTTPQueueManager>(backend, kovaqueue::QueueTimings{});
  controller::Config cfg;
  // Both addresses name the same test registry, so the single push of tmpl:stable above serves
  // either.
  cfg.LocalRegistryAddress = registry.Address();
  cfg.RemoteRegistryAddress = registry.Address();
  auto ctl = *controller::NewController(manager, dao, cfg);

  platform::router::Router router;
  auto& sub = router.PathPrefix("/api").Subrouter();
  sub.Use(middleware::jsonHandler);
  api::ControllerApiV1 apiV1(ctl, "bench", 0);
  apiV1.RegisterRoutes(sub);
  middleware::Chain chain;
  // Only recoverHandler is chained, without authHandler and authorizationHandler, so the REST
  // figures hold no cost of checking credentials.
  chain.Append(middleware::recoverHandler);
  chain.RegisterAllRoutesToMiddleware(sub, {});
  platform::httpserver::ServerOptions opts;
  // Holds router by reference; router is declared before server and so outlives it.
  opts.route_body_limit = [&router](platform::httpserver::Request& r) { return router.RouteBodyLimit(r); };
  platform::httpserver::Server server(router.AsHandler(), opts);
  // Port 0 lets the system pick a free port, and the result carries the real one for the base URL.
  auto port = server.Listen("127.0.0.1:0");
  if (!port || !server.Start()) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(*port) + "/api";

  // The records: instances as a started fleet has them, nodes with groups and devices.
  Parallel(16, instances, [&](int i) {
    cent_common::Instance inst;
    inst.InstanceID = "inst-" + std::to_string(i);
    inst.State = "Started";
    inst.SourceVMID = "tmpl";
    inst.Tag = "stable";
    inst.Ts = platform::Time::Now().Add(Duration(3600 * Duration::Second));
    inst.CrTime = platform::Time::Now();
    // Spreads the instances evenly: 10,000 over 1,000 nodes is ten each, and instance 1234 lands
    // on node-234. This matches the key the node is stored under below, not its NodeName, which is
    // mac-234.
    inst.NodeId = "node-" + std::to_string(i % kNodes);
    inst.VMInfo.emplace();
    inst.VMInfo->Id = "vm-" + std::to_string(i);
    inst.VMInfo->Name = "macos-" + std::to_string(i);
    inst.VMInfo->Status = "running";
    inst.VMInfo->VmIp = "10.0.0.1";
    inst.Name = "box-" + std::to_string(i);
    inst.Metadata = {{"team", "ci"}, {"n", double(i)}};
    (void)dao->Set("instances/" + inst.InstanceID, inst);
  });
  Parallel(16, kNodes, [&](int i) {
    controller::Node n;
    n.NodeName = "mac-" + std::to_string(i);
    n.CPUCount = 12;
    n.RAM = 64;
    n.VRAM = 16384;
    n.VMCount = 2;
    n.State = "Active";
    n.Timestamp = platform::Time::Now().Add(Duration(3600 * Duration::Second));
    n.Config.MaxVMCount = 2;
    n.Config.Membership = {{"g1", "group one", "", std::nullopt}};
    n.USBDevices = {{"yubikey", false}};
    (void)dao->Set("nodes/node-" + std::to_string(i), n);
  });

  CURL* h = curl_easy_init();
  // Besides giving the sizes to print, these untimed requests let h open its connection, which the
  // timed ones can then reuse.
  size_t vmBytes = Http(h, "GET", base + "/v1/vm").size();
  size_t nodeBytes = Http(h, "GET", base + "/v1/node").size();
  auto readPrefix = [&](const std::string& prefix, auto record) {
    auto s = dao->StreamObjects(prefix, 200);
    if (!s) return;
    while (auto kv = s->pairs->Recv()) {
      // Each value is decoded into a fresh copy of the empty record, so nothing from the previous
      // one carries over. The type of record also selects what is decoded.
      auto r = record;
      (void)dao->Decode(kv->Value, r);
    }
  };
  double vmRest = Median(5, [&] { Http(h, "GET", base + "/v1/vm"); });
  double vmRef = Median(5, [&] { readPrefix("instances/", cent_common::Instance{}); });
  double nodeRest = Median(9, [&] { Http(h, "GET", base + "/v1/node"); });
  double nodeRef = Median(9, [&] { readPrefix("nodes/", controller::Node{}); });
  // Times are compared here, so the reference goes on top: 200 ms for the store against 400 ms for
  // REST gives 0.50x. The starts below compare rates, with REST on top.
  std::printf("GET /api/v1/vm (%d instances, %zu bytes): %.1f ms; store read and decode %.1f ms; ratio %.2fx "
              "(goal >= 0.5x)\n",
              instances, vmBytes, vmRest * 1e3, vmRef * 1e3, vmRef / vmRest);
  std::printf("GET /api/v1/node (%d nodes, %zu bytes): %.1f ms; store read and decode %.1f ms; ratio %.2fx "
              "(goal >= 0.5x)\n",
              kNodes, nodeBytes, nodeRest * 1e3, nodeRef * 1e3, nodeRef / nodeRest);
  curl_easy_cleanup(h);

  // Starts: in process (8 callers) first, then over HTTP with clients enough to hide the pause.
  controller::StartVMRequest req;
  // Filled before the threads begin, since all eight share this one request by reference.
  req.VmID = "tmpl";
  double cpu0 = ProcessCPU();
  auto t0 = Clock::now();
  Parallel(8, starts, [&](int) { (void)ctl->StartVM(req); });
  double inProc = starts / Secs(Clock::now() - t0);
  double inProcCPU = (ProcessCPU() - cpu0) / starts;

  // With a 100 ms pause a client makes at most 10 starts per second, so 64 clients can reach no
  // more than 640. If the in-process rate comes near that, the pause shows in the ratio and this
  // number has to grow.
  constexpr int kClients = 64;
  std::vector<CURL*> handles(kClients);
  // One handle per thread, because a curl handle must not be used by two threads at once. Parallel
  // passes fn the work index and not the thread, so the loop is written out below.
  for (auto& c : handles) c = curl_easy_init();
  std::atomic<int> ok{0};
  cpu0 = ProcessCPU();
  t0 = Clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < kClients; ++c)
    ts.emplace_back([&, c] {
      for (int i; (i = next.fetch_add(1)) < starts;)
        if (Http(handles[c], "POST", base + "/v1/vm", R"({"vmid":"tmpl"})").find("\"OK\"") != std::string::npos) ++ok;
    });
  for (auto& t : ts) t.join();
  // Counts every request sent, whatever the answer; ok, printed beside it, tells how many bodies
  // held "OK", so the two belong together.
  double rest = starts / Secs(Clock::now() - t0);
  double restCPU = (ProcessCPU() - cpu0) / starts;
  for (auto& c : handles) curl_easy_cleanup(c);
  std::printf("POST /api/v1/vm count 1 (%d clients): %.0f starts/s (%d of %d OK); StartVM in process (8 threads) "
              "%.0f starts/s; ratio %.2fx (goal >= 0.8x)\n",
              kClients, rest, ok.load(), starts, inProc, rest / inProc);
  std::printf("CPU per start (this process, libcurl clients included): REST %.2f ms, in process %.2f ms\n",
              restCPU * 1e3, inProcCPU * 1e3);
  // The server goes first, so that no request can reach the controller while the queue manager and
  // the controller shut down.
  server.Stop();
  manager->Stop();
  ctl->Stop();
  curl_global_cleanup();
  return 0;
}
