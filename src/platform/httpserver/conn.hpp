// One client connection: reading request headers without a thread, serving each request on
// a handler task or its loop thread, streaming the body to the handler and writing answers
// (internal to the server).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/beast/ssl.hpp>
#include <limits>

#include "platform/httpserver/h2.hpp"
#include "platform/httpserver/parser.hpp"
#include "platform/httpserver/server_impl.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kBufferBeforeChunking = 8192;  // answers up to this size get a Content-Length
constexpr uint64_t kMaxPostHandlerReadBytes = 256 << 10;  // unread body drained to keep alive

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
  ~Conn() override {
    Unregister();
    DropFiles();
  }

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
      // The handshake is the start of the first request: it has the header's time limit.
      SetDeadline(srv_->opts.header_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        self->deadline.store(0, std::memory_order_relaxed);
        if (ec) {
          self->Close();
          return;
        }
        self->CaptureTLS();
        if (NegotiatedH2(self->stream_.native_handle())) {
          self->HandOverToH2();
          return;
        }
        self->ReadHeader();
      });
    }
  }

  // The client chose HTTP/2: the TLS stream moves to an HTTP/2 connection, and this one ends
  // without closing it (it leaves the server's set first, so nothing kills it meanwhile).
  void HandOverToH2() {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      Unregister();
      std::optional<Stream> moved;
      {
        std::lock_guard lk(close_mu_);
        moved.emplace(std::move(stream_));
        closed_ = true;
      }
      StartH2(srv_, std::move(*moved), tls_);
    }
  }

  void ReadHeader() {
    if (srv_->stopping) {
      Close();
      return;
    }
    ReleaseRequest();
    PrepareParser();
    AsyncHeader();
  }

  void PrepareParser() {
    parser_.emplace();
    parser_->header_limit(uint32_t(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    // Beast 1.74 compares the length against an empty optional as "exceeded": use a number.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Waits for the (rest of the) header without holding a thread. With nothing buffered the
  // connection is idle: it waits for the first byte of a request without a time limit; from
  // that byte on the header must be complete within header_timeout.
  void AsyncHeader() {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    if (buf_.size() == 0) {
      if (buf_.capacity() >= kBodyRead) buf_.shrink_to_fit();
      deadline.store(0, std::memory_order_relaxed);
      idle_since.store(SteadyNanos(), std::memory_order_relaxed);
      // Sized as the header read would size it: an idle connection keeps a small buffer.
      stream_.async_read_some(buf_.prepare(beast::read_size(buf_, kFirstRead)), [self](beast::error_code ec, size_t n) {
        self->idle_since.store(0, std::memory_order_relaxed);
        self->buf_.commit(n);
        if (ec && n == 0) {
          self->OnHeader(ec);
          return;
        }
        self->HeaderStarted();
      });
      return;
    }
    HeaderStarted();
  }

  // The first bytes of a request are there: the header is parsed from what is buffered, and
  // read on under the header's time limit when it is not complete yet.
  void HeaderStarted() {
    SetDeadline(srv_->opts.header_timeout);
    beast::error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (!ec && parser_->is_header_done()) {
      OnHeader({});
      return;
    }
    if (ec && ec != bhttp::error::need_more) {
      OnHeader(ec);
      return;
    }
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
    ReleaseRequest();
    PrepareParser();
    if (t_runner.loop && !t_runner.relieved && !KeepAfterTakeover()) {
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
    if (!ec) return OnRequestHeader();
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      AsyncHeader();  // a partial header: the I/O threads wait for the rest
      return false;
    }
    OnHeader(ec);
    return false;
  }

  // On a loop's thread after an answer: whether this thread keeps the connection and waits
  // for its next request as a handler task does. Only when a spare thread has taken the loop
  // over while it served (waiting then holds up no other connection), and while the
  // connection's requests take longer than the takeover grace: each of those would cost
  // another takeover on the loop. After kShortRun short ones in a row the loop has it back,
  // where a busy connection with quick answers costs no thread of its own.
  static constexpr uint8_t kShortRun = 3;
  bool KeepAfterTakeover() {
    if (srv_->HoldsLoop()) return false;
    bool slow = SteadyNanos() - serve_start_ >= srv_->TakeoverGrace();
    short_run_ = slow ? 0 : uint8_t(short_run_ + 1);
    return short_run_ < kShortRun;
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (timed_out) {
        Close();  // the header did not arrive in time: nothing to answer
      } else if (ec == bhttp::error::header_limit) {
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
    if (OnRequestHeader()) Dispatch();
  }

  // Serves the request whose header (and short body) has arrived: on the loop's thread when
  // it may, else on a handler task.
  void Dispatch() {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    if (srv_->ServeOnLoop([&] { Serve(); })) return;
    srv_->pool->Submit([self] { self->Serve(); });
  }

  // After a complete header: checks it and builds the request; reads a short body before
  // the handler (asynchronously) when it should. True when the request is ready to serve on
  // the calling thread; false when it was refused or its body is being read.
  bool OnRequestHeader();
  // Reads a body of up to cap bytes into memory, from the buffer and then on the loop under
  // body_timeout from the header. True when it is complete at once (serve on this thread);
  // false when the loop reads on and serves the request then (or the connection closed).
  bool PreRead(uint64_t cap);
  bool ParseBuffered();
  void PreReadMore();
  bool PreReadComplete() const { return parser_->is_done() || pre_body_.size() >= parser_->sink_cap; }
  void PreReadFinish();

  // Runs on a handler task: the connection is ours until we read the next header.
  void Serve() {
    while (ServeOne()) {
    }
  }
  bool ServeOne();

  Result<size_t> ReadBody(char* dst, size_t n) {
    if (n == 0) return size_t(0);
    if (refused_) return fail(*body_error_);
    if (preread_) {
      // The body was read before the handler ran.
      if (pre_off_ >= pre_body_.size() && body_error_) return fail(*body_error_);
      if (body_read_ >= body_limit_ && pre_off_ < pre_body_.size()) {
        body_error_ = platform::Error(kBodyTooLarge, "http: request body too large");
        close_after_ = true;
        return fail(*body_error_);
      }
      uint64_t allowed = std::min<uint64_t>(body_limit_ - body_read_, pre_body_.size() - pre_off_);
      size_t k = size_t(std::min<uint64_t>(n, allowed));
      std::memcpy(dst, pre_body_.data() + pre_off_, k);
      pre_off_ += k;
      body_read_ += k;
      return k;
    }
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
    // A streamed body is read in reads as large as Beast makes them (64 KiB): the buffer
    // would otherwise stay at the size of the header read and every read take a few hundred
    // bytes. The idle wait for the next request gives the room back.
    if (buf_.capacity() < kBodyRead) buf_.reserve(kBodyRead);
    while (!parser_->is_done()) {
      parser_->dst = dst;
      parser_->room = n;
      beast::error_code ec;
      // A client that stops sending mid-body is cut off after body_idle_timeout.
      SetDeadline(srv_->opts.body_idle_timeout);
      bhttp::read_some(stream_, buf_, *parser_, ec);
      deadline.store(0, std::memory_order_relaxed);
      size_t got = n - parser_->room;
      parser_->room = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        close_after_ = true;
        if (timed_out)
          body_error_ = platform::Error(kBodyReadError, "i/o timeout");
        else if (ec == bhttp::error::partial_message || ec == asio::error::eof)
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

  // A declared length over the limit is refused before any of the body is read.
  void SetBodyLimit(uint64_t limit) {
    body_limit_ = limit;
    if (body_read_ == 0 && !body_error_ && parser_ && !parser_->chunked()) {
      auto cl = parser_->content_length();
      if (cl && *cl > limit) {
        body_error_ = platform::Error(kBodyTooLarge, "http: request body too large");
        close_after_ = true;
        refused_ = true;
      }
    }
  }

  // Writes the buffers in order; false once the client has gone, or when the client took
  // nothing for the handler write limit (write_idle_timeout, else handler_write_timeout).
  bool WriteAll(const std::vector<asio::const_buffer>& bufs) {
    if (broken) return false;
    // Armed only with a limit: without one the write leaves the connection's deadline alone.
    // The limit runs again from every step that moved bytes, so only a stall ends the answer.
    const auto limit = srv_->HandlerWriteLimit();
    const bool limited = limit.count() > 0;
    auto progress = [this, limit, limited](const beast::error_code& ec, size_t) -> size_t {
      if (ec) return 0;
      if (limited) SetDeadline(limit);
      return kWriteStep;
    };
    struct ClearDeadline {
      ConnBase* c;
      bool on;
      ~ClearDeadline() {
        if (on) c->deadline.store(0, std::memory_order_relaxed);
      }
    } clear{this, limited};
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      asio::write(stream_, bufs, progress, ec);  // one gathered send
    } else {
      // The TLS stream seals one buffer per record and sends each on its own: join the
      // pieces of an answer so header and body leave as one record in one send.
      size_t total = 0;
      for (const auto& b : bufs) total += b.size();
      if (bufs.size() > 1 && total <= kCoalesceLimit) {
        out_.clear();
        for (const auto& b : bufs) out_.append(static_cast<const char*>(b.data()), b.size());
        asio::write(stream_, asio::buffer(out_), progress, ec);
      } else {
        asio::write(stream_, bufs, progress, ec);
      }
    }
    if (ec) {
      broken = true;
      return false;
    }
    return true;
  }

  // File ranges an answer kept (TLS, see FileRange). SendFiles sends them from the loop after
  // the handler returned, then goes on as after any answer (the next request, or the close
  // when `close`); each write must make progress within write_idle_timeout. SendFilesNow
  // sends them on the calling thread, waiting for the client; false once it has gone.
  void SendFiles(FileRanges files, bool close);
  bool SendFilesNow(FileRanges& files);

  // Sends n bytes of the file fd from offset with the kernel's sendfile, the socket
  // non-blocking meanwhile; each step that moves bytes renews the write_idle_timeout limit (the
  // reaper shuts a stalled connection down, which fails the next step). *sent counts what went.
  Status SendFile(int fd, int64_t offset, int64_t n, int64_t* sent);

  // Whether part of the body is still unread by the handler (on the connection, or in memory
  // when it was read before the handler ran).
  bool BodyPending() const {
    return (parser_ && !parser_->is_done()) || (preread_ && pre_off_ < pre_body_.size());
  }

  // The answer is out: the connection keeps neither the request nor its body while it waits
  // for the next one.
  void ReleaseRequest() {
    req_.reset();
    if (preread_ || pre_body_.capacity() > 0) {
      std::string().swap(pre_body_);
      preread_ = false;
      pre_off_ = 0;
    }
  }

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
  void PumpFiles();
  void PumpWrite(asio::const_buffer b);
  void DropFiles() {
    if (!pump_) return;
    for (auto& f : pump_->files) ::close(f.fd);
    pump_.reset();
  }

  friend class ServerResponse<Stream>;
  static constexpr size_t kFirstRead = 65536;  // as Beast sizes its header reads
  static constexpr size_t kBodyRead = 65536;   // as Beast sizes its body reads
  friend class DeferState<Stream>;

  static constexpr size_t kCoalesceLimit = 64 << 10;
  // The most one send of WriteAll takes at once (asio's own default step).
  static constexpr size_t kWriteStep = 64 << 10;

  Stream stream_;
  beast::flat_buffer buf_;
  std::string out_;  // an answer's pieces joined for one TLS write
  std::optional<RequestParser> parser_;
  // The request being served, built when its header arrived (held apart: an idle connection
  // keeps only the pointer).
  std::unique_ptr<Request> req_;
  // A body read before the handler ran, and how much of it the handler has read.
  bool preread_ = false;
  bool refused_ = false;  // the declared length is over the limit: nothing is read
  std::string pre_body_;
  size_t pre_off_ = 0;
  std::shared_ptr<const TLSState> tls_;
  std::string remote_addr_;
  uint64_t body_limit_ = UINT64_MAX;
  uint64_t body_read_ = 0;
  std::optional<platform::Error> body_error_;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool close_after_ = false;
  bool closed_ = false;
  // Requests in a row that a thread relieved of its loop served in less than the takeover
  // grace (see TryHeaderNow), and when the handler of the request being served began
  // (steady-clock nanoseconds).
  uint8_t short_run_ = 0;
  int64_t serve_start_ = 0;
  // File ranges being sent from the loop after their handler (SendFiles); an idle connection
  // keeps only the pointer.
  static constexpr size_t kPumpChunk = 64 << 10;
  struct Pump {
    FileRanges files;
    std::unique_ptr<char[]> buf{new char[kPumpChunk]};
    std::string tail;  // bytes written after a range, on their way out
    bool close = false;
  };
  std::unique_ptr<Pump> pump_;
};

}  // namespace platform::httpserver
