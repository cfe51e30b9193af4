// An HTTP/2 connection on its loop: the nghttp2 session fed by asynchronous TLS reads and
// drained by one write at a time, the streams' requests built from their header blocks and
// handed to handler tasks, and the answers those tasks queue sent as the client's windows
// allow.
#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include "platform/httpserver/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>

#include "platform/httpserver/url.hpp"

namespace platform::httpserver {

namespace {

constexpr size_t kReadSize = 16384;
constexpr size_t kWriteBatch = 64 << 10;  // frames gathered into one TLS write at most
// Body bytes dropped after a complete answer before the stream is reset (as much as an
// HTTP/1.1 connection reads past an answer to stay open).
constexpr uint64_t kDrainLimit = 256 << 10;

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv MakeNV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// The answer's body for nghttp2: the bytes the handler queued, then its file ranges (read
// here, on the loop, straight into the frame), as the window allows.
ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::lock_guard lk(st->mu);
  for (;;) {
    size_t avail = st->out.size() - st->out_off;
    if (avail > 0) {
      size_t k = std::min(avail, length);
      std::memcpy(buf, st->out.data() + st->out_off, k);
      st->out_off += k;
      if (st->out_off == st->out.size()) {
        st->out.clear();
        st->out_off = 0;
        if (st->out_final && st->files.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (st->out_off >= kH2StreamBuffer) {
        st->out.erase(0, st->out_off);
        st->out_off = 0;
      }
      st->cv.notify_all();  // room for a waiting writer
      return ssize_t(k);
    }
    if (st->files.empty()) {
      if (st->out_final) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    FileRange& f = st->files.front();
    if (f.left > 0) {
      ssize_t k = ::pread(f.fd, buf, size_t(std::min<int64_t>(int64_t(length), f.left)), off_t(f.off));
      if (k < 0 && errno == EINTR) continue;
      // The file ended (or failed) before the length the answer promised: the stream is
      // reset, so the client sees a failed transfer rather than a short one.
      if (k <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      f.off += k;
      f.left -= k;
      if (f.left == 0 && f.after.empty() && st->files.size() == 1 && st->out_final) {
        st->CloseFiles();
        st->conn->file_streams.fetch_sub(1);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return k;
    }
    // The range is sent: the bytes written after it come next.
    ::close(f.fd);
    st->out = std::move(f.after);
    st->out_off = 0;
    st->files.erase(st->files.begin());
    if (st->files.empty()) st->conn->file_streams.fetch_sub(1);
    st->cv.notify_all();
  }
}

}  // namespace

struct H2Conn::Callbacks {
  static H2Conn* Self(void* user) { return static_cast<H2Conn*>(user); }

  static int BeginFrame(nghttp2_session* s, const nghttp2_frame_hd* hd, void* user) {
    H2Conn* c = Self(user);
    // Streams the client opens and resets at once cost handler work each: a burst is
    // tolerated, a steady flow of them ends the connection as a flood.
    if (hd->type == NGHTTP2_RST_STREAM && !c->TakeReset()) {
      c->fail_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // A header block's compressed size and its frames are bounded, so a flood of
    // CONTINUATION frames (even empty ones) ends the connection.
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_PUSH_PROMISE) {
      // A new stream's id must exceed every id the client used before (the library would
      // drop such a request silently and leave the client waiting).
      if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) &&
          hd->stream_id <= nghttp2_session_get_last_proc_stream_id(s) && !nghttp2_session_find_stream(s, hd->stream_id)) {
        c->fail_code_ = NGHTTP2_PROTOCOL_ERROR;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      c->block_bytes_ = hd->length;
      c->block_frames_ = 1;
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      c->block_bytes_ += hd->length;
      ++c->block_frames_;
    } else {
      return 0;
    }
    size_t limit = c->srv_->opts.max_header_bytes + 16384;
    if (c->block_bytes_ > limit || c->block_frames_ > limit / 1024 + 8) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int BeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = Self(user)->NewStream(f->hd.stream_id);
    nghttp2_session_set_stream_user_data(s, f->hd.stream_id, st.get());
    return 0;
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    H2Conn* c = Self(user);
    auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    size_t limit = c->srv_->opts.max_header_bytes;
    // Far beyond the limit (a block that decompresses to much more than it weighs): the
    // connection ends. Over it: the stream is answered 431.
    if (st->header_bytes > 2 * limit + 65536) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (st->header_bytes > limit) {
      st->header_too_large = true;
      return 0;
    }
    std::string_view n = View(name, namelen), v = View(value, valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") st->method = v;
      else if (n == ":path") st->path = v;
      else if (n == ":scheme") st->scheme = v;
      else if (n == ":authority") st->authority = v;
      return 0;
    }
    if (n == "cookie") {
      // Split cookie fields are joined again as one header line.
      if (!st->cookies.empty()) st->cookies += "; ";
      st->cookies += v;
      return 0;
    }
    st->req->header.Add(CanonicalHeaderKey(n), v);
    return 0;
  }

  static int FrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    H2Conn* c = Self(user);
    auto* raw = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!raw) return 0;
    auto st = c->Find(f->hd.stream_id);
    if (!st) return 0;
    bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->HeadersDone(st, end);
      return 0;
    }
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && end) {
      {
        std::lock_guard lk(st->mu);
        st->in_eof = true;
        st->cv.notify_all();
      }
      if (st->await_body && !st->dispatched) c->Dispatch(st);
    }
    return 0;
  }

