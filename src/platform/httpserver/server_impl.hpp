// The server's shared state: its event loops, the handler pool, the listeners and the set of
// live connections (internal to the server).
#pragma once

#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/httpserver/pool.hpp"
#include "platform/httpserver/server.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class ConnBase;

// An event loop and the thread that runs it. A request whose header the loop has read is
// served right there, on the loop's thread, which saves the hand-over to the handler pool (a
// thread wake-up per request). The loop's other connections meanwhile wait; when the handler
// takes longer than a short grace, a spare thread takes the loop over, and the thread that ran
// the handler leaves the loop when it is done.
struct Loop {
  asio::io_context ioc;
  std::mutex mu;             // guards runner and rescue
  uint64_t runner = 0;       // the thread that runs the loop now
  bool rescue = false;       // a takeover was asked for and has not started yet
  // When the runner began serving a request itself (steady-clock nanoseconds); 0: it is not.
  std::atomic<int64_t> serving_since{0};
};

// What the current thread does for the server: which loop it runs, under which id, and
// whether it was relieved of the loop while it served a request.
struct LoopRunner {
  Loop* loop = nullptr;
  uint64_t id = 0;
  bool relieved = false;
};
inline thread_local LoopRunner t_runner;

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  // How long a write that a handler's thread waits on may make no progress (0: no limit).
  std::chrono::milliseconds HandlerWriteLimit() const {
    return opts.write_idle_timeout.count() > 0 ? opts.write_idle_timeout : opts.handler_write_timeout;
  }
  // The event loops, one per I/O thread. A connection stays on the loop it was given when it
  // was accepted, so the completions of its reads, writes and handshake steps run on the
  // thread that waits for them, without waking another thread, and loops share no lock.
  // The first loop exists from the start: listeners and their timers live there, and it
  // serves connections like the others.
  std::vector<std::unique_ptr<Loop>> loops = FirstLoop();
  asio::io_context& ioc = loops.front()->ioc;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<size_t> next_loop{0};
  std::unique_ptr<ElasticPool> pool;
  std::vector<std::thread> io_threads;
  // Threads that take loops over from runners busy serving a request (not handler tasks:
  // they are not bounded by max_handlers, and they end when idle like the handler pool's).
  std::unique_ptr<ElasticPool> spare_runners;
  std::atomic<uint64_t> runner_ids{0};
  // The watcher that starts takeovers. It sleeps on a kernel timer (a timerfd on the steady
  // clock) that a loop sets, when it begins serving a request, to the moment that request
  // reaches the grace, unless the timer is already set to go off earlier: setting it wakes no
  // thread, and the watcher wakes only at such a moment, to look at the requests still in
  // service then (at most once per grace while the loops are busy, never while they are idle).
  std::thread watcher;
  int watch_fd = -1;  // the timerfd; -1 without takeovers
  std::mutex arm_mu;  // orders the setting of the timer
  // When the timer goes off next (steady-clock nanoseconds); 0: it is not set.
  std::atomic<int64_t> watch_at{0};
  std::atomic<bool> watch_stop{false};
  // The grace in nanoseconds (loop_takeover_after, at least 100 us).
  int64_t TakeoverGrace() const {
    return std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(opts.loop_takeover_after).count(), 100000);
  }
  // Sets the watcher's timer to go off at `at` unless it goes off earlier already. Safe from
  // any thread; costs a system call only when it moves the timer.
  void WakeWatcherAt(int64_t at) {
    int64_t set = watch_at.load();
    if (set != 0 && set <= at) return;
    SetWatchTimer(at);
  }
  void SetWatchTimer(int64_t at);
  ~Impl() {
    if (watch_fd >= 0) ::close(watch_fd);
  }
  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;  // on the first loop
    std::shared_ptr<asio::ssl::context> tls;
    // Further sockets listening on the same address, one on each further loop: the kernel
    // spreads new connections over the group (SO_REUSEPORT), and each loop accepts and
    // handshakes its own connections without waking another thread. Empty when the group
    // could not be formed; the first loop then hands new connections to the loops in turn.
    std::vector<std::unique_ptr<tcp::acceptor>> more;
  };
  std::vector<Listener> listeners;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::weak_ptr<Impl> self;

  std::mutex mu;  // guards conns, failure, done
  std::condition_variable done_cv;
  std::unordered_set<ConnBase*> conns;
  std::optional<platform::Error> failure;
  bool done = false;

  // The reaper: ends connections whose read deadline passed, twice a second.
  std::thread reaper;
  std::mutex reap_mu;
  std::condition_variable reap_cv;
  bool reap_stop = false;
  // Connections the descriptor limit leaves room for (from the limit at start, or the option).
  size_t max_conns = SIZE_MAX;
  std::atomic<uint64_t> evicted{0};

  void Reap();
  // Closes up to n of the connections that have waited longest for a next request.
  size_t EvictIdle(size_t n);
  // Before taking a new connection: makes room when the open ones reach max_conns.
  void MakeRoom();

  void Log(std::string_view msg) {
    if (opts.error_log) opts.error_log(msg);
  }
  void Fail(platform::Error e) {
    std::lock_guard lk(mu);
    if (!failure) failure = std::move(e);
    done = true;
    done_cv.notify_all();
  }
  // Accepts the next connection on the listener's socket of one loop (0: the first).
  void Accept(size_t idx, size_t loop);
  // Opens the listener's sockets on the further loops.
  void JoinListenerGroup(Listener& l);
  // The loops in turn, for new connections.
  asio::io_context& NextLoop() {
    size_t i = next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size();
    return loops[i]->ioc;
  }
  template <class F>
  void ForEachLoop(F f) {
    for (auto& l : loops) f(l->ioc);
  }
  static std::vector<std::unique_ptr<Loop>> FirstLoop() {
    std::vector<std::unique_ptr<Loop>> v;
    v.push_back(std::make_unique<Loop>());
    return v;
  }

  // Runs the loop on this thread until the loop stops or another thread takes it over while
  // this one serves a request.
  void RunLoop(Loop& l, uint64_t id) {
    t_runner = {&l, id, false};
    for (;;) {
      try {
        while (!t_runner.relieved && !l.ioc.stopped()) l.ioc.run_one();
        break;
      } catch (const std::exception& e) {
        Log(std::string("http: I/O thread fault: ") + e.what());
      }
    }
    t_runner = {};
  }

  // Serves a request on the current loop thread when it may (see Loop); false when the
  // request must go to the handler pool instead.
  template <class F>
  bool ServeOnLoop(F&& serve) {
    LoopRunner& r = t_runner;
    if (!r.loop || r.relieved || watch_fd < 0) return false;
    // It counts against max_handlers like a pool task.
    if (!pool->Claim()) return false;
    Loop& l = *r.loop;
    int64_t since = SteadyNanos();
    // Stored before the timer is looked at: the watcher clears the timer's time before it
    // looks at the loops, so either it sees this request or this thread sees the timer unset.
    l.serving_since.store(since);
    WakeWatcherAt(since + TakeoverGrace());
    struct Done {
      Impl* impl;
      Loop& l;
      LoopRunner& r;
      ~Done() {
        impl->pool->Release();
        std::lock_guard lk(l.mu);
        if (l.runner == r.id) {
          l.serving_since.store(0);
          l.rescue = false;  // a takeover asked for and not started yet does nothing
        } else {
          r.relieved = true;  // another thread runs the loop now: leave it
        }
      }
    } done{this, l, r};
    serve();
    return true;
  }

  // Whether the current thread serves a request on a loop that it still runs: no spare
  // thread has taken the loop over meanwhile (one asked for and not started yet does not
  // count).
  bool HoldsLoop() {
    LoopRunner& r = t_runner;
    if (!r.loop || r.relieved) return false;
    std::lock_guard lk(r.loop->mu);
    return r.loop->runner == r.id;
  }

  // Hands loops whose runner has been serving a request for longer than the grace to a
  // spare thread. Runs on the watcher thread until Stop, waking when its timer goes off.
  void Watch();
};

