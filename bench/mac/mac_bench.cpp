// MAC-address figures against the raw transaction rate of the same clients, on one etcd:
//
//  1. reservations per second with 1, 8 and 32 reservers (split over two processes from 8 on),
//     in range mode (pop from the pool, then reserve) and in random mode (reserve a random
//     address), against the same clients doing one guarded delete and one create-if-absent
//     on distinct keys per operation (goal: at least 0.6x);
//  2. the first fill of a 65,536-address range against the create-if-absent rate of one
//     client writing as many distinct keys one after the other (goal: at least 0.8x).
//
// Usage: kova_bench_mac [operations per run (default 3000)] [range size (default 65536)]
// (internally: kova_bench_mac worker <endpoint> <mode> <threads> <ops> <tag> <start unix ns>)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/mac_provider_client.hpp"
#include "macAddressManager/mac_address_manager.hpp"
#include "macaddressprovider/provider.hpp"
#include "sevlog/sevlog.hpp"
#include "support/etcd_fixture.hpp"

namespace {

namespace pe = platform::etcd;
using platform::Duration;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class C>
std::shared_ptr<C> Connect(const std::string& endpoint) {
  db::etcd::Config cfg;
  cfg.Client.endpoints = {endpoint};
  cfg.Client.dial_timeout = Duration(2 * Duration::Second);
  cfg.RequestTimeout = Duration(20 * Duration::Second);
  auto c = std::make_shared<C>(cfg);
  if (!c->Connect()) {
    std::cerr << "cannot connect to " << endpoint << "\n";
    std::exit(1);
  }
  return c;
}

// Runs `ops` operations on `threads` threads from `start`; prints the end time in ns.
int Worker(const std::string& endpoint, const std::string& mode, int threads, int ops, const std::string& tag,
           int64_t start) {
  auto pool = Connect<db::EtcdMacAddrProviderClient>(endpoint);
  auto dao = Connect<db::EtcdClient>(endpoint);
  auto data = std::make_shared<macaddressprovider::EtcdDataProvider>(pool, 100);
  macAddressManager::MacAddressManager manager(std::make_shared<macAddressManager::EtcdMacAddressManager>(dao));
  // The raw reference: keys to delete, with the revisions a reader would have seen.
  std::vector<std::pair<std::string, int64_t>> victims;
  if (mode == "raw") {
    auto r = pool->db::etcd::BaseClient::Get("/bench/victims/" + tag + "/", [] {
      db::etcd::GetOptions o;
      o.prefix = true;
      o.keys_only = true;
      return o;
    }());
    if (!r) return 1;
    for (auto& kv : r->kvs) victims.emplace_back(kv.key, kv.mod_revision);
    if (int(victims.size()) < ops) return 1;
  }
  std::atomic<int> next{0}, failed{0};
  while (NowNs() < start) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < ops;) {
        std::string id = tag + "-" + std::to_string(i);
        if (mode == "range") {
          auto a = data->Pop();
          if (!a || !manager.ReserveAddress(*a, id)) failed++;
        } else if (mode == "random") {
          if (!manager.ReserveAddress(std::nullopt, id)) failed++;
        } else {
          pe::TxnRequest del;
          del.compare.push_back(pe::Compare::ModRevision(victims[size_t(i)].first, pe::Compare::Result::kEqual,
                                                         victims[size_t(i)].second));
          pe::DeleteRangeRequest d;
          d.key = victims[size_t(i)].first;
          del.success.emplace_back(d);
          auto r = pool->Client->Txn(del);
          if (!r || !r->succeeded) failed++;
          auto c = dao->Client;
          pe::TxnRequest put;
          std::string key = "/bench/created/" + id;
          put.compare.push_back(pe::Compare::Version(key, pe::Compare::Result::kEqual, 0));
          pe::PutRequest p;
          p.key = key;
          p.value = id;
          put.success.emplace_back(p);
          auto w = c->Txn(put);
          if (!w || !w->succeeded) failed++;
        }
      }
    });
  for (auto& t : ts) t.join();
  std::cout << NowNs() << " " << failed.load() << std::endl;
  if (mode == "range") std::cerr << "  " << tag << ": " << data->Tries.load() - ops << " pops lost to other poppers\n";
  return 0;
}

std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, size_t(n < 0 ? 0 : n));
}

std::string Tag(const std::string& mode, int reservers, int round, int process) {
  return mode + std::to_string(reservers) + "r" + std::to_string(round) + "p" + std::to_string(process);
}

