// Lines per second of the levelled log to its buffered files, from 1 and 8 threads, next to
// spdlog's synchronous (mutex-guarded) file logger writing the same lines in the same run; and
// the cost of a disabled V(n). Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "sevlog/sevlog.hpp"

namespace {

std::string Dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kova-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    return d;
  }();
  return dir;
}

void BM_SevlogInfof(benchmark::State& state) {
  if (state.thread_index() == 0) {
    sevlog::SetLogDir(Dir());
    sevlog::SetAlsoToStderr(false);
    (void)sevlog::SetSeverityThreshold("FATAL");
  }
  int64_t i = 0;
  for (auto _ : state) {
    sevlog::Infof("benchmark line %d with some text %s", i++, "abcdef");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SevlogInfof)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> Spd() {
  static auto l = [] {
    auto lg = spdlog::basic_logger_mt("bench", Dir() + "/spdlog.log", true);
    // The same header fields as our lines: severity letter, date and time with microseconds,
    // thread id, source location.
    lg->set_pattern("%L%m%d %H:%M:%S.%f %6t %s:%#] %v");
    return lg;
  }();
  return l;
}

void BM_SpdlogInfo(benchmark::State& state) {
  auto lg = Spd();
  int64_t i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(lg, "benchmark line {} with some text {}", i++, "abcdef");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogInfo)->Threads(1)->Threads(8)->UseRealTime();

void BM_VDisabled(benchmark::State& state) {
  (void)sevlog::SetVerbosity("0");
  int64_t n = 0;
  for (auto _ : state) {
    if (sevlog::V(5)) n++;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_VDisabled);

void BM_Empty(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    n++;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Empty);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      rate[r.benchmark_name()] = it != r.counters.end() ? double(it->second) : 0;
      ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate, ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* t : {"threads:1", "threads:8"}) {
    double ours = rep.rate[std::string("BM_SevlogInfof/real_time/") + t];
    double ref = rep.rate[std::string("BM_SpdlogInfo/real_time/") + t];
    if (ref > 0)
      std::printf("sevlog vs spdlog (%s): %.0f vs %.0f lines/s, ratio %.2f (goal >= 1.00)\n", t, ours, ref, ours / ref);
  }
  std::printf("disabled V(n): %.2f ns per call (empty loop %.2f ns)\n", rep.ns["BM_VDisabled"], rep.ns["BM_Empty"]);
  sevlog::Flush();
  std::filesystem::remove_all(Dir());
  return 0;
}
