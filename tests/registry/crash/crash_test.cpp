// The crash test: the driver performs uploads of a multi-file version, reverts and template
// deletions on a real directory and is killed with SIGKILL at random moments; after each kill
// the checker opens the same base path and verifies that every listed version is whole, the
// numbering has no gap, no temporary name is left, a revert left a prefix of the history and
// a deletion all or nothing; and that uploads, reverts and deletions work again once 4·H have
// passed since the kill.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "registry/support/registry_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono;
constexpr int kHeartbeatMs = 100;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;
};

Child Spawn(const std::vector<std::string>& args) {
  Child c;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads until the text holds `marker` (true) or the stream ends or the time runs out.
bool ReadUntil(Child& c, std::string_view marker, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (c.buffered.find(marker) == std::string::npos) {
    int left = int(duration_cast<milliseconds>(end - steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    c.buffered.append(buf, size_t(n));
  }
  return true;
}

int Wait(Child& c) {
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  // What is left in the pipe.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) c.buffered.append(buf, size_t(n));
  ::close(c.out);
  return st;
}

const std::string kDriver = std::string(KOVA_BINARY_DIR) + "/tests/registry/crash/registry_crash_driver";

class Crash : public ::testing::TestWithParam<const char*> {};

TEST_P(Crash, KilledAtRandomMomentsLeavesAConsistentStore) {
  const std::string scenario = GetParam();
  registrytest::TempDir base;
  std::string h = std::to_string(kHeartbeatMs);
  std::mt19937 rng(std::random_device{}());

  // One run without a kill measures how long the operation takes.
  int64_t opUs = 0;
  {
    Child c = Spawn({kDriver, base.path(), h, "run", scenario});
    ASSERT_TRUE(ReadUntil(c, "READY", seconds(60))) << c.buffered;
    auto start = steady_clock::now();
    ASSERT_TRUE(ReadUntil(c, "DONE", seconds(60))) << c.buffered;
    opUs = duration_cast<microseconds>(steady_clock::now() - start).count();
    ASSERT_EQ(Wait(c), 0) << c.buffered;
  }
  int midOp = 0, runs = 0;
  while (midOp < 30) {
    ASSERT_LT(runs, 150) << "too few kills landed during the operation";
    ++runs;
    Child c = Spawn({kDriver, base.path(), h, "run", scenario});
    ASSERT_TRUE(ReadUntil(c, "READY ", seconds(60))) << c.buffered;
    ASSERT_TRUE(ReadUntil(c, "\n", seconds(5)));
    int pre = std::stoi(c.buffered.substr(c.buffered.find("READY ") + 6));
    std::uniform_int_distribution<int64_t> delay(0, opUs);
    std::this_thread::sleep_for(microseconds(delay(rng)));
    ::kill(c.pid, SIGKILL);
    int64_t killNs = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    int st = Wait(c);
    ASSERT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << c.buffered;
    if (c.buffered.find("DONE") == std::string::npos) ++midOp;

    Child check = Spawn({kDriver, base.path(), h, "check", scenario, std::to_string(pre), std::to_string(killNs)});
    int cst = Wait(check);
    ASSERT_TRUE(WIFEXITED(cst) && WEXITSTATUS(cst) == 0)
        << "after kill " << runs << " (" << scenario << "): " << check.buffered;
  }
  std::printf("%s: %d kills, %d during the operation (about %lld us long)\n", scenario.c_str(), runs, midOp,
              static_cast<long long>(opUs));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Crash, ::testing::Values("upload", "revert", "delete"));

}  // namespace
