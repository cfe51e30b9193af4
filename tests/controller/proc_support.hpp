// A child process for the node tests that run agents and controllers as processes: standard
// input a pipe the test writes commands to, standard output a file read back as JSON lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.hpp"

namespace nodetest {

using controllertest::Duration;
using controllertest::Seconds;

// A child with a pipe on standard input and standard output to a file.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath)
      : out_(outPath) {
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      close(in[0]);
      close(in[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
    signal(SIGPIPE, SIG_IGN);
  }
  ~Proc() { Kill(SIGKILL); }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // SIGKILL goes before standard input closes: the end of input is a child's cue to leave
  // orderly (an agent unregisters), which a killed child must not get to.
  void Kill(int sig) {
    if (sig == SIGKILL && pid_ > 0) kill(pid_, sig);
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Ends by closing standard input; killed when it has not ended within the limit.
  void Finish(Duration limit = Seconds(10)) {
    CloseInput();
    auto end = std::chrono::steady_clock::now() + limit.chrono();
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill(SIGKILL);
  }
  bool Running() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // The JSON lines written so far.
  std::vector<nlohmann::json> Lines() {
    std::ifstream in(out_);
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // Lines whose `key` is `value`.
  std::vector<nlohmann::json> Where(const std::string& key, const std::string& value) {
    std::vector<nlohmann::json> out;
    for (auto& j : Lines())
      if (j.contains(key) && j[key].is_string() && j[key] == value) out.push_back(j);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::string out_;
};

}  // namespace nodetest
