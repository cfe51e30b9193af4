// A simulated node agent (the Go program tests/peers/nodeagent) as a child of the test: its
// standard input held open (closing it ends the agent; lines written to it are commands), its
// output in a file of the test's directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "support/child_process.hpp"

namespace controllertest {

struct Agent {
  pid_t pid = -1;
  int in = -1;
  std::string out;

  void Start(const std::string& bin, const std::string& dir, const std::vector<std::string>& args, int n) {
    out = dir + "/agent-" + std::to_string(n) + ".out";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(p[0], 0);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(o, 2);
      close(p[1]);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(p[0]);
    in = p[1];
  }
  // Sends one command line ("resume", "crash", ...).
  bool Command(const std::string& line) {
    std::string l = line + "\n";
    return in >= 0 && write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Whether the agent's output shows text within the limit.
  bool WaitOutput(const std::string& text, Duration limit = Seconds(60)) {
    return Eventually([&] { return testproc::ReadFile(out).find(text) != std::string::npos; }, limit);
  }
  // The exit status once the agent ended by itself within the limit, else -1.
  int WaitExit(Duration limit) {
    int st = 0;
    bool ended = Eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void Kill() {
    if (in >= 0) close(in);
    in = -1;
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Agent() { Kill(); }
};

}  // namespace controllertest