  static int DataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Conn* c = Self(user);
    auto* raw = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
    auto st = raw ? c->Find(id) : nullptr;
    if (!st) {
      c->conn_consume_ += len;  // nobody will read it
      return 0;
    }
    if (st->draining) {
      st->drained += len;
      c->stream_consume_.emplace_back(id, len);
      if (st->drained > kDrainLimit && st->drained - len <= kDrainLimit)
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      return 0;
    }
    std::lock_guard lk(st->mu);
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->received += len;
    st->cv.notify_all();
    return 0;
  }

  static int FrameSent(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    H2Conn* c = Self(user);
    auto st = c->Find(f->hd.stream_id);
    if (!st) return 0;
    std::function<void(bool)> sent;
    {
      std::lock_guard lk(st->mu);
      st->answered = true;
      sent = std::move(st->sent_fn);
      st->gone_fn = nullptr;
      st->cv.notify_all();
    }
    if (sent) sent(true);
    // The client is still sending a body nobody will read.
    if (!nghttp2_session_get_stream_remote_close(s, f->hd.stream_id)) c->Drain(st);
    return 0;
  }

  static int StreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    H2Conn* c = Self(user);
    auto st = c->Find(id);
    if (st) c->StreamClosed(st);
    return 0;
  }
};

H2Conn::H2Conn(std::shared_ptr<Server::Impl> srv, asio::ssl::stream<tcp::socket> stream,
               std::shared_ptr<const TLSState> tls)
    : ConnBase(std::move(srv)), stream_(std::move(stream)), tls_(std::move(tls)), rbuf_(new char[kReadSize]) {}

H2Conn::~H2Conn() {
  Unregister();
  if (session_) nghttp2_session_del(session_);
}

int H2Conn::Fd() {
  auto& s = stream_.next_layer();
  return s.is_open() ? int(s.native_handle()) : -1;
}

template <class F>
void H2Conn::OnLoop(F&& f) {
  {
    std::lock_guard lk(acts_mu_);
    acts_.emplace_back(std::forward<F>(f));
    if (acts_posted_) return;
    acts_posted_ = true;
  }
  // The queued work holds its streams, and they hold the connection: it is run, or dropped
  // once the connection has ended, or when the loop goes away without running it.
  struct Run {
    std::shared_ptr<H2Conn> conn;
    bool ran = false;
    void operator()() {
      ran = true;
      conn->RunActions();
    }
    Run(std::shared_ptr<H2Conn> c) : conn(std::move(c)) {}
    Run(Run&& o) noexcept : conn(std::move(o.conn)), ran(o.ran) {}
    ~Run() {
      if (conn && !ran) conn->DropActions();
    }
  };
  asio::post(stream_.get_executor(), Run(std::static_pointer_cast<H2Conn>(shared_from_this())));
}

void H2Conn::DropActions() {
  std::vector<std::function<void()>> acts;
  std::lock_guard lk(acts_mu_);
  acts.swap(acts_);
  acts_posted_ = false;
}

