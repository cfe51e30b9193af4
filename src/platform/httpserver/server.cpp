#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include "platform/httpserver/server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/httpserver/pool.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kBufferBeforeChunking = 8192;  // answers up to this size get a Content-Length
constexpr uint64_t kMaxPostHandlerReadBytes = 256 << 10;  // unread body drained to keep alive

struct DateCache {
  std::mutex mu;
  int64_t sec = -1;
  std::string text;
  std::string Get() {
    int64_t now = int64_t(::time(nullptr));
    std::lock_guard lk(mu);
    if (now != sec) {
      sec = now;
      text = HTTPDate(now);
    }
    return text;
  }
};
DateCache g_date;

std::string Sanitize(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

}  // namespace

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
thread_local LoopRunner t_runner;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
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
  // The watcher that starts takeovers. It ticks while loops serve requests and sleeps when
  // none has for a while.
  std::thread watcher;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_stop = false;
  std::atomic<bool> watcher_asleep{false};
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
    if (!r.loop || r.relieved || opts.loop_takeover_after.count() <= 0) return false;
    // It counts against max_handlers like a pool task.
    if (!pool->Claim()) return false;
    Loop& l = *r.loop;
    l.serving_since.store(SteadyNanos());
    if (watcher_asleep.load()) {
      std::lock_guard lk(watch_mu);
      watch_cv.notify_one();
    }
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

  // Hands loops whose runner has been serving a request for longer than the grace to a
  // spare thread. The watcher wakes when the earliest request in service reaches the grace,
  // or one grace later when none is in service (a request that starts meanwhile is then
  // taken over within twice the grace): at most one wake-up per grace while the loops are
  // busy, and none once they have been idle for a while.
  void Watch() {
    const int64_t grace = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(opts.loop_takeover_after).count(), 100000);
    std::unique_lock lk(watch_mu);
    int quiet_ticks = 0;
    while (!watch_stop) {
      bool any = false;
      int64_t now = SteadyNanos();
      int64_t next = now + grace;
      for (auto& lp : loops) {
        Loop& l = *lp;
        int64_t since = l.serving_since.load();
        if (since == 0) continue;
        any = true;
        if (now - since < grace) {
          next = std::min(next, since + grace);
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
      quiet_ticks = any ? 0 : quiet_ticks + 1;
      if (quiet_ticks > 100) {
        // Nothing served on the loops for a while: sleep until a loop thread serves again.
        watcher_asleep.store(true);
        watch_cv.wait(lk, [&] {
          if (watch_stop) return true;
          for (auto& lp : loops)
            if (lp->serving_since.load() != 0) return true;
          return false;
        });
        watcher_asleep.store(false);
        quiet_ticks = 0;
        continue;
      }
      watch_cv.wait_for(lk, std::chrono::nanoseconds(std::max<int64_t>(next - now, 50000)));
    }
  }
};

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
  std::atomic<bool> broken{false};

 protected:
  // Orders Kill against the closing of the socket, so Kill never shuts down a descriptor
  // number that a new connection already reuses.
  std::mutex close_mu_;
  std::shared_ptr<Server::Impl> srv_;
};

namespace {

// Client-gone detection for a request: the peer's half-close (FIN) or an error shows on the
// socket without consuming pending bytes; a failed write or a stopping server count too.
class ConnDone : public DoneSource {
 public:
  ConnDone(std::shared_ptr<ConnBase> c, std::shared_ptr<Server::Impl> srv)
      : conn_(std::move(c)), srv_(std::move(srv)) {}
  bool Wait(std::chrono::milliseconds wait) override {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (conn_->broken.load() || srv_->stopping.load()) return true;
      int fd = conn_->Fd();
      if (fd < 0) return true;
      auto now = std::chrono::steady_clock::now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (left < 0) left = 0;
      int slice = int(std::min<int64_t>(left, 250));
      struct pollfd p{fd, POLLRDHUP, 0};
      int r = ::poll(&p, 1, slice);
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
        conn_->broken = true;
        return true;
      }
      if (left == 0) return false;
    }
  }

 private:
  std::shared_ptr<ConnBase> conn_;
  std::shared_ptr<Server::Impl> srv_;
};

