// Encode and decode of a start request, a node status report with 4 VMs and an instance,
// each a fresh stream (as every payload and stored value is), against Go's encoding/gob
// doing the same in the same run (the Go peer, tests/peers/gob, times its own loop).
//
// Both sides are measured in CPU time of one thread: Go runs with GOMAXPROCS=1 (the default
// GOGC), so its figure is the CPU its work costs, garbage collection included, and neither
// side is charged for waiting for a core on a shared machine. The rounds alternate: a Go
// round (a fresh process, one untimed round, then one timed), then ours; each round gives a
// ratio, and the median of the rounds is the figure ("ratio ... median"), with the spread of
// the rounds and of Go's own figure. Each round first compares the bytes: Go's payload in a
// fresh process carries the same type ids as ours, so it equals ours byte for byte but for
// the package in Go's names of slice types; a value with a map (the instance), which has no
// one byte form, is compared by decoding Go's bytes.
//
// Google Benchmark then prints its table: "allocs_per_op" counts heap allocations of ours,
// "speedup_vs_go" is Go's median CPU time per operation over ours (goal: at least 25).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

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

constexpr int kRounds = 7;
constexpr int kGoOps = 2000;  // per Go round, each way

std::map<std::string, double> g_go_ns;  // "encode StartVmRequest" -> Go's median ns per op

double CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

platform::Status EncodeCase(const cases::Case& c, std::string& out) {
  return c.is_task() ? platform::gob::Encode(out, c.task) : platform::gob::Encode(out, c.record.get(), *c.type);
}

platform::Status DecodeCase(const cases::Case& c, std::string_view bytes) {
  if (c.is_task()) {
    std::shared_ptr<cent_common::Task> t;
    auto st = platform::gob::Decode(bytes, t);
    benchmark::DoNotOptimize(t.get());
    return st;
  }
  auto rec = c.make();
  auto st = platform::gob::Decode(bytes, rec.get(), *c.type);
  benchmark::DoNotOptimize(rec.get());
  return st;
}

// Our CPU time per operation: as many operations as take at least 50 ms, after a warm-up.
template <class Op>
double OursNs(Op op) {
  for (int i = 0; i < 1000; ++i) op();
  long n = 0;
  double start = CpuNs(), now = start;
  while (now - start < 50e6) {
    for (int i = 0; i < 1000; ++i) op();
    n += 1000;
    now = CpuNs();
  }
  return (now - start) / double(n);
}

struct GoRound {
  std::string bytes;  // base64 of Go's payload
  double encode_ns = 0, decode_ns = 0;
};

// One Go round in a fresh process; false when the peer failed.
bool RunGo(const std::string& peer, const std::string& name, GoRound& r) {
  std::string cmd = "GOMAXPROCS=1 '" + peer + "' bench " + std::to_string(kGoOps) + " 1 " + name;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream ss(line);
    std::string what, cname;
    ss >> what >> cname;
    if (what == "bytes") ss >> r.bytes;
    if (what == "encode") ss >> r.encode_ns;
    if (what == "decode") ss >> r.decode_ns;
  }
  return r.encode_ns > 0 && r.decode_ns > 0 && !r.bytes.empty();
}

// Go's bytes against ours: equal but for the package in Go's names of slice types; for a
// value with a map (which has no one byte form), Go's bytes must decode to the case's value.
bool SameBytes(const cases::Case& c, const std::string& go_b64, const std::string& ours) {
  if (cases::ReachesMap(c)) return cases::DecodeAndCompare(c, go_b64).empty();
  auto go = kovaqueue::Base64Decode(go_b64);
  return go && cases::WithoutPeerPackage(*go) == ours;
}