void H2Conn::RunActions() {
  std::vector<std::function<void()>> acts;
  {
    std::lock_guard lk(acts_mu_);
    acts.swap(acts_);
    acts_posted_ = false;
  }
  batching_ = true;
  for (auto& a : acts) {
    if (ended_) break;
    a();
  }
  batching_ = false;
  Flush();
}

void H2Conn::Start() {
  Register();
  beast::error_code ec;
  auto ep = stream_.next_layer().remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    remote_addr_ = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                             : a.to_string() + ":" + std::to_string(ep.port());
  }
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, Callbacks::BeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::FrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::StreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows are given back as handlers read, so an unread upload holds at most a window.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const auto& o = srv_->opts;
  // The header block may span as many frames as the header limit needs.
  nghttp2_option_set_max_continuations(opt, o.max_header_bytes / 16384 + 8);
  // Client resets are limited by our own count (TakeReset), which ends the connection with
  // ENHANCE_YOUR_CALM; the library's own limit (which answers INTERNAL_ERROR) stays above it
  // as a backstop.
  nghttp2_option_set_stream_reset_rate_limit(opt, 4 * kResetBurst, 4 * kResetRate);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.http2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.http2_stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(std::min<size_t>(o.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, int32_t(o.http2_connection_window));
  if (srv_->stopping) {
    End();
    return;
  }
  idle_since.store(SteadyNanos(), std::memory_order_relaxed);
  Flush();
  ReadMore();
}

void H2Conn::ReadMore() {
  auto self = std::static_pointer_cast<H2Conn>(shared_from_this());
  stream_.async_read_some(asio::buffer(rbuf_.get(), kReadSize), [self](beast::error_code ec, size_t n) {
    if (self->ended_) return;
    if (ec) {
      self->End();
      return;
    }
    ssize_t rv = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(self->rbuf_.get()), n);
    self->ApplyConsumes();
    if (rv < 0) {
      for (auto& st : self->ready_) self->srv_->pool->Submit([st] { ServeH2Stream(st); });
      self->ready_.clear();
      self->Fatal(int(rv));
      return;
    }
    // The next read is under way while this one's requests are served, so a handler that
    // blocks on the loop's thread (until a spare thread takes the loop over) does not stop
    // the connection from reading the client's window updates.
    if (nghttp2_session_want_read(self->session_)) self->ReadMore();
    if (!self->ServeReady()) return;  // another thread runs the loop now
    self->Flush();
  });
}

// The connection broke the protocol in a way the library leaves to us: GOAWAY, then close
// once it is out.
void H2Conn::Fatal(int lib_error) {
  uint32_t code = NGHTTP2_PROTOCOL_ERROR;
  if (lib_error == NGHTTP2_ERR_FLOODED) code = NGHTTP2_ENHANCE_YOUR_CALM;
  // Our own checks: a header flood, unless they named another reason.
  if (lib_error == NGHTTP2_ERR_CALLBACK_FAILURE) code = fail_code_ ? fail_code_ : uint32_t(NGHTTP2_ENHANCE_YOUR_CALM);
  if (lib_error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) code = NGHTTP2_ENHANCE_YOUR_CALM;
  nghttp2_session_terminate_session(session_, code);
  Flush();
}

void H2Conn::Flush() {
  if (ended_ || writing_ || batching_) return;
  wbuf_.clear();
  while (wbuf_.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      End();
      return;
    }
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), size_t(n));
  }
  ApplyConsumes();
  // While file ranges wait for the client, the connection has write_idle_timeout to move
  // bytes; every write renews it.
  if (file_streams.load() > 0 && srv_->opts.write_idle_timeout.count() > 0) {
    if (!wbuf_.empty() || deadline.load(std::memory_order_relaxed) == 0) SetDeadline(srv_->opts.write_idle_timeout);
  } else if (deadline.load(std::memory_order_relaxed) != 0) {
    deadline.store(0, std::memory_order_relaxed);
  }
  if (wbuf_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) End();
    return;
  }
  writing_ = true;
  auto self = std::static_pointer_cast<H2Conn>(shared_from_this());
  asio::async_write(stream_, asio::buffer(wbuf_), [self](beast::error_code ec, size_t) {
    self->writing_ = false;
    if (self->ended_) return;
    if (ec) {
      self->End();
      return;
    }
    self->Flush();
  });
}

