// End to end with real processes: a program writes numbered lines through the levelled log
// (rotating often), its log agent ships them to a log server process whose store rotates too.
// Every line must arrive exactly once and in order; then the log server is killed and
// restarted mid-stream: every line written from the kill on arrives exactly once, and the
// only lines that may be missing are one run just before the kill (acknowledged, but still in
// the killed server's memory). The second half of the second run is written only after the
// restart, so that lines written after the kill exist however fast the first half was shipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/child_process.hpp"
#include "support/proc.hpp"

namespace {

namespace fs = std::filesystem;

std::string Bin(const std::string& rel) { return std::string(KOVA_BINARY_DIR) + "/" + rel; }

// The pump line numbers that the server's files hold. Each file's lines are kept in their
// order; the files are put in the order of their first line (a restarted server's first file
// may sort by name before the last files of the killed one, whose names ran ahead of the clock
// when it rotated several times within a second).
std::vector<long> Received(const std::string& serviceDir) {
  std::vector<std::vector<long>> perFile;
  std::error_code ec;
  static const std::regex num("pump line (\\d+)");
  for (auto& e : fs::directory_iterator(serviceDir, ec)) {
    if (e.is_symlink()) continue;
    std::ifstream in(e.path());
    std::vector<long> nums;
    std::string l;
    while (std::getline(in, l)) {
      std::smatch m;
      if (std::regex_search(l, m, num)) nums.push_back(std::stol(m[1]));
    }
    if (!nums.empty()) perFile.push_back(std::move(nums));
  }
  std::sort(perFile.begin(), perFile.end(), [](auto& a, auto& b) { return a.front() < b.front(); });
  std::vector<long> out;
  for (auto& f : perFile) out.insert(out.end(), f.begin(), f.end());
  return out;
}

struct Server {
  testproc::Child child;
  int port = 0;
  void Start(const std::string& base, const std::string& address, const std::string& tag) {
    testproc::Start(child, Bin("tests/registry/log_server/log_server_main"), {base, address, "1"}, base, {}, tag);
    for (int i = 0; i < 500; ++i) {
      std::smatch m;
      std::string out = child.Stdout();
      if (std::regex_search(out, m, std::regex("listening on (\\d+)"))) {
        port = std::stoi(m[1]);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "log server did not start: " << child.Stderr();
  }
  void Flush() { (void)testsupport::Run("curl -s -X POST http://127.0.0.1:" + std::to_string(port) + "/test/flush"); }
};

TEST(Shipping, NoLineLostOrRepeatedAcrossRotationsAndAServerRestart) {
  testproc::TempDir tmp;
  fs::create_directories(tmp / "server");
  fs::create_directories(tmp / "pumplogs");
  const long first = 200000, second = 100000;
  Server srv;
  srv.Start(tmp / "server", "127.0.0.1:0", "server1");
  ASSERT_GT(srv.port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port);
  testproc::Child pump;
  // The levelled log rotates every 2 MB; the server's files every 1 MB.
  testproc::Start(pump, Bin("tests/centralLogging/log_pump"),
                  {url, tmp / "pumplogs", "2000000", std::to_string(first), tmp / "gate", std::to_string(second),
                   tmp / "last-gate"},
                  tmp.path, {}, "pump");
  std::string svc = tmp / "server/central-logs/central-logs/pump";
  auto waitFor = [&](long count, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<long> got;
    while (std::chrono::steady_clock::now() < end) {
      srv.Flush();
      got = Received(svc);
      if (static_cast<long>(got.size()) >= count && got.back() >= count - 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return got;
  };
  auto got = waitFor(first, std::chrono::seconds(240));
  ASSERT_EQ(static_cast<long>(got.size()), first) << pump.Stderr().substr(0, 2000);
  for (long i = 0; i < first; ++i) ASSERT_EQ(got[i], i) << "position " << i;
  int pumpFiles = 0, serverFiles = 0;
  for (auto& e : fs::directory_iterator(tmp / "pumplogs"))
    if (e.path().filename().string().find(".log.INFO.") != std::string::npos) ++pumpFiles;
  for (auto& e : fs::directory_iterator(svc))
    if (!e.is_symlink()) ++serverFiles;
  EXPECT_GE(pumpFiles, 5);
  EXPECT_GE(serverFiles, 10);

  // Second phase: kill the server while the lines of the second run's first half are on their
  // way (or, on a fast machine, already shipped and partly still in the server's memory).
  testproc::WriteFile(tmp / "gate", "");
  long killedAt = 0;
  for (int i = 0; i < 2000; ++i) {
    killedAt = static_cast<long>(Received(svc).size());  // only what the server flushed
    if (killedAt > first + second / 10) break;
    srv.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  srv.child.Signal(SIGKILL);
  srv.child.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Server again;
  again.Start(tmp / "server", "127.0.0.1:" + std::to_string(srv.port), "server2");
  ASSERT_EQ(again.port, srv.port);
  testproc::WriteFile(tmp / "last-gate", "");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < end) {
    again.Flush();
    got = Received(svc);
    if (!got.empty() && got.back() == first + second - 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), first + second - 1);
  // Each number at most once, in increasing order; the missing ones form one run.
  std::vector<long> missing;
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_GT(got[i], got[i - 1]) << "repeated or out of order at position " << i;
    for (long n = got[i - 1] + 1; n < got[i]; ++n) missing.push_back(n);
  }
  if (!missing.empty()) {
    EXPECT_EQ(missing.back() - missing.front() + 1, static_cast<long>(missing.size())) << "missing lines form more than one run";
    EXPECT_GE(missing.front(), first) << "lines of the first phase went missing";
    EXPECT_LT(missing.back(), first + second / 2) << "lines written after the restart went missing";
  }
  std::printf("lines acknowledged but lost with the killed server: %zu (flushed when killed: %ld)\n", missing.size(),
              killedAt - first);
}

}  // namespace
