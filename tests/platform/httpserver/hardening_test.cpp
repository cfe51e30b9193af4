// The HTTP server against hostile and careless clients, over raw sockets: request smuggling
// through Transfer-Encoding, slow headers and bodies, oversized bodies, and more connections
// than descriptors.
#include <utility>

#include "platform/httpserver/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/router/router.hpp"

namespace {

namespace hs = platform::httpserver;
using hs::Request;
using hs::ResponseWriter;
using namespace std::chrono_literals;

// Returns a connected, blocking socket on loopback that the caller must close, or -1. The kernel
// completes the connect from the listen backlog, so success doesn't show that the server has
// accepted the connection yet.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test process. Failures are dropped, so
// callers judge by what they read back.
void Send(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Reads until the peer closes or `limit` passes; *closed tells which.
std::string ReadUntilClose(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  // One deadline for the whole read: a peer that keeps sending bytes doesn't extend it.
  auto until = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return out;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as a close just like an orderly end, since a server that closes with unread
    // input may reset the connection.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, size_t(n));
  }
}

// Reads one answer with a Content-Length body (or none) from a keep-alive connection.
std::string ReadAnswer(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t h = out.find("\r\n\r\n");
    if (h != std::string::npos) {
      // Without a Content-Length the answer ends at its blank line, which is how an interim 100
      // Continue comes back on its own.
      size_t want = 0;
      size_t cl = out.find("Content-Length: ");
      // The position check keeps body text from passing for the header field. 16 is the length of
      // "Content-Length: ", and stoul stops at the CR after the digits.
      if (cl != std::string::npos && cl < h) want = std::stoul(out.substr(cl + 16));
      // The 4 is the blank line's CRLFCRLF. Bytes that arrived beyond this answer are returned
      // too, not kept for the next call.
      if (out.size() >= h + 4 + want) return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return out;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Looks without waiting and without consuming: MSG_PEEK leaves a pending byte for the next read.
// Unread data counts as still open unless poll also reports a hangup or error.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
}

// Reads the kernel's count for this whole process, server and test threads together, so only
// differences between two calls mean anything. Gives -1 if the field isn't found.
int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Moves on by one character after a match, so overlapping matches count as well.
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// SetUp only registers routes; each test then starts a server with its own limits. Handlers run on
// the server's threads while the test body reads their results, hence the atomics and the mutex.
class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.HandleFunc("/echo", [this](ResponseWriter& w, Request& r) {
      // Counted before the body is read, so a zero shows the handler never ran, not merely that
      // its read failed.
      ++echo_calls_;
      auto b = r.ReadAll();
      if (!b) {
        std::lock_guard lk(mu_);
        body_errors_.push_back(b.error().text());
        hs::Error(w, b.error().text(), b.error().is(hs::kBodyTooLarge) ? 413 : 400);
        return;
      }
      (void)w.Write("len=" + std::to_string(b->size()) + " sum=" + std::to_string(Sum(*b)));
    }).BodyLimit(1000);
    // Unlike /echo this route sets no body limit. It records how the read ended, "ok" or the error
    // text, because a client whose connection is cut can't learn it from an answer.
    router_.HandleFunc("/upload", [this](ResponseWriter& w, Request& r) {
      ++upload_calls_;
      auto b = r.ReadAll();
      std::lock_guard lk(mu_);
      body_errors_.push_back(b ? "ok" : b.error().text());
      (void)w.Write(b ? "ok" : b.error().text());
    });
    router_.HandleFunc("/smuggled", [this](ResponseWriter& w, Request&) {
      ++smuggled_;
      (void)w.Write("smuggled");
    });
    router_.HandleFunc("/status", [](ResponseWriter& w, Request&) { (void)w.Write("running"); });
    router_.HandleFunc("/block", [this](ResponseWriter& w, Request& r) {
      ++blocked_;
      // Looks at release_ again after each wait of at most 20ms, and also ends once the request
      // itself is done.
      while (!release_ && !r.WaitDone(20ms)) {
      }
      (void)w.Write("released");
    });
  }
  void TearDown() override {
    // Set before Stop so that a handler still looping in /block can return. server_ is null if a
    // test ended before making one.
    release_ = true;
    if (server_) server_->Stop();
  }

  // Lets a test check body content and not just length: "hello" is 104+101+108+108+111 = 532.
  // Going through unsigned char keeps bytes above 127 from being subtracted.
  static uint64_t Sum(std::string_view s) {
    uint64_t v = 0;
    for (unsigned char c : s) v += c;
    return v;
  }