// The connection is over: every stream still open has lost its client.
void H2Conn::End() {
  if (ended_) return;
  ended_ = true;
  broken = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) StreamClosed(st);
  std::lock_guard lk(close_mu_);
  beast::error_code ign;
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ign);
  stream_.next_layer().close(ign);
}

bool H2Conn::TakeReset() {
  int64_t now = SteadyNanos() / 1000000000;
  if (resets_at_ >= 0 && now > resets_at_) {
    resets_left_ = std::min<uint64_t>(kResetBurst, resets_left_ + uint64_t(now - resets_at_) * kResetRate);
  }
  resets_at_ = now;
  if (resets_left_ == 0) return false;
  --resets_left_;
  return true;
}

std::shared_ptr<H2Stream> H2Conn::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<H2Stream> H2Conn::NewStream(int32_t id) {
  auto st = std::make_shared<H2Stream>(std::static_pointer_cast<H2Conn>(shared_from_this()), id);
  st->req = std::make_unique<Request>();
  streams_[id] = st;
  idle_since.store(0, std::memory_order_relaxed);
  return st;
}

void H2Stream::CloseFiles() {
  for (auto& f : files) ::close(f.fd);
  files.clear();
}

void H2Conn::StreamClosed(const std::shared_ptr<H2Stream>& st) {
  std::function<void()> gone;
  std::function<void(bool)> sent;
  {
    std::lock_guard lk(st->mu);
    st->closed = true;
    if (!st->files.empty()) {
      st->CloseFiles();
      file_streams.fetch_sub(1);
    }
    if (!st->answered) {
      st->gone = true;
      gone = std::move(st->gone_fn);
      sent = std::move(st->sent_fn);
    }
    // What the client sent and nobody read goes back to the connection's window.
    conn_consume_ += st->received - std::min(st->received, st->consumed);
    st->consumed = st->received;
    st->cv.notify_all();
  }
  if (!ended_) {
    streams_.erase(st->id);
    if (streams_.empty()) idle_since.store(SteadyNanos(), std::memory_order_relaxed);
  }
  if (sent) sent(false);
  if (gone) gone();
}

void H2Conn::ApplyConsumes() {
  if (ended_) return;
  if (conn_consume_ > 0) {
    nghttp2_session_consume_connection(session_, size_t(conn_consume_));
    conn_consume_ = 0;
  }
  for (auto [id, n] : stream_consume_) {
    if (nghttp2_session_consume(session_, id, n) != 0) nghttp2_session_consume_connection(session_, n);
  }
  stream_consume_.clear();
}

// After a complete answer, on a stream the client still sends on: a short remainder is read
// and dropped, a long one (or one of unknown length that turns out long) is cut off with
// RST_STREAM NO_ERROR.
void H2Conn::Drain(const std::shared_ptr<H2Stream>& st) {
  uint64_t give_back, dropped, remaining = 0;
  bool known;
  {
    std::lock_guard lk(st->mu);
    give_back = st->received - std::min(st->received, st->consumed);
    dropped = st->received - std::min(st->received, st->read_total);
    st->consumed = st->received;
    st->in.clear();
    st->in_off = 0;
    known = st->declared_length >= 0;
    if (known) remaining = uint64_t(st->declared_length) - std::min<uint64_t>(uint64_t(st->declared_length), st->received);
  }
  st->draining = true;
  st->drained = dropped;
  if (give_back > 0) stream_consume_.emplace_back(st->id, size_t(give_back));
  if (dropped + remaining > kDrainLimit)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
}

