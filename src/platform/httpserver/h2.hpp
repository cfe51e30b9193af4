// HTTP/2 connections (internal to the server). The connection and its nghttp2 session live on
// the connection's loop; each stream's request is served on a handler task, which talks to
// the session only by posting to that loop. What a stream's handler and the loop share (the
// body received, the answer to send, whether the client went) sits in H2Stream under its
// lock. nghttp2's own header stays in the connection's source file.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/httpserver/request.hpp"
#include "platform/httpserver/response_writer.hpp"
#include "platform/httpserver/server_impl.hpp"

struct nghttp2_session;

namespace platform::httpserver {

// Whether ALPN chose "h2" on an established TLS connection.
bool NegotiatedH2(SSL* ssl);

class H2Conn;

// Bytes of an answer a stream's handler may have waiting for the client at most: a write
// beyond this waits until the client's window lets the connection send some.
constexpr size_t kH2StreamBuffer = 64 << 10;

struct H2Stream {
  H2Stream(std::shared_ptr<H2Conn> c, int32_t i) : conn(std::move(c)), id(i) {}
  ~H2Stream() { CloseFiles(); }
  // Closes the file ranges not sent (under mu, or when nothing else can reach the stream).
  void CloseFiles();
  const std::shared_ptr<H2Conn> conn;
  const int32_t id;

  // ---- on the loop only ----
  std::unique_ptr<Request> req;  // built from the header block; handed to the handler
  std::string method, path, scheme, authority;
  std::string cookies;
  size_t header_bytes = 0;   // the header list's size as HTTP/2 counts it
  bool header_too_large = false;
  bool dispatched = false;
  bool await_body = false;    // served once its (short) body is complete
  uint64_t consumed = 0;      // received bytes given back to the client's window
  // The answer is complete while the client still sends: what arrives is dropped (and its
  // window given back) up to a bound, then the stream is reset, so a client that sends a
  // little too much still reads its answer.
  bool draining = false;
  uint64_t drained = 0;

  // ---- shared, under mu ----
  std::mutex mu;
  std::condition_variable cv;
  // The request body as received and not yet read by the handler.
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  uint64_t received = 0;
  uint64_t read_total = 0;
  uint64_t consume_posted = 0;  // read bytes already announced to the loop
  int64_t declared_length = -1;
  // The answer: head once submitted, body bytes waiting for the client's window.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case names
  bool has_body = false;
  std::string out;
  size_t out_off = 0;
  FileRanges files;  // follow `out`
  bool out_final = false;
  bool kick_posted = false;
  // The stream ended on the wire; gone: before its answer was complete (reset, connection
  // lost, server stopping).
  bool closed = false;
  bool gone = false;
  bool answered = false;  // the answer's last frame went out
  std::function<void()> gone_fn;      // a deferred answer's client-gone callback
  std::function<void(bool)> sent_fn;  // a deferred answer's completion callback
  bool finish_pending = false;        // a deferred answer finished while its handler ran
};

class H2Conn : public ConnBase {
 public:
  H2Conn(std::shared_ptr<Server::Impl> srv, asio::ssl::stream<tcp::socket> stream,
         std::shared_ptr<const TLSState> tls);
  ~H2Conn() override;
  void Start() override;
  int Fd() override;

  // From any thread: the work is done on the connection's loop.
  // Sends the head (and the body bytes already queued) of a stream's answer.
  void SubmitAnswer(const std::shared_ptr<H2Stream>& st);
  // More answer bytes are queued (or the answer is complete).
  void Kick(const std::shared_ptr<H2Stream>& st);
  // The handler read body bytes: give them back to the client's windows.
  void Consume(const std::shared_ptr<H2Stream>& st);
  // Ends a stream with RST_STREAM and the error code.
  void Reset(const std::shared_ptr<H2Stream>& st, uint32_t code);
  // Promises a pushed GET of target on the parent's stream and serves it; waits for the
  // outcome of the promise.
  Status Push(const std::shared_ptr<H2Stream>& parent, std::string target,
              std::vector<std::pair<std::string, std::string>> headers);

  const std::shared_ptr<Server::Impl>& srv() const { return srv_; }
  // Streams whose answers have file ranges waiting: while there are any, the connection must
  // make progress within write_idle_timeout or it is ended (the reaper expires it).
  std::atomic<int> file_streams{0};
  bool Stopping() const { return srv_->stopping.load(); }

  // nghttp2's callbacks (h2_conn.cpp).
  struct Callbacks;

 private:
  // Queues work for the loop; the work queued until the loop gets to it runs in one turn,
  // whose frames leave in one TLS write.
  template <class F>
  void OnLoop(F&& f);
  void RunActions();
  void DropActions();
  void ReadMore();
  void Flush();
  void End();
  void Fatal(int lib_error);
  std::shared_ptr<H2Stream> NewStream(int32_t id);
  void HeadersDone(const std::shared_ptr<H2Stream>& st, bool end_stream);
  // Serves a stream's request: a complete one received by the current read is served after
  // that read (ServeReady), the others on a handler task.
  void Dispatch(const std::shared_ptr<H2Stream>& st, bool after_read = true);
  bool ServeReady();
  void AnswerNow(const std::shared_ptr<H2Stream>& st);
  void AnswerPlain(const std::shared_ptr<H2Stream>& st, int code, std::string_view text);
  void StreamClosed(const std::shared_ptr<H2Stream>& st);
  void ApplyConsumes();
  void Drain(const std::shared_ptr<H2Stream>& st);
  Status PushNow(const std::shared_ptr<H2Stream>& parent, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers);
  std::shared_ptr<H2Stream> Find(int32_t id);

  asio::ssl::stream<tcp::socket> stream_;
  std::shared_ptr<const TLSState> tls_;
  std::string remote_addr_;
  nghttp2_session* session_ = nullptr;
  std::unique_ptr<char[]> rbuf_;
  std::string wbuf_;
  bool writing_ = false;
  bool ended_ = false;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  uint64_t conn_consume_ = 0;  // bytes of ended streams to give back to the connection window
  std::vector<std::pair<int32_t, size_t>> stream_consume_;  // dropped bytes of draining streams
  // The header block being received: its compressed size and frames, against floods.
  size_t block_bytes_ = 0;
  size_t block_frames_ = 0;
  uint32_t fail_code_ = 0;  // the GOAWAY code when one of our checks ends the connection
  // Client resets: kResetBurst at once, then kResetRate a second (TakeReset is false beyond).
  static constexpr uint64_t kResetBurst = 1000, kResetRate = 100;
  bool TakeReset();
  uint64_t resets_left_ = kResetBurst;
  int64_t resets_at_ = -1;  // steady seconds of the last count (-1: none yet)
  // Complete requests of the current read, served when the read has been processed.
  std::vector<std::shared_ptr<H2Stream>> ready_;
  // Work queued for the loop by other threads (see OnLoop).
  std::mutex acts_mu_;
  std::vector<std::function<void()>> acts_;
  bool acts_posted_ = false;
  bool batching_ = false;  // queued work runs: its frames are written when it is all done
};

// Serves an HTTP/2 connection on a TLS stream whose handshake chose "h2".
void StartH2(std::shared_ptr<Server::Impl> srv, asio::ssl::stream<tcp::socket> stream,
             std::shared_ptr<const TLSState> tls);

// Runs a stream's handler (on a handler task) and completes its answer (h2_stream.cpp).
void ServeH2Stream(const std::shared_ptr<H2Stream>& st);

}  // namespace platform::httpserver
