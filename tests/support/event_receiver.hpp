// The Go event receiver (tests/peers/eventrecv) as a test fixture: started on a free loopback
// port, told to fail or succeed, and asked what it received. It ends when the fixture closes
// its standard input.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "peers/go_peer.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace testsupport {

struct ReceivedEvent {
  std::string path, content_type, authorization, body, go_body, go_float_body, go_error;
  bool failed = false;  // the receiver answered 500 to it
  int64_t unix_nano = 0;
};

class EventReceiver {
 public:
  // Builds and starts the peer; empty url() when it could not start.
  EventReceiver() : client_(platform::httpclient::TransportOptions{}, platform::Duration(10 * platform::Duration::Second)) {
    std::string bin = peers::BuildGoPeer("eventrecv");
    char tmpl[] = "/tmp/kova-eventrecv-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return;
    close(fd);
    std::string portfile = tmpl;
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      int out = open(portfile.c_str(), O_WRONLY | O_TRUNC);
      dup2(out, 1);
      close(in[1]);
      execl(bin.c_str(), bin.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
    std::string port;
    for (int i = 0; i < 1000 && port.empty(); ++i) {
      std::ifstream f(portfile);
      std::string p;
      if (std::getline(f, p) && !p.empty())
        port = p;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::remove(portfile.c_str());
    if (!port.empty()) base_ = "http://127.0.0.1:" + port;
  }
  ~EventReceiver() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  const std::string& url() const { return base_; }

  void Fail(const std::string& text) { client_.Post(base_ + "/control/fail?text=" + text, "text/plain", ""); }
  void Succeed() { client_.Post(base_ + "/control/ok", "text/plain", ""); }

  std::vector<ReceivedEvent> Events() {
    std::vector<ReceivedEvent> out;
    auto r = client_.Get(base_ + "/control/events");
    if (!r || r->StatusCode != 200) return out;
    for (const auto& e : nlohmann::json::parse(r->Body)) {
      ReceivedEvent x;
      x.path = e.at("path");
      x.content_type = e.at("content_type");
      x.authorization = e.at("authorization");
      x.body = e.at("body");
      x.go_body = e.at("go_body");
      x.go_error = e.at("go_error");
      x.go_float_body = e.at("go_float_body");
      x.failed = e.at("failed");
      x.unix_nano = e.at("unix_nano");
      out.push_back(std::move(x));
    }
    return out;
  }

  // The events answered 200, in arrival order.
  std::vector<ReceivedEvent> Accepted() {
    std::vector<ReceivedEvent> out;
    for (auto& e : Events())
      if (!e.failed) out.push_back(std::move(e));
    return out;
  }

 private:
  platform::httpclient::Client client_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string base_;
};

}  // namespace testsupport
