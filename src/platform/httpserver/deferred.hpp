// Deferred answers: the connection waits without a thread until the answer's owner finishes
// it from another thread (internal to the server).
#pragma once

#include <cerrno>
#include <functional>

#include "platform/httpserver/answer.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

}  // namespace platform::httpserver
