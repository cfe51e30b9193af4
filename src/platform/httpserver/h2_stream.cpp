// A stream's request on its handler task: the body read as it arrives, the answer written
// through a window's worth of buffer, deferred answers, pushes and the client-gone signal, with
// the same semantics as on an HTTP/1.1 connection.
#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/httpserver/content_length.hpp"
#include "platform/httpserver/h2.hpp"

namespace platform::httpserver {

std::string CachedHTTPDate();  // conn.cpp

namespace {

constexpr size_t kBufferBeforeStreaming = 8192;  // answers up to this size get a Content-Length
constexpr size_t kConsumeBatch = 16384;          // read bytes given back to the window at once
// HTTP/2 error codes (RFC 9113).
constexpr uint32_t kInternalError = 0x2;
constexpr uint32_t kCancel = 0x8;

// Waits in slices, so a stopping server (whose loops may no longer run) always ends the wait.
template <class Pred>
bool WaitSliced(H2Stream& st, std::unique_lock<std::mutex>& lk, std::chrono::milliseconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (st.conn->Stopping()) return pred();
    if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) return false;
    st.cv.wait_for(lk, std::chrono::milliseconds(250));
  }
  return true;
}

class H2Body : public BodySource {
 public:
  explicit H2Body(std::shared_ptr<H2Stream> st) : st_(std::move(st)) {}

  Result<size_t> Read(char* dst, size_t n) override {
    if (n == 0) return size_t(0);
    if (error_) return fail(*error_);
    H2Stream& st = *st_;
    std::unique_lock lk(st.mu);
    auto avail = [&] { return st.in.size() - st.in_off; };
    bool ready = WaitSliced(st, lk, st_->conn->srv()->opts.body_idle_timeout,
                            [&] { return avail() > 0 || st.in_eof || st.gone || st.closed; });
    if (avail() == 0) {
      if (st.in_eof) return size_t(0);
      if (!ready) {
        lk.unlock();
        error_ = platform::Error(kBodyReadError, "i/o timeout");
        st_->conn->Reset(st_, kCancel);
        return fail(*error_);
      }
      error_ = platform::Error(kBodyReadError, "http2: client disconnected");
      return fail(*error_);
    }
    if (read_ >= limit_) {
      // More is to come than the limit allows (a body exactly at the limit is fine).
      error_ = platform::Error(kBodyTooLarge, "http: request body too large");
      return fail(*error_);
    }
    size_t k = std::min<uint64_t>({uint64_t(n), uint64_t(avail()), limit_ - read_});
    std::memcpy(dst, st.in.data() + st.in_off, k);
    st.in_off += k;
    if (st.in_off == st.in.size()) {
      st.in.clear();
      st.in_off = 0;
    } else if (st.in_off >= kConsumeBatch * 4) {
      st.in.erase(0, st.in_off);
      st.in_off = 0;
    }
    read_ += k;
    st.read_total += k;
    bool give_back = st.read_total - st.consume_posted >= kConsumeBatch || st.in.empty();
    if (give_back) st.consume_posted = st.read_total;
    lk.unlock();
    if (give_back) st_->conn->Consume(st_);
    return k;
  }

  // A declared length over the limit is refused before any of the body is read.
  void SetLimit(uint64_t limit) override {
    limit_ = limit;
    std::lock_guard lk(st_->mu);
    if (read_ == 0 && !error_ && st_->declared_length > 0 && uint64_t(st_->declared_length) > limit)
      error_ = platform::Error(kBodyTooLarge, "http: request body too large");
  }

 private:
  std::shared_ptr<H2Stream> st_;
  uint64_t limit_ = UINT64_MAX;
  uint64_t read_ = 0;
  std::optional<platform::Error> error_;
};

class H2Done : public DoneSource {
 public:
  explicit H2Done(std::shared_ptr<H2Stream> st) : st_(std::move(st)) {}
  bool Wait(std::chrono::milliseconds wait) override {
    std::unique_lock lk(st_->mu);
    auto gone = [&] { return st_->gone || st_->conn->Stopping(); };
    if (wait.count() <= 0) return gone();
    WaitSliced(*st_, lk, wait, gone);
    return gone();
  }

 private:
  std::shared_ptr<H2Stream> st_;
};

// Header fields HTTP/2 does not carry (RFC 9113 8.2.2).
bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

class H2Defer;

