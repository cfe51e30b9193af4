#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include "platform/httpserver/deferred.hpp"

#include <signal.h>
#include <unistd.h>
#include <sys/sendfile.h>

#include <cstring>

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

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

}  // namespace

std::string CachedHTTPDate() { return g_date.Get(); }

template <class Stream>
bool Conn<Stream>::OnRequestHeader() {
  deadline.store(0, std::memory_order_relaxed);
  auto& msg = *parser_;
  req_ = std::make_unique<Request>();
  Request& req = *req_;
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
  preread_ = false;
  refused_ = false;
  pre_body_.clear();
  pre_off_ = 0;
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
  bool chunked = parser_->chunked();
  auto cl = parser_->content_length();
  if (chunked) req.content_length = -1;
  else if (cl) req.content_length = int64_t(*cl);
  else req.content_length = 0;
  if (!chunked && (!cl || *cl == 0)) return true;

  // A body: a short one is read here, before the handler, so a slow sender holds no thread.
  const auto& o = srv_->opts;
  uint64_t limit = o.route_body_limit ? o.route_body_limit(req) : 0;
  if (limit == 0) limit = o.default_body_limit;
  if (cl && *cl > limit) return true;  // refused unread by the handler's limit
  if (cl && *cl <= o.preread_body_limit) return PreRead(*cl);
  // One byte more than the limit tells a body over it.
  if (chunked && limit <= o.preread_body_limit) return PreRead(limit + 1);
  return true;  // a large body: the handler streams it
}

template <class Stream>
bool Conn<Stream>::PreRead(uint64_t cap) {
  preread_ = true;
  parser_->sink = &pre_body_;
  parser_->sink_cap = size_t(cap);
  // Usually the body came with the header: then it is taken from the buffer, and the request
  // is served on this thread without a further wait.
  if (!expect_continue_) {
    if (!ParseBuffered()) return false;
    if (PreReadComplete()) {
      PreReadFinish();
      return true;
    }
  }
  SetDeadline(srv_->opts.body_timeout);
  if (expect_continue_) {
    sent_continue_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), [self](beast::error_code ec, size_t) {
      if (ec) {
        self->broken = true;
        self->Close();
        return;
      }
      self->PreReadMore();
    });
    return false;
  }
  PreReadMore();
  return false;
}

template <class Stream>
bool Conn<Stream>::ParseBuffered() {
  while (buf_.size() > 0 && !PreReadComplete()) {
    beast::error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      WriteErrorAndClose(400, "400 Bad Request");
      return false;
    }
    if (used == 0) break;
  }
  return true;
}

template <class Stream>
void Conn<Stream>::PreReadMore() {
  if (!ParseBuffered()) return;
  if (PreReadComplete()) {
    PreReadFinish();
    Dispatch();
    return;
  }
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  bhttp::async_read_some(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // The client went, sent a broken body, or was too slow: there is nobody to answer.
      self->Close();
      return;
    }
    self->PreReadMore();
  });
}

template <class Stream>
void Conn<Stream>::PreReadFinish() {
  deadline.store(0, std::memory_order_relaxed);
  parser_->sink = nullptr;
  if (!parser_->is_done()) {
    // More than the route takes: the handler reads up to its limit and is told the rest.
    body_error_ = platform::Error(kBodyTooLarge, "http: request body too large");
    close_after_ = true;
  }
}

template <class Stream>
bool Conn<Stream>::ServeOne() {
  serve_start_ = SteadyNanos();
  Request& req = *req_;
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
  // The request holds the connection (its body and done sources): it goes with its handler.
  req_.reset();
  if (aborted) {
    if (w.deferral()) w.deferral()->Abandon();
    Close();
    return false;
  }
  if (w.deferral()) return w.deferral()->HandlerReturned();
  bool ok = w.Finish();
  if (ok && w.HasFiles()) {
    SendFiles(w.TakeFiles(), w.WillClose());
    return false;  // the loop has the connection now
  }
  return FinishRequest(!ok || w.WillClose());
}

template <class Stream>
void Conn<Stream>::SendFiles(FileRanges files, bool close) {
  pump_ = std::make_unique<Pump>();
  pump_->files = std::move(files);
  pump_->close = close;
  PumpFiles();
}

