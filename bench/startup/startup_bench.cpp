// Start-up time of the standalone controller: from exec to the first answer of
// GET /queue/v1/status, with a fresh and with a reused data directory, against Debian's etcd
// alone, started with the same settings (the same command line the controller gives its
// child), from exec to the first answer of a linearizable read. Both are polled every 5 ms.
// The controller's figure is also given less its fixed 5-second pause after the store is up;
// the goal is at most 1.25 times the bare etcd time.
//
//   kova_bench_startup [rounds]     (default 5; the median of the rounds is reported)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "etcdrunner/etcdrunner.hpp"
#include "platform/etcd/client.hpp"
#include "support/etcd_fixture.hpp"
#include "support/test_paths.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";
constexpr double kPause = 5.0;  // the controller's fixed pause after its store is up

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void StopAndWait(pid_t pid) {
  kill(pid, SIGTERM);
  int st;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// One HTTP/1.1 GET on a fresh connection; true on status 200.
bool HttpOK(int port, const char* path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET ";
    req += path;
    req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      char buf[64] = {};
      ssize_t n = read(fd, buf, sizeof buf - 1);
      ok = n >= 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  close(fd);
  return ok;
}

struct Ports {
  int client = testsupport::FreePort();
  int peer = testsupport::FreePort();
  std::string c() const { return "http://127.0.0.1:" + std::to_string(client); }
  std::string p() const { return "http://127.0.0.1:" + std::to_string(peer); }
};

etcdrunner::ETCDServerConfig StoreConfig(const Ports& ports, const std::string& dir) {
  etcdrunner::ETCDServerConfig cfg;
  cfg.Name = "kova-etcd";
  cfg.Dir = dir;
  (void)cfg.LCUrls.Set(ports.c());
  (void)cfg.ACUrls.Set(ports.c());
  (void)cfg.LPUrls.Set(ports.p());
  (void)cfg.APUrls.Set(ports.p());
  cfg.InitialCluster = "kova-etcd=" + ports.p();
  cfg.InitialClusterToken = "etcd-server";
  cfg.ClusterState = "new";
  cfg.AutoCompactionRetention = "30m";
  cfg.AutoCompactionMode = "periodic";
  return cfg;
}

// Seconds from exec of bare etcd to its first linearizable read.
double BareEtcd(const Ports& ports, const std::string& dir, const std::string& log) {
  auto t0 = Clock::now();
  pid_t pid = Spawn(etcdrunner::Args(StoreConfig(ports, dir)), log);
  // As the controller does: a client is made once the port accepts connections, and made
  // again after a failed read, so that no reconnect back-off delays the next one.
  platform::etcd::ClientConfig cc;
  cc.endpoints = {"127.0.0.1:" + std::to_string(ports.client)};
  double secs = -1;
  while (Clock::now() - t0 < 60s) {
    if (Accepts(ports.client)) {
      auto client = platform::etcd::Client::New(cc);
      platform::etcd::RangeRequest r;
      r.key = "health";
      r.count_only = true;
      bool ok = client && (*client)->Range(r, platform::etcd::CallOptions::WithTimeout(platform::Duration(1s)));
      if (client) (*client)->Close();
      if (ok) {
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  StopAndWait(pid);
  return secs;
}

// Seconds the controller's store runner takes, in this process, from its start to its return.
double Runner(const Ports& ports, const std::string& dir) {
  auto t0 = Clock::now();
  auto st = etcdrunner::EmbeddedETCD(StoreConfig(ports, dir));
  double secs = st ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
  etcdrunner::StopEmbeddedETCD();
  return secs;
}

// Seconds from exec of the standalone controller to its first queue status answer.
double Controller(const Ports& ports, const std::string& dir, const std::string& work, const std::string& log) {
  int http = testsupport::FreePort();
  std::vector<std::string> args = {kBin,
                                   "-standalone",
                                   "-allow-empty-registry",
                                   "-listen_addr=127.0.0.1:" + std::to_string(http),
                                   "-data-dir=" + dir,
                                   "-listen-client-urls=" + ports.c(),
                                   "-advertise-client-urls=" + ports.c(),
                                   "-listen-peer-urls=" + ports.p(),
                                   "-initial-advertise-peer-urls=" + ports.p(),
                                   "-initial-cluster=kova-etcd=" + ports.p(),
                                   "-etcd-endpoints=127.0.0.1:" + std::to_string(ports.client),
                                   "-log_dir=" + work};
  auto t0 = Clock::now();
  pid_t pid = Spawn(args, log);
  double secs = -1;
  while (Clock::now() - t0 < 90s) {
    if (HttpOK(http, "/queue/v1/status")) {
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  StopAndWait(pid);
  return secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string work = testsupport::MakeTempDir("startup-bench");
  std::string log = work + "/children.log";
  std::vector<double> etcdFresh, etcdReused, ctlFresh, ctlReused, runFresh, runReused;
  for (int i = 0; i < rounds; ++i) {
    // Alternate the two, each on its own data directory, fresh then reused.
    {
      Ports p;
      std::string dir = work + "/etcd-" + std::to_string(i);
      etcdFresh.push_back(BareEtcd(p, dir, log));
      etcdReused.push_back(BareEtcd(p, dir, log));
    }
    {
      Ports p;
      std::string dir = work + "/run-" + std::to_string(i);
      runFresh.push_back(Runner(p, dir));
      runReused.push_back(Runner(p, dir));
    }
    {
      Ports p;
      std::string dir = work + "/ctl-" + std::to_string(i);
      ctlFresh.push_back(Controller(p, dir, work, log));
      ctlReused.push_back(Controller(p, dir, work, log));
    }
    std::printf("round %d: etcd fresh %.3fs reused %.3fs | store runner fresh %.3fs reused %.3fs | controller fresh "
                "%.3fs reused %.3fs\n",
                i + 1, etcdFresh.back(), etcdReused.back(), runFresh.back(), runReused.back(), ctlFresh.back(),
                ctlReused.back());
    std::fflush(stdout);
  }
  bool failed = false;
  auto report = [&](const char* what, const std::vector<double>& ctl, const std::vector<double>& etcd) {
    double c = Median(ctl), e = Median(etcd);
    if (c < 0 || e < 0) failed = true;
    double net = c - kPause;
    std::printf("%s data directory: controller %.3fs (%.3fs less the 5s pause), etcd alone %.3fs, ratio %.2f "
                "(goal <= 1.25)\n",
                what, c, net, e, e > 0 ? net / e : 0.0);
  };
  std::printf("median of %d rounds, exec to first answer\n", rounds);
  report("fresh", ctlFresh, etcdFresh);
  report("reused", ctlReused, etcdReused);
  std::printf("the controller's store runner alone (in this process, start to ready): fresh %.3fs, reused %.3fs\n",
              Median(runFresh), Median(runReused));
  testsupport::RemoveTree(work);
  return failed ? 1 : 0;
}
