// Raw TCP connections from tests, for exchanges an HTTP client library would not make: reading
// as bytes arrive, closing at a chosen moment, sending malformed requests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// Connects to a loopback port; -1 when it cannot. A receive that gets nothing for
// `recv_limit_s` seconds fails (0: no limit), so a missing answer fails a test instead of
// hanging it.
inline int Dial(uint16_t port, int recv_limit_s = 0) {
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
  if (recv_limit_s > 0) {
    timeval tv{recv_limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Sends all of s unless the connection fails; false when it did.
inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// Receives into `got` until it holds `text`; false when the connection ends or a receive
// times out first.
inline bool ReadUntil(int fd, std::string& got, std::string_view text) {
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return true;
}

}  // namespace testsupport
