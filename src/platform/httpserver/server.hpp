// HTTP/1.1 server on Boost.Beast and Asio.
//
// Connections are owned by a few I/O threads and wait for requests asynchronously, so an
// idle keep-alive connection holds no thread. When a request's header has arrived, the
// request is served on a task of the server's handler pool: the handler may block (store
// calls, long polls, streaming); its body reads and answer writes go straight to the
// connection, which nothing else touches while the handler runs. The pool grows with the
// number of requests in flight and shrinks when threads stay idle. A handler that would only
// wait (a long poll) defers its answer instead (ResponseWriter::Defer) and returns: the
// connection then waits on the I/O threads, watched for the client going, until the answer's
// owner finishes it from whatever thread.
//
// The same server speaks TLS on listeners opened with ListenTLS; the request then carries the
// connection's TLS state with the client's certificate chain. With EnableHTTP2 on the
// listener's context, clients may choose HTTP/2: its streams are served as requests of the
// same kind (Request::proto "HTTP/2.0"), each on a handler task, with the same deferred
// answers, streamed bodies, flushes and client-gone signals (a reset stream is a client that
// went).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/httpserver/response_writer.hpp"

namespace boost::asio::ssl {
class context;
}

namespace platform::httpserver {

KOVA_ERROR_KIND(kListenError, "ListenError");

struct ServerOptions {
  // Threads that run the connections' I/O, each with its own event loop (0: one per hardware
  // thread).
  size_t io_threads = 0;
  // Largest request header accepted; larger ones are answered 431 (Go's default: 1 MB).
  size_t max_header_bytes = (1u << 20) + 4096;
  // Upper bound of concurrently running handlers; further requests wait for a free task.
  size_t max_handlers = 20000;
  // A handler thread idle for this long ends.
  std::chrono::milliseconds idle_handler_timeout = std::chrono::seconds(30);
  // After an answer, how long the handler task waits for the client's next request before
  // handing the connection back to the I/O threads (0: hand back at once). Idle connections
  // hold no thread beyond this.
  std::chrono::milliseconds keep_alive_linger = std::chrono::milliseconds(2);
  // A request whose header an I/O thread has read is served on that thread, without the
  // hand-over to the handler pool; when its handler runs longer than this, a spare thread
  // takes over the I/O thread's other connections (within twice this time). The thread it
  // ran on then serves that connection's next requests itself, as a handler task does, while
  // they keep taking longer than this (each would cost another takeover on the loop). Zero or
  // less: every request goes to the handler pool.
  std::chrono::microseconds loop_takeover_after = std::chrono::milliseconds(1);
  // Default cap of request bodies that handlers may read (unlimited by default; routes set
  // their own with Request::SetBodyLimit).
  uint64_t default_body_limit = UINT64_MAX;
  // Once the first byte of a request has arrived, its header must be complete within this
  // time, or the connection is closed. Idle keep-alive connections have no limit. Zero: none.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // A short body (see preread_body_limit) is read by the I/O threads, without a handler
  // thread, before the handler runs; it must arrive whole within this time of its header, or
  // the connection is closed. Zero: none.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // A body the handler reads itself (a streamed upload) fails, and the connection closes,
  // when no byte arrives for this long. Zero: none.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(60);
  // An answer write (HTTP/1.x) that makes no progress for this long, because the client stopped
  // reading, fails and the connection closes. Zero: none, the writer waits for the client.
  std::chrono::milliseconds write_idle_timeout = std::chrono::milliseconds(0);
  // The same limit for the writes a handler's thread waits on (an answer streamed piece by
  // piece, a large body), applied where write_idle_timeout is zero: a client that stops
  // reading must not hold a thread for ever. Each write that moves bytes renews it, so a long
  // answer (an event stream) lives as long as its client takes it. Zero: none.
  std::chrono::milliseconds handler_write_timeout = std::chrono::seconds(60);
  // Bodies up to this size (Content-Length), or chunked bodies to a route whose limit is
  // at most this, are read before the handler runs.
  uint64_t preread_body_limit = uint64_t(2) << 20;
  // The body limit of the route a request goes to (0: default_body_limit), asked when the
  // header of a request with a body has arrived, so a short body can be read before the
  // handler and an oversized one refused unread. A router gives it (Router::RouteBodyLimit).
  std::function<uint64_t(Request&)> route_body_limit;
  // Open connections the server keeps at most; when a new one arrives at this number, the
  // connections idle longest between requests are closed first. 0: from the descriptor limit
  // at Start (the soft limit less a sixteenth, at least 64, kept for everything else).
  size_t max_open_connections = 0;
  // HTTP/2 (on TLS listeners whose context EnableHTTP2 prepared): the concurrent streams a
  // client may open on one connection, and the receive windows. A stream's window bounds the
  // upload bytes held for a handler that has not read them yet; the connection's window bounds
  // them over all its streams.
  uint32_t http2_max_concurrent_streams = 250;
  uint32_t http2_stream_window = 256 << 10;
  uint32_t http2_connection_window = 1 << 20;
  // Where the server reports what it cannot answer (handler faults, accept failures).
  // The platform does not log by itself.
  std::function<void(std::string_view)> error_log;
};

// Offers HTTP/2 by ALPN ("h2" before "http/1.1") on a TLS listener's context; connections
// that choose it are served as HTTP/2 by any Server listening with this context. Fails, and
// changes nothing, when the context's versions and suites leave HTTP/2 nothing to use: it
// needs TLS 1.2 or later with an AEAD suite and ephemeral key exchange (or TLS 1.3). A client
// whose handshake ends on a suite HTTP/2 forbids is served HTTP/1.1.
Status EnableHTTP2(boost::asio::ssl::context& tls);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stops and joins everything
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a plain listener on "host:port" (":port" is every interface, port 0 a free one).
  // Returns the bound port.
  Result<uint16_t> Listen(std::string_view address);
  // Opens a TLS listener that handshakes with the given context.
  Result<uint16_t> ListenTLS(std::string_view address,
                             std::shared_ptr<boost::asio::ssl::context> tls);

  // Starts accepting on every listener in background threads.
  Status Start();
  // Blocks until Stop() or until a listener fails; returns that failure.
  Status Wait();
  // Stops accepting, closes the connections, tells running handlers that their clients have
  // gone, and joins every thread.
  void Stop();

  // Listen, Start and Wait in one call.
  Status ListenAndServe(std::string_view address);

  // Counters for tests and benchmarks. HandlerThreads counts the handler pool's threads and
  // the I/O threads that are serving a request themselves.
  size_t OpenConnections() const;
  size_t HandlerThreads() const;
  // Idle connections closed to make room for new ones.
  uint64_t EvictedConnections() const;

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::httpserver