void H2Conn::HeadersDone(const std::shared_ptr<H2Stream>& st, bool end_stream) {
  if (st->header_too_large) {
    AnswerPlain(st, 431, "431 Request Header Fields Too Large");
    return;
  }
  Request& req = *st->req;
  req.method = st->method;
  req.request_uri = st->path;
  req.proto = "HTTP/2.0";
  req.proto_major = 2;
  req.proto_minor = 0;
  if (!st->cookies.empty()) req.header.Set("Cookie", st->cookies);
  req.host = !st->authority.empty() ? st->authority : req.header.Get("Host");
  req.remote_addr = remote_addr_;
  req.tls = tls_;
  auto parsed = ParseRequestURI(st->path);
  if (!parsed) {
    AnswerPlain(st, 400, "400 Bad Request");
    return;
  }
  req.url = std::move(*parsed);
  int64_t declared = -1;
  if (std::string cl = req.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [p, e] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (e == std::errc() && p == cl.data() + cl.size() && v >= 0) declared = v;
  }
  req.content_length = end_stream ? 0 : declared;
  {
    std::lock_guard lk(st->mu);
    st->declared_length = end_stream ? 0 : declared;
    st->in_eof = end_stream;
  }
  if (end_stream || declared <= 0) {
    Dispatch(st);
    return;
  }
  // A short body that fits its window is received before the handler runs, so a slow sender
  // holds no handler thread.
  const auto& o = srv_->opts;
  uint64_t limit = o.route_body_limit ? o.route_body_limit(req) : 0;
  if (limit == 0) limit = o.default_body_limit;
  uint64_t d = uint64_t(declared);
  if (d <= limit && d <= o.preread_body_limit && d <= o.http2_stream_window) {
    st->await_body = true;
    return;
  }
  Dispatch(st);
}

void H2Conn::Dispatch(const std::shared_ptr<H2Stream>& st, bool after_read) {
  st->dispatched = true;
  bool complete;
  {
    std::lock_guard lk(st->mu);
    complete = st->in_eof;
  }
  // A handler that would wait for its body holds a handler task, not the loop.
  if (after_read && complete) {
    ready_.push_back(st);
    return;
  }
  srv_->pool->Submit([st] { ServeH2Stream(st); });
}

// Serves the requests the last read completed on the loop's thread, as an HTTP/1.1
// connection does: a cheap handler then costs no hand-over to the pool, and the answers of
// all of them leave in one write. A handler that blocks is safe: the server gives the loop to
// a spare thread after a short grace, and from then on this thread must not touch the
// connection. That thread then sends the requests not yet served to the pool (so none waits
// behind the blocking one), reads on (the next read is already under way) and sends what the
// handlers queued. True when the caller may go on with the connection.
bool H2Conn::ServeReady() {
  if (ready_.empty()) return true;
  struct Rest {
    std::mutex mu;
    std::vector<std::shared_ptr<H2Stream>> streams;
    size_t next = 0;
    std::shared_ptr<H2Stream> Take() {
      std::lock_guard lk(mu);
      return next < streams.size() ? streams[next++] : nullptr;
    }
  };
  auto rest = std::make_shared<Rest>();
  rest->streams = std::move(ready_);
  ready_.clear();
  auto to_pool = [srv = srv_, rest] {
    while (auto st = rest->Take()) srv->pool->Submit([st] { ServeH2Stream(st); });
  };
  if (rest->streams.size() > 1) OnLoop(to_pool);
  while (auto st = rest->Take()) {
    if (!srv_->ServeOnLoop([&] { ServeH2Stream(st); })) {
      srv_->pool->Submit([st] { ServeH2Stream(st); });
      continue;
    }
    if (t_runner.relieved) {
      to_pool();
      return false;
    }
  }
  // What the handlers queued (their answers) goes out with this turn's write.
  RunActions();
  return true;
}

void H2Conn::AnswerPlain(const std::shared_ptr<H2Stream>& st, int code, std::string_view text) {
  st->dispatched = true;
  {
    std::lock_guard lk(st->mu);
    st->status = code;
    st->fields = {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(text.size())}};
    st->out.assign(text);
    st->out_final = true;
    st->has_body = true;
  }
  AnswerNow(st);
}

void H2Conn::AnswerNow(const std::shared_ptr<H2Stream>& st) {
  // The library copies the fields when the answer is submitted: they are given to it in
  // place, under the stream's lock (submitting calls back nothing that takes it).
  char status[4];
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = ReadAnswer;
  int rv;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) return;
    auto [end, ec] = std::to_chars(status, status + sizeof status, st->status);
    std::vector<nghttp2_nv> nva;
    nva.reserve(st->fields.size() + 1);
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                             reinterpret_cast<uint8_t*>(status), 7, ec == std::errc() ? size_t(end - status) : 0,
                             NGHTTP2_NV_FLAG_NONE});
    for (auto& [k, v] : st->fields) nva.push_back(MakeNV(k, v));
    rv = nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), st->has_body ? &prd : nullptr);
  }
  if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  Flush();
}