// The request parser: Beast's HTTP grammar, with the header kept in our Header (Beast's own
// field container refuses values over 64 KB, and bearer tokens are larger) and the body
// copied straight into the reader's buffer.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  char* dst = nullptr;  // where body bytes go, set before each read
  size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view tgt, int ver,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(tgt.data(), tgt.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t Take(beast::string_view body, beast::error_code& ec) {
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    std::memcpy(dst, body.data(), n);
    dst += n;
    room -= n;
    return n;
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
};

template <class Stream>
class Conn;

template <class Stream>
class ServerResponse;

template <class Stream>
class DeferState;

template <class Stream>
class ConnBody : public BodySource {
 public:
  explicit ConnBody(Conn<Stream>* c) : c_(c) {}
  Result<size_t> Read(char* dst, size_t n) override { return c_->ReadBody(dst, n); }
  void SetLimit(uint64_t limit) override { c_->SetBodyLimit(limit); }

 private:
  Conn<Stream>* c_;
};

template <class Stream>
class Conn : public ConnBase {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream)
      : ConnBase(std::move(srv)), stream_(std::move(stream)) {}
  ~Conn() override { Unregister(); }

  int Fd() override {
    auto& s = beast::get_lowest_layer(stream_);
    return s.is_open() ? int(s.native_handle()) : -1;
  }

  void Start() override {
    Register();
    if (srv_->stopping) return;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      ReadHeader();
    } else {
      auto self = std::static_pointer_cast<Conn>(shared_from_this());
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          self->Close();
          return;
        }
        self->CaptureTLS();
        self->ReadHeader();
      });
    }
  }

  void ReadHeader() {
    if (srv_->stopping) {
      Close();
      return;
    }
    PrepareParser();
    AsyncHeader();
  }

  void PrepareParser() {
    parser_.emplace();
    parser_->header_limit(uint32_t(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    // Beast 1.74 compares the length against an empty optional as "exceeded": use a number.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Waits for the (rest of the) header without holding a thread.
  void AsyncHeader() {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // On a handler task after an answer: when the client's next request arrives within the
  // short linger, parse its header here and serve it on the same task (a busy keep-alive
  // connection then costs no hand-over between threads); otherwise give the connection back
  // to the I/O threads. True when a header is ready to serve.
  bool TryHeaderNow() {
    if (srv_->stopping) {
      Close();
      return false;
    }
    PrepareParser();
    if (t_runner.loop && !t_runner.relieved) {
      // Served on the loop thread: waiting here would hold up the loop's other connections.
      // The loop reads the next header like any other (a request already received is read
      // at once, on this thread, without a wait).
      AsyncHeader();
      return false;
    }
    constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;
    auto linger = srv_->opts.keep_alive_linger.count();
    bool pending = buf_.size() > 0;
    if constexpr (kTLS) {
      // Bytes the TLS layer already holds (decrypted, or received and not yet decrypted).
      SSL* ssl = stream_.native_handle();
      pending = pending || SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
    }
    if (!pending) {
      if (linger <= 0) {
        AsyncHeader();
        return false;
      }
      struct pollfd p{Fd(), POLLIN, 0};
      if (::poll(&p, 1, int(linger)) <= 0) {
        AsyncHeader();
        return false;
      }
    }
    if constexpr (kTLS) {
      // Reading a record can make the TLS layer answer (a key update); on a non-blocking
      // socket that answer must not meet a full send buffer, or part of it would be lost.
      struct pollfd p{Fd(), POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) {
        AsyncHeader();
        return false;
      }
    }
    auto& sock = beast::get_lowest_layer(stream_);
    beast::error_code ec, ign;
    sock.non_blocking(true, ign);
    bhttp::read_header(stream_, buf_, *parser_, ec);
    sock.non_blocking(false, ign);
    if (!ec) return true;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      AsyncHeader();  // a partial header: the I/O threads wait for the rest
      return false;
    }
    OnHeader(ec);
    return false;
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteErrorAndClose(431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
                 ec == asio::ssl::error::stream_truncated || buf_.size() == 0) {
        Close();
      } else {
        WriteErrorAndClose(400, "400 Bad Request");
      }
      return;
    }
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    if (srv_->ServeOnLoop([&] { Serve(); })) return;
    srv_->pool->Submit([self] { self->Serve(); });
  }

  // Runs on a handler task: the connection is ours until we read the next header.
  void Serve() {
    while (ServeOne()) {
    }
  }
  bool ServeOne();

  Result<size_t> ReadBody(char* dst, size_t n) {
    if (n == 0) return size_t(0);
    if (body_error_) return fail(*body_error_);
    if (parser_->is_done()) return size_t(0);
    if (body_read_ >= body_limit_) {
      // Probe whether more is to come: a body exactly at the limit is fine.
      body_error_ = platform::Error(kBodyTooLarge, "http: request body too large");
      close_after_ = true;
      return fail(*body_error_);
    }
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code wec;
      asio::write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), wec);
      if (wec) {
        broken = true;
        body_error_ = platform::Error(kBodyReadError, wec.message());
        return fail(*body_error_);
      }
    }
    uint64_t allowed = body_limit_ - body_read_;
    if (n > allowed) n = size_t(allowed);
    while (!parser_->is_done()) {
      parser_->dst = dst;
      parser_->room = n;
      beast::error_code ec;
      bhttp::read_some(stream_, buf_, *parser_, ec);
      size_t got = n - parser_->room;
      parser_->room = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        close_after_ = true;
        if (ec == bhttp::error::partial_message || ec == asio::error::eof)
          body_error_ = platform::Error(kBodyReadError, "unexpected EOF");
        else
          body_error_ = platform::Error(kBodyReadError, ec.message());
        if (got > 0) {
          body_read_ += got;
          return got;
        }
        return fail(*body_error_);
      }
      if (got > 0) {
        body_read_ += got;
        return got;
      }
    }
    return size_t(0);
  }

  void SetBodyLimit(uint64_t limit) { body_limit_ = limit; }

  // Writes the buffers in order; false once the client has gone.
  bool WriteAll(const std::vector<asio::const_buffer>& bufs) {
    if (broken) return false;
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      asio::write(stream_, bufs, ec);  // one gathered send
    } else {
      // The TLS stream seals one buffer per record and sends each on its own: join the
      // pieces of an answer so header and body leave as one record in one send.
      size_t total = 0;
      for (const auto& b : bufs) total += b.size();
      if (bufs.size() > 1 && total <= kCoalesceLimit) {
        out_.clear();
        for (const auto& b : bufs) out_.append(static_cast<const char*>(b.data()), b.size());
        asio::write(stream_, asio::buffer(out_), ec);
      } else {
        asio::write(stream_, bufs, ec);
      }
    }
    if (ec) {
      broken = true;
      return false;
    }
    return true;
  }

  bool BodyPending() const { return parser_ && !parser_->is_done(); }

  // Decides before the answer's header goes out whether the connection can stay open.
  bool WillClose() {
    if (close_after_ || srv_->stopping) return true;
    if (BodyPending()) {
      if (expect_continue_ && !sent_continue_) return true;
      auto cl = parser_->content_length();
      if (!cl || *cl - body_read_ > kMaxPostHandlerReadBytes) return true;
    }
    return false;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lk(close_mu_);
    auto& s = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

 private:
  void CaptureTLS() {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto st = std::make_shared<TLSState>();
      SSL* ssl = stream_.native_handle();
      st->version = SSL_get_version(ssl);
      if (const char* c = SSL_get_cipher_name(ssl)) st->cipher_suite = c;
      if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st->server_name = sn;
      X509* leaf = SSL_get1_peer_certificate(ssl);
      if (leaf) {
        st->peer_certificates.emplace_back(leaf, X509_free);
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
          X509* c = sk_X509_value(chain, i);
          if (X509_cmp(c, leaf) == 0) continue;
          X509_up_ref(c);
          st->peer_certificates.emplace_back(c, X509_free);
        }
        st->peer_verified = SSL_get_verify_result(ssl) == X509_V_OK;
      }
      tls_ = std::move(st);
    }
  }

  void WriteErrorAndClose(int code, std::string_view text) {
    // Go's server answers malformed requests with a bare plain-text reply and closes.
    auto msg = std::make_shared<std::string>();
    *msg = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(text);
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::async_write(stream_, asio::buffer(*msg), [self, msg](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      // Closing with unread input makes the kernel send a reset, which can destroy the reply
      // before the client reads it: stop sending, read what is still coming for a moment, then
      // close.
      beast::error_code ign;
      beast::get_lowest_layer(self->stream_).shutdown(tcp::socket::shutdown_send, ign);
      auto timer = std::make_shared<asio::steady_timer>(self->stream_.get_executor(), std::chrono::seconds(1));
      timer->async_wait([self](beast::error_code) { self->Close(); });
      self->DiscardInput(timer, 0);
    });
  }

  void DiscardInput(std::shared_ptr<asio::steady_timer> timer, size_t total) {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    auto scratch = std::make_shared<std::array<char, 16384>>();
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(*scratch), [self, timer, total, scratch](beast::error_code ec, size_t n) {
          if (ec || total + n > (8u << 20)) {
            timer->cancel();
            return;
          }
          self->DiscardInput(timer, total + n);
        });
  }

  bool FinishRequest(bool close);

  friend class ServerResponse<Stream>;
  friend class DeferState<Stream>;

  static constexpr size_t kCoalesceLimit = 64 << 10;

  Stream stream_;
  beast::flat_buffer buf_;
  std::string out_;  // an answer's pieces joined for one TLS write
  std::optional<RequestParser> parser_;
  std::shared_ptr<const TLSState> tls_;
  std::string remote_addr_;
  uint64_t body_limit_ = UINT64_MAX;
  uint64_t body_read_ = 0;
  std::optional<platform::Error> body_error_;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool close_after_ = false;
  bool closed_ = false;
};

