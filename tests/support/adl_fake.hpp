// The fake Data Lake service (tests/peers/adlfake) as a test fixture: started on free loopback
// ports with an account, a key and a service principal of its own; ServiceSettings() gives
// the client settings that reach it with the real host names (connect-to override, the
// fake's test CA) and a retry clock that records its waits instead of sleeping. Faults,
// bandwidth caps and the request log go through its control port. It ends when the fixture
// closes its standard input.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/go_peer.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "registry/plugins/azure/azureadl2/rest_client.hpp"
#include "support/child_process.hpp"

namespace testsupport {

// Records the retry waits and returns at once.
class RecordingClock : public registry::plugins::azure::azureadl2::RetryClock {
 public:
  void Sleep(std::chrono::milliseconds d) override {
    std::lock_guard lk(mu);
    waits.push_back(d);
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lk(mu);
    return waits;
  }
  void Clear() {
    std::lock_guard lk(mu);
    waits.clear();
  }

 private:
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
};

class AdlFake {
 public:
  static constexpr const char* kAccount = "kovatestacct";
  // "kova-test-account-key-0123456789" in base64.
  static constexpr const char* kKey = "a292YS10ZXN0LWFjY291bnQta2V5LTAxMjM0NTY3ODk=";
  static constexpr const char* kClientID = "kova-client";
  static constexpr const char* kClientSecret = "kova-secret";
  static constexpr const char* kTenant = "kova-tenant";

  AdlFake() : control_(platform::httpclient::TransportOptions{}, platform::Duration(30 * platform::Duration::Second)) {
    static const std::string bin = peers::BuildGoPeer("adlfake");  // once per test program
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(bin.c_str(), bin.c_str(), "-account", kAccount, "-key", kKey, "-dir", dir.path.c_str(), "-client-id",
            kClientID, "-client-secret", kClientSecret, "-tenant", kTenant, (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (sscanf(line.c_str(), "%d %d", &port_, &controlPort_) != 2) throw std::runtime_error("adlfake did not start");
    clock = std::make_shared<RecordingClock>();
  }
  ~AdlFake() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  int Port() const { return port_; }
  std::string CAFile() const { return dir / "ca.pem"; }
  std::string Dir() const { return dir.path; }

  // The client settings that reach the fake under the public cloud's host names.
  registry::plugins::azure::azureadl2::ServiceSettings Settings() const {
    registry::plugins::azure::azureadl2::ServiceSettings s;
    s.ConnectTo = {"::127.0.0.1:" + std::to_string(port_)};
    s.CAFile = CAFile();
    s.Clock = clock;
    return s;
  }

  // An Azure authentication file for the fake's service principal.
  std::string WriteAuthFile(const std::string& secret = kClientSecret) const {
    std::string path = dir / "azureauth.json";
    nlohmann::json j = {{"clientId", kClientID},
                        {"clientSecret", secret},
                        {"subscriptionId", "00000000-0000-0000-0000-000000000000"},
                        {"tenantId", kTenant},
                        {"activeDirectoryEndpointUrl", "https://login.microsoftonline.com"},
                        {"resourceManagerEndpointUrl", "https://management.azure.com/"}};
    testproc::WriteFile(path, j.dump());
    return path;
  }

  void Faults(const nlohmann::json& list) { post("/faults", list.dump()); }
  void Caps(int latencyMs, int bytesPerSec) {
    post("/caps", nlohmann::json{{"latencyMs", latencyMs}, {"bytesPerSec", bytesPerSec}}.dump());
  }
  void Reset() { post("/reset", ""); }
  // The requests served so far: method, op, path, range, query, status.
  nlohmann::json Log() {
    auto r = control_.Get(base() + "/log");
    if (!r || r->StatusCode != 200) throw std::runtime_error("adlfake log");
    auto j = nlohmann::json::parse(r->Body);
    return j.is_null() ? nlohmann::json::array() : j;
  }
  std::vector<nlohmann::json> LogOf(const std::string& op) {
    std::vector<nlohmann::json> out;
    for (auto& e : Log())
      if (e["op"] == op) out.push_back(e);
    return out;
  }
  // {"exists", "committed", "uncommitted", "dir"} of a path.
  nlohmann::json Stat(const std::string& fs, const std::string& path) {
    auto r = control_.Get(base() + "/stat?fs=" + fs + "&path=" + path);
    if (!r || r->StatusCode != 200) throw std::runtime_error("adlfake stat");
    return nlohmann::json::parse(r->Body);
  }

  std::shared_ptr<RecordingClock> clock;

 private:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(controlPort_); }
  void post(const std::string& path, const std::string& body) {
    auto r = control_.Post(base() + path, "application/json", body);
    if (!r || r->StatusCode != 200) throw std::runtime_error("adlfake control " + path);
  }
  testproc::TempDir dir;
  platform::httpclient::Client control_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0, controlPort_ = 0;
};

}  // namespace testsupport
