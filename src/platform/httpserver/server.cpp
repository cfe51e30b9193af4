#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include "platform/httpserver/server.hpp"

#include <boost/beast/core.hpp>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>

#include "platform/httpserver/server_impl.hpp"
#include "platform/rlimit/rlimit.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

void Server::Impl::Reap() {
  std::unique_lock lk(reap_mu);
  while (!reap_stop) {
    reap_cv.wait_for(lk, std::chrono::milliseconds(500));
    if (reap_stop) break;
    int64_t now = SteadyNanos();
    std::lock_guard clk(mu);
    for (ConnBase* c : conns) {
      int64_t d = c->deadline.load(std::memory_order_relaxed);
      if (d != 0 && d <= now) {
        c->deadline.store(0, std::memory_order_relaxed);
        c->Expire();
      }
    }
  }
}

void Server::Impl::SetWatchTimer(int64_t at) {
  std::lock_guard lk(arm_mu);
  int64_t set = watch_at.load();
  if (set != 0 && set <= at) return;
  watch_at.store(at);
  itimerspec its{};
  its.it_value.tv_sec = time_t(at / 1000000000);
  its.it_value.tv_nsec = long(at % 1000000000);
  ::timerfd_settime(watch_fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void Server::Impl::Watch() {
  const int64_t grace = TakeoverGrace();
  while (!watch_stop.load()) {
    uint64_t fired = 0;
    if (::read(watch_fd, &fired, sizeof fired) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("http: takeover timer: ") + std::strerror(errno));
      return;
    }
    if (watch_stop.load()) return;
    // Unset before the loops are looked at (see ServeOnLoop): a request that begins from now
    // on sets the timer itself unless this look sees it.
    {
      std::lock_guard lk(arm_mu);
      watch_at.store(0);
    }
    int64_t now = SteadyNanos();
    int64_t next = 0;
    for (auto& lp : loops) {
      Loop& l = *lp;
      int64_t since = l.serving_since.load();
      if (since == 0) continue;
      if (now - since < grace) {
        next = next == 0 ? since + grace : std::min(next, since + grace);
        continue;
      }
      std::lock_guard llk(l.mu);
      if (l.serving_since.load() == 0 || l.rescue) continue;
      l.rescue = true;
      uint64_t from = l.runner;
      spare_runners->Submit([this, &l, from] {
        uint64_t id;
        {
          std::lock_guard llk(l.mu);
          if (!l.rescue || l.runner != from) return;  // the runner came back first
          l.rescue = false;
          l.serving_since.store(0);
          id = l.runner = ++runner_ids;
        }
        RunLoop(l, id);
      });
    }
    // The requests in service that have not reached the grace yet: the timer goes off when
    // the first of them does. None: it stays unset until a loop serves again.
    if (next != 0) WakeWatcherAt(next);
  }
}

size_t Server::Impl::EvictIdle(size_t n) {
  std::vector<std::pair<int64_t, ConnBase*>> idle;
  std::lock_guard lk(mu);
  for (ConnBase* c : conns) {
    int64_t since = c->idle_since.load(std::memory_order_relaxed);
    if (since != 0) idle.emplace_back(since, c);
  }
  n = std::min(n, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + ptrdiff_t(n), idle.end());
  for (size_t i = 0; i < n; ++i) {
    idle[i].second->idle_since.store(0, std::memory_order_relaxed);
    idle[i].second->Kill();  // its wait fails and it closes on its loop
  }
  evicted += n;
  return n;
}

void Server::Impl::MakeRoom() {
  if (max_conns == SIZE_MAX) return;
  {
    std::lock_guard lk(mu);
    if (conns.size() < max_conns) return;
  }
  EvictIdle(std::max<size_t>(16, max_conns / 64));
}

void Server::Impl::Accept(size_t idx, size_t loop) {
  auto& l = listeners[idx];
  tcp::acceptor& acc = loop == 0 ? *l.acceptor : *l.more[loop - 1];
  auto self_impl = this;
  // A listener of the group keeps its connections on its own loop; a lone listener deals
  // them out to the loops.
  auto& target = l.more.empty() ? NextLoop() : static_cast<asio::io_context&>(acc.get_executor().context());
  acc.async_accept(target, [self_impl, idx, loop](beast::error_code ec, tcp::socket s) {
    Impl* impl = self_impl;
    if (impl->stopping) return;
    auto& l = impl->listeners[idx];
    tcp::acceptor& acc = loop == 0 ? *l.acceptor : *l.more[loop - 1];
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Running out of descriptors or memory, or a connection that died while queued, passes:
      // wait a moment and accept again. Anything else ends the listener (Wait returns it).
      bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                       ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                       ec.value() == ENFILE || ec == asio::error::try_again ||
                       ec == asio::error::interrupted;
      if (!temporary) {
        impl->Fail(platform::Error(kListenError, "accept tcp: " + ec.message()));
        return;
      }
      impl->Log("http: Accept error: " + ec.message() + "; retrying");
      // Out of descriptors: the connections idle longest make room, and the accept is tried
      // again at once.
      bool room = (ec == asio::error::no_descriptors || ec.value() == ENFILE) &&
                  impl->EvictIdle(std::max<size_t>(16, std::min<size_t>(impl->max_conns, 65536) / 64)) > 0;
      auto t = std::make_shared<asio::steady_timer>(acc.get_executor(), std::chrono::milliseconds(room ? 5 : 50));
      t->async_wait([impl, idx, loop, t](beast::error_code) {
        if (!impl->stopping) impl->Accept(idx, loop);
      });
      return;
    }
    beast::error_code ign;
    s.set_option(tcp::no_delay(true), ign);
    // Shared ownership of Impl by connections keeps it alive until the last one ends.
    std::shared_ptr<Impl> sp = impl->self.lock();
    if (!sp) return;
    auto exec = s.get_executor();
    impl->MakeRoom();
    std::shared_ptr<ConnBase> c = NewConn(sp, std::move(s), l.tls);
    if (&exec.context() == &acc.get_executor().context()) {
      // Accepted on the connection's own loop: read the client's first bytes (usually there
      // already) and start the handshake now, then accept again.
      c->Start();
    } else {
      asio::post(exec, [c = std::move(c)] { c->Start(); });
    }
    impl->Accept(idx, loop);
  });
}