class H2Response : public ResponseWriter {
 public:
  H2Response(std::shared_ptr<H2Stream> st, const Request& r)
      : st_(std::move(st)), head_(r.method == "HEAD") {
    // What a pushed request carries of the original one, for the wrappers it goes through;
    // its Accept-Encoding too, so a file kept compressed is pushed as the client would get it
    // by asking (the promise's headers say which encoding the pushed answer was made for).
    for (const char* k : {"Authorization", "Cookie", "User-Agent", "Accept-Encoding"})
      for (auto& v : r.header.Values(k)) push_headers_.emplace_back(k, v);
  }
  // The writer of a deferred answer: the header set so far, the whole answer in memory.
  H2Response(const H2Response& from, Header header)
      : st_(from.st_), header_(std::move(header)), head_(from.head_), buffered_(true) {}

  Header& header() override { return status_ || handed_off_ ? scratch_ : header_; }

  void WriteHeader(int code) override {
    if (status_ || handed_off_) return;
    if (code < 100 || code > 999) code = 500;
    status_ = code;
    declared_ = DeclaredContentLength(header_);
  }

  Result<size_t> Write(std::string_view data) override {
    if (handed_off_) return fail(kWriteError, "http: the answer was deferred");
    if (!status_) WriteHeader(200);
    if (Gone()) return fail(kWriteError, "http2: stream closed");
    if (!BodyAllowedForStatus(status_))
      return fail(kWriteError, "http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_)
      return fail(kWriteError, "http: wrote more than the declared Content-Length");
    written_ += int64_t(data.size());
    if (head_) {
      if (!sent_head_ && buf_.size() < 512) buf_.append(data.substr(0, 512 - buf_.size()));
      return data.size();
    }
    if (!sent_head_) {
      if (buffered_ || buf_.size() + data.size() < kBufferBeforeStreaming) {
        buf_.append(data);
        return data.size();
      }
      // Streaming from here on: the head goes with what was buffered, the rest is queued.
      if (!SendHead(false, data)) return fail(kWriteError, "http2: stream closed");
    }
    if (!Queue(data, false)) return fail(kWriteError, "http2: stream closed");
    return data.size();
  }

  // A file range leaves from the connection's loop, read as the client's window allows: the
  // handler does not wait for the client, and its thread is free when it returns. Falls back
  // to reading and writing when the range cannot be kept (no regular file, no descriptor
  // left, an answer whose type would be sniffed from the content).
  Result<int64_t> WriteFile(int fd, int64_t offset, int64_t n) override {
    if (n <= 0 || handed_off_ || buffered_ || head_) return ResponseWriter::WriteFile(fd, offset, n);
    if (!status_) WriteHeader(200);
    if (!BodyAllowedForStatus(status_) || (!sent_head_ && !header_.Has("Content-Type")))
      return ResponseWriter::WriteFile(fd, offset, n);
    if (Gone()) return fail(kWriteError, "http2: stream closed");
    if (declared_ >= 0 && written_ + n > declared_)
      return fail(kWriteError, "http: wrote more than the declared Content-Length");
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size < offset + n)
      return ResponseWriter::WriteFile(fd, offset, n);
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return ResponseWriter::WriteFile(fd, offset, n);
    if (!sent_head_ && !SendHead(false)) {
      ::close(own);
      return fail(kWriteError, "http2: stream closed");
    }
    H2Stream& st = *st_;
    std::unique_lock lk(st.mu);
    if (st.gone || st.closed || !st.has_body) {
      lk.unlock();
      ::close(own);
      return fail(kWriteError, "http2: stream closed");
    }
    if (st.files.empty()) st.conn->file_streams.fetch_add(1);
    st.files.push_back(FileRange{own, offset, n, {}});
    written_ += n;
    KickLocked(lk);
    return n;
  }

  void Flush() override {
    if (handed_off_ || buffered_) return;
    if (!status_) WriteHeader(200);
    if (!sent_head_) SendHead(false);
  }

  int status() const override { return status_; }
  std::shared_ptr<DeferredAnswer> Defer() override;
  bool Deferred() const override { return handed_off_; }

  Status Push(std::string_view target) override {
    if (target.empty() || target[0] != '/' || (target.size() > 1 && target[1] == '/'))
      return fail(kPushNotSupported, "http2: push target must be an absolute path");
    if (sent_head_ || handed_off_) return fail(kPushNotSupported, "http2: push after the answer began");
    return st_->conn->Push(st_, std::string(target), push_headers_);
  }