// A range of an open file that is part of an answer (ResponseWriter::WriteFile over TLS or
// HTTP/2): sent from the connection's loop as the client takes it, so a download waiting for
// its client holds a descriptor of its own, not a thread or a buffer. Bytes the handler wrote
// after it wait in `after`.
struct FileRange {
  int fd = -1;  // owned
  int64_t off = 0;
  int64_t left = 0;
  std::string after;
};
// An answer's ranges in order (few: a vector costs an idle connection nothing, unlike a deque).
using FileRanges = std::vector<FileRange>;

// The type-independent part of a connection, so the set of live connections can be kept and
// closed by the server.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(std::shared_ptr<Server::Impl> srv) : srv_(std::move(srv)) {}
  virtual ~ConnBase() = default;
  virtual void Start() = 0;
  virtual int Fd() = 0;
  void Register() {
    std::lock_guard lk(srv_->mu);
    srv_->conns.insert(this);
  }
  void Unregister() {
    std::lock_guard lk(srv_->mu);
    srv_->conns.erase(this);
  }
  // Wakes and fails every operation on the connection; safe from any thread.
  void Kill() {
    std::lock_guard lk(close_mu_);
    int fd = Fd();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends a connection whose time limit passed (the reaper calls it): its pending read fails
  // and the connection closes without an answer.
  void Expire() {
    timed_out.store(true);
    Kill();
  }
  // Arms the time limit of the read in progress (0: none).
  void SetDeadline(std::chrono::nanoseconds after) {
    deadline.store(after.count() > 0 ? SteadyNanos() + after.count() : 0, std::memory_order_relaxed);
  }
  std::atomic<bool> broken{false};
  std::atomic<bool> timed_out{false};
  // When the current read must have ended (steady-clock nanoseconds; 0: no limit): a request
  // header after its first byte, a short body read before its handler, a streamed body read.
  std::atomic<int64_t> deadline{0};
  // Since when the connection waits for the first byte of its next request with nothing
  // buffered (steady-clock nanoseconds; 0: it is busy): the ones idle longest are closed
  // first when descriptors run short.
  std::atomic<int64_t> idle_since{0};

 protected:
  // Orders Kill against the closing of the socket, so Kill never shuts down a descriptor
  // number that a new connection already reuses.
  std::mutex close_mu_;
  std::shared_ptr<Server::Impl> srv_;
};

// Makes the connection of an accepted socket (TLS when the listener has a context).
std::shared_ptr<ConnBase> NewConn(std::shared_ptr<Server::Impl> srv, tcp::socket s,
                                  const std::shared_ptr<asio::ssl::context>& tls);

}  // namespace platform::httpserver
