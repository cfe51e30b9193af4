// Runs the Go reference peer tests/peers/jsonrecords (built by peers::BuildGoPeer), with its
// input in a fresh temporary directory that is removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers/go_peer.hpp"

namespace testpeer {

class GoPeer {
 public:
  GoPeer() {
    bin_ = peers::BuildGoPeer("jsonrecords");
    char tmpl[] = "/tmp/kova-json-peer-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~GoPeer() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs the peer with the arguments and the given standard input; returns its output.
  std::string Run(const std::string& args, const std::string& input = "") {
    std::string in_path = dir_ + "/stdin";
    {
      std::ofstream f(in_path, std::ios::binary);
      f << input;
    }
    std::string out;
    int rc = run(bin_ + " " + args + " < " + in_path, out);
    if (rc != 0) throw std::runtime_error("peer " + args + " failed: " + out);
    return out;
  }

  static std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
      size_t nl = s.find('\n', start);
      if (nl == std::string::npos) nl = s.size();
      lines.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

 private:
  static int run(const std::string& cmd, std::string& out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string dir_, bin_;
};

}  // namespace testpeer
