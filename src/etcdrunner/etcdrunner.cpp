/*
 * Parses the URL lists of the server's configuration, turns that configuration into an etcd
 * command line, and runs etcd as one supervised child process. A start checks that the listen
 * addresses are free, hands the fork to a supervisor thread, then probes the member until a read
 * succeeds. The supervisor relays the child's output, reaps it, and publishes the exit in a
 * process-wide record that starting, stopping and pid queries share under its mutex. An exit
 * before readiness is returned to the starter; a later one that nobody asked for goes to the
 * registered handler.
 */
#include "etcdrunner/etcdrunner.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/etcd/client.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/sys/sys.hpp"

namespace etcdrunner {

using platform::Result;
using platform::Status;

namespace {

platform::Error ParseError(std::string_view text, std::string_view reason) {
  return platform::Error(platform::Sprintf("parse %q: %s", std::string(text), std::string(reason)));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks %-escapes; returns the reason of the first bad one.
std::string CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two hex digits after the percent sign: for "%4", i + 2 is 2 and equals the
    // size, so it is refused. The text quoted is cut to at most three characters.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return platform::Sprintf("invalid URL escape %q", bad);
    }
    // Steps over the two digits; the loop's own increment steps over the percent sign.
    i += 2;
  }
  return {};
}

// Returns the reason the host is refused, or an empty string when it is accepted. An empty host is
// accepted.
std::string CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      // After the bracket only a colon and digits may follow: "[::1]:2379" leaves ":2379". A colon
      // with no digits passes as an empty port.
      bool ok = rest.front() == ':';
      for (size_t i = 1; ok && i < rest.size(); ++i) ok = std::isdigit(static_cast<unsigned char>(rest[i]));
      if (!ok) return platform::Sprintf("invalid port %q after host", std::string(rest));
    }
    return {};
  }
  // The last colon starts the port, and the piece keeps that colon, so the digit check begins at
  // index 1.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    for (size_t i = 1; i < port.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(port[i])))
        return platform::Sprintf("invalid port %q after host", std::string(port));
  }
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to non-ASCII characters in UTF-8 and pass unexamined.
    if (std::isalnum(u) || u >= 0x80) continue;
    if (std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos) continue;
    return platform::Sprintf("invalid character %q in host name", std::string(1, c));
  }
  return {};
}

}  // namespace

// Splits a URL into scheme, host and path. Text keeps the input whole, while the fragment, query
// and user part are cut off and stored nowhere else. An empty input or "*" gives a URL with only
// Text set, not an error.
Result<URL> ParseURL(std::string_view text) {
  URL u;
  u.Text = std::string(text);
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::unexpected(ParseError(text, "net/url: invalid control character in URL"));
  }
  std::string_view rest = text;
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (rest.empty() || rest == "*") return u;
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // A character outside the scheme's set ends the scan with no scheme found, and so does a
    // leading digit, plus, minus or dot.
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(ParseError(text, "missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // "localhost:2379" ends here: "localhost" is taken as the scheme and "2379" does not start with
  // a slash, so Host and Path stay empty.
  if (!u.Scheme.empty() && (rest.empty() || rest.front() != '/')) return u;  // opaque
  if (u.Scheme.empty()) {
    auto slash = rest.find('/');
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return std::unexpected(ParseError(text, "first path segment in URL cannot contain colon"));
  }
  if (rest.substr(0, 2) == "//" && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    if (auto r = CheckEscapes(auth); !r.empty()) return std::unexpected(ParseError(text, r));
    if (auto r = CheckHost(auth); !r.empty()) return std::unexpected(ParseError(text, r));
    u.Host = std::string(auth);
    rest = path;
  }
  if (auto r = CheckEscapes(rest); !r.empty()) return std::unexpected(ParseError(text, r));
  u.Path = std::string(rest);
  return u;
}

// Parses a comma-separated list. The pieces gather in a local vector, so a bad one leaves the
// previous list untouched. Empty text yields one empty URL, not an empty list.
Status URLs::Set(std::string_view text) {
  std::vector<URL> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto u = ParseURL(piece);
    if (!u) return std::unexpected(u.error());
    out.push_back(std::move(*u));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  list = std::move(out);
  return platform::ok();
}

std::string URLs::String() const {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ",";
    s += list[i].String();
  }
  return s;
}

