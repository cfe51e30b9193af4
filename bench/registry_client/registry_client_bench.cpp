// Template lookups per second with 1 and 16 concurrent callers: GetRegistryVm through the
// registry client (its shared client, the envelope decoding into the template record) against
// the same GET sent with the platform HTTP client directly (same transport settings, body
// read but not decoded), in the same run against one Go test registry started on a free
// loopback port. Both sides run interleaved, call by call, so that the load of a shared
// machine falls on both alike. The counter "ratio" is client calls/s over direct calls/s
// (goal: at least 0.9).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "http_clients/http_clients.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "registry_client/registry_client.hpp"
#include "support/test_registry.hpp"

namespace {

constexpr int kRounds = 3;
const char* kTemplate = "bench-template";

struct World {
  std::unique_ptr<testsupport::TestRegistry> registry;
  std::unique_ptr<platform::httpclient::Client> direct;
  std::string url;
};

World& W() {
  static World* w = [] {
    auto* w = new World();
    w->registry = std::make_unique<testsupport::TestRegistry>();
    // A template with three versions, as a registry holds them.
    for (const char* tag : {"v1", "v2", ""}) {
      auto [code, body] = w->registry->PushSimple(kTemplate, "Bench template", tag, {{"disk.img", "0123456789"}});
      if (code != 200) {
        std::fprintf(stderr, "push failed: %d %s\n", code, body.c_str());
        std::exit(1);
      }
    }
    http_clients::KovaHTTPClientConfig conf;
    http_clients::SetClientConfiguration(conf);
    // The reference: a plain client built from the same settings the registry client gets.
    platform::httpclient::TransportOptions t;
    t.DialTimeout = conf.DialTimeout;
    t.TLSHandshakeTimeout = conf.TlsHandshakeTimeout;
    t.MaxIdleConnsPerHost = conf.MaxIdleConnsPerHost;
    t.TLS = conf.TLSClientConfig;
    w->direct = std::make_unique<platform::httpclient::Client>(t, std::chrono::seconds(15));
    w->url = w->registry->Address() + "/registry/vm?id=" + kTemplate;
    return w;
  }();
  return *w;
}

bool ViaClient() {
  auto vm = registry_client::GetRegistryVm(W().registry->Address(), kTemplate);
  return vm && vm->Versions.size() == 3;
}

bool Direct() {
  auto r = W().direct->Get(W().url);
  return r && r->StatusCode == 200 && !r->Body.empty();
}

// Returns calls per second per side: calls divided by the time each caller spent in them.
std::pair<double, double> Rates(int callers, int perCaller) {
  std::atomic<int> failures{0};
  std::atomic<int64_t> clientNs{0}, directNs{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < callers; ++c)
    ts.emplace_back([&] {
      int64_t cn = 0, dn = 0;
      for (int i = 0; i < perCaller; ++i) {
        for (int k = 0; k < 2; ++k) {
          bool client = (k == 0) == (i % 2 == 0);
          auto t0 = std::chrono::steady_clock::now();
          bool ok = client ? ViaClient() : Direct();
          int64_t ns =
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
          (client ? cn : dn) += ns;
          if (!ok) ++failures;
        }
      }
      clientNs += cn;
      directNs += dn;
    });
  for (auto& t : ts) t.join();
  if (failures) std::fprintf(stderr, "%d failed calls\n", failures.load());
  double calls = double(callers) * perCaller;
  return {calls / (double(clientNs) / callers / 1e9), calls / (double(directNs) / callers / 1e9)};
}

void BM_GetRegistryVm(benchmark::State& state) {
  int callers = int(state.range(0));
  W();
  int perCaller = callers == 1 ? 2000 : 300;
  Rates(callers, 50);  // warm the connections of both sides
  double client = 0, direct = 0;
  for (auto _ : state) {
    auto [c, d] = Rates(callers, perCaller);
    client += c;
    direct += d;
  }
  state.counters["client_per_s"] = client / kRounds;
  state.counters["direct_per_s"] = direct / kRounds;
  state.counters["ratio"] = client / direct;
  std::printf("GetRegistryVm %2d callers: registry client %8.0f/s, direct GET %8.0f/s, ratio client/direct %.3f\n",
              callers, client / kRounds, direct / kRounds, client / direct);
}

BENCHMARK(BM_GetRegistryVm)->Arg(1)->Arg(16)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