template <class Stream>
void Conn<Stream>::PumpFiles() {
  Pump& p = *pump_;
  while (!p.files.empty()) {
    FileRange& f = p.files.front();
    if (f.left > 0) {
      ssize_t k = ::pread(f.fd, p.buf.get(), size_t(std::min<int64_t>(kPumpChunk, f.left)), off_t(f.off));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        // The file ended before the length the answer promised: the connection is cut, so
        // the client sees a failed transfer.
        DropFiles();
        Close();
        return;
      }
      f.off += k;
      f.left -= k;
      PumpWrite(asio::buffer(p.buf.get(), size_t(k)));
      return;
    }
    if (!f.after.empty()) {
      p.tail = std::move(f.after);
      f.after.clear();
      PumpWrite(asio::buffer(p.tail));
      return;
    }
    ::close(f.fd);
    p.files.erase(p.files.begin());
  }
  bool close = p.close;
  DropFiles();
  // As after any answer, without waiting on the loop: a body the handler left unread is not
  // drained here, the connection closes instead.
  if (close || broken || srv_->stopping || BodyPending()) {
    Close();
    return;
  }
  ReadHeader();
}

template <class Stream>
void Conn<Stream>::PumpWrite(asio::const_buffer b) {
  if (srv_->opts.write_idle_timeout.count() > 0) SetDeadline(srv_->opts.write_idle_timeout);
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  asio::async_write(stream_, b, [self](beast::error_code ec, size_t) {
    self->deadline.store(0, std::memory_order_relaxed);
    if (ec) {
      self->broken = true;
      self->DropFiles();
      self->Close();
      return;
    }
    self->PumpFiles();
  });
}

template <class Stream>
bool Conn<Stream>::SendFilesNow(FileRanges& files) {
  std::unique_ptr<char[]> chunk(new char[kPumpChunk]);
  bool ok = true;
  while (ok && !files.empty()) {
    FileRange& f = files.front();
    while (ok && f.left > 0) {
      ssize_t k = ::pread(f.fd, chunk.get(), size_t(std::min<int64_t>(kPumpChunk, f.left)), off_t(f.off));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        close_after_ = true;
        ok = false;
        break;
      }
      f.off += k;
      f.left -= k;
      ok = WriteAll({asio::buffer(chunk.get(), size_t(k))});
    }
    if (ok && !f.after.empty()) ok = WriteAll({asio::buffer(f.after)});
    ::close(f.fd);
    files.erase(files.begin());
  }
  for (auto& f : files) ::close(f.fd);
  files.clear();
  return ok;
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

template <class Stream>
Status Conn<Stream>::SendFile(int fd, int64_t offset, int64_t n, int64_t* sent) {
  *sent = 0;
  if (broken) return fail(kWriteError, "write: broken pipe");
  int sock = Fd();
  if (sock < 0) {
    broken = true;
    return fail(kWriteError, "write: broken pipe");
  }
  auto& s = beast::get_lowest_layer(stream_);
  beast::error_code ign;
  const bool was_non_blocking = s.non_blocking();
  s.non_blocking(true, ign);
  // A send to a socket the client reset raises SIGPIPE, which would end the process:
  // sendfile has no MSG_NOSIGNAL, so the signal is blocked on this thread and a pending one
  // taken back before the mask returns.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool pipe_was_pending = sigismember(&pending_before, SIGPIPE) == 1;

  off_t off = off_t(offset);
  int err = 0;
  bool short_file = false;
  const auto limit = srv_->HandlerWriteLimit();
  const bool limited = limit.count() > 0;
  while (*sent < n) {
    if (limited) SetDeadline(limit);
    ssize_t k = ::sendfile(sock, fd, &off, size_t(std::min<int64_t>(n - *sent, int64_t(1) << 30)));
    if (k > 0) {
      *sent += k;
      continue;
    }
    if (k == 0) {
      short_file = true;  // the file is shorter than it was said to be
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Wait until the client takes more; a stopping server or a killed connection wakes it.
      struct pollfd p{sock, POLLOUT, 0};
      while (::poll(&p, 1, 250) == 0) {
        if (srv_->stopping.load()) break;
      }
      if (srv_->stopping.load()) {
        err = ESHUTDOWN;
        break;
      }
      continue;
    }
    err = errno;
    break;
  }
  if (limited) deadline.store(0, std::memory_order_relaxed);
  if (!pipe_was_pending) {
    struct timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  s.non_blocking(was_non_blocking, ign);
  if (short_file) {
    close_after_ = true;
    return fail(kWriteError, "sendfile: unexpected EOF");
  }
  if (err != 0 || *sent < n) {
    broken = true;
    if (timed_out.load()) return fail(kWriteError, "write: i/o timeout");
    return fail(kWriteError, std::string("write: ") + std::strerror(err));
  }
  return ok();
}

std::shared_ptr<ConnBase> NewConn(std::shared_ptr<Server::Impl> srv, tcp::socket s,
                                  const std::shared_ptr<asio::ssl::context>& tls) {
  if (tls)
    return std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(std::move(srv),
                                                                   asio::ssl::stream<tcp::socket>(std::move(s), *tls));
  return std::make_shared<Conn<tcp::socket>>(std::move(srv), std::move(s));
}

}  // namespace platform::httpserver
