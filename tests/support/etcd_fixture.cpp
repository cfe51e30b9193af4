/*
 * Runs real etcd processes on loopback ports for tests and hands out clients for them. A start
 * picks ports, a directory and a unique name, builds the full command line in args_, forks through
 * Launch and then polls through WaitReady until the member answers under that name. A cluster does
 * the same in separate passes, because its members must know each other before any of them runs.
 * pid_ is the shared state: it is positive while there is a child to signal or reap, and it goes
 * back to -1 as soon as the child has been reaped.
 */
#include "support/etcd_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using platform::etcd::Client;
using platform::etcd::ClientConfig;

// A port that was free a moment ago. The kernel may hand the same port out again once the
// probe socket is closed, so the ports this process got recently are not handed out twice:
// a cluster asks for several at once, before any member binds them.
int FreePort() {
  static std::mutex mu;
  static std::deque<int> recent;
  std::lock_guard lk(mu);
  // A port that is still in the recent list is drawn again, up to 100 times. After that a repeat
  // is accepted, so the loop ends even when the kernel keeps offering the same few ports.
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    if (attempt < 100 && std::find(recent.begin(), recent.end(), port) != recent.end()) continue;
    recent.push_back(port);
    // Only the last 256 ports are remembered, so older ones become usable again in a long test
    // run.
    if (recent.size() > 256) recent.pop_front();
    return port;
  }
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // fd stays open on purpose
}

std::string MakeTempDir(const std::string& tag) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  // On failure the result is an empty string, which RemoveTree ignores.
  std::string tmpl = (fs::temp_directory_path() / ("kova-" + tag + "-XXXXXX")).string();
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, which matters because
  // ~EtcdServer calls this.
  if (!dir.empty()) fs::remove_all(dir, ec);
}

namespace {

// The process id separates test programs that run at once, the counter separates calls within one
// program, and the random part covers a reused process id. The third call in process 4242 gives
// "fx4242-2-" followed by a number from 0 to 99999.
std::string UniqueName() {
  static std::atomic<int> n{0};
  std::random_device rd;
  std::ostringstream s;
  s << "fx" << ::getpid() << "-" << n++ << "-" << (rd() % 100000);
  return s.str();
}

// Returns at most the last 2000 bytes of the log for an error message, or an empty string when the
// file can't be read.
std::string Tail(const std::string& file) {
  std::ifstream f(file);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

std::string EtcdServer::client_url() const { return scheme_ + "://" + endpoint_; }

std::unique_ptr<EtcdServer> EtcdServer::Start(const EtcdOptions& opt, std::string* error) {
  // A port can be taken by someone else between FreePort and etcd's own bind, so each of the three
  // attempts uses a new object with new ports, name and directory. *error holds the last failure,
  // and may be set even when a later attempt succeeds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<EtcdServer> s(new EtcdServer());
    s->opt_ = opt;
    s->name_ = UniqueName();
    s->root_dir_ = MakeTempDir("etcd");
    s->data_dir_ = s->root_dir_ + "/data";
    s->log_file_ = s->root_dir_ + "/etcd.log";
    s->client_port_ = FreePort();
    s->peer_port_ = FreePort();
    // Must come before args_ is built, since client_url() reads scheme_. Peer traffic stays on
    // plain http either way.
    if (opt.tls) s->scheme_ = "https";
    s->endpoint_ = "127.0.0.1:" + std::to_string(s->client_port_);
    std::string peer = "http://127.0.0.1:" + std::to_string(s->peer_port_);
    s->args_ = {"/usr/bin/etcd",
                "--name", s->name_,
                "--data-dir", s->data_dir_,
                "--listen-client-urls", s->client_url(),
                "--advertise-client-urls", s->client_url(),
                "--listen-peer-urls", peer,
                "--initial-advertise-peer-urls", peer,
                "--initial-cluster", s->name_ + "=" + peer,
                "--initial-cluster-state", "new",
                "--initial-cluster-token", s->name_,
                "--log-level", "warn",
                "--logger", "zap"};
    if (opt.tls) {
      s->args_.insert(s->args_.end(), {"--cert-file", opt.tls->cert_file, "--key-file", opt.tls->key_file});
      if (opt.tls->client_cert_auth)
        s->args_.insert(s->args_.end(), {"--client-cert-auth", "--trusted-ca-file", opt.tls->ca_file});
    }
    s->args_.insert(s->args_.end(), opt.extra_args.begin(), opt.extra_args.end());
    std::string err;
    if (s->Launch(&err) && s->WaitReady(&err, 30000)) return s;
    if (error) *error = err;
    s->Stop();
  }
  return nullptr;
}

// Success means only that the fork worked. If the exec fails, the child exits with 127 and
// WaitReady reports it as an early exit.
bool EtcdServer::Launch(std::string* error) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will ever come. The changed
    // parent id shows this, and the child leaves instead of living on alone.
    if (::getppid() != parent) ::_exit(127);
    // A process group of its own, whose parent (the test) stays in another group of the
    // session: the group never turns orphaned while the test runs, so a member stopped by
    // Pause is not sent the hang-up the kernel sends to stopped members of a group that turns
    // orphaned (as the test's own group does when the shell that started it exits first).
    ::setpgid(0, 0);
    // Append mode keeps the output from before a Restart in the same log.
    int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  return true;
}

