// The raw store cycle of a node status report, done directly on one etcd: reserve the report
// from "controller", read the node's record, write it back under a revision compare, mark the
// report done. What a steady-state report costs the store, without the controller's handler
// around it: the reference the node-report benchmark and the fleet tests measure against.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "db/etcd_client.hpp"
#include "kovaqueue/backend_etcd.hpp"
#include "kovaqueue/manager.hpp"

namespace testsupport::reportcycle {

using platform::Duration;
namespace pe = platform::etcd;

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A steady-state report of node `node` ("node-<n>") from an agent of `version`.
inline std::shared_ptr<cent_common::NodeStatusUpdate> Report(int node, const std::string& version) {
  auto r = std::make_shared<cent_common::NodeStatusUpdate>();
  r->NodeId = "node-" + std::to_string(node);
  r->NodeName = "mac-mini-" + std::to_string(node);
  r->IpAddress = "10.0.1." + std::to_string(node % 250);
  r->CpuCount = 8;
  r->Ram = 64;
  r->VmCount = 1;
  r->ConfigVersion = 1;
  r->AgentVersion = version;
  r->KovaVersion = {"agent", version, "42"};
  r->USBDevices = {{"dev1", false}};
  return r;
}

// One controller's view of the store: a data-access object and a queue manager, each with
// connections of its own.
struct Store {
  std::shared_ptr<db::EtcdClient> dao;
  std::shared_ptr<kovaqueue::HTTPQueueManager> manager;
};

inline Store Connect(const std::vector<std::string>& endpoints) {
  Store s;
  auto dao = db::ConnectEtcdClient(endpoints, Duration(20 * Duration::Second), db::etcd::Config{}, false);
  if (!dao) return s;
  s.dao = *dao;
  db::etcd::Config cfg;
  cfg.Client.endpoints = endpoints;
  cfg.Client.dial_timeout = Duration(5 * Duration::Second);
  auto b = std::make_shared<kovaqueue::EtcdQueueBackend>(cfg);
  if (!b->Connect()) return s;
  kovaqueue::QueueTimings t;
  t.waitTime = Duration(Duration::Second);
  s.manager = std::make_shared<kovaqueue::HTTPQueueManager>(b, t);
  return s;
}
inline Store Connect(const std::string& endpoint) { return Connect(std::vector<std::string>{endpoint}); }

// The records of `nodes` nodes, made by the controller's own handler and running the current
// configuration, so that every later report of them is a steady one.
inline bool SeedNodes(const Store& s, int nodes, const std::string& version) {
  controller::Config cfg;
  cfg.Version = version;
  auto c = controller::NewController(s.manager, s.dao, cfg);
  if (!c) return false;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < nodes; ++i) (*c)->processNodeStatus(*Report(i, version));
  return true;
}

// Posts n reports of nodes 0..nodes-1 on the queue, from eight threads.
inline bool Fill(cent_common::KovaQueue& q, int n, int nodes, const std::string& version) {
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int w = 0; w < 8; ++w)
    ts.emplace_back([&, w] {
      for (int i = w; i < n; i += 8)
        if (!q.Post({Report(i % nodes, version), {}})) ++failed;
    });
  for (auto& t : ts) t.join();
  return failed == 0;
}

struct Rate {
  double rate = 0;          // reports per second
  double cpuPerReport = 0;  // seconds of this process's CPU per report
};

// The raw cycle on the n reports posted beforehand, by `threads` threads. With `serialise`, the
// threads are split over `controllers` store connections and each connection's reserves are
// made one at a time, as one controller's workers make them.
struct CycleOptions {
  int controllers = 1;
  bool serialise = false;
  // Set: each cycle first posts the report it then handles (a report of one of `postNodes`
  // nodes seeded with `version`), so the cycle is the whole store work of a report that
  // comes in; the queue needs no reports beforehand.
  int postNodes = 0;
  std::string version;
};
inline Rate RawCycle(const std::vector<std::string>& endpoints, int threads, int n, const CycleOptions& o = {}) {
  const int controllers = o.controllers;
  const bool serialise = o.serialise;
  std::vector<Store> stores;
  for (int i = 0; i < controllers; ++i) stores.push_back(Connect(endpoints));
  for (auto& s : stores)
    if (!s.dao || !s.manager) return {};
  std::vector<std::mutex> locks(controllers);
  double cpu0 = CpuSeconds();
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&, i] {
      Store& s = stores[i % controllers];
      auto q = s.manager->GetQueue("controller");
      for (int k = i; done.load() < n; k += threads) {
        if (o.postNodes > 0 && !q->Post({Report(k % o.postNodes, o.version), {}})) continue;
        platform::Result<cent_common::QueuedTask> r = platform::fail("not reserved");
        if (serialise) {
          std::lock_guard l(locks[i % controllers]);
          r = q->Reserve({Duration(15 * Duration::Second)});
        } else {
          r = q->Reserve({Duration(15 * Duration::Second)});
        }
        if (!r || !r->task) continue;
        auto* report = static_cast<cent_common::NodeStatusUpdate*>(r->task.get());
        std::string key = "nodes/" + report->NodeId;
        auto got = s.dao->db::etcd::BaseClient::Get(key);
        if (got && !got->kvs.empty()) {
          pe::TxnRequest txn;
          txn.compare.push_back(pe::Compare::ModRevision(key, pe::Compare::Result::kEqual, got->kvs[0].mod_revision));
          pe::PutRequest put;
          put.key = key;
          put.value = got->kvs[0].value;
          txn.success.push_back(put);
          (void)s.dao->Client->Txn(txn, pe::CallOptions::WithTimeout(Duration(20 * Duration::Second)));
        }
        (void)q->Done(r->id);
        ++done;
      }
    });
  for (auto& t : ts) t.join();
  Rate r;
  r.rate = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpuPerReport = (CpuSeconds() - cpu0) / n;
  for (auto& st : stores) st.manager->Stop();
  return r;
}
inline Rate RawCycle(const std::string& endpoint, int threads, int n, const CycleOptions& o = {}) {
  return RawCycle(std::vector<std::string>{endpoint}, threads, n, o);
}

}  // namespace testsupport::reportcycle
