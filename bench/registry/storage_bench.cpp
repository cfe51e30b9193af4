// The registry's storage against the file system it runs on, measured in the same run:
//   upload:  a 256 MiB image through the upload builder vs writing the same bytes with write()
//            into a file and renaming it (what any store must do at least);
//   read:    the same image through the download path's file reader vs read() of the file;
//   list:    the template list from the list cache vs a fresh listing of 2000 templates;
//   size:    a template's size from its size file vs computed over 50 versions.
// Each line prints the ratio ours / reference (1.00 = no overhead).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "registry/backend/dao/dao.hpp"
#include "registry/backend/disk/disk.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "registry/registry_logic/version_builder.hpp"
#include "sevlog/sevlog.hpp"

namespace {

namespace rl = registry::registry_logic;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kImage = 256u << 20;
constexpr size_t kChunk = 1u << 20;

struct Chunks : registry::storage::Reader {
  size_t left;
  explicit Chunks(size_t n) : left(n) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, kChunk, left});
    std::memset(buf, 'x', k);
    left -= k;
    return k;
  }
};

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

struct Env {
  std::string base;
  Env() {
    base = (fs::temp_directory_path() / ("kova-storage-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(base);
    auto provider = std::make_shared<registry::disk::DiskProvider>(base);
    rl::InitWithBackend(*registry::dao::LoadDisk(provider, "vm_dir", "images_dir", "state_file_dir"));
  }
  ~Env() { fs::remove_all(base); }
};

Env& E() {
  static Env e;
  return e;
}

double UploadOnce(int round) {
  rl::VersionBuilder b;
  (void)b.InitVersion("bench", "");
  Chunks cfg(0);
  auto start = Clock::now();
  Chunks img(kImage);
  bool ok = b.WriteImageFile({"image-" + std::to_string(round), &img});
  double t = Seconds(start);
  if (!ok) b.succeeded = false;
  (void)b.Finish();
  return t;
}

// The reference takes its bytes from the same source as the upload (the Chunks reader, which
// fills each chunk it hands out), so both sides do the same work besides the writing itself.
double RawWriteOnce(int round) {
  std::string dir = E().base + "/raw";
  fs::create_directories(dir);
  std::vector<char> buf(kChunk);
  auto start = Clock::now();
  std::string tmp = dir + "/.t", fin = dir + "/image-" + std::to_string(round);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  Chunks img(kImage);
  for (;;) {
    size_t k = *img.Read(buf.data(), buf.size());
    if (k == 0) break;
    (void)!::write(fd, buf.data(), k);
  }
  ::close(fd);
  ::rename(tmp.c_str(), fin.c_str());
  return Seconds(start);
}

void BM_Upload(benchmark::State& state) {
  double ours = 0, ref = 0;
  std::vector<double> ratios;  // ours / reference of each round
  int round = 0;
  // Alternating order, each write starting from a clean page cache (sync first), so that
  // neither side pays for the other's dirty pages.
  for (auto _ : state) {
    ::sync();
    double o, r;
    if (round % 2) {
      o = UploadOnce(round);
      ::sync();
      r = RawWriteOnce(round);
    } else {
      r = RawWriteOnce(round);
      ::sync();
      o = UploadOnce(round);
    }
    ours += o;
    ref += r;
    ratios.push_back(o / r);
    ++round;
    fs::remove_all(E().base + "/raw");
  }
  std::sort(ratios.begin(), ratios.end());
  double mib = double(kImage >> 20) * round;
  std::printf("upload: %.0f MiB/s through the upload builder, %.0f MiB/s write()+rename, ratio ours/reference time %.2f "
              "(rounds: median %.2f, from %.2f to %.2f)\n",
              mib / ours, mib / ref, ours / ref, ratios[ratios.size() / 2], ratios.front(), ratios.back());
}
BENCHMARK(BM_Upload)->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  double ours = 0, ref = 0;
  std::vector<char> buf(kChunk);
  std::string path = E().base + "/images_dir/image-0";
  // Both read the same file, warm in the page cache after the first pass.
  {
    int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  for (auto _ : state) {
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
    ref += Seconds(start);
    start = Clock::now();
    auto r = rl::FileReader()->OpenReader("images_dir/image-0");
    while (*(*r)->Read(buf.data(), buf.size()) > 0) {
    }
    (void)(*r)->Close();
    ours += Seconds(start);
  }
  std::printf("read: ratio ours/read() time %.2f (%.0f MiB/s vs %.0f MiB/s)\n", ours / ref,
              double(kImage >> 20) * double(state.iterations()) / ours,
              double(kImage >> 20) * double(state.iterations()) / ref);
}
BENCHMARK(BM_Read)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  for (int i = 0; i < 2000; ++i) fs::create_directories(E().base + "/vm_dir/t" + std::to_string(i));
  auto vms = rl::VMsBackend();
  auto provider = std::make_shared<registry::disk::DiskProvider>(E().base);
  double cached = 0, fresh = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(vms->List());
    cached += Seconds(start);
    start = Clock::now();
    for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(provider->ListDir({"vm_dir"}, true));
    fresh += Seconds(start);
  }
  std::printf("list: 2000 templates, ratio cached/fresh listing time %.2f\n", cached / fresh);
}
BENCHMARK(BM_List)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Size(benchmark::State& state) {
  for (int v = 0; v < 50; ++v) {
    rl::VersionBuilder b;
    (void)b.InitVersion("sized", "");
    Chunks cfg(0);
    for (int j = 0; j < 4; ++j) {
      Chunks img(4096);
      (void)b.WriteImageFile({"s-" + std::to_string(v) + "-" + std::to_string(j), &img});
    }
    (void)b.Finish();
  }
  auto vm = *rl::VMsBackend()->Get("sized");
  double cached = 0, computed = 0;
  for (auto _ : state) {
    (void)vm->SetSize(0);
    auto start = Clock::now();
    benchmark::DoNotOptimize(vm->Size());
    computed += Seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(vm->Size());
    cached += Seconds(start);
  }
  std::printf("size: 50 versions x 4 images, ratio cached/computed time %.3f (computed %.2f ms)\n", cached / computed,
              computed * 1000 / double(state.iterations()));
}
BENCHMARK(BM_Size)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The store's log lines are part of what is measured; they go to files in a directory of
  // this run, removed at the end, and not to standard error.
  std::string logs = (fs::temp_directory_path() / ("kova-storage-bench-logs-" + std::to_string(::getpid()))).string();
  fs::create_directories(logs);
  sevlog::SetLogDir(logs);
  (void)sevlog::SetSeverityThreshold("FATAL");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sevlog::Flush();
  fs::remove_all(logs);
  return 0;
}