template <class Stream>
class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(Conn<Stream>* c, const Request& r)
      : c_(c), head_(r.method == "HEAD"), is11_(r.proto_major > 1 || r.proto_minor >= 1),
        req_keep_alive_(c->parser_->keep_alive()) {}
  // The writer of a deferred answer: it takes the header set so far and keeps the whole
  // answer in memory until it is finished.
  ServerResponse(Conn<Stream>* c, const ServerResponse& from, Header header)
      : c_(c), header_(std::move(header)), head_(from.head_), is11_(from.is11_),
        req_keep_alive_(from.req_keep_alive_), buffered_(true) {}

  Header& header() override { return status_ || handed_off_ ? scratch_ : header_; }

  void WriteHeader(int code) override {
    if (status_ || handed_off_) return;
    if (code < 100 || code > 999) code = 500;
    status_ = code;
    if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
      int64_t v = -1;
      auto [p, e] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (e == std::errc() && p == cl.data() + cl.size() && v >= 0) declared_ = v;
      else header_.Del("Content-Length");
    }
  }

  Result<size_t> Write(std::string_view data) override {
    if (handed_off_) return fail(kWriteError, "http: the answer was deferred");
    if (!status_) WriteHeader(200);
    if (c_->broken) return fail(kWriteError, "write: broken pipe");
    if (!BodyAllowedForStatus(status_))
      return fail(kWriteError, "http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_)
      return fail(kWriteError, "http: wrote more than the declared Content-Length");
    written_ += int64_t(data.size());
    if (head_) {
      if (!headers_sent_ && buf_.size() < 512) buf_.append(data.substr(0, 512 - buf_.size()));
      return data.size();
    }
    buf_.append(data);
    if (!buffered_ && buf_.size() >= kBufferBeforeChunking) {
      if (!Send(false)) return fail(kWriteError, "write: broken pipe");
    }
    return data.size();
  }

  void Flush() override {
    if (handed_off_) return;
    if (!status_) WriteHeader(200);
    if (!buffered_) Send(false);
  }

  int status() const override { return status_; }

  std::shared_ptr<DeferredAnswer> Defer() override;
  bool Deferred() const override { return handed_off_; }
  // The answer's state after Defer(), for the serving thread.
  const std::shared_ptr<DeferState<Stream>>& deferral() const { return deferral_; }
  // Makes the sends append to `out` instead of writing to the connection.
  void CollectInto(std::string* out) { collect_ = out; }

  bool HeadersSent() const { return headers_sent_; }
  bool WillClose() const { return will_close_; }

  // Completes the answer after the handler returned.
  bool Finish() {
    if (!status_) WriteHeader(200);
    if (!Send(true)) return false;
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) {
      will_close_ = true;  // the client waits for bytes that will never come
    }
    return true;
  }

  // Drops what the handler wrote so far; used when it failed before anything was sent.
  void Reset() {
    header_.clear();
    scratch_.clear();
    status_ = 0;
    buf_.clear();
    written_ = 0;
    declared_ = -1;
  }

 private:
  bool Send(bool final) {
    std::vector<asio::const_buffer> bufs;
    std::string chunk_head;
    if (!headers_sent_) {
      BuildHeader(final);
      bufs.push_back(asio::buffer(head_text_));
      headers_sent_ = true;
      if (head_) buf_.clear();
    }
    bool body_ok = !head_ && BodyAllowedForStatus(status_);
    if (body_ok && !buf_.empty()) {
      if (chunked_) {
        char hex[32];
        int n = snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
        chunk_head.assign(hex, size_t(n));
        bufs.push_back(asio::buffer(chunk_head));
        bufs.push_back(asio::buffer(buf_));
        bufs.push_back(asio::buffer("\r\n", 2));
      } else {
        bufs.push_back(asio::buffer(buf_));
      }
    }
    if (final && chunked_) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
    bool ok = true;
    if (collect_) {
      for (const auto& b : bufs) collect_->append(static_cast<const char*>(b.data()), b.size());
    } else if (!bufs.empty()) {
      ok = c_->WriteAll(bufs);
    }
    buf_.clear();
    return ok;
  }

  void BuildHeader(bool final) {
    Header& h = header_;
    bool body_allowed = BodyAllowedForStatus(status_);
    will_close_ = c_->WillClose() || !req_keep_alive_ ||
                  HeaderHasToken(h.Get("Connection"), "close");
    // A deferred answer sent from the I/O threads does not drain an unread body.
    if (collect_ && c_->BodyPending()) will_close_ = true;
    if (final) {
      if (declared_ < 0 && body_allowed && !h.Has("Transfer-Encoding") && (!head_ || written_ > 0)) {
        h.Set("Content-Length", std::to_string(written_));
        declared_ = written_;
      }
    } else if (declared_ < 0 && body_allowed && !head_) {
      if (is11_) {
        chunked_ = true;
        h.Del("Transfer-Encoding");
        h.Set("Transfer-Encoding", "chunked");
      } else {
        will_close_ = true;  // HTTP/1.0 without a length: the close ends the body
      }
    }
    if (!body_allowed) h.Del("Content-Length");
    if (body_allowed && !h.Has("Content-Type") && !h.Has("Content-Encoding") && !buf_.empty() &&
        !h.Has("Transfer-Encoding"))
      h.Set("Content-Type", DetectContentType(buf_));
    if (chunked_ && !h.Has("Content-Type") && !buf_.empty())
      h.Set("Content-Type", DetectContentType(buf_));
    if (!h.Has("Date")) h.Set("Date", g_date.Get());
    h.Del("Connection");
    if (will_close_) {
      if (is11_) h.Set("Connection", "close");
    } else if (!is11_) {
      h.Set("Connection", "keep-alive");
    }
    auto fields = h.Fields();
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Header::Field& a, const Header::Field& b) { return a.first < b.first; });
    std::string& s = head_text_;
    s.reserve(256);
    s += is11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    s += std::to_string(status_);
    s += ' ';
    std::string_view text = StatusText(status_);
    if (text.empty()) s += "status code " + std::to_string(status_);
    else s += text;
    s += "\r\n";
    for (const auto& [k, v] : fields) {
      s += k;
      s += ": ";
      s += Sanitize(v);
      s += "\r\n";
    }
    s += "\r\n";
  }

  Conn<Stream>* c_;
  Header header_;
  Header scratch_;  // what handlers change after the status went out (ignored)
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string head_text_;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool will_close_ = false;
  const bool head_;
  const bool is11_;
  const bool req_keep_alive_;
  const bool buffered_ = false;  // a deferred answer: nothing leaves before Finish
  bool handed_off_ = false;      // Defer() moved the answer to another writer
  std::string* collect_ = nullptr;
  std::shared_ptr<DeferState<Stream>> deferral_;
};

