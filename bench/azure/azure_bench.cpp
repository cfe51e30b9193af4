// Data Lake transfer throughput against the fake service with a per-connection bandwidth cap
// and latency, each figure against the single-connection run of the same benchmark:
//  - 64 MiB read through NetReader (8 MiB reads) with 1 part vs 4 and 8 parts;
//  - 64 MiB written through NewWriter (memory buffer) with 1 worker vs 4 and 8 workers;
//  - the same 64 MiB as raw 2 MiB appends straight through the path client from 1, 4 and 8
//    threads (each taking the next chunk as it finishes one), after the same create and before
//    one commit: what the fake allows, and so the writers' own overhead.
// Each figure is the median of the rounds (argument 1, default 5); the rounds are interleaved
// so that load changes on the machine reach every figure alike.
// Goal: at least 3x for 4 parts and for 4 workers. The peak resident memory of each run is
// printed beside it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "registry/plugins/azure/azureadl2/adl_client.hpp"
#include "sevlog/sevlog.hpp"
#include "support/adl_fake.hpp"

namespace {

namespace az = registry::plugins::azure::azureadl2;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 64u << 20;

// Resets the peak resident set so the next reading covers only what follows.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
long PeakMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

double ReadSeconds(const std::shared_ptr<az::AdlClient>& c, int parts) {
  auto r = az::NewNetReader(c->Paths(), "bench", "big", parts);
  std::string buf(8u << 20, '\0');
  size_t total = 0;
  auto t0 = Clock::now();
  while (total < kSize) {
    auto n = r->Read(buf.data(), buf.size());
    if (n.err && !n.eof()) {
      std::fprintf(stderr, "read failed: %s\n", n.err->text().c_str());
      return -1;
    }
    total += n.n;
    if (n.eof()) break;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double WriteSeconds(const std::shared_ptr<az::AdlClient>& c, int workers, const std::string& data) {
  az::WriterOptions o;
  o.TargetWorkers = workers;
  o.ChunkSize = 2u << 20;
  o.BufferSize = 16u << 20;
  auto w = c->OpenMultiWriter("up-" + std::to_string(workers), O_CREAT | O_TRUNC, o);
  if (!w) return -1;
  auto t0 = Clock::now();
  for (size_t off = 0; off < data.size(); off += 1u << 20) (void)(*w)->Write(data.data() + off, 1u << 20);
  if (auto st = (*w)->Close(); !st) {
    std::fprintf(stderr, "upload failed: %s\n", st.error().text().c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double RawUploadSeconds(const std::shared_ptr<az::AdlClient>& c, int threads, const std::string& data) {
  const std::string path = "raw-" + std::to_string(threads);
  const size_t chunk = 2u << 20;
  auto paths = c->Paths();
  auto t0 = Clock::now();
  az::DeleteRequest del;
  del.FileSystem = "bench";
  del.PathParameter = path;
  (void)paths->Delete(del);
  az::CreateRequest cr;
  cr.FileSystem = "bench";
  cr.PathParameter = path;
  cr.ResourceType = "file";
  if (!paths->Create(cr).ok()) return -1;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      for (size_t k; (k = next++) * chunk < data.size();) {
        az::AppendRequest a;
        a.FileSystem = "bench";
        a.Path = path;
        a.Position = static_cast<int64_t>(k * chunk);
        a.Body = data.substr(k * chunk, chunk);
        a.ContentLength = static_cast<int64_t>(a.Body->size());
        if (!paths->Append(a).ok()) failed = true;
      }
    });
  for (auto& t : ts) t.join();
  az::FlushRequest f;
  f.FileSystem = "bench";
  f.Path = path;
  f.Position = static_cast<int64_t>(data.size());
  f.RetainUncommittedData = true;
  if (failed || !paths->Flush(f).ok()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  sevlog::SetSeverityThreshold("ERROR");
  testsupport::AdlFake fake;
  az::AzureInitOptions o;
  o.Account = testsupport::AdlFake::kAccount;
  o.Key = testsupport::AdlFake::kKey;
  o.AuthType = "sharedKey";
  o.FileSystemName = "bench";
  auto c = *az::CreateNewADLClientWithOptions(o, fake.Settings());
  if (!c->CreateFS()) return 1;
  std::string data(kSize + 1, 'd');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  {
    auto f = c->OpenFileForWriting("big", O_CREAT);
    for (size_t off = 0; off < data.size(); off += 8u << 20)
      (void)(*f)->Write(data.data() + off, std::min<size_t>(8u << 20, data.size() - off));
    if (!(*f)->Sync()) return 1;
  }
  data.resize(kSize);
  const int latencyMs = 20, bytesPerSec = 16 << 20;
  fake.Caps(latencyMs, bytesPerSec);
  std::printf("fake service: %d ms latency, %d MiB/s per connection; 64 MiB each\n", latencyMs, bytesPerSec >> 20);
  double base = 0;
  for (int parts : {1, 4, 8}) {
    ResetPeak();
    double s = ReadSeconds(c, parts);
    if (parts == 1) base = s;
    std::printf("read  %d part(s):   %6.2f s  %6.1f MiB/s  peak RSS %ld MiB  ratio vs 1 part: %.2fx%s\n", parts, s,
                64 / s, PeakMiB(), base / s, parts == 4 ? " (goal >= 3x)" : "");
  }
  // Writes: every round runs each writer and each raw upload once, in turn.
  std::map<std::string, std::vector<double>> times;
  std::map<int, long> peak;
  for (int round = 0; round < rounds; ++round) {
    std::string line;
    for (int n : {1, 4, 8}) {
      ResetPeak();
      double w = WriteSeconds(c, n, data);
      peak[n] = std::max(peak[n], PeakMiB());
      double r = RawUploadSeconds(c, n, data);
      times["write" + std::to_string(n)].push_back(w);
      times["raw" + std::to_string(n)].push_back(r);
      char buf[96];
      std::snprintf(buf, sizeof buf, "  w%d %.2f s, raw%d %.2f s", n, w, n, r);
      line += buf;
    }
    std::printf("round %d:%s\n", round + 1, line.c_str());
    std::fflush(stdout);
  }
  double w1 = Median(times["write1"]), r1 = Median(times["raw1"]);
  for (int n : {1, 4, 8}) {
    double w = Median(times["write" + std::to_string(n)]), r = Median(times["raw" + std::to_string(n)]);
    // Per round, the writer's ratio against its own 1-worker time of that round.
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) ratios.push_back(times["write1"][i] / times["write" + std::to_string(n)][i]);
    std::printf("write %d worker(s): %6.2f s  %6.1f MiB/s  peak RSS %ld MiB  ratio vs 1 worker: %.2fx (median of "
                "round ratios %.2fx)%s\n",
                n, w, 64 / w, peak[n], w1 / w, Median(ratios), n == 4 ? " (goal >= 3x)" : "");
    std::printf("raw   %d thread(s): %6.2f s  %6.1f MiB/s  ratio vs 1 thread: %.2fx  writer vs raw: %.2fx\n", n, r,
                64 / r, r1 / r, r / w);
  }
  return 0;
}
