// A built-in registry started as a process of its own (registry_server_main) over a fresh
// base path, with curl and raw-socket helpers for the HTTP tests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/proc.hpp"

namespace registryhttp {

inline std::string ServerBin() { return std::string(KOVA_BINARY_DIR) + "/tests/registry/http_interface/registry_server_main"; }

// n bytes of a fixed pseudo-random sequence (the same for the same seed).
inline std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Curl {
  int code = 0;
  std::string headers;
  std::string body;
};

class RegistryProcess {
 public:
  // Starts the registry; extra are key=value options of registry_server_main.
  void Start(const std::string& base, const std::vector<std::string>& extra = {}) {
    base_ = base;
    std::vector<std::string> args{base, "127.0.0.1:0", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    run_ = base + "-run";
    std::filesystem::create_directories(run_);
    std::filesystem::remove(run_ + "/registry.stdout");  // a restart must not read the last ports
    testproc::Start(child_, ServerBin(), args, run_, {}, "registry");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::string out = child_.Stdout();
      unsigned p = 0, i = 0;
      if (std::sscanf(out.c_str(), "ports %u %u", &p, &i) == 2) {
        pub_ = p;
        internal_ = i;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "registry did not start: " << child_.Stderr();
  }
  void Stop() {
    child_.Signal(SIGTERM);
    child_.Wait();
    std::error_code ec;
    std::filesystem::remove_all(run_, ec);
  }
  void Kill() {
    child_.Signal(SIGKILL);
    child_.Wait();
  }
  pid_t Pid() const { return child_.pid; }
  std::string Log() const { return child_.Stderr(); }
  std::string Url(const std::string& path, bool internal = false) const {
    return "http://127.0.0.1:" + std::to_string(internal ? internal_ : pub_) + path;
  }
  uint16_t Port(bool internal = false) const { return internal ? internal_ : pub_; }

  // Open descriptors of the registry process.
  size_t OpenFds() const {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(child_.pid) + "/fd").c_str())) {
      while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
      ::closedir(d);
    }
    return n;
  }
  // Peak resident memory (VmHWM) in KiB.
  long PeakRssKiB() const { return StatusField("VmHWM:"); }
  long RssKiB() const { return StatusField("VmRSS:"); }

 private:
  long StatusField(const char* key) const {
    std::string s = testproc::ReadFile("/proc/" + std::to_string(child_.pid) + "/status");
    auto p = s.find(key);
    return p == std::string::npos ? -1 : std::atol(s.c_str() + p + std::strlen(key));
  }
  testproc::Child child_;
  std::string base_, run_;
  uint16_t pub_ = 0, internal_ = 0;
};

// Runs curl with the arguments (already quoted where needed); the status, headers and body.
inline Curl RunCurl(const std::string& args, const std::string& tmp) {
  Curl c;
  std::string hdr = tmp + "/curl.headers", body = tmp + "/curl.body";
  auto r = testsupport::Run("curl -s -o " + body + " -D " + hdr + " -w '%{http_code}' " + args);
  c.code = std::atoi(r.out.c_str());
  c.headers = testproc::ReadFile(hdr);
  c.body = testproc::ReadFile(body);
  std::filesystem::remove(hdr);
  std::filesystem::remove(body);
  return c;
}

inline std::string Q(const std::string& s) { return testsupport::ShellQuote(s); }

// The value of a response header (first), "" when absent.
inline std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::string lower;
  for (char c : headers) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string key = "\n";
  for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  key += ":";
  auto p = ("\n" + lower).find(key);
  if (p == std::string::npos) return "";
  size_t start = p + key.size() - 1;
  size_t end = headers.find("\r\n", start);
  std::string v = headers.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Sends raw bytes on a fresh connection, optionally closes without reading (cut off), else
// reads the whole answer.
inline std::string RawRequest(uint16_t port, const std::string& bytes, bool cutOff) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  if (!cutOff) {
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Every path under root (relative), for checks that nothing was created or left behind.
inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace registryhttp