// A deferred answer's state, shared by its owner's handle, the serving thread and the I/O
// threads. While the owner works, the connection is watched for the client going, on the
// connection's loop and without a thread.
//
// On a plain TCP connection whose loop only waits for the socket to turn readable, the
// finishing thread writes the answer itself with one non-blocking send: waking the loop's
// thread only to write a few hundred bytes would cost more than the write. The loop's pending
// wait is left as it is; it completes when the client sends its next request (or closes), and
// the loop then reads that request as it would have after writing the answer itself. Every
// other case goes to the loop, which writes the answer and the connection then waits for its
// next request as usual: TLS (the stream is the loop's alone), an answer that closes the
// connection or leaves an unread body behind (the close must not wait for the client), a next
// request that is already there (the loop serves it right after the answer: it would only
// look at bytes on the socket again on its timer, and one already read into the connection's
// buffer would never wake its wait), a client that hung up, and a send that was partial or
// would block (the loop writes the rest).
//
// The server has no idle time-out for keep-alive connections: after an answer the loop waits
// for the next request without a limit, whichever thread wrote the answer, so the direct write
// changes nothing there. (A server with such a time-out would have to take the loop's path,
// since only the loop can arm its timer.)
template <class Stream>
class DeferState : public std::enable_shared_from_this<DeferState<Stream>> {
 public:
  DeferState(std::shared_ptr<Conn<Stream>> c, const ServerResponse<Stream>& from, Header header)
      : conn_(std::move(c)), writer_(conn_.get(), from, std::move(header)) {}