// The alternating rounds of one case; prints the ratio lines. False on a failure.
bool Compare(const std::string& peer, const cases::Case& c) {
  std::string bytes;
  if (auto st = EncodeCase(c, bytes); !st) {
    std::fprintf(stderr, "%s: encode failed: %s\n", c.name.c_str(), st.error().text().c_str());
    return false;
  }
  std::vector<double> go_enc, go_dec, ours_enc, ours_dec, r_enc, r_dec;
  for (int round = 0; round < kRounds; ++round) {
    GoRound g;
    if (!RunGo(peer, c.name, g)) {
      std::fprintf(stderr, "%s: the Go peer failed\n", c.name.c_str());
      return false;
    }
    if (!SameBytes(c, g.bytes, bytes)) {
      std::fprintf(stderr, "%s: Go's bytes differ from ours\n  Go:   %s\n  ours: %s\n", c.name.c_str(),
                   g.bytes.c_str(), kovaqueue::Base64Encode(bytes).c_str());
      return false;
    }
    std::string out;
    out.reserve(4096);
    double e = OursNs([&] {
      out.clear();
      (void)EncodeCase(c, out);
      benchmark::DoNotOptimize(out.data());
    });
    double d = OursNs([&] { (void)DecodeCase(c, bytes); });
    go_enc.push_back(g.encode_ns);
    go_dec.push_back(g.decode_ns);
    ours_enc.push_back(e);
    ours_dec.push_back(d);
    r_enc.push_back(g.encode_ns / e);
    r_dec.push_back(g.decode_ns / d);
  }
  auto line = [&](const char* dir, const std::vector<double>& go, const std::vector<double>& ours,
                  const std::vector<double>& ratio) {
    auto [glo, ghi] = std::minmax_element(go.begin(), go.end());
    auto [rlo, rhi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("gob %s %-16s ratio vs Go median %5.1fx (rounds %.1f-%.1fx); Go %.0f ns (%.0f-%.0f), ours %.0f ns"
                " CPU per op\n",
                dir, c.name.c_str(), Median(ratio), *rlo, *rhi, Median(go), *glo, *ghi, Median(ours));
    g_go_ns[std::string(dir) + " " + c.name] = Median(go);
  };
  line("encode", go_enc, ours_enc, r_enc);
  line("decode", go_dec, ours_dec, r_dec);
  std::fflush(stdout);
  return true;
}

void BM_Encode(benchmark::State& state, const cases::Case& c) {
  kovaqueue::RegisterTaskTypes();
  std::string out;
  out.reserve(4096);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    out.clear();
    platform::Status st = EncodeCase(c, out);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(double(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  if (auto it = g_go_ns.find("encode " + c.name); it != g_go_ns.end()) state.counters["go_ns_per_op"] = it->second;
}

void BM_Decode(benchmark::State& state, const cases::Case& c) {
  kovaqueue::RegisterTaskTypes();
  std::string bytes;
  platform::Status st = EncodeCase(c, bytes);
  if (!st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    st = DecodeCase(c, bytes);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(double(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  if (auto it = g_go_ns.find("decode " + c.name); it != g_go_ns.end()) state.counters["go_ns_per_op"] = it->second;
}

// Adds the ratio against Go after each run: Go's CPU time per op over ours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (auto& r : copy) {
      auto it = r.counters.find("go_ns_per_op");
      if (it == r.counters.end() || r.iterations == 0) continue;
      double ours_ns = r.GetAdjustedCPUTime();  // in the run's time unit (ns here)
      if (ours_ns > 0) r.counters["speedup_vs_go"] = it->second.value / ours_ns;
    }
    ConsoleReporter::ReportRuns(copy);
  }
};

}  // namespace

int main(int argc, char** argv) {
  kovaqueue::RegisterTaskTypes();
  static const auto bench_cases = cases::Bench();
  bool failed = false;
  std::string peer;
  try {
    peer = peers::BuildGoPeer("gob");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Go peer unavailable (%s): no ratios\n", e.what());
    failed = true;
  }
  if (!peer.empty())
    for (const auto& c : bench_cases) failed |= !Compare(peer, c);
  for (const auto& c : bench_cases) {
    benchmark::RegisterBenchmark(("gob_encode/" + c.name).c_str(), BM_Encode, c)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("gob_decode/" + c.name).c_str(), BM_Decode, c)->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
