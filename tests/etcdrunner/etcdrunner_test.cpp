// The standalone store server: URL lists, the flag mapping, and the supervised etcd child
// (ready wait, failed starts, death with the controller, hang-up kept away).
#include "etcdrunner/etcdrunner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "platform/etcd/client.hpp"
#include "support/etcd_fixture.hpp"

// Checks URL list parsing and flag building as plain values, then starts etcd processes through
// EmbeddedETCD on free ports with temporary data directories. Config supplies the single-member
// setup that the tests adjust. The runner holds one child at a time, which ChildPid names and
// StopEmbeddedETCD ends, so the fixture stops it after each test. The last test needs a controller
// it can kill, so it runs this same binary again as RunnerHelper.Run, passing the directory and
// ports in environment variables and reading the server's pid back from a file.
extern char** environ;

namespace etcdrunner {
namespace {

using namespace std::chrono_literals;

TEST(URLs, SetSplitsAtEveryCommaAndKeepsTheListOnError) {
  struct Case {
    std::string text;
    std::vector<std::string> hosts;  // empty with error set
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:2379", {"127.0.0.1:2379"}, ""},
      {"http://a:1,,http://b:2", {"a:1", "", "b:2"}, ""},
      {"", {""}, ""},
      {"http://0.0.0.0:2380,https://[::1]:2381", {"0.0.0.0:2380", "[::1]:2381"}, ""},
      {":2379", {}, "parse \":2379\": missing protocol scheme"},
      {"http://a:1,http://b:x", {}, "parse \"http://b:x\": invalid port \":x\" after host"},
      {"http://[::1:2379", {}, "parse \"http://[::1:2379\": missing ']' in host"},
      {"http://a%zz", {}, "parse \"http://a%zz\": invalid URL escape \"%zz\""},
      {"http://a b:1", {}, "parse \"http://a b:1\": invalid character \" \" in host name"},
      {"127.0.0.1:2379", {}, "parse \"127.0.0.1:2379\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    URLs u;
    ASSERT_TRUE(u.Set("http://keep:1"));
    auto s = u.Set(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.text << ": " << s.error().text();
      std::vector<std::string> hosts;
      for (auto& x : u.list) hosts.push_back(x.Host);
      EXPECT_EQ(hosts, c.hosts) << c.text;
      EXPECT_EQ(u.String(), c.text);
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().text(), c.error);
      ASSERT_EQ(u.list.size(), 1u);
      EXPECT_EQ(u.list[0].Host, "keep:1");
    }
  }
}

ETCDServerConfig Config(const std::string& dir, int client_port, int peer_port) {
  ETCDServerConfig cfg;
  cfg.Name = "kova-etcd";
  // A subdirectory that does not exist yet, so a test can tell from its absence that no member
  // ever ran.
  cfg.Dir = dir + "/etcd-data";
  std::string client = "http://127.0.0.1:" + std::to_string(client_port);
  std::string peer = "http://127.0.0.1:" + std::to_string(peer_port);
  cfg.LCUrls.Set(client);
  cfg.ACUrls.Set(client);
  cfg.LPUrls.Set(peer);
  cfg.APUrls.Set(peer);
  // etcd refuses to start unless this list holds its own name with the advertised peer URL, so the
  // name here must change together with cfg.Name and the peer port.
  cfg.InitialCluster = "kova-etcd=" + peer;
  cfg.InitialClusterToken = "etcd-server";
  cfg.ClusterState = "new";
  cfg.AutoCompactionRetention = "30m";
  cfg.AutoCompactionMode = "periodic";
  return cfg;
}

// Nothing is started here, so the ports 1 and 2 are only text. The vectors are compared whole: the
// order of the flags counts, and the binary's path comes first as argv[0].
TEST(Args, MapsEverySettingToItsFlag) {
  auto cfg = Config("/d", 1, 2);
  cfg.EtcdBinary = "/opt/etcd";
  std::vector<std::string> want = {"/opt/etcd",
                                   "--name=kova-etcd",
                                   "--data-dir=/d/etcd-data",
                                   "--listen-client-urls=http://127.0.0.1:1",
                                   "--advertise-client-urls=http://127.0.0.1:1",
                                   "--listen-peer-urls=http://127.0.0.1:2",
                                   "--initial-advertise-peer-urls=http://127.0.0.1:2",
                                   "--initial-cluster=kova-etcd=http://127.0.0.1:2",
                                   "--initial-cluster-token=etcd-server",
                                   "--initial-cluster-state=new",
                                   "--auto-compaction-retention=30m",
                                   "--auto-compaction-mode=periodic"};
  EXPECT_EQ(Args(cfg), want);
  EXPECT_EQ(ETCDServerConfig{}.EtcdBinary, "/usr/bin/etcd");
}

// Helper process: plays the controller. Starts the server, writes the child's pid, handles
// SIGHUP as the controller does (re-reading its ini file), and waits to be killed.
volatile sig_atomic_t hups = 0;
// In an ordinary run of the binary the directory variable is unset and this test skips itself;
// otherwise it would block the run forever in its final loop.
TEST(RunnerHelper, Run) {
  const char* dir = std::getenv("KOVA_RUNNER_DIR");
  if (!dir) GTEST_SKIP() << "helper process only";
  struct sigaction sa {};
  // Without a handler SIGHUP would end this process. Exec resets caught signals to their default
  // action, so the server cannot inherit its resistance to hang-ups from here.
  sa.sa_handler = [](int) { hups = hups + 1; };
  sigaction(SIGHUP, &sa, nullptr);
  auto cfg = Config(dir, std::atoi(std::getenv("KOVA_RUNNER_CPORT")), std::atoi(std::getenv("KOVA_RUNNER_PPORT")));
  auto s = EmbeddedETCD(cfg);
  ASSERT_TRUE(s) << s.error().text();
  {
    // The file doubles as the ready signal, since it is written only after EmbeddedETCD succeeded.
    // The temporary stream closes at the end of the statement, so the pid is on disk before the
    // endless wait.
    std::ofstream(std::string(dir) + "/child.pid") << ChildPid() << "\n";
  }
  while (true) ::pause();
}

// The returned pid is also the id of the new process group, so the caller can signal the whole
// group with kill(-pid). The caller must kill and reap the process, which never ends by itself.
pid_t SpawnController(const std::string& dir, int cport, int pport) {
  std::vector<std::string> env_s = {"KOVA_RUNNER_DIR=" + dir, "KOVA_RUNNER_CPORT=" + std::to_string(cport),
                                    "KOVA_RUNNER_PPORT=" + std::to_string(pport)};
  for (char** e = environ; *e; ++e) env_s.push_back(*e);
  // Pointers are taken only once env_s is complete, because a growing vector moves its strings and
  // would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The filter keeps the new process from running the whole suite, which would spawn controllers
  // again.
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=RunnerHelper.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, as a shell job
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A zombie counts as dead, which a probe with kill(pid, 0) would miss. The command name may itself
// contain a parenthesis, so the search is for the last one: in "42 (etcd) S 1" it is at index 8
// and the state at index 10.
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Uses a write rather than a bare connection, because a write succeeds only when the member has a
// leader and can commit.
bool Answers(int port) {
  platform::etcd::ClientConfig cc;
  cc.endpoints = {"127.0.0.1:" + std::to_string(port)};
  auto c = platform::etcd::Client::New(cc);
  if (!c) return false;
  bool ok = (*c)->Put(platform::etcd::PutRequest{.key = "k", .value = "v"},
                      platform::etcd::CallOptions::WithTimeout(platform::Duration(5s)))
                .has_value();
  (*c)->Close();
  return ok;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("runner"); }
  void TearDown() override {
    // Comes before the directory is removed, as a running server still writes there. It also runs
    // after tests that have no child left.
    StopEmbeddedETCD();
    testsupport::RemoveTree(dir_);
  }
  std::string dir_;
};

TEST_F(RunnerTest, StartsAnswersAndClientsConnect) {
  int cport = testsupport::FreePort(), pport = testsupport::FreePort();
  testing::internal::CaptureStdout();
  auto s = EmbeddedETCD(Config(dir_, cport, pport));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(out, "ev:  {}\n");
  pid_t child = ChildPid();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Answers(cport));
  // The member is the one configured: its name and data directory.
  platform::etcd::ClientConfig cc;
  cc.endpoints = {"127.0.0.1:" + std::to_string(cport)};
  auto c = platform::etcd::Client::New(cc);
  ASSERT_TRUE(c);
  auto ml = (*c)->MemberList(platform::etcd::CallOptions::WithTimeout(platform::Duration(5s)));
  ASSERT_TRUE(ml);
  ASSERT_EQ(ml->members.size(), 1u);
  EXPECT_EQ(ml->members[0].name, "kova-etcd");
  (*c)->Close();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/etcd-data/member"));
  // A second start while it runs is refused.
  EXPECT_FALSE(EmbeddedETCD(Config(dir_, cport, pport)));
  StopEmbeddedETCD();
  // Checked without any wait, so StopEmbeddedETCD must not return before the child has ended.
  EXPECT_FALSE(Alive(child));
}

TEST_F(RunnerTest, UnexpectedExitIsReportedAndAStopIsNot) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  SetUnexpectedExitHandler([&](const std::string& why) {
    std::lock_guard lk(mu);
    reports.push_back(why);
    cv.notify_all();
  });
  // An ordered stop is no report.
  int cport = testsupport::FreePort(), pport = testsupport::FreePort();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(EmbeddedETCD(Config(dir_, cport, pport)));
  StopEmbeddedETCD();
  // The member killed from outside is.
  ASSERT_TRUE(EmbeddedETCD(Config(dir_, cport, pport)));
  testing::internal::GetCapturedStdout();
  pid_t child = ChildPid();
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  {
    // The predicate also covers a report that arrived before the wait began.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !reports.empty(); }));
  }
  // The handler refers to locals of this test, so it must be gone before they are destroyed; the
  // fixture calls the runner once more afterwards.
  SetUnexpectedExitHandler(nullptr);
  std::lock_guard lk(mu);
  // Had the ordered stop been reported too, there would be two entries.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("etcd server exited (signal 9)", 0), 0u) << reports[0];
}

