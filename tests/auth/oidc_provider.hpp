// A real OpenID Connect provider for tests: oauth2-mock-server (npm, installed into the build
// tree by the build) run by node on a free port of localhost, driven line by line over pipes
// (see tests/peers/oidc/provider.js).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "support/test_paths.hpp"

namespace testoidc {

class Provider {
 public:
  // Starts the provider; throws when it does not come up within 20 seconds.
  // tlsKey and tlsCert (PEM files) make it serve HTTPS with that certificate.
  explicit Provider(const std::string& tlsKey = "", const std::string& tlsCert = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The script lives in the sources, its npm packages in the build tree.
    std::string dir = std::string(KOVA_SOURCE_DIR) + "/tests/peers/oidc";
    std::string modules = std::string(KOVA_BINARY_DIR) + "/peers/oidc/node_modules";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("NODE_PATH", modules.c_str(), 1);
      if (!tlsKey.empty()) {
        setenv("OIDC_TLS_KEY", tlsKey.c_str(), 1);
        setenv("OIDC_TLS_CERT", tlsCert.c_str(), 1);
      }
      if (chdir(dir.c_str()) != 0) _exit(127);
      execlp("node", "node", "provider.js", (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ready = ReadLine(std::chrono::seconds(20));
    if (!ready.contains("ready")) throw std::runtime_error("oidc provider did not start: " + ready.dump());
    port = ready["port"].get<int>();
    issuer = ready["issuer"].get<std::string>();
    kid = ready["kid"].get<std::string>();
  }
  ~Provider() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (from_ >= 0) close(from_);
  }

  nlohmann::json Command(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    if (write(to_, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("write to provider");
    return ReadLine(std::chrono::seconds(20));
  }
  // An ID token signed by the provider with these claims added (and `remove` taken away).
  std::string Token(const nlohmann::json& claims, int expiresIn = 3600, const nlohmann::json& remove = nlohmann::json::array(),
                    const std::string& withKid = {}) {
    nlohmann::json cmd = {{"op", "token"}, {"claims", claims}, {"expiresIn", expiresIn}, {"remove", remove}};
    if (!withKid.empty()) cmd["kid"] = withKid;
    auto r = Command(cmd);
    if (!r.contains("token")) throw std::runtime_error("token: " + r.dump());
    return r["token"].get<std::string>();
  }
  void Stop() { Command({{"op", "stop"}}); }
  // Freezes the provider: connections are accepted by the kernel but never answered.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  int port = 0;
  std::string issuer, kid;

 private:
  nlohmann::json ReadLine(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("oidc provider: no answer");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("oidc provider: closed");
      buf_.append(tmp, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace testoidc