  // Completes the answer after the handler returned (or a deferred answer finished).
  bool Finish() {
    if (!status_) WriteHeader(200);
    if (!sent_head_) return SendHead(true);
    return Queue({}, true);
  }

  void Reset() {
    header_.clear();
    scratch_.clear();
    status_ = 0;
    buf_.clear();
    written_ = 0;
    declared_ = -1;
  }

  bool HeadSent() const { return sent_head_; }
  const std::shared_ptr<H2Defer>& deferral() const { return deferral_; }

 private:
  bool Gone() {
    std::lock_guard lk(st_->mu);
    return st_->gone || st_->closed;
  }

  // The status and header, with what the handler wrote so far as the body's start. A final
  // head also states the body's length.
  bool SendHead(bool final, std::string_view next = {}) {
    sent_head_ = true;
    Header& h = header_;
    bool body_allowed = BodyAllowedForStatus(status_);
    if (final && declared_ < 0 && body_allowed && (!head_ || written_ > 0)) {
      h.Set("Content-Length", std::to_string(written_));
      declared_ = written_;
    }
    if (!body_allowed) h.Del("Content-Length");
    if (body_allowed && !h.Has("Content-Type") && !h.Has("Content-Encoding") && (!buf_.empty() || !next.empty()))
      h.Set("Content-Type", DetectContentType(buf_.size() >= 512 || next.empty() ? std::string_view(buf_)
                                                                                  : std::string_view(buf_ + std::string(next.substr(0, 512)))));
    if (!h.Has("Date")) h.Set("Date", CachedHTTPDate());
    // The header is not used after its head went out (later changes go to scratch_): its
    // fields move to the stream, lower-cased and cleaned in place.
    std::vector<std::pair<std::string, std::string>> fields = h.TakeFields();
    std::erase_if(fields, [](auto& f) {
      for (char& c : f.first)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
      if (ConnectionSpecific(f.first)) return true;
      for (char& c : f.second)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      return false;
    });
    std::stable_sort(fields.begin(), fields.end(), [](auto& a, auto& b) { return a.first < b.first; });
    bool has_body = !head_ && body_allowed && !(final && buf_.empty() && next.empty());
    {
      std::lock_guard lk(st_->mu);
      if (st_->gone || st_->closed) return false;
      st_->status = status_;
      st_->fields = std::move(fields);
      st_->has_body = has_body;
      if (has_body) st_->out = std::move(buf_);  // a deferred answer's body may exceed the buffer
      st_->out_final = final;
    }
    buf_.clear();
    st_->conn->SubmitAnswer(st_);
    return true;
  }

  // Queues body bytes behind the head, waiting while a window's worth waits for the client.
  bool Queue(std::string_view data, bool final) {
    H2Stream& st = *st_;
    std::unique_lock lk(st.mu);
    if (!st.has_body) return !st.gone;
    // Behind a file range, bytes wait in its `after`, under the same bound.
    auto waiting = [&] { return st.files.empty() ? st.out.size() - st.out_off : st.files.back().after.size(); };
    while (!data.empty()) {
      // A client that takes nothing for the handler write limit (its window stays shut) fails
      // the write, as on HTTP/1.1: the stream is reset and the handler's thread is free again.
      if (!WaitSliced(st, lk, st.conn->srv()->HandlerWriteLimit(),
                      [&] { return st.gone || st.closed || waiting() < kH2StreamBuffer; })) {
        lk.unlock();
        st_->conn->Reset(st_, kCancel);
        return false;
      }
      if (st.gone || st.closed) return false;
      if (st.conn->Stopping()) return false;
      size_t room = kH2StreamBuffer - waiting();
      size_t k = std::min(room, data.size());
      (st.files.empty() ? st.out : st.files.back().after).append(data.substr(0, k));
      data.remove_prefix(k);
      KickLocked(lk);
    }
    if (final) {
      st.out_final = true;
      KickLocked(lk);
    }
    return true;
  }

  // Tells the loop that bytes wait (once until it has looked); the lock is taken again after.
  void KickLocked(std::unique_lock<std::mutex>& lk) {
    if (st_->kick_posted) return;
    st_->kick_posted = true;
    lk.unlock();
    st_->conn->Kick(st_);
    lk.lock();
  }

  std::shared_ptr<H2Stream> st_;
  Header header_;
  Header scratch_;  // what handlers change after the status went out (ignored)
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  bool sent_head_ = false;
  const bool head_;
  const bool buffered_ = false;
  bool handed_off_ = false;
  std::vector<std::pair<std::string, std::string>> push_headers_;
  std::shared_ptr<H2Defer> deferral_;
};

