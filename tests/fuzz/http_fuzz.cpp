// libFuzzer target for request framing: arbitrary bytes go to the request parser directly
// (request line, header fields, Content-Length and chunked bodies, one byte at a time and in
// one piece, which must agree) and then, over a loopback connection, through the real
// server's read path (header read, framing checks, body read before the handler or streamed
// by it, keep-alive, deferred answers). The client half-closes after the input, so every
// connection must end; the sanitizers (address, undefined behaviour) turn any fault into a
// crash that libFuzzer reports.
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/httpserver/parser.hpp"
#include "platform/httpserver/server.hpp"

namespace hs = platform::httpserver;

namespace {

// Says which check failed (and the errno of a failed call), then traps so libFuzzer keeps the
// input.
[[noreturn]] void Fail(const char* what) {
  int e = errno;
  std::fprintf(stderr, "http_fuzz: %s (errno %d: %s)\n", what, e, std::strerror(e));
  __builtin_trap();
}

struct Parsed {
  bool header_done = false;
  bool done = false;
  std::string error;
  std::string method, target, body;
  size_t fields = 0;
};

// Feeds the bytes to a parser in pieces of `step` bytes (0: all at once), as reads would.
Parsed Parse(std::string_view in, size_t step) {
  Parsed out;
  hs::RequestParser p;
  p.header_limit(64 << 10);
  p.body_limit(1 << 20);
  p.eager(true);
  p.sink = &out.body;
  p.sink_cap = 1 << 20;
  std::string buf;
  size_t pos = 0;
  while (!p.is_done()) {
    size_t take = step == 0 ? in.size() - pos : std::min(step, in.size() - pos);
    buf.append(in.substr(pos, take));
    pos += take;
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(buf), ec);
    buf.erase(0, used);
    if (ec == boost::beast::http::error::need_more) {
      if (pos == in.size()) break;
      continue;
    }
    if (ec) {
      out.error = ec.message();
      break;
    }
    if (used == 0 && pos == in.size()) break;
  }
  out.header_done = p.is_header_done();
  out.done = p.is_done();
  if (out.header_done) {
    out.method = p.method;
    out.target = p.target;
    out.fields = p.header.Fields().size();
  }
  return out;
}

// libFuzzer's time-out check is a SIGALRM handler installed without SA_RESTART, so every
// blocking call here may return EINTR once per check: each is retried, and an interrupted
// connect goes on in the kernel and is waited for (retrying it would only say EALREADY).
int Poll(pollfd& p, int timeout_ms) {
  int n;
  do n = ::poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t Recv(int fd, char* buf, size_t size) {
  ssize_t n;
  do n = ::recv(fd, buf, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

void Connect(int fd, const sockaddr_in& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return;
  if (errno != EINTR) Fail("connect");
  pollfd p{fd, POLLOUT, 0};
  if (Poll(p, 20000) <= 0) Fail("connect (waiting after an interruption)");
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    errno = err;
    Fail("connect (after an interruption)");
  }
}

class Target {
 public:
  Target() {
    hs::ServerOptions o;
    o.io_threads = 2;
    o.header_timeout = std::chrono::seconds(5);
    o.body_timeout = std::chrono::seconds(5);
    o.body_idle_timeout = std::chrono::seconds(5);
    o.preread_body_limit = 4096;
    // "/small..." takes 100 bytes, everything else the default.
    o.route_body_limit = [](hs::Request& r) -> uint64_t { return r.url.Path.rfind("/small", 0) == 0 ? 100 : 0; };
    server_ = std::make_unique<hs::Server>(
        [](hs::ResponseWriter& w, hs::Request& r) {
          if (r.url.Path.rfind("/small", 0) == 0) r.SetBodyLimit(100);
          auto body = r.ReadAll();
          if (r.url.Path.rfind("/later", 0) == 0) {
            if (auto d = w.Defer()) {
              (void)d->Writer().Write(body ? *body : body.error().text());
              d->Finish();
              return;
            }
          }
          if (!body) {
            hs::Error(w, body.error().text(), body.error().is(hs::kBodyTooLarge) ? 413 : 400);
            return;
          }
          (void)w.Write(std::to_string(body->size()));
        },
        o);
    auto p = server_->Listen("127.0.0.1:0");
    if (!p || !server_->Start()) Fail("the server did not start");
    port_ = *p;
  }

  // Sends the bytes, half-closes and reads until the server closes.
  void Run(std::string_view in) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) Fail("socket");
    Connect(fd, a);
    size_t off = 0;
    char buf[16384];
    while (off < in.size()) {
      ssize_t n = ::send(fd, in.data() + off, in.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server closed
      // The server is answering: read so it can go on.
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (Poll(p, 100) > 0 && (p.revents & POLLIN)) {
        if (Recv(fd, buf, sizeof buf) <= 0) break;
      }
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (Poll(p, 20000) <= 0) break;  // a hang: libFuzzer's own time-out reports it
      if (Recv(fd, buf, sizeof buf) <= 0) break;
    }
    ::close(fd);
  }

 private:
  std::unique_ptr<hs::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Parsed whole = Parse(in, 0);
  Parsed bytewise = Parse(in, 1);
  // Where the input is a whole request either way, both ways read the same request.
  if (whole.done && bytewise.done &&
      (whole.method != bytewise.method || whole.target != bytewise.target || whole.body != bytewise.body ||
       whole.fields != bytewise.fields))
    Fail("the request read whole and byte by byte differ");
  static Target target;
  target.Run(in);
  return 0;
}