TEST_F(RunnerTest, PortInUseIsAFailedStart) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  int cport = ntohs(a.sin_port);
  // Must run while the busy socket is still open, or the port would be free again.
  auto s = EmbeddedETCD(Config(dir_, cport, testsupport::FreePort()));
  ::close(busy);
  ASSERT_FALSE(s);
  // Found before the member starts: another server there would answer in its place.
  EXPECT_EQ(s.error().text(), "listen tcp 127.0.0.1:" + std::to_string(cport) + ": bind: address already in use");
  EXPECT_EQ(ChildPid(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/etcd-data"));
}

TEST_F(RunnerTest, MissingBinaryAndNeverReadyAreFailedStarts) {
  auto cfg = Config(dir_, testsupport::FreePort(), testsupport::FreePort());
  cfg.EtcdBinary = dir_ + "/no-such-etcd";
  auto s = EmbeddedETCD(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "fork/exec " + cfg.EtcdBinary + ": No such file or directory");

  // A second member that never joins: no leader, never ready; the wait is bounded.
  int pport = testsupport::FreePort();
  cfg = Config(dir_, testsupport::FreePort(), pport);
  // A cluster of two needs both votes to elect a leader, and nothing is started on the second
  // port.
  cfg.InitialCluster = "kova-etcd=http://127.0.0.1:" + std::to_string(pport) +
                       ",absent=http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  cfg.ReadyTimeout = platform::Duration(3s);
  s = EmbeddedETCD(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "etcd server was not ready within 3s");
  // The member did start in this case, so giving up on it must also clear it away.
  EXPECT_EQ(ChildPid(), 0);
}

TEST_F(RunnerTest, ChildDiesWithControllerAndIgnoresHangUp) {
  int cport = testsupport::FreePort(), pport = testsupport::FreePort();
  pid_t ctl = SpawnController(dir_, cport, pport);
  ASSERT_GT(ctl, 0);
  pid_t child = 0;
  for (int i = 0; i < 300 && child == 0; ++i) {
    std::ifstream f(dir_ + "/child.pid");
    // A missing or still empty file fails the read, and the loop tries again for up to 300 times
    // 100 ms, or 30 seconds.
    if (!(f >> child)) {
      child = 0;
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_GT(child, 0) << "the controller did not start the server";
  // A hang-up sent to the controller's process group (as a closing terminal does) reaches
  // the controller, not the server, which runs in a group of its own.
  ASSERT_EQ(::kill(-ctl, SIGHUP), 0);
  // Signals act asynchronously; checking at once could find a process alive that is about to die.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Alive(ctl));
  EXPECT_TRUE(Alive(child));
  EXPECT_TRUE(Answers(cport));
  // The server ignores a hang-up sent to it directly as well.
  ASSERT_EQ(::kill(child, SIGHUP), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Alive(child));

  // SIGKILL cannot be caught, so the controller gets no chance to stop the server itself.
  ASSERT_EQ(::kill(ctl, SIGKILL), 0);
  int st = 0;
  ::waitpid(ctl, &st, 0);
  bool gone = false;
  // The server is not a child of this process and cannot be waited for, so its end is polled for
  // up to 10 seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !Alive(child);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the server outlived the controller";
  if (!gone) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace etcdrunner