  ResponseWriter& Writer() { return writer_; }

  bool Finished() const {
    std::lock_guard lk(mu_);
    return finished_;
  }

  bool ClientGone() const {
    std::lock_guard lk(mu_);
    return gone_ || conn_->broken.load();
  }

  void OnClientGone(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (finished_) return;
    if (gone_) {
      lk.unlock();
      if (fn) fn();
      return;
    }
    gone_fn_ = std::move(fn);
  }

  void Finish(std::function<void(bool)> sent) {
    std::function<void()> drop;  // released outside the lock
    std::unique_lock lk(mu_);
    if (finished_) return;
    finished_ = true;
    drop = std::move(gone_fn_);
    if (gone_ || phase_ == kDone) {
      lk.unlock();
      if (sent) sent(false);
      return;
    }
    sent_ = std::move(sent);
    if (phase_ == kInHandler) return;  // the serving thread sends it when the handler returns
    if (conn_->srv_->stopping) {
      // The I/O threads may be gone: nothing would run the send.
      gone_ = true;
      phase_ = kDone;
      auto cb = std::move(sent_);
      lk.unlock();
      if (cb) cb(false);
      return;
    }
    if constexpr (kPlain) {
      if (SendHere(lk)) return;
    }
    phase_ = kSending;
    lk.unlock();
    auto self = this->shared_from_this();
    asio::post(conn_->stream_.get_executor(), [self] { self->Send(); });
  }

