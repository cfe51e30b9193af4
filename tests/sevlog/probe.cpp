// A small program that writes log lines as its arguments say, for the log tests:
//   probe [setting=value ...] [info|warning|error|fatal|v<N>|infof|ln|empty|burst:<N>|
//          threads:<T>:<N>|stallsync:<N>|pipestderr:<T>:<N>|fork|exit|noflush|slowstderr] ...
// fork: a child process logs "child line" and ends; exit: std::exit(0) at once; noflush: main
// returns without calling Flush.
// Settings: log_dir, log_file, logtostderr, alsologtostderr, stderrthreshold, v, vmodule,
// skip_headers, log_backtrace_at, maxsize.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sevlog/sevlog.hpp"

// The log's syncs pass through here: while the gate is closed a sync waits, as on a disk that
// takes its time, so that a test sees what logging threads do meanwhile.
static std::atomic<bool> syncGateClosed{false};
static std::atomic<bool> syncWaiting{false};
extern "C" int fsync(int fd) {
  if (syncGateClosed.load()) {
    syncWaiting = true;
    while (syncGateClosed.load()) usleep(1000);
  }
  return int(syscall(SYS_fsync, fd));
}

// With "slowstderr", every write to standard error first waits 100 microseconds, as to a
// terminal or a pipe read slowly, so that lines wait for the log's writer when the process ends.
static std::atomic<bool> slowStderr{false};
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == 2 && slowStderr.load()) usleep(100);
  return ssize_t(syscall(SYS_write, fd, buf, n));
}

// Lines from several threads at once: "thread <t> line <k>" with k counting up.
static void Threads(int t, int n) {
  std::vector<std::thread> ts;
  for (int i = 0; i < t; ++i)
    ts.emplace_back([i, n] {
      for (int k = 0; k < n; ++k) sevlog::Infof("thread %d line %d", i, k);
    });
  for (auto& th : ts) th.join();
}

// N lines written while a flush waits in its sync. A watchdog opens the gate after 20 seconds
// so that a log whose writers wait for the sync still ends (and says so).
static void StallSync(int n) {
  sevlog::Info("first line");
  syncGateClosed = true;
  std::thread flusher([] { sevlog::Flush(); });
  while (!syncWaiting.load()) usleep(1000);
  std::atomic<bool> done{false}, watchdogOpened{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 20000 && !done.load(); ++i) usleep(1000);
    if (!done.load()) {
      watchdogOpened = true;
      syncGateClosed = false;
    }
  });
  for (int k = 0; k < n; ++k) sevlog::Infof("line %d while the sync waits", k);
  done = true;
  bool stalled = watchdogOpened.load();
  std::printf(stalled ? "logging waited for the sync\n" : "logged %d lines while the sync waited\n", n);
  std::fflush(stdout);
  syncGateClosed = false;
  watchdog.join();
  flusher.join();
}

// Standard error made a pipe (copied on to the real one by a reader), and lines of mixed
// lengths from T threads: "<t> <k> <len> xxxx...", some longer than a pipe writes in one piece.
static void PipeStderr(int t, int n) {
  int p[2];
  if (pipe(p) != 0) std::exit(4);
  int real = dup(2);
  dup2(p[1], 2);
  close(p[1]);
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t r; (r = read(p[0], buf, sizeof buf)) > 0;)
      for (ssize_t off = 0; off < r;) {
        ssize_t w = write(real, buf + off, size_t(r - off));
        if (w <= 0) std::exit(5);
        off += w;
      }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < t; ++i)
    ts.emplace_back([i, n] {
      for (int k = 0; k < n; ++k) {
        size_t len = k % 7 == 3 ? 9000 + size_t(k) : 20 + size_t(k % 50);
        sevlog::Infof("%d %d %d %s", i, k, len, std::string(len, char('a' + i % 26)));
      }
    });
  for (auto& th : ts) th.join();
  sevlog::Flush();  // what the log's writer still holds goes to the pipe, not to the real one
  dup2(real, 2);  // closes the pipe's last write end: the reader ends
  reader.join();
}

// A value whose text form itself writes a log line.
struct Chatty {
  std::string String() const {
    sevlog::Info("inner line");
    return "chatty";
  }
};

// A child process that logs a line and ends; the parent waits for it.
static void ForkChild() {
  pid_t pid = fork();
  if (pid == 0) {
    sevlog::Info("child line");
    sevlog::Flush();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::exit(6);
}

int main(int argc, char** argv) {
  bool flushAtEnd = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      std::string k = a.substr(0, eq), v = a.substr(eq + 1);
      platform::Status st;
      if (k == "log_dir") sevlog::SetLogDir(v);
      else if (k == "log_file") sevlog::SetLogFile(v);
      else if (k == "logtostderr") sevlog::SetToStderr(v == "true");
      else if (k == "alsologtostderr") sevlog::SetAlsoToStderr(v == "true");
      else if (k == "skip_headers") sevlog::SetSkipHeaders(v == "true");
      else if (k == "stderrthreshold") st = sevlog::SetSeverityThreshold(v);
      else if (k == "v") st = sevlog::SetVerbosity(v);
      else if (k == "vmodule") st = sevlog::SetVModule(v);
      else if (k == "log_backtrace_at") st = sevlog::SetTraceLocation(v);
      else if (k == "maxsize") sevlog::MaxSize = std::stoull(v);
      if (!st) {
        std::printf("set %s: %s\n", k.c_str(), st.error().text().c_str());
        return 3;
      }
      continue;
    }
    if (a == "info") sevlog::Info("info line ", 1);
    else if (a == "warning") sevlog::Warning("warning line");
    else if (a == "error") sevlog::Error("error line");
    else if (a == "infof") sevlog::Infof("formatted %d %q", 7, "x");
    else if (a == "ln") sevlog::Infoln("a", 1, "b");
    else if (a == "nl") sevlog::Info("ends with newline\n");
    else if (a == "empty") sevlog::Info("");
    else if (a == "nested") sevlog::Infof("outer %v line", Chatty{});
    else if (a == "fatal") sevlog::Fatalf("fatal line %d", 42);
    else if (a == "fork") ForkChild();
    else if (a == "exit") std::exit(0);
    else if (a == "noflush") flushAtEnd = false;
    else if (a == "slowstderr") slowStderr = true;
    else if (a[0] == 'v') {
      int n = std::atoi(a.c_str() + 1);
      if (sevlog::V(n)) sevlog::Infof("detail level %d", n);
      sevlog::V(n).Info("verbose info ", n);
    } else if (a.rfind("burst:", 0) == 0) {
      int n = std::atoi(a.c_str() + 6);
      for (int k = 0; k < n; ++k) sevlog::Infof("burst line %d", k);
    } else if (a.rfind("threads:", 0) == 0) {
      Threads(std::atoi(a.c_str() + 8), std::atoi(a.c_str() + a.rfind(':') + 1));
    } else if (a.rfind("stallsync:", 0) == 0) {
      StallSync(std::atoi(a.c_str() + 10));
    } else if (a.rfind("pipestderr:", 0) == 0) {
      PipeStderr(std::atoi(a.c_str() + 11), std::atoi(a.c_str() + a.rfind(':') + 1));
    }
  }
  if (flushAtEnd) sevlog::Flush();
  return 0;
}
