// The built controller as a child process for the tests of this folder: started on a free
// port against a test etcd, its HTTP requests, readiness and orderly stop; and an API-key
// login done by hand (hand, secret, shake), so a test holds every secret of the exchange.
#pragma once

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/http_do.hpp"
#include "tap/keys/rsa.hpp"

namespace controllertest {

inline const std::string kBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";

struct Controller {
  testproc::Child proc;
  std::string base;
  platform::httpclient::Client client{{}, platform::Duration(std::chrono::seconds(20))};

  platform::httpclient::Response Do(const std::string& method, const std::string& path, const std::string& auth = "",
                                    const std::string& body = "") {
    return testsupport::HttpDo(client, method, base + path, auth, body);
  }
  // Whether the controller answers its login configuration before it ends or 30 s pass.
  bool WaitReady(const std::string& = "") {
    for (int i = 0; i < 600; ++i) {
      if (waitpid(proc.pid, nullptr, WNOHANG) != 0) return false;
      if (Do("GET", "/config/v1/auth").StatusCode == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() {
    proc.Signal(SIGTERM);
    (void)proc.Wait();
  }
};

// Starts the controller on a free port of 127.0.0.1 with the etcd's endpoint and args.
inline void StartController(Controller& c, const testproc::TempDir& dir, const testsupport::EtcdServer& etcd,
                            std::vector<std::string> args, const std::string& tag) {
  int port = testsupport::FreePort();
  c.base = "http://127.0.0.1:" + std::to_string(port);
  args.insert(args.begin(), {"-listen_addr=127.0.0.1:" + std::to_string(port), "-logtostderr",
                             "-etcd-endpoints=" + etcd.endpoint()});
  testproc::Start(c.proc, kBin, args, dir.path, {}, tag);
}

struct Login {
  std::string handToken, secret, bearer, sessionToken;
  int handStatus = 0, shakeStatus = 0;
};
// The hand and shake against the server at base; bearer is empty when the login failed.
inline Login LogIn(platform::httpclient::Client& http, const std::string& base, const std::string& id,
                   const std::string& keyText) {
  Login l;
  auto hand = testsupport::HttpDo(http, "POST", base + "/tap/v1/hand", "", R"({"id":")" + id + "\"}");
  l.handStatus = hand.StatusCode;
  if (hand.StatusCode != 200) return l;
  l.handToken = hand.Body;
  auto key = tap::keys::ParsePKCS1PrivateKey(*auth::Base64Decode(keyText));
  auto secret = tap::keys::DecryptOAEP(*key, *auth::Base64Decode(hand.Body));
  if (!secret) return l;
  l.secret = *secret;
  auto shake = testsupport::HttpDo(http, "POST", base + "/tap/v1/shake", "",
                                   R"({"id":")" + id + R"(","secret":")" + l.secret + "\"}");
  l.shakeStatus = shake.StatusCode;
  auto j = nlohmann::json::parse(shake.Body, nullptr, false);
  if (shake.StatusCode != 200 || j.is_discarded() || !j.contains("data")) return l;
  l.sessionToken = j["data"].value("token", "");
  l.bearer = "Bearer " + auth::Base64Encode(j["data"].dump() + "\n");
  return l;
}
inline Login LogIn(Controller& c, const std::string& id, const std::string& keyText) {
  return LogIn(c.client, c.base, id, keyText);
}

}  // namespace controllertest
