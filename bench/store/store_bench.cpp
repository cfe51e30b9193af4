// Put, range and txn round trips per second with 1 and 16 concurrent callers, through
// BaseClient (with its time-limit wrapper and the client's record conversion) and through
// bare gRPC stub calls on a channel of their own, in the same run against the same etcd
// (started on a free loopback port). Both sides run interleaved, call by call, so that the
// load of a shared machine falls on both alike. The counter "overhead_pct" is how much slower
// BaseClient is than the bare stub (goal: under 10).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "db/etcd/base_client.hpp"
#include "platform/etcd/proto/rpc.grpc.pb.h"
#include "support/etcd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace pb = etcdserverpb;
namespace pe = platform::etcd;

constexpr int kRounds = 3;

struct World {
  std::unique_ptr<testsupport::EtcdServer> server;
  std::unique_ptr<db::etcd::BaseClient> base;
  std::unique_ptr<pb::KV::Stub> stub;
};

World& W() {
  static World* w = [] {
    auto* w = new World();
    std::string err;
    w->server = testsupport::EtcdServer::Start({}, &err);
    if (!w->server) {
      std::fprintf(stderr, "etcd did not start: %s\n", err.c_str());
      std::exit(1);
    }
    db::etcd::Config cfg;
    cfg.Client.endpoints = {w->server->endpoint()};
    w->base = std::make_unique<db::etcd::BaseClient>(cfg);
    if (!w->base->Connect()) std::exit(1);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    w->stub = pb::KV::NewStub(
        grpc::CreateCustomChannel("ipv4:" + w->server->endpoint(), grpc::InsecureChannelCredentials(), args));
    w->base->Put("bench/key", std::string(100, 'v'));
    return w;
  }();
  return *w;
}

enum class Op { kPut, kRange, kTxn };

bool ViaClient(Op op, int caller, int i) {
  auto& b = *W().base;
  std::string key = "bench/" + std::to_string(caller) + "/" + std::to_string(i % 16);
  switch (op) {
    case Op::kPut: return b.Put(key, std::string(100, 'v')).has_value();
    case Op::kRange: return b.Get("bench/key").has_value();
    case Op::kTxn: {
      pe::TxnRequest t;
      t.compare = {pe::Compare::ModRevision("bench/key", pe::Compare::Result::kGreater, 0)};
      t.success = {pe::PutRequest{.key = key, .value = std::string(100, 'v')}};
      return b.Client->Txn(t, pe::CallOptions::WithTimeout(b.Config_.RequestTimeout)).has_value();
    }
  }
  return false;
}

bool ViaStub(Op op, int caller, int i) {
  auto& stub = *W().stub;
  std::string key = "bench/" + std::to_string(caller) + "/" + std::to_string(i % 16);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  ctx.set_wait_for_ready(true);
  switch (op) {
    case Op::kPut: {
      pb::PutRequest req;
      req.set_key(key);
      req.set_value(std::string(100, 'v'));
      pb::PutResponse resp;
      return stub.Put(&ctx, req, &resp).ok();
    }
    case Op::kRange: {
      pb::RangeRequest req;
      req.set_key("bench/key");
      pb::RangeResponse resp;
      return stub.Range(&ctx, req, &resp).ok();
    }
    case Op::kTxn: {
      pb::TxnRequest req;
      auto* c = req.add_compare();
      c->set_key("bench/key");
      c->set_target(pb::Compare::MOD);
      c->set_result(pb::Compare::GREATER);
      c->set_mod_revision(0);
      auto* p = req.add_success()->mutable_request_put();
      p->set_key(key);
      p->set_value(std::string(100, 'v'));
      pb::TxnResponse resp;
      return stub.Txn(&ctx, req, &resp).ok();
    }
  }
  return false;
}

// Both sides interleaved operation by operation (alternating which goes first), so that the
// load of the shared machine falls on both alike. Returns round trips per second per side:
// operations divided by the time each caller spent in that side's calls.
std::pair<double, double> Rates(Op op, int callers, int per_caller) {
  std::atomic<int> failures{0};
  std::atomic<int64_t> client_ns{0}, stub_ns{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < callers; ++c)
    ts.emplace_back([&, c] {
      int64_t cn = 0, sn = 0;
      for (int i = 0; i < per_caller; ++i) {
        for (int k = 0; k < 2; ++k) {
          bool client = (k == 0) == (i % 2 == 0);
          auto t0 = std::chrono::steady_clock::now();
          bool ok = client ? ViaClient(op, c, i) : ViaStub(op, c, i);
          int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
          (client ? cn : sn) += ns;
          if (!ok) ++failures;
        }
      }
      client_ns += cn;
      stub_ns += sn;
    });
  for (auto& t : ts) t.join();
  if (failures) std::fprintf(stderr, "%d failed round trips\n", failures.load());
  double ops = double(callers) * per_caller;
  // Each caller's time is its own wall time in that side's calls: rate = ops / mean time.
  return {ops / (double(client_ns) / callers / 1e9), ops / (double(stub_ns) / callers / 1e9)};
}

void BM_Store(benchmark::State& state, Op op, const char* name) {
  int callers = int(state.range(0));
  W();  // start etcd on this thread: the child's parent-death signal follows the forking thread
  int per_caller = callers == 1 ? 400 : 60;
  Rates(op, callers, 20);  // warm both connections
  double client = 0, stub = 0;
  for (auto _ : state) {
    auto [c, s] = Rates(op, callers, per_caller);
    client += c;
    stub += s;
  }
  double overhead = (stub / client - 1) * 100;
  state.counters["client_per_s"] = client / kRounds;
  state.counters["stub_per_s"] = stub / kRounds;
  state.counters["overhead_pct"] = overhead;
  std::printf("store %-5s %2d callers: BaseClient %8.0f/s, bare stub %8.0f/s, ratio stub/client %.3f (overhead %.1f%%)\n",
              name, callers, client / kRounds, stub / kRounds, stub / client, overhead);
}

BENCHMARK_CAPTURE(BM_Store, put, Op::kPut, "put")->Arg(1)->Arg(16)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Store, range, Op::kRange, "range")->Arg(1)->Arg(16)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Store, txn, Op::kTxn, "txn")->Arg(1)->Arg(16)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
