// Writes 10,000 Instance records as JSON, one Marshal per record, and compares with Go's
// encoding/json doing the same on the same records in the same run (the Go reference peer
// times its own loop). Both sides report their best of several rounds; the counter
// "speedup_vs_go" is Go's time divided by ours (goal: at least 2).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "cent_common/cent_common.hpp"
#include "platform/json/json.hpp"
#include "support/test_paths.hpp"

using namespace cent_common;
using platform::Any;

namespace {

// Builds the batch once, lets the Go peer time its own loop, and only then enters the timed
// rounds. The peer gets the same record and round counts on its command line, so both constants
// steer both sides. Each round marshals the whole batch and the fastest is kept. A failed peer run
// doesn't stop the benchmark; it shows as a speedup of 0.
constexpr int kRecords = 10000;
constexpr int kRounds = 7;

// The fields are wall-clock time at offset seconds east of UTC. timegm reads them as UTC, so the
// offset is subtracted: 23:59:59 at +7200 becomes 21:59:59 UTC.
platform::Time mk(int y, int mo, int d, int h, int mi, int s, int ns, int offset) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  platform::Time t = platform::Time::Unix(timegm(&tm) - offset, ns);
  t.offset_sec = offset;
  t.utc = offset == 0;
  return t;
}

// The same record as the Go peer's "instance_full" case.
Instance benchInstance(int i) {
  Instance in;
  // Pads to six digits: 42 gives instance-000042. With seven digits the unsigned count would wrap,
  // so i must stay below 1,000,000.
  in.InstanceID = "instance-" + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i);
  in.State = "Error";
  in.Message = "boom";
  in.RegistryAddr = "http://reg";
  in.SourceVMID = "tmpl";
  in.Tag = "v1";
  in.Version = 7;
  VmInfo v;
  v.Id = "vm-1";
  v.Name = "mac-1";
  v.Cpu = 4;
  v.Ram = "8G";
  v.Status = "running";
  v.NodeId = "n1";
  v.HostIp = "10.1.2.3";
  v.VmIp = "192.168.64.2";
  v.ImageId = "tmpl";
  v.Tag = "latest";
  v.VncPort = 5901;
  v.VncConnectionString = "vnc://10.1.2.3:5901";
  v.VncPassword = "pw<&>";
  v.PortForwardingRules = std::vector<PortForwardingRule>{{22, 2222, "tcp", "ssh"}, {5900, 15900, "tcp", "vnc"}};
  in.VMInfo = v;
  in.NodeId = "n1";
  in.InFlightReqID = "r1";
  in.InFlightQueueKey = "q";
  in.Ts = mk(2023, 12, 31, 23, 59, 59, 0, 2 * 3600);
  in.CrTime = mk(2020, 2, 29, 1, 2, 3, 1, -(7 * 3600 + 30 * 60));
  // Apart from InstanceID, this is the only field that differs between records: i = 2500 gives
  // 0.25.
  in.Progress = float(i) / float(kRecords);
  in.GroupId = "g";
  in.Name = "name";
  in.ExternalID = "ext";
  // 1e21 and 1e-7 lie where encoding/json switches to exponent form, so the byte comparison covers
  // that too.
  in.Metadata = {{"s", Any("x")}, {"n", Any(1.5)}, {"b", Any(true)}, {"big", Any(1e21)},
                 {"small", Any(1e-7)}, {"int", Any(123456789.0)}, {"neg", Any(-0.25)}};
  in.MacAddress = "aa:bb:cc:dd:ee:ff";
  return in;
}

int run(const std::string& cmd, std::string& out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Output is read to its end first, so the child can't block on a full pipe. The result is the
  // raw wait status, 0 only for a clean exit.
  return pclose(p);
}

// Go's best time for the batch, in nanoseconds, and its total bytes; {-1, 0} when Go is missing.
std::pair<double, long> goReference() {
  char tmpl[] = "/tmp/kova-json-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return {-1, 0};
  std::string dir = tmpl, out;
  // Build errors are sent to stdout so that they land in out and can be printed below. The Go
  // caches sit in the temporary directory and go away with it.
  std::string cmd = "cd " + std::string(KOVA_SOURCE_DIR) + "/tests/peers/jsonrecords && GOFLAGS=-mod=mod GOPROXY=off GOCACHE=" +
                    dir + "/cache GOPATH=" + dir + "/gopath go build -o " + dir + "/peer . 2>&1 && " + dir + "/peer bench " +
                    std::to_string(kRecords) + " " + std::to_string(kRounds);
  int rc = run(cmd, out);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double ns = -1;
  long bytes = 0;
  if (rc != 0 || std::sscanf(out.c_str(), "%lf %ld", &ns, &bytes) != 2) {
    std::fprintf(stderr, "Go reference failed: %s\n", out.c_str());
    return {-1, 0};
  }
  return {ns, bytes};
}

void BM_MarshalInstances(benchmark::State& state) {
  std::vector<Instance> recs;
  recs.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) recs.push_back(benchInstance(i));
  auto [go_ns, go_bytes] = goReference();
  double best = 1e300;
  long bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Reset each round, so that it ends as one batch's total, like the peer's.
    bytes = 0;
    for (const auto& r : recs) {
      auto text = platform::json::Marshal(r);
      benchmark::DoNotOptimize(text);
      bytes += long(text->size());
    }
    double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    best = std::min(best, ns);
  }
  state.counters["ours_ms"] = best / 1e6;
  state.counters["go_ms"] = go_ns / 1e6;
  state.counters["speedup_vs_go"] = go_ns > 0 ? go_ns / best : 0;
  state.counters["same_bytes"] = bytes == go_bytes ? 1 : 0;
  std::printf("json: %d Instance records: ours %.2f ms, Go encoding/json %.2f ms, ratio Go/ours %.2fx (%s output size)\n",
              kRecords, best / 1e6, go_ns / 1e6, go_ns > 0 ? go_ns / best : 0.0, bytes == go_bytes ? "same" : "DIFFERENT");
}
// The fixed iteration count makes ours a best of kRounds too; otherwise the library would choose
// the number of rounds.
BENCHMARK(BM_MarshalInstances)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
