// Stack traces for the levelled log: the calling thread's, and every thread's on the fatal path.
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/gofmt/gofmt.hpp"
#include "sevlog/logging.hpp"

namespace sevlog::internal {

namespace {

std::string FormatTrace(int tid, void* const* frames, int n) {
  char** syms = ::backtrace_symbols(frames, n);
  std::string out = platform::Sprintf("thread %d [running]:\n", tid);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += syms ? syms[i] : "?";
    out += "\n";
  }
  std::free(syms);
  if (out.size() > 160000) out.resize(160000);
  out += "\n";
  return out;
}

}  // namespace

// The stack of the calling thread.
std::string StackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  return FormatTrace(int(::gettid()), frames, n);
}

namespace {

// Stacks of the other threads, collected on the fatal path: each thread is asked with a signal
// to record its own frames into a slot; threads that do not answer within a second are left out.
struct ThreadFrames {
  std::atomic<int> ready{0};
  int tid = 0;
  int n = 0;
  void* frames[64];
};
constexpr int kMaxThreads = 256;
ThreadFrames threadFrames[kMaxThreads];
std::atomic<int> threadSlot{0};

void OnTraceSignal(int) {
  int saved = errno;
  int i = threadSlot.fetch_add(1);
  if (i < kMaxThreads) {
    threadFrames[i].tid = int(::gettid());
    threadFrames[i].n = ::backtrace(threadFrames[i].frames, 64);
    threadFrames[i].ready.store(1, std::memory_order_release);
  }
  errno = saved;
}

}  // namespace

std::string AllStackTraces() {
  std::string out = StackTrace();  // also loads the unwinder before any signal handler uses it
  int sig = SIGRTMIN + 4;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &OnTraceSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) return out;
  int self = int(::gettid());
  int asked = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (struct dirent* e = ::readdir(d)) {
      int tid = std::atoi(e->d_name);
      if (tid <= 0 || tid == self || asked >= kMaxThreads) continue;
      if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) asked++;
    }
    ::closedir(d);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    int done = 0;
    for (int i = 0; i < std::min(threadSlot.load(), kMaxThreads); ++i)
      done += threadFrames[i].ready.load(std::memory_order_acquire);
    if (done >= asked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < std::min(threadSlot.load(), kMaxThreads); ++i) {
    if (!threadFrames[i].ready.load(std::memory_order_acquire)) continue;
    out += FormatTrace(threadFrames[i].tid, threadFrames[i].frames, threadFrames[i].n);
    if (out.size() > 1600000) {
      out.resize(1600000);
      break;
    }
  }
  return out;
}

}  // namespace sevlog::internal
