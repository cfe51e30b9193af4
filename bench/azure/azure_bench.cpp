// Data Lake transfer throughput against the fake service with a per-connection bandwidth cap
// and latency, each figure against the single-connection run of the same benchmark:
//  - 64 MiB read through NetReader (8 MiB reads) with 1 part vs 4 and 8 parts;
//  - 64 MiB written through NewWriter (memory buffer) with 1 worker vs 4 and 8 workers.
// Goal: at least 3x for 4 parts and for 4 workers. The peak resident memory of each run is
// printed beside it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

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

}  // namespace

int main() {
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
  for (int workers : {1, 4, 8}) {
    ResetPeak();
    double s = WriteSeconds(c, workers, data);
    if (workers == 1) base = s;
    std::printf("write %d worker(s): %6.2f s  %6.1f MiB/s  peak RSS %ld MiB  ratio vs 1 worker: %.2fx%s\n", workers, s,
                64 / s, PeakMiB(), base / s, workers == 4 ? " (goal >= 3x)" : "");
  }
  return 0;
}
