#include "controllermain/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sys/sys.hpp"
#include "sevlog/sevlog.hpp"

namespace controllermain {

namespace {

struct Action {
  std::string name;
  std::function<void()> fn;
};

std::mutex actionsMu;
std::vector<Action> actions;
std::atomic<bool> stopping{false};
std::once_flag watcherOnce;

// How long the stop actions together may take before the process ends without them.
constexpr auto kStopLimit = std::chrono::seconds(30);

// The handler hands the signal to the watcher through a pipe (any thread may take it); a
// second signal ends the process in the handler itself.
int stopPipe[2] = {-1, -1};
std::atomic<int> signalsSeen{0};

void OnStopSignal(int sig) {
  if (signalsSeen.fetch_add(1) >= 1) {
    const char msg[] = "second stop signal: exiting at once\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(128 + sig);
  }
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(stopPipe[1], &b, 1);
}

void RunStop(const std::string& reason) {
  sevlog::Infof("Stopping: %s", reason);
  // A stop that hangs (a store that does not answer) must not keep the process alive.
  std::thread([] {
    std::this_thread::sleep_for(kStopLimit);
    sevlog::Error("Stop did not end within 30s; exiting");
    Exit(1);
  }).detach();
  std::vector<Action> todo;
  {
    std::lock_guard lk(actionsMu);
    todo.swap(actions);
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    if (sevlog::V(1)) sevlog::Infof("Stopping %s", it->name);
    it->fn();
  }
  sevlog::Info("Stopped");
  Exit(0);
}

void WatchSignals() {
  unsigned char b = 0;
  while (true) {
    ssize_t n = ::read(stopPipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno != EINTR) return;
  }
  stopping.store(true);
  RunStop(std::string("received signal ") + strsignal(b));
}

}  // namespace

void InstallStopSignals() {
  if (platform::sys::Pipe(stopPipe) != 0) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void StartStopWatcher() {
  std::call_once(watcherOnce, [] { std::thread(WatchSignals).detach(); });
}

void OnStop(std::string name, std::function<void()> action) {
  std::lock_guard lk(actionsMu);
  actions.push_back({std::move(name), std::move(action)});
}

bool Stopping() { return stopping.load(); }

void Exit(int status) {
  sevlog::Flush();
  std::_Exit(status);
}

}  // namespace controllermain
