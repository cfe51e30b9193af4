// Figures of the controller core, each against a reference measured in the same run on the
// same etcd:
//
//  1. replies handled per second by 2 and by 8 worker loops with a no-op handler, the replies
//     posted beforehand over HTTP by 8 clients, against one in-process loop of Reserve and
//     Done on the same queue (goal: at least 0.9x).
//  2. IsGroupAtFullCapacity over 200 nodes and 100, then 10,000 instances, against reading and
//     decoding the same two prefixes with the store client in one thread, nodes in one read
//     and instances in pages of 200 (goal: at most 1.3x its time), and its time with 10,000
//     instances against its time with 100 (goal: at most 1.2x).
//
// Usage: kova_bench_controller [replies per run (default 1500)] [instances (default 10000)]
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "controller/group_counts.hpp"
#include "db/etcd_client.hpp"
#include "kovaqueue/api.hpp"
#include "kovaqueue/encoding.hpp"
#include "kovaqueue/manager.hpp"
#include "platform/gob/gob.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "support/etcd_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Duration;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// libcurl's write callback. It must return the full byte count, since libcurl aborts the transfer
// with an error on any other value.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Posts `n` status reports to the queue "controller" over HTTP from 8 clients.
bool Fill(int port, int n) {
  // One report is encoded once and its body shared read-only by all the clients.
  // CURLOPT_POSTFIELDS keeps only the pointer, so `body` has to outlive every transfer; the join
  // below ensures that.
  auto t = std::make_shared<cent_common::NodeStatusUpdate>();
  t->RequestId = "bench";
  t->NodeId = "node-1";
  t->NodeName = "mac-mini-42";
  t->CpuCount = 8;
  t->Ram = 64;
  t->VMs.resize(2);
  t->CreateTimestamp();
  auto payload = kovaqueue::Encode(t);
  if (!payload) return false;
  const std::string body = "{\"task\":\"" + *payload + "\"}";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/queue/v1/controller/task";
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      CURL* h = curl_easy_init();
      curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
      std::string out;
      // Strides of 8 split the posts without a shared counter. With n = 1500, clients 0 to 3 send
      // 188 each and clients 4 to 7 send 187.
      for (int i = c; i < n; i += 8) {
        out.clear();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
        // By default curl_easy_perform returns CURLE_OK for HTTP error statuses too, so the reply
        // text must also contain "OK" in quotes for the post to count.
        if (curl_easy_perform(h) != CURLE_OK || out.find("\"OK\"") == std::string::npos) ++failed;
      }
      curl_slist_free_all(hdr);
      curl_easy_cleanup(h);
    });
  for (auto& t : clients) t.join();
  return failed == 0;
}

// One in-process loop: reserve and done until n replies are gone.
double ReferenceRate(cent_common::KovaQueue& q, int n) {
  auto t0 = Clock::now();
  // Only a reservation that carries a task advances the count; a failed or empty one is retried
  // without limit. The queue must therefore hold at least n replies before this starts.
  for (int done = 0; done < n;) {
    auto r = q.Reserve({Duration(15 * Duration::Second)});
    if (!r || !r->task) continue;
    (void)q.Done(r->id);
    ++done;
  }
  return n / Secs(Clock::now() - t0);
}