// A deferred answer on a stream: finished from any thread; the stream's close before that is
// the client going.
class H2Defer : public DeferredAnswer {
 public:
  H2Defer(std::shared_ptr<H2Stream> st, const H2Response& from, Header header)
      : st_(std::move(st)), writer_(from, std::move(header)) {}
  ~H2Defer() override {
    if (!finished_) {
      writer_.Reset();
      Error(writer_, "Internal Server Error", 500);
      Finish({});
    }
  }
  ResponseWriter& Writer() override { return writer_; }

  void Finish(std::function<void(bool)> sent) override {
    {
      std::unique_lock lk(st_->mu);
      if (finished_) return;
      finished_ = true;
      st_->gone_fn = nullptr;
      if (st_->gone || st_->closed) {
        lk.unlock();
        if (sent) sent(false);
        return;
      }
      st_->sent_fn = std::move(sent);
      if (in_handler_) {
        st_->finish_pending = true;  // sent when the handler returns
        return;
      }
    }
    Send();
  }

  void OnClientGone(std::function<void()> fn) override {
    std::unique_lock lk(st_->mu);
    if (finished_) return;
    if (st_->gone) {
      lk.unlock();
      if (fn) fn();
      return;
    }
    st_->gone_fn = std::move(fn);
  }

  bool ClientGone() const override {
    std::lock_guard lk(st_->mu);
    return st_->gone;
  }

  // The handler returned: an answer finished meanwhile goes out now.
  void HandlerReturned() {
    {
      std::lock_guard lk(st_->mu);
      in_handler_ = false;
      if (!st_->finish_pending) return;
      st_->finish_pending = false;
    }
    Send();
  }

  // The handler aborted after deferring: the stream is reset, the owner told.
  void Abandon() {
    std::function<void(bool)> sent;
    {
      std::lock_guard lk(st_->mu);
      in_handler_ = false;
      finished_ = true;
      sent = std::move(st_->sent_fn);
      st_->gone_fn = nullptr;
    }
    if (sent) sent(false);
  }

 private:
  void Send() {
    if (!writer_.Finish()) {
      std::function<void(bool)> sent;
      {
        std::lock_guard lk(st_->mu);
        sent = std::move(st_->sent_fn);
      }
      if (sent) sent(false);
    }
  }

  std::shared_ptr<H2Stream> st_;
  H2Response writer_;
  bool finished_ = false;  // under st_->mu
  bool in_handler_ = true;
};

std::shared_ptr<DeferredAnswer> H2Response::Defer() {
  if (status_ || handed_off_ || buffered_) return nullptr;
  deferral_ = std::make_shared<H2Defer>(st_, *this, std::move(header_));
  header_.clear();
  handed_off_ = true;
  return deferral_;
}

}  // namespace

void ServeH2Stream(const std::shared_ptr<H2Stream>& st) {
  std::unique_ptr<Request> owned = std::move(st->req);
  Request& req = *owned;
  req.SetBodySource(std::make_shared<H2Body>(st));
  req.SetDoneSource(std::make_shared<H2Done>(st));
  auto& srv = *st->conn->srv();
  bool aborted = false;
  std::shared_ptr<H2Defer> deferral;
  {
    H2Response w(st, req);
    try {
      srv.handler(w, req);
    } catch (const AbortHandler&) {
      aborted = true;
    } catch (const std::exception& e) {
      srv.Log(std::string("http2: panic serving ") + req.remote_addr + ": " + e.what());
      if (w.HeadSent() || w.Deferred()) {
        aborted = true;
      } else {
        w.Reset();
        Error(w, "Internal Server Error", 500);
      }
    } catch (...) {
      srv.Log("http2: panic serving " + req.remote_addr + ": unknown fault");
      if (w.HeadSent() || w.Deferred()) {
        aborted = true;
      } else {
        w.Reset();
        Error(w, "Internal Server Error", 500);
      }
    }
    deferral = w.deferral();
    owned.reset();  // the request goes with its handler
    if (aborted) {
      if (deferral) deferral->Abandon();
      st->conn->Reset(st, kInternalError);
      return;
    }
    if (!deferral) {
      if (!w.Finish()) return;
    }
  }
  if (deferral) deferral->HandlerReturned();
}

}  // namespace platform::httpserver