  // On the serving thread when the handler returned. True when the connection goes on being
  // served on this thread (the answer was finished before the handler returned and sent here).
  bool HandlerReturned() {
    std::unique_lock lk(mu_);
    if (finished_) {
      phase_ = kDone;
      auto cb = std::move(sent_);
      lk.unlock();
      // An answer for a client that has already hung up is not sent (its owner learns it).
      bool ok = !PeerHungUp() && writer_.Finish();
      if (!ok) conn_->broken = true;
      if (cb) cb(ok);
      return conn_->FinishRequest(!ok || writer_.WillClose());
    }
    phase_ = kWaiting;
    lk.unlock();
    auto self = this->shared_from_this();
    asio::post(conn_->stream_.get_executor(), [self] { self->Watch(); });
    return false;
  }

  // The owner let go without finishing: nothing has left yet, so what it wrote is replaced by
  // a 500.
  void Drop() {
    writer_.Reset();
    Error(writer_, "Internal Server Error", 500);
    Finish({});
  }

  // The handler aborted the connection after deferring.
  void Abandon() {
    std::unique_lock lk(mu_);
    gone_ = true;
    phase_ = kDone;
    auto cb = std::move(sent_);
    auto drop = std::move(gone_fn_);
    lk.unlock();
    if (cb) cb(false);
  }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

  // kSentHere: the finishing thread wrote the whole answer; the loop, once its wait ends,
  // reads the next request.
  enum Phase { kInHandler, kWaiting, kSending, kSentHere, kDone };

  // Whether the client closed its side or the connection failed (pending bytes stay unread).
  bool PeerHungUp() {
    int fd = conn_->Fd();
    if (fd < 0) return true;
    struct pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }

  // Turns the finished answer into its bytes (once).
  void Build() {
    if (built_) return;
    built_ = true;
    writer_.CollectInto(&out_);
    writer_.Finish();
    writer_.CollectInto(nullptr);
    close_ = writer_.WillClose();
  }

  // On the finishing thread, under the lock, while the loop waits: writes the answer to the
  // socket without waking the loop. True when the whole answer went out (the lock is then
  // released and the owner told); false when the loop must do the rest (the lock is still
  // held): a partial write leaves its remainder, an error marks the connection broken.
  // Holding the lock keeps the loop's Check, and with it any close of the socket, out until
  // the phase says what happened.
  bool SendHere(std::unique_lock<std::mutex>& lk) {
    // A request already read into the connection's buffer would never wake the loop's wait.
    if (phase_ != kWaiting || rechecking_ || conn_->buf_.size() > 0 || conn_->broken || PeerHungUp())
      return false;
    Build();
    if (close_) return false;
    int fd = conn_->Fd();
    ssize_t n;
    do {
      n = ::send(fd, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) conn_->broken = true;
      return false;
    }
    if (size_t(n) < out_.size()) {
      out_off_ = size_t(n);
      return false;
    }
    phase_ = kSentHere;
    auto cb = std::move(sent_);
    lk.unlock();
    if (cb) cb(true);
    return true;
  }

  // Waits (on the connection's loop) until the socket turns readable: the client closed,
  // failed, or sent bytes ahead of the answer (or after an answer written by its finisher).
  void Watch() {
    std::unique_lock lk(mu_);
    if (phase_ == kSentHere) {
      // Answered before the wait began: read the next request now.
      phase_ = kDone;
      lk.unlock();
      Resume({});
      return;
    }
    if (phase_ != kWaiting) return;
    lk.unlock();
    auto self = this->shared_from_this();
    beast::get_lowest_layer(conn_->stream_)
        .async_wait(tcp::socket::wait_read, [self](beast::error_code ec) { self->Check(ec); });
  }