// The first element is both the path that execv runs and the child's argv[0].
std::vector<std::string> Args(const ETCDServerConfig& cfg) {
  return {cfg.EtcdBinary,
          "--name=" + cfg.Name,
          "--data-dir=" + cfg.Dir,
          "--listen-client-urls=" + cfg.LCUrls.String(),
          "--advertise-client-urls=" + cfg.ACUrls.String(),
          "--listen-peer-urls=" + cfg.LPUrls.String(),
          "--initial-advertise-peer-urls=" + cfg.APUrls.String(),
          "--initial-cluster=" + cfg.InitialCluster,
          "--initial-cluster-token=" + cfg.InitialClusterToken,
          "--initial-cluster-state=" + cfg.ClusterState,
          "--auto-compaction-retention=" + cfg.AutoCompactionRetention,
          "--auto-compaction-mode=" + cfg.AutoCompactionMode};
}

namespace {

// The supervised child: its pid, the thread that relays its output and reaps it, and the
// last lines it wrote (the reason of an early exit).
struct Child {
  // Guards every field but the supervisor thread handle. That handle is used without the lock,
  // because the thread needs the lock to finish, so EmbeddedETCD and StopEmbeddedETCD must not run
  // at the same time.
  std::mutex mu;
  std::condition_variable cv;
  // Keeps its old value after the child ends; the exited flag tells whether it still names a live
  // child.
  pid_t pid = 0;
  bool exited = false;
  int status = 0;
  std::string tail;
  std::thread supervisor;
  bool serving = false;   // EmbeddedETCD reported the member ready
  bool stopping = false;  // StopEmbeddedETCD was asked to end it
  std::function<void(const std::string&)> onExit;
};

Child& TheChild() {
  // Never freed: destroying a std::thread that is still joinable at process exit would terminate
  // the program.
  static Child* c = new Child();  // lives for the process, as the server does
  return *c;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Runs on the supervisor thread: forks the child (so the parent-death signal is tied to this
// thread, which lives as long as the child), relays its output, and reaps it.
void Supervise(std::vector<std::string> args, int* start_errno, std::promise<void>* started) {
  Child& c = TheChild();
  int out[2];
  // Carries the errno of a failed exec. Its write end must close on a successful exec, since that
  // end of file is what tells the parent that the exec worked.
  int execfail[2];
  if (platform::sys::Pipe(out) != 0 || platform::sys::Pipe(execfail) != 0) {
    *start_errno = errno;
    started->set_value();
    return;
  }
  // Taken before the fork, so the child has a value to compare its parent against.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The child's own process group keeps terminal signals such as Ctrl-C from reaching it directly,
  // so the controller decides when it stops.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was armed, that signal would never come; a
    // changed parent pid reveals this.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::signal(SIGHUP, SIG_IGN);
    // The signal mask survives exec, so signals blocked in this thread would stay blocked in the
    // server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when exec failed, as a successful one does not return.
    int e = errno;
    ssize_t w = ::write(execfail[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(execfail[1]);
  // No child exists, so the shared record is left alone and a following stop merely joins this
  // thread.
  if (pid < 0) {
    *start_errno = errno;
    ::close(out[0]);
    ::close(execfail[0]);
    started->set_value();
    return;
  }
  // Blocks until the exec is decided: a whole int means it failed, end of file means the server's
  // image is running.
  int e = 0;
  if (::read(execfail[0], &e, sizeof e) == sizeof e) *start_errno = e;
  ::close(execfail[0]);
  {
    // Done after a failed exec too: that child exits with 127 and is reaped by the same path
    // below.
    std::lock_guard lk(c.mu);
    c.pid = pid;
    c.exited = false;
    c.tail.clear();
  }
  // The starter may return from here on, and both pointers lead into its stack frame, so neither
  // may be used after this.
  started->set_value();
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once no process holds the write end any more; only then is the child
    // reaped.
    if (n <= 0) break;
    ssize_t w = ::write(2, buf, size_t(n));
    (void)w;
    // Taken after the blocking read and write, so slow output never holds up the other users of
    // the record.
    std::lock_guard lk(c.mu);
    c.tail.append(buf, size_t(n));
    if (c.tail.size() > 4096) c.tail.erase(0, c.tail.size() - 4096);
  }
  ::close(out[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // The handler is copied under the lock and called after its release, so it can call ChildPid
  // without deadlocking.
  std::function<void(const std::string&)> onExit;
  std::string why;
  {
    std::lock_guard lk(c.mu);
    c.exited = true;
    c.status = st;
    // An exit before readiness is reported by EmbeddedETCD, and a requested stop is expected, so
    // neither calls the handler.
    if (c.serving && !c.stopping && c.onExit) {
      onExit = c.onExit;
      why = "etcd server exited (" + ExitText(st) + ")";
      std::string t = c.tail;
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      auto nl = t.rfind('\n');
      std::string last = nl == std::string::npos ? t : t.substr(nl + 1);
      if (!last.empty()) why += ": " + last;
    }
    c.serving = false;
    c.cv.notify_all();
  }
  if (onExit) onExit(why);
}

std::string LastLine(const std::string& tail) {
  std::string t = tail;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The endpoint to probe: the first advertised client URL, else the first listen URL with an
// unspecified host replaced by loopback.
std::string ProbeEndpoint(const ETCDServerConfig& cfg) {
  // An advertised URL without a host, such as an opaque one, falls back to the listen list.
  const URLs& src = !cfg.ACUrls.list.empty() && !cfg.ACUrls.list[0].Host.empty() ? cfg.ACUrls : cfg.LCUrls;
  if (src.list.empty()) return {};
  std::string host = src.list[0].Host;
  if (host.rfind("0.0.0.0", 0) == 0) host = "127.0.0.1" + host.substr(7);
  if (host.rfind("[::]", 0) == 0) host = "[::1]" + host.substr(4);
  return host;
}

// Whether the address of a listen URL is free: another server already listening there would
// answer the readiness probe in the child's place (and the child's failure would come too
// late). The error reads as the server's own: "listen tcp HOST:PORT: bind: ...".
Status CheckFree(const URL& u) {
  std::string host = u.Host;
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return platform::ok();
  std::string port = host.substr(colon + 1);
  std::string name = host.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // Port 0 asks the kernel for any free port, so there is nothing to collide with.
  if (port.empty() || port == "0") return platform::ok();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A name that does not resolve counts as free here; the server is left to report it.
  if (::getaddrinfo(name.empty() ? nullptr : name.c_str(), port.c_str(), &hints, &res) != 0) return platform::ok();
  std::string err;
  for (addrinfo* a = res; a && err.empty(); a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Without this option, connections of an earlier run lingering in TIME_WAIT could make the
    // address look taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only an address in use counts; other bind errors are left for the server to meet.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE) err = "address already in use";
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (!err.empty()) return platform::fail("listen tcp " + host + ": bind: " + err);
  return platform::ok();
}

// Whether something accepts TCP connections at "host:port" (within 200 ms).
bool Accepts(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  std::string name = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // The 200 ms limit applies to each resolved address, so a name with several can take longer in
  // total.
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // poll also wakes for a refused connection, so the socket's pending error decides.
      ok = ::poll(&p, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

pid_t ChildPid() {
  Child& c = TheChild();
  std::lock_guard lk(c.mu);
  return c.exited ? 0 : c.pid;
}

// The handler runs on the supervisor thread, so it must not call StopEmbeddedETCD or EmbeddedETCD:
// both join that thread.
void SetUnexpectedExitHandler(std::function<void(const std::string&)> fn) {
  Child& c = TheChild();
  std::lock_guard lk(c.mu);
  c.onExit = std::move(fn);
}

// Returns once the child is reaped and its supervisor joined. With no child running it only joins
// a finished supervisor, so it can be called again.
void StopEmbeddedETCD() {
  Child& c = TheChild();
  pid_t pid;
  {
    std::lock_guard lk(c.mu);
    pid = c.exited ? 0 : c.pid;
    // Set before any signal is sent, so the supervisor cannot mistake this exit for an unexpected
    // one.
    c.stopping = true;
  }
  // A suspended process would not act on SIGTERM until resumed, hence the SIGCONT first.
  if (pid > 0) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    std::unique_lock lk(c.mu);
    // Waits for the supervisor's flag instead of calling waitpid, since that thread does the
    // reaping. After ten seconds SIGKILL forces the end.
    if (!c.cv.wait_for(lk, std::chrono::seconds(10), [&] { return c.exited; })) {
      ::kill(pid, SIGKILL);
      c.cv.wait(lk, [&] { return c.exited; });
    }
  }
  if (c.supervisor.joinable()) c.supervisor.join();
}

Status EmbeddedETCD(const ETCDServerConfig& cfg) {
  Child& c = TheChild();
  if (ChildPid() != 0) return platform::fail("etcd server is already running");
  // A child that ended by itself leaves its thread finished but joinable, and assigning over a
  // joinable std::thread terminates the program.
  if (c.supervisor.joinable()) c.supervisor.join();
  // The member binds its peer addresses, then its client addresses.
  for (const URLs* list : {&cfg.LPUrls, &cfg.LCUrls})
    for (const URL& u : list->list)
      if (auto st = CheckFree(u); !st) return st;

  {
    std::lock_guard lk(c.mu);
    c.stopping = false;
    c.serving = false;
  }
  int start_errno = 0;
  std::promise<void> started;
  auto started_f = started.get_future();
  c.supervisor = std::thread(Supervise, Args(cfg), &start_errno, &started);
  // Also keeps the loop below from reading a previous child's exited flag, which the supervisor
  // resets before it signals.
  started_f.wait();
  if (start_errno != 0) {
    StopEmbeddedETCD();
    return platform::fail(platform::Sprintf("fork/exec %s: %s", cfg.EtcdBinary, std::string(std::strerror(start_errno))));
  }

  std::string endpoint = ProbeEndpoint(cfg);
  std::shared_ptr<platform::etcd::Client> client;
  auto deadline = platform::AddSat(std::chrono::steady_clock::now(), cfg.ReadyTimeout);
  while (true) {
    // The text is built under the lock but acted on outside it, because StopEmbeddedETCD takes the
    // same lock.
    std::string exited_text;
    {
      std::lock_guard lk(c.mu);
      if (c.exited) {
        std::string why = LastLine(c.tail);
        exited_text = "etcd server exited before it was ready (" + ExitText(c.status) + ")";
        if (!why.empty()) exited_text += ": " + why;
      }
    }
    if (!exited_text.empty()) {
      if (client) client->Close();
      StopEmbeddedETCD();
      return platform::fail(exited_text);
    }
    // The store client is made once the member accepts connections, and made again after a
    // failed read: a client kept across failures would wait out its reconnect back-off
    // (growing to a second) before the next attempt.
    if (!client && !endpoint.empty() && Accepts(endpoint)) {
      platform::etcd::ClientConfig cc;
      cc.endpoints = {endpoint};
      if (auto cl = platform::etcd::Client::New(cc)) client = *cl;
    }
    if (client) {
      // A linearizable read answers only once the member serves clients with a leader.
      platform::etcd::RangeRequest r;
      // The key need not exist: a count of zero is an answer too.
      r.key = "health";
      r.count_only = true;
      // The one-second limit brings the loop back to its exit and deadline checks when the member
      // accepts connections but does not answer.
      auto res = client->Range(r, platform::etcd::CallOptions::WithTimeout(platform::Duration(std::chrono::seconds(1))));
      if (res) break;
      // A connection that failed would wait out its reconnect back-off: start afresh.
      client->Close();
      client.reset();
    }
    // Checked after the attempt, so even a zero timeout gets one probe. An empty endpoint never
    // gets a client and ends here unless the child exits first.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (client) client->Close();
      StopEmbeddedETCD();
      return platform::fail(platform::Sprintf("etcd server was not ready within %v", cfg.ReadyTimeout));
    }
    // Polled often: everything in the controller waits for this answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (client) client->Close();
  {
    // A member that answered but is gone by now was not ours (or is already dead).
    std::lock_guard lk(c.mu);
    // Checking the exit and setting the flag under one lock leaves no gap: an exit is either
    // returned here or seen by the supervisor as one of a serving member.
    if (c.exited) return platform::fail("etcd server exited before it was ready (" + ExitText(c.status) + ")");
    c.serving = true;
  }
  std::cout << "ev:  {}" << std::endl;
  return platform::ok();
}

}  // namespace etcdrunner
