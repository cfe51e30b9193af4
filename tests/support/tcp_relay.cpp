/*
 * Accepts loopback connections and gives each its own thread, which copies bytes between client
 * and upstream while a small HTTP/2 frame reader watches the client's side. The hold state is
 * shared by all connections under one mutex, so a frame on one connection can release answers held
 * on another. One byte written to the wake pipe at destruction ends the accept loop and the
 * copying threads.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// The client preface comes before the first frame and has no frame header, so the scanner starts
// by skipping it.
constexpr size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr int kFrameHeaders = 0x1;
constexpr int kFrameRstStream = 0x3;

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could end
// the test process. send may take fewer bytes than asked, hence the loop.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Follows the frames of the client's side of an HTTP/2 connection.
class FrameScanner {
 public:
  // Calls on(type) at each frame header completed by these bytes.
  template <class F>
  void Feed(const char* p, size_t n, F&& on) {
    // State survives between calls, so a header or payload may be split across reads at any byte.
    for (size_t i = 0; i < n;) {
      if (skip_ > 0) {
        size_t k = std::min(skip_, n - i);
        skip_ -= k;
        i += k;
        continue;
      }
      header_[have_++] = static_cast<unsigned char>(p[i++]);
      if (have_ < 9) continue;
      have_ = 0;
      // The first three header bytes are the payload length, high byte first: 00 01 02 gives 258
      // bytes to skip before the next header. The length does not count the 9 header bytes.
      skip_ = (size_t(header_[0]) << 16) | (size_t(header_[1]) << 8) | header_[2];
      on(int(header_[3]));
    }
  }

 private:
  size_t skip_ = kPrefaceSize;
  unsigned char header_[9] = {};
  int have_ = 0;
};

}  // namespace

TcpRelay::TcpRelay(std::string upstream) {
  auto colon = upstream.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("relay: upstream needs host:port");
  upstream_host_ = upstream.substr(0, colon);
  upstream_port_ = std::stoi(upstream.substr(colon + 1));
  if (pipe(wake_) != 0) throw std::runtime_error("relay: pipe");
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  a.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0)
    throw std::runtime_error("relay: cannot listen");
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the loop uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  // The acceptor must end first: after that nothing adds to pumps_, so the swap below catches
  // every copying thread.
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but joined outside it, since Pump locks mu_ itself and a join under
    // the lock could deadlock.
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpRelay::HoldAnswersUntilNextCall() {
  std::lock_guard lk(mu_);
  holding_ = true;
  calls_since_hold_ = 0;
}

void TcpRelay::OnClientFrame(int type) {
  std::lock_guard lk(mu_);
  if (!holding_) return;
  if (type == kFrameHeaders) ++calls_since_hold_;
  // With a hold set, the first HEADERS frame makes the count 1 and keeps holding; the second makes
  // it 2 and releases. RST_STREAM releases at any count.
  if (type == kFrameRstStream || calls_since_hold_ >= 2) {
    holding_ = false;
    ++released_;
  }
}

void TcpRelay::AcceptLoop() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) continue;
    // The wake byte is never read, so the pipe stays readable for every thread that polls it.
    if (stop_ || (fds[1].revents & POLLIN)) return;
    int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(upstream_port_));
    inet_pton(AF_INET, upstream_host_.c_str(), &a.sin_addr);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(server);
      close(client);
      continue;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void TcpRelay::Pump(int client, int server) {
  FrameScanner scanner;
  std::string held;
  char buf[65536];
  while (!stop_) {
    bool holding;
    {
      std::lock_guard lk(mu_);
      holding = holding_;
    }
    if (!holding && !held.empty()) {
      if (!SendAll(client, held.data(), held.size())) break;
      held.clear();
    }
    // A short wait, so that a hold released by another connection is seen soon.
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, 3, 20);
    if (n < 0) break;
    if (fds[2].revents & POLLIN) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(client, buf, sizeof buf, 0);
      if (r <= 0) break;
      // Scanned before forwarding, so the hold is already over when the server gets the frame that
      // ends it, and the answer to that new call is not held.
      scanner.Feed(buf, size_t(r), [this](int type) { OnClientFrame(type); });
      if (!SendAll(server, buf, size_t(r))) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(server, buf, sizeof buf, 0);
      if (r <= 0) break;
      {
        std::lock_guard lk(mu_);
        // Read again because the client bytes handled just above, or another connection, may have
        // changed it since the top of the loop.
        holding = holding_;
      }
      if (holding) {
        held.append(buf, size_t(r));
        held_bytes_ += r;
      } else {
        // Older held bytes must go out before the new ones, or the client would see the stream out
        // of order.
        if (!held.empty()) {
          if (!SendAll(client, held.data(), held.size())) break;
          held.clear();
        }
        if (!SendAll(client, buf, size_t(r))) break;
      }
    }
  }
  close(client);
  close(server);
}

}  // namespace testsupport