  void Check(beast::error_code ec) {
    std::unique_lock lk(mu_);
    if (phase_ == kSentHere) {
      phase_ = kDone;
      lk.unlock();
      Resume(ec);
      return;
    }
    if (phase_ != kWaiting) return;
    if (ec || conn_->srv_->stopping || PeerHungUp()) {
      // The client went before its answer.
      gone_ = true;
      phase_ = kDone;
      auto fn = std::move(gone_fn_);
      lk.unlock();
      conn_->broken = true;
      conn_->Close();
      if (fn) fn();
      return;
    }
    // Bytes wait to be read (a pipelined request, a TLS record) while the client stays: the
    // socket stays readable, so look at it again a little later instead. From now on the
    // answer goes through the loop, which ends the timer and serves those bytes right after.
    rechecking_ = true;
    lk.unlock();
    if (!timer_) timer_.emplace(conn_->stream_.get_executor());
    timer_->expires_after(std::chrono::milliseconds(200));
    auto self = this->shared_from_this();
    timer_->async_wait([self](beast::error_code ec) {
      if (!ec) self->Check({});
    });
  }

  // On the connection's loop after the finishing thread wrote the answer: the next request.
  void Resume(beast::error_code ec) {
    if (ec || conn_->broken || conn_->srv_->stopping)
      conn_->Close();
    else
      conn_->ReadHeader();  // keep-alive: the next request, without a thread meanwhile
  }

  // On the connection's loop: ends the watch and writes the answer (or what the finishing
  // thread could not).
  void Send() {
    beast::error_code ign;
    beast::get_lowest_layer(conn_->stream_).cancel(ign);
    if (timer_) timer_->cancel();
    // The watch may not have seen a hang-up that is already there: a write would still
    // succeed locally and the answer would be lost with the connection.
    if (conn_->broken || conn_->srv_->stopping || PeerHungUp()) {
      Sent(asio::error::broken_pipe, true);
      return;
    }
    Build();
    auto self = this->shared_from_this();
    asio::async_write(conn_->stream_, asio::buffer(out_.data() + out_off_, out_.size() - out_off_),
                      [self](beast::error_code ec, size_t) { self->Sent(ec, self->close_); });
  }

  void Sent(beast::error_code ec, bool close) {
    std::unique_lock lk(mu_);
    phase_ = kDone;
    auto cb = std::move(sent_);
    lk.unlock();
    if (ec) conn_->broken = true;
    if (cb) cb(!ec);
    if (ec || close || conn_->broken || conn_->srv_->stopping || conn_->BodyPending())
      conn_->Close();
    else
      conn_->ReadHeader();  // keep-alive: the next request, without a thread meanwhile
  }

  std::shared_ptr<Conn<Stream>> conn_;
  ServerResponse<Stream> writer_;
  mutable std::mutex mu_;
  Phase phase_ = kInHandler;
  bool finished_ = false;
  bool gone_ = false;
  bool rechecking_ = false;  // the loop watches with the timer: bytes wait on the socket
  std::function<void(bool)> sent_;
  std::function<void()> gone_fn_;
  // The answer's bytes once built, and how many of them the finishing thread already sent.
  std::string out_;
  size_t out_off_ = 0;
  bool built_ = false;
  bool close_ = false;
  std::optional<asio::steady_timer> timer_;  // used on the connection's loop only
};

// The owner's handle: dropping it unfinished answers 500.
template <class Stream>
class DeferredConnAnswer : public DeferredAnswer {
 public:
  explicit DeferredConnAnswer(std::shared_ptr<DeferState<Stream>> st) : st_(std::move(st)) {}
  ~DeferredConnAnswer() override {
    if (!st_->Finished()) st_->Drop();
  }
  ResponseWriter& Writer() override { return st_->Writer(); }
  void Finish(std::function<void(bool)> sent) override { st_->Finish(std::move(sent)); }
  void OnClientGone(std::function<void()> fn) override { st_->OnClientGone(std::move(fn)); }
  bool ClientGone() const override { return st_->ClientGone(); }

 private:
  std::shared_ptr<DeferState<Stream>> st_;
};

template <class Stream>
std::shared_ptr<DeferredAnswer> ServerResponse<Stream>::Defer() {
  if (status_ || handed_off_ || buffered_) return nullptr;
  auto conn = std::static_pointer_cast<Conn<Stream>>(c_->shared_from_this());
  deferral_ = std::make_shared<DeferState<Stream>>(std::move(conn), *this, std::move(header_));
  header_.clear();
  handed_off_ = true;
  return std::make_shared<DeferredConnAnswer<Stream>>(deferral_);
}

