// Running real client programs (curl, openssl) from tests.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace testsupport {

struct ProcResult {
  int exit_code = -1;
  std::string out;  // standard output and standard error together
};

// Runs a shell command and collects what it prints.
inline ProcResult Run(const std::string& cmd) {
  ProcResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A figure of this process's /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline int64_t ProcStatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  return -1;
}

// A /proc stat file's name (the command, or a thread's name) and its user plus system CPU
// seconds; nullopt when it cannot be read (the process or thread is gone).
inline std::optional<std::pair<std::string, double>> StatCpuSeconds(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto open = s.find('('), close = s.rfind(')');  // the name may hold spaces and parentheses
  if (open == std::string::npos || close == std::string::npos || close + 2 > s.size()) return std::nullopt;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return std::pair{s.substr(open + 1, close - open - 1), (utime + stime) / double(sysconf(_SC_CLK_TCK))};
}

// User plus system CPU seconds used so far by a process, from /proc (0 when it is gone).
inline double ProcessCpuSeconds(pid_t pid) {
  auto st = StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
  return st ? st->second : 0;
}

// CPU seconds (user and system) of a process's threads so far, summed by thread name: where a
// process's CPU goes among its threads (empty when it is gone).
inline std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (auto st = StatCpuSeconds(e.path() / "stat")) out[st->first] += st->second;
  return out;
}

}  // namespace testsupport
