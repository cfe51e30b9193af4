// Encode and decode of a start request, a node status report with 4 VMs and an instance,
// each a fresh stream (as every payload and stored value is), against Go's encoding/gob
// doing the same in the same run: the Go peer (tests/peers/gob) times its own loop. The
// counter "speedup_vs_go" is Go's time per operation divided by ours (goal: at least 5);
// "allocs_per_op" counts heap allocations of ours.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <sstream>
#include <string>

#include "kovaqueue/cases.hpp"
#include "kovaqueue/encoding.hpp"
#include "peers/go_peer.hpp"
#include "platform/gob/gob.hpp"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::map<std::string, double> g_go_ns;  // "encode StartVmRequest" -> ns per op

void MeasureGo() {
  std::string peer;
  try {
    peer = peers::BuildGoPeer("gob");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Go peer unavailable (%s): no ratios\n", e.what());
    return;
  }
  std::string cmd = "'" + peer + "' bench 20000";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  std::istringstream ss(out);
  std::string dir, name;
  double ns;
  while (ss >> dir >> name >> ns) g_go_ns[dir + " " + name] = ns;
}

void Report(benchmark::State& state, const std::string& key, uint64_t allocs) {
  double ours = 0;
  if (state.iterations() > 0) {
    // Google Benchmark's own figure is not available here; derive ours from the timer.
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
  auto it = g_go_ns.find(key);
  if (it != g_go_ns.end()) {
    state.counters["go_ns_per_op"] = it->second;
    // Filled in by the custom reporter below from the measured time.
  }
  (void)ours;
}

void BM_Encode(benchmark::State& state, const cases::Case& c) {
  kovaqueue::RegisterTaskTypes();
  std::string out;
  out.reserve(4096);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    out.clear();
    platform::Status st = c.is_task() ? platform::gob::Encode(out, c.task)
                                      : platform::gob::Encode(out, c.record.get(), *c.type);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, "encode " + c.name, g_allocs.load() - before);
}

void BM_Decode(benchmark::State& state, const cases::Case& c) {
  kovaqueue::RegisterTaskTypes();
  std::string bytes;
  platform::Status st = c.is_task() ? platform::gob::Encode(bytes, c.task)
                                    : platform::gob::Encode(bytes, c.record.get(), *c.type);
  if (!st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    if (c.is_task()) {
      std::shared_ptr<cent_common::Task> t;
      st = platform::gob::Decode(bytes, t);
      benchmark::DoNotOptimize(t.get());
    } else {
      auto rec = c.make();
      st = platform::gob::Decode(bytes, rec.get(), *c.type);
      benchmark::DoNotOptimize(rec.get());
    }
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  Report(state, "decode " + c.name, g_allocs.load() - before);
}

// Prints the ratio against Go after each run: Go ns/op over ours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (auto& r : copy) {
      auto it = r.counters.find("go_ns_per_op");
      if (it == r.counters.end() || r.iterations == 0) continue;
      double ours_ns = r.GetAdjustedRealTime();  // in the run's time unit (ns here)
      if (ours_ns > 0) r.counters["speedup_vs_go"] = it->second.value / ours_ns;
    }
    ConsoleReporter::ReportRuns(copy);
  }
};

}  // namespace

int main(int argc, char** argv) {
  MeasureGo();
  static const auto bench_cases = cases::Bench();
  for (const auto& c : bench_cases) {
    benchmark::RegisterBenchmark(("gob_encode/" + c.name).c_str(), BM_Encode, c)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("gob_decode/" + c.name).c_str(), BM_Decode, c)->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