template <class Stream>
bool Conn<Stream>::ServeOne() {
  auto& msg = *parser_;
  Request req;
  req.method = std::move(msg.method);
  req.request_uri = std::move(msg.target);
  unsigned version = unsigned(msg.version);
  req.proto_major = int(version / 10);
  req.proto_minor = int(version % 10);
  req.proto = "HTTP/" + std::to_string(req.proto_major) + "." + std::to_string(req.proto_minor);
  req.header = std::move(msg.header);
  req.host = req.header.Get("Host");
  body_limit_ = srv_->opts.default_body_limit;
  body_read_ = 0;
  body_error_.reset();
  sent_continue_ = false;
  close_after_ = false;
  expect_continue_ = EqualFold(req.header.Get("Expect"), "100-continue") && version >= 11;

  auto parsed = ParseRequestURI(req.request_uri);
  if (!parsed || (version >= 11 && !req.header.Has("Host")) || req.header.Values("Host").size() > 1) {
    WriteErrorAndClose(400, !parsed ? "400 Bad Request" : "400 Bad Request: missing required Host header");
    return false;
  }
  if (std::string ex = req.header.Get("Expect"); !ex.empty() && !expect_continue_) {
    // Only "100-continue" is an expectation this server can meet.
    WriteErrorAndClose(417, "");
    return false;
  }
  req.url = std::move(*parsed);
  if (!req.url.Host.empty()) req.host = req.url.Host;
  if (parser_->chunked()) req.content_length = -1;
  else if (auto cl = parser_->content_length()) req.content_length = int64_t(*cl);
  else req.content_length = 0;
  if (remote_addr_.empty()) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      remote_addr_ = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                               : a.to_string() + ":" + std::to_string(ep.port());
    }
  }
  req.remote_addr = remote_addr_;
  req.tls = tls_;
  req.SetBodySource(std::make_shared<ConnBody<Stream>>(this));
  req.SetDoneSource(std::make_shared<ConnDone>(shared_from_this(), srv_));

  ServerResponse<Stream> w(this, req);
  bool aborted = false;
  try {
    srv_->handler(w, req);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    srv_->Log(std::string("http: panic serving ") + req.remote_addr + ": " + e.what());
    if (!w.HeadersSent()) {
      w.Reset();
      close_after_ = true;
      Error(w, "Internal Server Error", 500);
    } else {
      aborted = true;
    }
  } catch (...) {
    srv_->Log("http: panic serving " + req.remote_addr + ": unknown fault");
    if (!w.HeadersSent()) {
      w.Reset();
      close_after_ = true;
      Error(w, "Internal Server Error", 500);
    } else {
      aborted = true;
    }
  }
  if (aborted) {
    if (w.deferral()) w.deferral()->Abandon();
    Close();
    return false;
  }
  if (w.deferral()) return w.deferral()->HandlerReturned();
  bool ok = w.Finish();
  return FinishRequest(!ok || w.WillClose());
}

template <class Stream>
bool Conn<Stream>::FinishRequest(bool close) {
  if (!close && BodyPending()) {
    // Drain what the handler left unread so the next request can be parsed.
    body_limit_ = UINT64_MAX;
    expect_continue_ = false;
    char scratch[16384];
    uint64_t drained = 0;
    while (BodyPending()) {
      auto n = ReadBody(scratch, sizeof scratch);
      if (!n || *n == 0) break;
      drained += *n;
      if (drained > kMaxPostHandlerReadBytes) break;
    }
    if (BodyPending() || body_error_) close = true;
  }
  if (close || broken || srv_->stopping) {
    Close();
    return false;
  }
  return TryHeaderNow();
}

}  // namespace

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
      auto t = std::make_shared<asio::steady_timer>(acc.get_executor(), std::chrono::milliseconds(50));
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
    std::shared_ptr<ConnBase> c;
    if (l.tls) {
      c = std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(
          sp, asio::ssl::stream<tcp::socket>(std::move(s), *l.tls));
    } else {
      c = std::make_shared<Conn<tcp::socket>>(sp, std::move(s));
    }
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
  size_t n = impl.opts.io_threads;
  if (n == 0) n = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  for (size_t i = 1; i < n; ++i) impl.loops.push_back(std::make_unique<Loop>());
  impl.ForEachLoop([&](asio::io_context& loop) { impl.work.push_back(asio::make_work_guard(loop)); });
  for (auto& l : impl.listeners) impl.JoinListenerGroup(l);
  for (size_t i = 0; i < impl.listeners.size(); ++i) {
    impl.Accept(i, 0);
    for (size_t k = 1; k <= impl.listeners[i].more.size(); ++k) impl.Accept(i, k);
  }
  if (impl.opts.loop_takeover_after.count() > 0) impl.watcher = std::thread([&impl] { impl.Watch(); });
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
    {
      std::lock_guard lk(impl.watch_mu);
      impl.watch_stop = true;
      impl.watch_cv.notify_all();
    }
    impl.watcher.join();
  }
  impl.spare_runners->Stop();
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

size_t Server::HandlerThreads() const {
  return impl_->pool->Threads() + impl_->pool->Claimed();
}

}  // namespace platform::httpserver