// Runs `reservers` reservers over `processes` processes; the seconds the run took.
double Run(const std::string& endpoint, const std::string& mode, int reservers, int processes, int ops, int round) {
  int64_t start = NowNs() + 1500LL * 1000000;  // time for the workers to connect
  std::vector<FILE*> kids;
  for (int p = 0; p < processes; ++p) {
    std::string cmd = Self() + " worker " + endpoint + " " + mode + " " + std::to_string(reservers / processes) + " " +
                      std::to_string(ops / processes) + " " + Tag(mode, reservers, round, p) + " " + std::to_string(start);
    kids.push_back(popen(cmd.c_str(), "r"));
  }
  int64_t end = 0;
  int failed = 0;
  for (FILE* f : kids) {
    long long e = 0;
    int fl = 0;
    if (std::fscanf(f, "%lld %d", &e, &fl) != 2) failed += ops;
    end = std::max<int64_t>(end, e);
    failed += fl;
    pclose(f);
  }
  if (failed) std::cerr << mode << " " << reservers << ": " << failed << " failed operations\n";
  return double(end - start) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  sevlog::SetSeverityThreshold("ERROR");
  if (argc == 8 && std::string(argv[1]) == "worker")
    return Worker(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6], std::atoll(argv[7]));
  int ops = argc > 1 ? std::atoi(argv[1]) : 3000;
  int64_t rangeSize = argc > 2 ? std::atoll(argv[2]) : 65536;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({{"--quota-backend-bytes=8589934592"}}, &err);
  if (!etcd) {
    std::cerr << err << "\n";
    return 1;
  }
  const std::string ep = etcd->endpoint();
  auto pool = Connect<db::EtcdMacAddrProviderClient>(ep);
  auto data = std::make_shared<macaddressprovider::EtcdDataProvider>(pool, 100);

  std::printf("reservations per second (%d per run), against a guarded delete + create-if-absent per operation\n",
              ops);
  for (int reservers : {1, 8, 32}) {
    int processes = reservers >= 8 ? 2 : 1;
    pool->DeleteFromPrefix("/");
    // The pool for range mode (twice what a run takes, so the runs never reach its end), and
    // the keys the raw reference deletes.
    int poolSize = 2 * ops - 1;
    char range[64];
    std::snprintf(range, sizeof range, "02:00:00:00:00:00-02:00:00:%02x:%02x:%02x", poolSize >> 16,
                  (poolSize >> 8) & 0xff, poolSize & 0xff);
    auto ends = macaddressprovider::ValidateInput(range);
    macaddressprovider::Provider provider(data, ends->first, ends->second);
    provider.Fill({});
    // Rounds of the three modes one after the other, so that a change in the machine's load
    // touches all three alike.
    const int rounds = 3, perRound = ops / rounds;
    double rawSecs = 0, rangeSecs = 0, randomSecs = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int p = 0; p < processes; ++p)
        for (int i = 0; i < perRound / processes; ++i)
          pool->Put("/bench/victims/" + Tag("raw", reservers, round, p) + "/" + std::to_string(i), "x");
      rawSecs += Run(ep, "raw", reservers, processes, perRound, round);
      rangeSecs += Run(ep, "range", reservers, processes, perRound, round);
      randomSecs += Run(ep, "random", reservers, processes, perRound, round);
    }
    double raw = rounds * perRound / rawSecs, inRange = rounds * perRound / rangeSecs,
           random = rounds * perRound / randomSecs;
    std::printf("  %2d reservers (%d process%s): raw %.0f/s, range %.0f/s ratio %.2fx, random %.0f/s ratio %.2fx\n",
                reservers, processes, processes > 1 ? "es" : "", raw, inRange, inRange / raw, random, random / raw);
  }

  pool->DeleteFromPrefix("/");
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < rangeSize; ++i) pool->CreateIfAbsent("/bench/fill/" + std::to_string(i), "kayam");
  double rawSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char range[64];
  std::snprintf(range, sizeof range, "02:00:00:00:00:00-02:00:00:%02llx:%02llx:%02llx",
                (unsigned long long)((rangeSize - 1) >> 16), (unsigned long long)(((rangeSize - 1) >> 8) & 0xff),
                (unsigned long long)((rangeSize - 1) & 0xff));
  auto ends = macaddressprovider::ValidateInput(range);
  macaddressprovider::Provider provider(data, ends->first, ends->second);
  t0 = std::chrono::steady_clock::now();
  provider.Fill({});
  double fillSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("first fill of %lld addresses: %.0f/s, raw create-if-absent %.0f/s, ratio %.2fx (count %lld)\n",
              (long long)rangeSize, double(rangeSize) / fillSecs, double(rangeSize) / rawSecs, rawSecs / fillSecs,
              (long long)provider.Count().value_or(-1));
  return 0;
}
