// Template lookups per second with 1 and 16 concurrent callers: GetRegistryVm through the
// registry client (its shared client, the envelope decoding into the template record) against
// the same GET sent with the platform HTTP client directly (same transport settings, body
// read but not decoded), in the same run against one registry on a free loopback port: the
// built-in registry (registry_server_main, a process of its own) and, as a second figure, the
// Go test registry. Both sides run interleaved, call by call, so that the load of a shared
// machine falls on both alike. The counter "ratio" is client calls/s over direct calls/s
// (goal: at least 0.9).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_clients/http_clients.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "registry_client/registry_client.hpp"
#include "support/test_paths.hpp"
#include "support/test_registry.hpp"

namespace {

constexpr int kRounds = 3;
const char* kTemplate = "bench-template";

// The built-in registry as a child process over a fresh base directory, stopped and removed
// at exit.
class BuiltinRegistry {
 public:
  BuiltinRegistry() {
    char tmpl[] = "/tmp/kova-registry-bench-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    dir_ = tmpl;
    std::string bin = std::string(KOVA_BINARY_DIR) + "/tests/registry/http_interface/registry_server_main";
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr", base = dir_ + "/base";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{bin, base, "127.0.0.1:0", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) fail("spawn " + bin);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::ifstream f(out);
      std::string word;
      unsigned p = 0;
      if (f >> word >> p && word == "ports") port_ = p;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) fail("registry did not start");
  }
  ~BuiltinRegistry() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Pushes a version of `id` with curl.
  void Push(const std::string& id, const std::string& tag) {
    std::ofstream(dir_ + "/config.yaml") << "name: Bench template\ndescription: a template\n";
    std::ofstream(dir_ + "/nvram") << "nvram";
    std::ofstream(dir_ + "/disk.img") << "0123456789";
    std::string cmd = "curl -sf -o /dev/null -F vm_files=@" + dir_ + "/config.yaml -F vm_files=@" + dir_ +
                      "/nvram -F image_files=@" + dir_ + "/disk.img '" + Address() + "/registry/vm?id=" + id +
                      "&tag=" + tag + "'";
    if (std::system(cmd.c_str()) != 0) fail("push failed: " + cmd);
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
  std::string dir_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

struct World {
  std::unique_ptr<BuiltinRegistry> builtin;
  std::unique_ptr<testsupport::TestRegistry> goRegistry;
  std::unique_ptr<platform::httpclient::Client> direct;
  std::string address, url;
};

World* world = nullptr;

World& W() {
  static World* w = [] {
    auto* w = world = new World();
    // Each registry holds a template with three versions.
    w->builtin = std::make_unique<BuiltinRegistry>();
    for (const char* tag : {"v1", "v2", ""}) w->builtin->Push(kTemplate, tag);
    w->goRegistry = std::make_unique<testsupport::TestRegistry>();
    for (const char* tag : {"v1", "v2", ""}) {
      auto [code, body] = w->goRegistry->PushSimple(kTemplate, "Bench template", tag, {{"disk.img", "0123456789"}});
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
    return w;
  }();
  return *w;
}

// Points both sides at one registry.
void Use(bool builtin) {
  W().address = builtin ? W().builtin->Address() : W().goRegistry->Address();
  W().url = W().address + "/registry/vm?id=" + kTemplate;
}

bool ViaClient() {
  auto vm = registry_client::GetRegistryVm(W().address, kTemplate);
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
  bool builtin = state.range(0) == 0;
  int callers = int(state.range(1));
  Use(builtin);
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
  std::printf("GetRegistryVm, %s registry, %2d callers: registry client %8.0f/s, direct GET %8.0f/s, ratio client/direct %.3f\n",
              builtin ? "built-in" : "Go test", callers, client / kRounds, direct / kRounds, client / direct);
}

// Arguments: registry (0: built-in, 1: Go test registry), callers.
BENCHMARK(BM_GetRegistryVm)
    ->Args({0, 1})
    ->Args({0, 16})
    ->Args({1, 1})
    ->Args({1, 16})
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete world;  // stops the registries and removes their directories
  return 0;
}