bool EtcdServer::WaitReady(std::string* error, int timeout_ms) {
  ClientConfig cfg;
  cfg.endpoints = {endpoint_};
  if (opt_.tls) {
    auto t = platform::etcd::TlsConfig::FromFiles(opt_.tls->ca_file, opt_.tls->client_cert_auth ? opt_.tls->cert_file : "",
                                                  opt_.tls->client_cert_auth ? opt_.tls->key_file : "");
    if (t) cfg.tls = *t;
  }
  auto c = Client::New(cfg);
  if (!c) {
    *error = c.error().text();
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // Checked on every round, so a child that dies at once is reported with its log instead of
    // using up the whole timeout. The call also reaps it, and clearing pid_ keeps Stop from
    // signalling a process id that may have been reused.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "etcd exited early: " + Tail(log_file_);
      (*c)->Close();
      return false;
    }
    auto o = platform::etcd::CallOptions::WithTimeout(platform::Duration(std::chrono::milliseconds(500)));
    auto status = (*c)->Status(endpoint_, o);
    if (status) {
      // The member answering must be ours: same member id under our unique name.
      auto ml = (*c)->MemberList(o);
      // When the member list can't be read yet, the loop simply tries again. Once it is read, a
      // mismatch is final, because waiting would not turn another server into this child.
      if (ml) {
        for (const auto& m : ml->members)
          if (m.ID == status->header.member_id && m.name == name_) {
            (*c)->Close();
            return true;
          }
        *error = "the server on " + endpoint_ + " is not the child this fixture started";
        (*c)->Close();
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (*c)->Close();
  *error = "etcd did not answer in time: " + Tail(log_file_);
  return false;
}

EtcdServer::~EtcdServer() {
  // The process has to be gone before its directory is removed, or it could still be writing
  // there.
  Stop();
  RemoveTree(root_dir_);
}

// SIGCONT goes first because a member stopped by Pause would leave SIGTERM pending and run into
// the SIGKILL. The loop allows 100 waits of 50 ms. Calling this again, or after the child was
// reaped, does nothing.
void EtcdServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

namespace {
// Reads the scheduler state letter of a process ('T' once stopped).
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // search is for the last one. In "812 (etcd) S 1" it is at index 9 and the state letter at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}
}  // namespace

void EtcdServer::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal stops the threads asynchronously: wait until the process is stopped, so that
  // no request sent after Pause is still answered.
  auto all_stopped = [&] {
    std::error_code ec;
    // Each thread has its own state, and one that still runs could answer a request. A thread
    // whose stat line can't be read counts as not stopped, so the check is repeated.
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      pid_t tid = std::atoi(t.path().filename().c_str());
      std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/stat");
      std::string line;
      std::getline(f, line);
      auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    }
    return true;
  };
  // Bounded to 200 waits of 10 ms, about 2 seconds, after which Pause returns whatever the state.
  for (int i = 0; i < 200 && (ProcState(pid_) != 'T' || !all_stopped()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
void EtcdServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

bool EtcdServer::Restart(std::string* error) {
  Stop();
  // A restarted member joins its existing data: the cluster state flag no longer matters.
  std::string err;
  // args_ is reused unchanged, so ports, name and data directory stay the same. Unlike Start,
  // there is only one attempt and no move to other ports.
  bool ok = Launch(&err) && WaitReady(&err, 30000);
  if (!ok && error) *error = err;
  return ok;
}

platform::Result<std::shared_ptr<Client>> EtcdServer::NewClient(const std::string& user,
                                                                 const std::string& password) const {
  ClientConfig cfg;
  cfg.endpoints = {endpoint_};
  cfg.username = user;
  cfg.password = password;
  cfg.dial_timeout = platform::Duration(std::chrono::seconds(5));
  if (opt_.tls) {
    // The certificate and key are passed only when the server demands client certificates;
    // otherwise the client just gets the CA file.
    auto t = platform::etcd::TlsConfig::FromFiles(opt_.tls->ca_file, opt_.tls->client_cert_auth ? opt_.tls->cert_file : "",
                                                  opt_.tls->client_cert_auth ? opt_.tls->key_file : "");
    if (!t) return std::unexpected(t.error());
    cfg.tls = *t;
  }
  return Client::New(cfg);
}

// Members keep default options, so they serve plain http. On failure the null return destroys the
// cluster object, which stops the members already launched and removes their directories.
std::unique_ptr<EtcdCluster> EtcdCluster::Start(int n, std::string* error) {
  auto c = std::make_unique<EtcdCluster>();
  std::string token = UniqueName();
  std::string initial;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<EtcdServer> s(new EtcdServer());
    s->name_ = token + "-m" + std::to_string(i);
    s->root_dir_ = MakeTempDir("etcdc");
    s->data_dir_ = s->root_dir_ + "/data";
    s->log_file_ = s->root_dir_ + "/etcd.log";
    s->client_port_ = FreePort();
    s->peer_port_ = FreePort();
    s->endpoint_ = "127.0.0.1:" + std::to_string(s->client_port_);
    if (!initial.empty()) initial += ",";
    initial += s->name_ + "=http://127.0.0.1:" + std::to_string(s->peer_port_);
    c->members.push_back(std::move(s));
  }
  for (auto& s : c->members) {
    std::string peer = "http://127.0.0.1:" + std::to_string(s->peer_port_);
    s->args_ = {"/usr/bin/etcd",
                "--name", s->name_,
                "--data-dir", s->data_dir_,
                "--listen-client-urls", s->client_url(),
                "--advertise-client-urls", s->client_url(),
                "--listen-peer-urls", peer,
                "--initial-advertise-peer-urls", peer,
                "--initial-cluster", initial,
                "--initial-cluster-state", "new",
                "--initial-cluster-token", token,
                "--log-level", "warn",
                "--logger", "zap"};
    std::string err;
    if (!s->Launch(&err)) {
      if (error) *error = err;
      return nullptr;
    }
  }
  // Waiting starts only after all members are launched: a new cluster needs a majority to elect a
  // leader, so waiting for the first one alone could time out.
  for (auto& s : c->members) {
    std::string err;
    if (!s->WaitReady(&err, 30000)) {
      if (error) *error = err;
      return nullptr;
    }
  }
  return c;
}

std::vector<std::string> EtcdCluster::endpoints() const {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m->endpoint());
  return out;
}

}  // namespace testsupport
