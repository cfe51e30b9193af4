// Builds and runs the Go peers: one Go module in tests/peers (standard library only, offline),
// one program per directory (tests/peers/<name>), the shared records in tests/peers/records.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

namespace peers {

// The go command's environment: offline, caches under the build tree.
inline std::string GoEnv() {
  std::string b = KOVA_BINARY_DIR;
  return "GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOCACHE='" + b + "/go/cache' GOPATH='" + b +
         "/go/path' HOME='" + b + "/go' ";
}

// Builds the program tests/peers/<name> into the build tree and returns the binary's path.
// Parallel test processes may build the same peer: each builds to a private name and renames.
inline std::string BuildGoPeer(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(KOVA_BINARY_DIR) / "go" / "bin";
  fs::create_directories(dir);
  fs::path bin = dir / name;
  fs::path tmp = dir / (name + ".tmp" + std::to_string(getpid()));
  // A peer directory with a go.mod of its own is a module apart (one not yet folded into the
  // peers' module): it is built from its directory.
  fs::path peers = fs::path(KOVA_SOURCE_DIR) / "tests" / "peers";
  bool apart = fs::exists(peers / name / "go.mod");
  std::string cmd = "cd '" + (apart ? peers / name : peers).string() + "' && " + GoEnv() + "go build -o '" +
                    tmp.string() + "' '" + (apart ? std::string(".") : "./" + name) + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("go build failed for peer " + name);
  fs::rename(tmp, bin);
  return bin.string();
}

// Runs a peer with `input` on its standard input and returns its standard output.
inline std::string RunGoPeer(const std::string& name, const std::string& input) {
  namespace fs = std::filesystem;
  std::string bin = BuildGoPeer(name);
  char tmpl[] = "/tmp/kova-peer-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  fs::path d(tmpl);
  {
    std::ofstream in(d / "in");
    in << input;
  }
  std::string cmd = "'" + bin + "' < '" + (d / "in").string() + "' > '" + (d / "out").string() + "'";
  int rc = std::system(cmd.c_str());
  std::ifstream out(d / "out");
  std::stringstream ss;
  ss << out.rdbuf();
  fs::remove_all(d);
  if (rc != 0) throw std::runtime_error("peer " + name + " failed");
  return ss.str();
}

inline std::string Hex(std::string_view s) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(h[c >> 4]);
    out.push_back(h[c & 0xF]);
  }
  return out;
}

inline std::string Unhex(std::string_view s) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(char(v(s[i]) * 16 + v(s[i + 1])));
  return out;
}

// One answer of the gofmt peer: ok (with the result) or an error text.
struct PeerAnswer {
  bool ok = false;
  std::string text;
};

inline std::vector<PeerAnswer> ParseAnswers(const std::string& out) {
  std::vector<PeerAnswer> res;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.rfind("ok:", 0) == 0)
      res.push_back({true, Unhex(line.substr(3))});
    else if (line.rfind("err:", 0) == 0)
      res.push_back({false, Unhex(line.substr(4))});
  }
  return res;
}

}  // namespace peers
