// Runs a child process with arguments, environment additions and a working directory; its
// standard output and error go to files that the test reads, its standard input is
// /dev/null or (StartWithInput) a pipe the test writes lines to.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testproc {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A fresh temporary directory, removed with the object.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kova-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct Child {
  pid_t pid = -1;
  std::string out, err;  // paths of the captured streams
  int status = -1;
  int in = -1;  // the write end of the standard input pipe (StartWithInput)

  // Writes one line to the standard input pipe.
  bool Send(const std::string& line) {
    std::string l = line + "\n";
    return in >= 0 && write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  void CloseInput() {
    if (in >= 0) close(in);
    in = -1;
  }

  std::string Stdout() const { return ReadFile(out); }
  std::string Stderr() const { return ReadFile(err); }

  // Waits for the child to end; returns its exit status (128+signal when killed).
  int Wait() {
    if (pid < 0) return status;
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
  }
  // Waits until the captured standard error contains text (bounded by the limit).
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) {
    if (pid > 0) kill(pid, sig);
  }
  // Killed before its input closes: the end of input may be a child's cue to leave orderly.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Wait();
    }
    CloseInput();
  }
};

// Starts bin with args in dir; env entries are added to (or replace in) the environment.
namespace detail {
inline void Start(Child& c, const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
                  const std::map<std::string, std::string>& env, const std::string& tag, bool pipeIn) {
  c.out = dir + "/" + tag + ".stdout";
  c.err = dir + "/" + tag + ".stderr";
  int p[2] = {-1, -1};
  if (pipeIn && pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int o = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    int n = pipeIn ? p[0] : open("/dev/null", O_RDONLY);
    dup2(n, 0);
    if (chdir(dir.c_str()) != 0) _exit(120);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  c.pid = pid;
  if (pipeIn) {
    close(p[0]);
    c.in = p[1];
    signal(SIGPIPE, SIG_IGN);  // a child that ended makes Send fail, not the test
  }
}
}  // namespace detail

inline void Start(Child& c, const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
                  const std::map<std::string, std::string>& env = {}, const std::string& tag = "run") {
  detail::Start(c, bin, args, dir, env, tag, false);
}

// As Start, with standard input a pipe written through c.Send (ended by c.CloseInput).
inline void StartWithInput(Child& c, const std::string& bin, const std::vector<std::string>& args,
                           const std::string& dir, const std::map<std::string, std::string>& env = {},
                           const std::string& tag = "run") {
  detail::Start(c, bin, args, dir, env, tag, true);
}

// Runs to the end and returns the exit status.
inline int Run(Child& c, const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
               const std::map<std::string, std::string>& env = {}, const std::string& tag = "run") {
  Start(c, bin, args, dir, env, tag);
  return c.Wait();
}

}  // namespace testproc
