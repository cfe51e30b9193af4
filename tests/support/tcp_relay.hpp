// A loopback TCP relay in front of a server (etcd in the tests): every connection accepted on a
// free port of 127.0.0.1 is forwarded to the upstream address, byte for byte, in both
// directions. It can hold the server's answers back: the bytes the server sends are kept
// until the client gives up the call they answer (the client side of an HTTP/2 connection, as
// gRPC uses it, ends that call with RST_STREAM) or begins another call, and are then passed
// on. A call whose answer is held past the client's time limit has therefore reached the
// server and been carried out there, while the client saw a time-out.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpRelay {
 public:
  // Listens on a free port; `upstream` is "host:port" (IPv4).
  explicit TcpRelay(std::string upstream);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // From now on the server's bytes are held, until the client ends a call or starts the
  // second call after this one; then they are forwarded and holding stops.
  void HoldAnswersUntilNextCall();
  // Holds that ended with the client giving up or moving on while answers were held back.
  int HoldsReleased() const { return released_.load(); }
  // Bytes of answers that were held back so far.
  long BytesHeld() const { return held_bytes_.load(); }

 private:
  void AcceptLoop();
  void Pump(int client, int server);
  // Called for every frame the client sends: releases the hold when it says so.
  void OnClientFrame(int type);

  std::string upstream_host_;
  int upstream_port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool holding_ = false;
  int calls_since_hold_ = 0;
  std::atomic<int> released_{0};
  std::atomic<long> held_bytes_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace testsupport