// Times the controller's own loops by counting handler calls in `handled` and polling that count
// until it reaches n. As in ReferenceRate, n replies must already be queued or the wait does not
// end. The handler holds `handled` by reference, so the controller is stopped before this function
// returns.
double WorkerRate(std::shared_ptr<kovaqueue::HTTPQueueManager> m, std::shared_ptr<db::EtcdClient> dao, int workers,
                  int n) {
  controller::Config cfg;
  cfg.NumWorkers = workers;
  auto c = controller::NewController(m, dao, cfg);
  if (!c) return 0;
  std::atomic<int> handled{0};
  (*c)->SetTaskHandler("NodeStatusUpdate", [&](const cent_common::Task&) -> platform::Status {
    ++handled;
    return platform::ok();
  });
  auto t0 = Clock::now();
  (*c)->Listen();
  while (handled.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The rate is taken before Stop, so the time the workers need to wind down stays out of the
  // figure.
  double rate = n / Secs(Clock::now() - t0);
  (*c)->Stop();
  return rate;
}

// ---- capacity

int64_t ReferenceCount(db::EtcdClient& store, const std::string& group) {
  namespace pe = platform::etcd;
  // The result is a verdict, not a count: 1 when the group is full, 0 when it has room, -1 when a
  // read or decode fails. With Populate's data, "g-odd" has 50 active nodes of 2 slots, so
  // capacity is 100. Among 100 instances 50 are odd and 10 of those are terminated, leaving 40 and
  // the answer 0; among 10,000 there are 4,000 left and the answer is 1.
  int64_t capacity = 0, instances = 0;
  db::etcd::GetOptions all;
  all.prefix = true;
  // The qualified name selects the base client's Get explicitly, whatever the derived client
  // declares under that name.
  auto nodes = store.db::etcd::BaseClient::Get("nodes/", all);
  if (!nodes) return -1;
  for (const auto& kv : nodes->kvs) {
    controller::Node n;
    if (!platform::gob::Decode(kv.value, n)) return -1;
    if (n.State == "Active" && n.IsInGroup(group)) capacity += int64_t(n.Config.MaxVMCount);
  }
  std::string after;
  bool first = true;
  // Each page resumes from the last key of the one before, and `first` marks that there is no such
  // key yet. At 200 per page, 10,000 instances take 50 reads and 100 take one.
  while (true) {
    auto page = store.Client->Range(db::etcd::PageRequest("instances/", after, first, 200, false),
                                    pe::CallOptions::WithTimeout(Duration(20 * Duration::Second)));
    if (!page) return -1;
    for (const auto& kv : page->kvs) {
      cent_common::Instance i;
      if (!platform::gob::Decode(kv.value, i)) return -1;
      if (i.GroupId == group && i.State != "Terminated") ++instances;
    }
    // The empty check also protects the back() call below, which needs at least one entry.
    if (!page->more || page->kvs.empty()) break;
    after = page->kvs.back().key;
    first = false;
  }
  return instances >= capacity ? 1 : 0;
}

// Eight threads write interleaved indexes, as in Fill. Keys depend only on the index, so a second
// call with a larger size overwrites the earlier records and adds the rest instead of doubling
// them.
bool Populate(db::EtcdClient& store, int nodes, int instances) {
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int w = 0; w < 8; ++w)
    ts.emplace_back([&, w] {
      for (int i = w; i < nodes; i += 8) {
        controller::Node n;
        n.NodeName = "node-" + std::to_string(i);
        // Every index with i % 4 == 3 is odd, so all the unhealthy nodes fall in "g-odd" and halve
        // its usable capacity, while "g-even" keeps all of its nodes.
        n.State = i % 4 == 3 ? "Unhealthy" : "Active";
        n.Timestamp = platform::Time::Now();
        n.Config.MaxVMCount = 2;
        n.Config.Membership = {{i % 2 ? "g-odd" : "g-even", "group", "", std::nullopt}};
        n.USBDevices = {{"dev1", false}};
        auto enc = store.Encode(n);
        // Adding 1000 keeps the numeric part at four digits for up to 9,000 nodes, so key order
        // matches index order.
        if (!enc || !store.Put("nodes/node-" + std::to_string(1000 + i), *enc)) ++failed;
      }
      for (int i = w; i < instances; i += 8) {
        cent_common::Instance in;
        // The large offset fixes the last group at 12 digits, giving the id the shape of a UUID
        // and keeping keys in index order.
        in.InstanceID = "7f1c2d3e-0000-4000-8000-" + std::to_string(100000000000 + i);
        in.State = i % 5 == 0 ? "Terminated" : "Started";
        in.RegistryAddr = "https://registry.example:8089";
        in.SourceVMID = "macos-14-base";
        in.Tag = "latest";
        in.NodeId = "node-" + std::to_string(i % nodes);
        in.GroupId = i % 2 ? "g-odd" : "g-even";
        in.Ts = platform::Time::Now();
        in.CrTime = in.Ts;
        in.Name = "ci-runner-" + std::to_string(i);
        in.VMInfo.emplace();
        in.VMInfo->Id = "vm-" + std::to_string(i);
        in.VMInfo->Name = "ci-runner";
        in.VMInfo->Cpu = 4;
        in.VMInfo->Ram = "8G";
        in.VMInfo->Status = "running";
        in.VMInfo->VmIp = "10.0.0." + std::to_string(i % 250);
        auto enc = store.Encode(in);
        if (!enc || !store.Put("instances/" + in.InstanceID, *enc)) ++failed;
      }
    });
  for (auto& t : ts) t.join();
  return failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int replies = argc > 1 ? std::atoi(argv[1]) : 1500;
  int instances = argc > 2 ? std::atoi(argv[2]) : 10000;
  // Called while the process has not yet started the posting threads, because global
  // initialisation is not guaranteed to be thread-safe in every libcurl.
  curl_global_init(CURL_GLOBAL_ALL);
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::cerr << "etcd: " << err << "\n";
    return 1;
  }
  db::etcd::Config cfg;
  cfg.Client.endpoints = {etcd->endpoint()};
  kovaqueue::QueueTimings timings;
  timings.waitTime = Duration(1 * Duration::Second);  // a stopped controller's workers return soon
  auto m = kovaqueue::NewHTTPQueueManager(cfg, timings);
  auto dao = db::ConnectEtcdClient({etcd->endpoint()}, Duration(20 * Duration::Second), {}, false);
  if (!m || !dao) {
    std::cerr << "store clients failed\n";
    return 1;
  }
  kovaqueue::QueueAPI api(*m);
  platform::router::Router router;
  // The /queue prefix here and the path built in Fill have to agree.
  api.RegisterRoutes(router.PathPrefix("/queue").Subrouter());
  platform::httpserver::Server server(router.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  if (!port || !server.Start()) return 1;
  // Comes from the same manager that serves the HTTP routes, so ReferenceRate drains what Fill
  // posted.
  auto q = (*m)->GetQueue("controller");

  // ---- 1. worker loops
  std::printf("replies per run: %d, posted beforehand over HTTP by 8 clients\n", replies);
  auto fill = [&] {
    // Each run empties the queue, so it is refilled before every one. A partial fill would leave
    // the next run waiting for replies that never come, hence the exit.
    if (!Fill(*port, replies)) {
      std::cerr << "posting failed\n";
      std::exit(1);
    }
  };
  // Two rounds of the three runs, so that drift of the shared machine touches each alike.
  double ref = 0, w2 = 0, w8 = 0;
  std::string runs;
  for (int round = 0; round < 2; ++round) {
    fill();
    double r = ReferenceRate(*q, replies);
    fill();
    double a = WorkerRate(*m, *dao, 2, replies);
    fill();
    double b = WorkerRate(*m, *dao, 8, replies);
    // Dividing by 2 averages over the two rounds; the divisor must change along with the round
    // count.
    ref += r / 2;
    w2 += a / 2;
    w8 += b / 2;
    char line[160];
    std::snprintf(line, sizeof line, "  round %d: reference %.0f/s, 2 workers %.0f/s, 8 workers %.0f/s\n", round + 1, r,
                  a, b);
    runs += line;
  }
  std::printf("%s", runs.c_str());
  std::printf("reference: one in-process reserve+done loop: %.0f replies/s\n", ref);
  std::printf("worker loops 2: %.0f replies/s, ratio %.2fx the reference (goal >= 0.9)\n", w2, w2 / ref);
  std::printf("worker loops 8: %.0f replies/s, ratio %.2fx the reference (goal >= 0.9)\n", w8, w8 / ref);

  // ---- 2. capacity check, with 100 instances in the store and with `instances`
  controller::Config ccfg;
  // This controller only answers capacity questions; Listen is not called on it.
  ccfg.NumWorkers = 0;
  auto c = controller::NewController(*m, *dao, ccfg);
  if (!c) return 1;
  const int rounds = 5;
  double small = 0;
  // The 100-instance pass must come first: it sets `small`, the divisor of the last ratio, and
  // later records are only added on top.
  for (int size : {100, instances}) {
    if (!Populate(**dao, 200, size)) {
      std::cerr << "populating failed\n";
      return 1;
    }
    // The first check starts the counts kept from the store watch; the figures are taken once
    // they are in place.
    (void)(*c)->IsGroupAtFullCapacity("g-odd");
    auto counts = (*c)->groupCounts();
    // Waits at most 1000 times 10 ms, about 10 seconds, then goes on to the measurements either
    // way.
    for (int i = 0; i < 1000 && counts && !counts->Count("g-odd"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double ours = 0, theirs = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      int64_t want = ReferenceCount(**dao, "g-odd");
      auto t1 = Clock::now();
      auto full = (*c)->IsGroupAtFullCapacity("g-odd");
      auto t2 = Clock::now();
      // The bool converts to 0 or 1 and so compares directly with the reference verdict. Timings
      // are kept only when both sides agree, so a quick but wrong answer ends the run.
      if (want < 0 || !full || int64_t(*full) != want) {
        std::cerr << "capacity answers differ\n";
        return 1;
      }
      theirs += Secs(t1 - t0);
      ours += Secs(t2 - t1);
    }
    // The sums are in seconds over all rounds; 1000 / rounds turns them into mean milliseconds per
    // check.
    std::printf("IsGroupAtFullCapacity, 200 nodes, %d instances: %.2f ms; store client read+decode: %.1f ms; "
                "ratio %.3fx (goal <= 1.3)\n",
                size, 1000 * ours / rounds, 1000 * theirs / rounds, ours / theirs);
    if (size == 100)
      small = ours;
    else
      std::printf("IsGroupAtFullCapacity with %d instances against 100: ratio %.2fx (goal <= 1.2)\n", size,
                  ours / small);
  }
  (*c)->Stop();
  server.Stop();
  (*m)->Stop();
  return 0;
}