void Server::Impl::JoinListenerGroup(Listener& l) {
  beast::error_code ec;
  auto ep = l.acceptor->local_endpoint(ec);
  if (ec) return;
  std::vector<std::unique_ptr<tcp::acceptor>> more;
  for (size_t i = 1; i < loops.size(); ++i) {
    auto acc = std::make_unique<tcp::acceptor>(loops[i]->ioc);
    acc->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->set_option(ReusePort(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;  // no group: the first loop accepts for all
    more.push_back(std::move(acc));
  }
  l.more = std::move(more);
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
  impl_->self = impl_;
  impl_->pool = std::make_unique<ElasticPool>(impl_->opts.max_handlers, impl_->opts.idle_handler_timeout);
  impl_->spare_runners = std::make_unique<ElasticPool>(SIZE_MAX, impl_->opts.idle_handler_timeout);
}

Server::~Server() { Stop(); }

namespace {
Result<tcp::endpoint> Resolve(asio::io_context& ioc, std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail(kListenError, "listen tcp " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return fail(kListenError, "listen tcp " + std::string(address) + ": invalid port");
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), uint16_t(p));
  beast::error_code e;
  auto addr = asio::ip::make_address(host, e);
  if (!e) return tcp::endpoint(addr, uint16_t(p));
  tcp::resolver r(ioc);
  auto res = r.resolve(host, port, e);
  if (e || res.empty()) return fail(kListenError, "listen tcp " + std::string(address) + ": " + e.message());
  // Prefer IPv4 for names like "localhost", as clients do.
  for (const auto& entry : res)
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  return res.begin()->endpoint();
}
}  // namespace

static Result<uint16_t> OpenListener(Server::Impl& impl, std::string_view address,
                                     std::shared_ptr<asio::ssl::context> tls) {
  auto ep = Resolve(impl.ioc, address);
  if (!ep) return fail(ep.error());
  auto acc = std::make_unique<tcp::acceptor>(impl.ioc);
  beast::error_code ec;
  acc->open(ep->protocol(), ec);
  if (ec && ep->address().is_v6() && ep->address().to_v6().is_unspecified()) {
    *ep = tcp::endpoint(asio::ip::address_v4::any(), ep->port());
    acc->open(ep->protocol(), ec);
  }
  if (ec) return fail(kListenError, "listen tcp " + std::string(address) + ": " + ec.message());
  if (ep->address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (ep->port() != 0) {
    // The sockets of our own group share the port; anyone else still finds it taken. A
    // plain socket binds first to find out whether the port is free at all.
    tcp::acceptor probe(impl.ioc);
    probe.open(ep->protocol(), ec);
    if (!ec && ep->address().is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(*ep, ec);
    if (ec) return fail(kListenError, "listen tcp " + std::string(address) + ": bind: " + ec.message());
  }
  acc->set_option(ReusePort(true), ec);
  acc->bind(*ep, ec);
  if (ec) return fail(kListenError, "listen tcp " + std::string(address) + ": bind: " + ec.message());
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(kListenError, "listen tcp " + std::string(address) + ": " + ec.message());
  uint16_t port = acc->local_endpoint().port();
  impl.listeners.push_back({std::move(acc), std::move(tls), {}});
  return port;
}

Result<uint16_t> Server::Listen(std::string_view address) { return OpenListener(*impl_, address, nullptr); }

Result<uint16_t> Server::ListenTLS(std::string_view address, std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) return fail(kListenError, "listen tls " + std::string(address) + ": no TLS context");
  return OpenListener(*impl_, address, std::move(tls));
}

Status Server::Start() {
  auto& impl = *impl_;
  if (impl.started) return ok();
  if (impl.listeners.empty()) return fail(kListenError, "http: no listener");
  impl.started = true;
  impl.max_conns = impl.opts.max_open_connections;
  if (impl.max_conns == 0) {
    // Room for connections within the descriptor limit, leaving some for everything else
    // (store client, log files, the loops' own descriptors).
    if (uint64_t cur = OpenFileLimit(); cur != UINT64_MAX) {
      uint64_t keep = std::max<uint64_t>(64, cur / 16);
      impl.max_conns = cur > 2 * keep ? size_t(cur - keep) : size_t(cur / 2);
    } else {
      impl.max_conns = SIZE_MAX;
    }
  }
  impl.reaper = std::thread([&impl] { impl.Reap(); });
  size_t n = impl.opts.io_threads;
  if (n == 0) n = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  for (size_t i = 1; i < n; ++i) impl.loops.push_back(std::make_unique<Loop>());
  impl.ForEachLoop([&](asio::io_context& loop) { impl.work.push_back(asio::make_work_guard(loop)); });
  for (auto& l : impl.listeners) impl.JoinListenerGroup(l);
  for (size_t i = 0; i < impl.listeners.size(); ++i) {
    impl.Accept(i, 0);
    for (size_t k = 1; k <= impl.listeners[i].more.size(); ++k) impl.Accept(i, k);
  }
  if (impl.opts.loop_takeover_after.count() > 0) {
    // Without the timer, requests are not served on the loops (every one goes to the pool).
    impl.watch_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (impl.watch_fd >= 0)
      impl.watcher = std::thread([&impl] { impl.Watch(); });
    else
      impl.Log(std::string("http: takeover timer: ") + std::strerror(errno));
  }
  for (auto& lp : impl.loops) {
    Loop& l = *lp;
    l.runner = ++impl.runner_ids;
    impl.io_threads.emplace_back([&impl, &l, id = l.runner] { impl.RunLoop(l, id); });
  }
  return ok();
}

Status Server::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->done_cv.wait(lk, [&] { return impl_->done; });
  if (impl_->failure) return fail(*impl_->failure);
  return ok();
}

void Server::Stop() {
  auto& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  {
    // Close the listeners, each on its loop's thread, then wake every connection.
    if (impl.started) {
      std::vector<std::future<void>> closed;
      for (auto& l : impl.listeners) {
        std::vector<tcp::acceptor*> accs{l.acceptor.get()};
        for (auto& m : l.more) accs.push_back(m.get());
        for (tcp::acceptor* acc : accs) {
          auto done = std::make_shared<std::promise<void>>();
          closed.push_back(done->get_future());
          asio::post(acc->get_executor(), [acc, done] {
            beast::error_code ec;
            acc->close(ec);
            done->set_value();
          });
        }
      }
      for (auto& f : closed) f.wait();
    }
  }
  {
    std::lock_guard lk(impl.mu);
    for (ConnBase* c : impl.conns) c->Kill();
  }
  impl.pool->Stop();
  impl.work.clear();
  impl.ForEachLoop([](asio::io_context& loop) { loop.stop(); });
  // Runners serving a request finish it and leave their stopped loops.
  for (auto& t : impl.io_threads) t.join();
  impl.io_threads.clear();
  if (impl.watcher.joinable()) {
    impl.watch_stop = true;
    impl.SetWatchTimer(1);  // a moment long past: the timer goes off at once
    impl.watcher.join();
  }
  impl.spare_runners->Stop();
  if (impl.reaper.joinable()) {
    {
      std::lock_guard lk(impl.reap_mu);
      impl.reap_stop = true;
      impl.reap_cv.notify_all();
    }
    impl.reaper.join();
  }
  // Let the failed operations of the closed connections complete, so their handlers (which
  // hold the connections) are released.
  impl.ForEachLoop([](asio::io_context& loop) {
    loop.restart();
    loop.run_for(std::chrono::seconds(2));
  });
  {
    std::lock_guard lk(impl.mu);
    impl.done = true;
    impl.done_cv.notify_all();
  }
}

Status Server::ListenAndServe(std::string_view address) {
  auto p = Listen(address);
  if (!p) return fail(p.error());
  if (auto s = Start(); !s) return s;
  return Wait();
}

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

uint64_t Server::EvictedConnections() const { return impl_->evicted.load(); }

size_t Server::HandlerThreads() const {
  return impl_->pool->Threads() + impl_->pool->Claimed();
}

}  // namespace platform::httpserver