  void Start(hs::ServerOptions opts = {}) {
    // Replaces any route_body_limit in the caller's options: the server asks the router for the
    // matched route's limit, such as 1000 for /echo.
    opts.route_body_limit = [this](Request& r) { return router_.RouteBodyLimit(r); };
    server_ = std::make_unique<hs::Server>(router_.AsHandler(), std::move(opts));
    // Port 0 lets the kernel pick a free port, which port_ then hands to Dial.
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p) << p.error().text();
    port_ = *p;
    ASSERT_TRUE(server_->Start());
  }

  // Declared before server_ so that it is destroyed after it; the server's handler and its limit
  // callback both use the router.
  platform::router::Router router_;
  std::unique_ptr<hs::Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> echo_calls_{0}, upload_calls_{0}, smuggled_{0}, blocked_{0};
  std::atomic<bool> release_{false};
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> body_errors_;
};

TEST_F(HardeningTest, SmugglingFormsAre400AndNothingAfterThemRuns) {
  Start();
  // A complete request placed right after each doubtful body. A server that misjudged where the
  // body ends would run it, and smuggled_ would show that.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // up to the blank line
    std::string body;
  } cases[] = {
      {"TE gzip", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n", smuggled},
      {"TE identity", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n", smuggled},
      {"TE chunked then identity", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n",
       chunked_body + smuggled},
      {"TE chunked twice in one value", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n",
       chunked_body + smuggled},
      {"TE on HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n", chunked_body + smuggled},
      {"obs-fold in TE", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n chunked\r\n",
       chunked_body + smuggled},
      {"obs-fold before chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n",
       chunked_body + smuggled},
      {"obs-fold after chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n \r\n",
       chunked_body + smuggled},
      {"CL then TE", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       chunked_body + smuggled},
      {"TE then CL", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       chunked_body + smuggled},
      {"duplicate TE", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunked_body + smuggled},
      {"TE gzip then TE chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked_body + smuggled},
  };
  for (const auto& c : cases) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    // The added CRLF is the blank line that ends the head.
    Send(fd, c.head + "\r\n" + c.body);
    bool closed = false;
    std::string got = ReadUntilClose(fd, 5s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.name << ": " << got;
    // Exactly one status line: a second would mean that the bytes after the refused request were
    // answered too.
    EXPECT_EQ(Count(got, "HTTP/1."), 1u) << c.name << ": " << got;
  }
  // Gives a handler started by mistake time to run before the counters are read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(smuggled_.load(), 0);
  EXPECT_EQ(echo_calls_.load(), 0);

  // The control: a well-framed chunked request and the one after it both run.
  int fd = Dial(port_);
  // Shows that the zero counts above come from the refusals and not from a payload that could
  // never run.
  Send(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + smuggled);
  // The connection is kept alive here, so this read ends by its one-second limit and not by a
  // close.
  std::string both = ReadUntilClose(fd, 1s);
  ::close(fd);
  EXPECT_EQ(Count(both, "HTTP/1.1 200 OK"), 2u) << both;
  EXPECT_NE(both.find("len=5 sum=532"), std::string::npos) << both;
  EXPECT_NE(both.find("smuggled"), std::string::npos) << both;
  EXPECT_EQ(smuggled_.load(), 1);
  // Codings before the final chunked one pass to the handler as they are.
  fd = Dial(port_);
  // "hello" is not gzip data, so len=5 shows that only the chunked framing was removed.
  Send(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body);
  std::string first = ReadAnswer(fd);
  ::close(fd);
  EXPECT_NE(first.find("len=5"), std::string::npos) << first;
}

TEST_F(HardeningTest, AStartedHeaderMustCompleteInTimeWhileIdleConnectionsStay) {
  hs::ServerOptions o;
  o.header_timeout = 1s;
  Start(o);
  int idle = Dial(port_);
  int used = Dial(port_);
  Send(used, "GET /status HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(ReadAnswer(used).find("running"), std::string::npos);
  int slow = Dial(port_);
  auto t0 = std::chrono::steady_clock::now();
  // Breaks off in the middle of a field name, so the header has begun but can't be parsed yet.
  Send(slow, "GET /status HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(400ms);
  Send(slow, "st: a\r\nX-Slow: 1\r\n");  // still trickling, but the limit counts from the first byte
  bool closed = false;
  std::string got = ReadUntilClose(slow, 5s, &closed);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");  // closed without an answer
  // A little under the 1s limit to allow for timer differences; the upper bound leaves room for a
  // loaded machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 3s);
  ::close(slow);
  // Idle connections (a fresh one, a keep-alive one after its answer) keep no limit.
  std::this_thread::sleep_for(1500ms);
  // Both have now been open for well over twice header_timeout, and each must still serve a
  // request.
  for (int fd : {idle, used}) {
    EXPECT_FALSE(PeerClosed(fd));
    Send(fd, "GET /status HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(ReadAnswer(fd).find("running"), std::string::npos);
    ::close(fd);
  }
}

TEST_F(HardeningTest, ShortBodiesAreReadWithoutAThreadAndMustArriveInTime) {
  hs::ServerOptions o;
  o.body_timeout = 3s;
  Start(o);
  // Whole bodies, sized, chunked and after 100-continue, reach the handler intact.
  {
    int fd = Dial(port_);
    // Exactly /echo's limit, so this also shows that the limit is inclusive. 'x' is 120, giving a
    // sum of 120000.
    std::string body(1000, 'x');
    Send(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + body);
    EXPECT_NE(ReadAnswer(fd).find("len=1000 sum=120000"), std::string::npos);
    Send(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_NE(ReadAnswer(fd).find("len=5 sum=495"), std::string::npos);
    Send(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    std::string cont = ReadAnswer(fd);
    EXPECT_EQ(cont.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << cont;
    Send(fd, "abc");
    // Cuts off the interim answer; the -1 drops the literal's terminating NUL. The min keeps
    // substr from throwing if less than that arrived.
    std::string rest = cont.substr(std::min(cont.size(), sizeof("HTTP/1.1 100 Continue\r\n\r\n") - 1));
    if (rest.empty()) rest = ReadAnswer(fd);
    EXPECT_NE(rest.find("len=3 sum=294"), std::string::npos) << rest;
    ::close(fd);
  }
  // The three requests above have already counted, so the slow senders are measured against this
  // value.
  int calls_before = echo_calls_.load();
  std::this_thread::sleep_for(300ms);
  int threads_before = ProcessThreads();
  // Slow senders: a header and then one body byte a second.
  constexpr int kSlow = 300;
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    // Declares 100 bytes and sends one. The rounds below add only a few more, so no body ever
    // completes.
    Send(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nx");
    fds.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  int max_threads = 0;
  while (std::chrono::steady_clock::now() - t0 < 2s) {
    for (int fd : fds) Send(fd, "y");
    max_threads = std::max(max_threads, ProcessThreads());
    std::this_thread::sleep_for(500ms);
  }
  // A thread for each waiting body would add about 300; two leaves room for unrelated changes.
  EXPECT_LE(max_threads, threads_before + 2);
  // About 2s in, still inside the 3s body_timeout; the sleep that follows carries them past it.
  for (int fd : fds) EXPECT_FALSE(PeerClosed(fd));
  // Closed about body_timeout after their header, unanswered, the handler never run.
  std::this_thread::sleep_for(2s);
  int closed = 0;
  for (int fd : fds) {
    bool c = false;
    std::string got = ReadUntilClose(fd, 1s, &c);
    // Counts a connection only if it was closed and had received no bytes at all.
    closed += c && got.empty();
    ::close(fd);
  }
  EXPECT_EQ(closed, kSlow);
  EXPECT_EQ(echo_calls_.load(), calls_before);
}

TEST_F(HardeningTest, BodiesOverTheRouteLimitAreRefusedUnread) {
  Start();
  // The chunked case declares its size in hex: 3e9 is 1001, one over /echo's 1000.
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  } cases[] = {
      {"declared one byte over", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"declared far over", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 200000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"declared over with 100-continue",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked over", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
                           std::string(1001, 'z') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"at the limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'),
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    int fd = Dial(port_);
    Send(fd, c.request);  // the oversized ones send no body at all
    std::string got = ReadAnswer(fd, 3s);
    // Must be the very first line, so in the 100-continue case this also shows that no interim
    // answer invited the body.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    // A refused request leaves its body unread, so the connection can't be reused and must close.
    // The case at the limit is not held to this.
    if (std::string_view(c.want).find("413") != std::string_view::npos) {
      bool closed = false;
      ReadUntilClose(fd, 3s, &closed);
      EXPECT_TRUE(closed) << c.name;
    }
    ::close(fd);
  }
}

TEST_F(HardeningTest, AStalledStreamedBodyFailsAfterTheIdleLimit) {
  hs::ServerOptions o;
  // Limits the gap between arriving bytes, where body_timeout in the test above covers a short
  // body as a whole.
  o.body_idle_timeout = 1s;
  Start(o);
  int fd = Dial(port_);
  // Larger than what is read before the handler: the handler streams it on its thread.
  Send(fd, "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n" + std::string(100000, 'u'));
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  ReadUntilClose(fd, 5s, &closed);
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 3500ms);
  // The client may see the close before the handler has recorded its error, so allow it some time.
  for (int i = 0; i < 200 && upload_calls_.load() == 1; ++i) {
    std::lock_guard lk(mu_);
    if (!body_errors_.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu_);
  ASSERT_EQ(body_errors_.size(), 1u);
  EXPECT_EQ(body_errors_[0], "i/o timeout");
}

TEST_F(HardeningTest, IdleConnectionsMakeRoomForNewClients) {
  hs::ServerOptions o;
  o.max_open_connections = 100;
  Start(o);
  // A request in service is not idle: it keeps its connection.
  int busy = Dial(port_);
  Send(busy, "GET /block HTTP/1.1\r\nHost: a\r\n\r\n");
  while (blocked_.load() == 0) std::this_thread::sleep_for(5ms);
  std::vector<int> idle;
  // 150 idle connections and the busy one make 151 against a limit of 100, so at least 51 must be
  // evicted for all to be taken in.
  for (int i = 0; i < 150; ++i) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    // Spaces the connections out so that their age order is clear for the oldest-first check
    // below.
    std::this_thread::sleep_for(1ms);
  }
  int fd = Dial(port_);
  Send(fd, "GET /status HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(ReadAnswer(fd).find("running"), std::string::npos);
  ::close(fd);
  EXPECT_GE(server_->EvictedConnections(), 50u);
  EXPECT_LE(server_->OpenConnections(), 100u);
  // The oldest went first.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(PeerClosed(idle.front()));
  EXPECT_FALSE(PeerClosed(idle.back()));
  // Opened before all the idle ones, so age alone would have evicted it first.
  EXPECT_FALSE(PeerClosed(busy));
  release_ = true;
  EXPECT_NE(ReadAnswer(busy).find("released"), std::string::npos);
  for (int f : idle) ::close(f);
  ::close(busy);
}

// The clients live in a child process so that only the server counts against the lowered
// descriptor limit.
TEST_F(HardeningTest, AtTheDescriptorLimitANewClientIsStillAnswered) {
  constexpr int kIdle = 1200;
  // Doesn't use Start(): the port must be known before the fork, while the server may start only
  // after it, once the descriptor limit is lowered.
  server_ = std::make_unique<hs::Server>(router_.AsHandler());
  auto p = server_->Listen("127.0.0.1:0");
  ASSERT_TRUE(p);
  port_ = *p;
  // go holds the child back until the server runs; ready brings back how many connections it
  // opened.
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // The child leaves only through _exit or a signal, so it never runs the test framework's or
    // the fixture's cleanup.
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    int opened = 0;
    // The sockets are deliberately left open. The child keeps the original limit, which must allow
    // more than 1200 descriptors or the count falls short.
    for (int i = 0; i < kIdle; ++i) opened += Dial(port_) >= 0;
    ::write(ready[1], &opened, sizeof opened);
    ::pause();
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Below the child's 1200 connections, so the server can't hold them all. Only the soft limit
  // changes, which lets it be raised again at the end.
  low.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(server_->Start());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int opened = 0;
  // Blocks until the child has tried every connection.
  ASSERT_EQ(::read(ready[0], &opened, sizeof opened), ssize_t(sizeof opened));
  EXPECT_EQ(opened, kIdle);
  std::this_thread::sleep_for(300ms);
  // This socket belongs to the server's own process, so it too needs a descriptor under the
  // lowered limit.
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  Send(fd, "GET /status HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = ReadAnswer(fd);
  ::close(fd);
  EXPECT_NE(got.find("running"), std::string::npos) << got;
  EXPECT_GT(server_->EvictedConnections(), 0u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(go[1]);
  ::close(ready[0]);
  // Stopped while the low limit still holds. TearDown calls Stop again, so a second call must do
  // no harm.
  server_->Stop();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