void H2Conn::SubmitAnswer(const std::shared_ptr<H2Stream>& st) {
  OnLoop([this, st] { AnswerNow(st); });
}

void H2Conn::Kick(const std::shared_ptr<H2Stream>& st) {
  OnLoop([this, st] {
    {
      std::lock_guard lk(st->mu);
      st->kick_posted = false;
      if (st->closed) return;
    }
    nghttp2_session_resume_data(session_, st->id);
    Flush();
  });
}

void H2Conn::Consume(const std::shared_ptr<H2Stream>& st) {
  OnLoop([this, st] {
    uint64_t n;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) return;  // given back when it closed
      n = std::min(st->read_total, st->received) - std::min(st->consumed, st->read_total);
      st->consumed += n;
    }
    if (n == 0) return;
    nghttp2_session_consume(session_, st->id, size_t(n));
    Flush();
  });
}

void H2Conn::Reset(const std::shared_ptr<H2Stream>& st, uint32_t code) {
  OnLoop([this, st, code] {
    {
      std::lock_guard lk(st->mu);
      if (st->closed) return;
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, code);
    Flush();
  });
}

Status H2Conn::Push(const std::shared_ptr<H2Stream>& parent, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers) {
  auto done = std::make_shared<std::promise<Status>>();
  auto outcome = done->get_future();
  auto self = std::static_pointer_cast<H2Conn>(shared_from_this());
  asio::post(stream_.get_executor(), [self, parent, done, target = std::move(target), headers = std::move(headers)] {
    if (self->ended_) {
      done->set_value(fail(kPushNotSupported, "http2: connection closed"));
      return;
    }
    done->set_value(self->PushNow(parent, target, headers));
  });
  // The loop may stop with the server before it runs the promise.
  while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (Stopping()) return fail(kPushNotSupported, "http: Server closed");
  }
  return outcome.get();
}

Status H2Conn::PushNow(const std::shared_ptr<H2Stream>& parent, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  {
    std::lock_guard lk(parent->mu);
    if (parent->closed || parent->answered) return fail(kPushNotSupported, "http2: stream closed");
  }
  if (nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_PUSH) == 0)
    return fail(kPushNotSupported, "http2: push is disabled by the client");
  auto parsed = ParseRequestURI(target);
  if (!parsed) return fail(kPushNotSupported, "http2: invalid push target " + target);
  std::vector<std::string> keep = {":method", "GET", ":scheme", "https", ":authority", parent->authority,
                                   ":path", target};
  for (auto& [k, v] : headers) {
    std::string lower = k;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    keep.push_back(lower);
    keep.push_back(v);
  }
  std::vector<nghttp2_nv> nva;
  for (size_t i = 0; i + 1 < keep.size(); i += 2) nva.push_back(MakeNV(keep[i], keep[i + 1]));
  int32_t id = nghttp2_submit_push_promise(session_, NGHTTP2_FLAG_NONE, parent->id, nva.data(), nva.size(), nullptr);
  if (id < 0) return fail(kPushNotSupported, std::string("http2: ") + nghttp2_strerror(id));
  auto st = NewStream(id);
  nghttp2_session_set_stream_user_data(session_, id, st.get());
  st->method = "GET";
  st->path = target;
  st->scheme = "https";
  st->authority = parent->authority;
  Request& req = *st->req;
  req.method = "GET";
  req.request_uri = target;
  req.url = std::move(*parsed);
  req.proto = "HTTP/2.0";
  req.proto_major = 2;
  req.proto_minor = 0;
  req.host = parent->authority;
  req.remote_addr = remote_addr_;
  req.tls = tls_;
  for (auto& [k, v] : headers) req.header.Add(CanonicalHeaderKey(k), v);
  {
    std::lock_guard lk(st->mu);
    st->in_eof = true;
    st->declared_length = 0;
  }
  Dispatch(st, false);
  Flush();
  return ok();
}

void StartH2(std::shared_ptr<Server::Impl> srv, asio::ssl::stream<tcp::socket> stream,
             std::shared_ptr<const TLSState> tls) {
  auto c = std::make_shared<H2Conn>(std::move(srv), std::move(stream), std::move(tls));
  c->Start();
}

}  // namespace platform::httpserver
