// Sessions and permission groups shared by two server processes on one real etcd, each
// assembled like the controller's front (auth_front_server), driven over HTTP: a session made
// by one is accepted by the other and by the first after it restarts; a group written through
// one takes effect on the other once its watch reports it; a session revoked through one is
// refused by the other long before it would expire.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/authentication/authenticators/sessions/types/types.hpp"
#include "auth/credentials.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/json/json.hpp"
#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_do.hpp"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;
using testsupport::Eventually;
namespace sessions = auth::authentication::authenticators::sessions;

const std::string kServer = std::string(KOVA_BINARY_DIR) + "/tests/auth/auth_front_server";
const std::string kRoot = "front-root-token-0123";

// One server process with a client of its own.
struct Front {
  testproc::Child proc;
  std::string base;
  hc::Client client{{}, platform::Duration(20s)};

  Front(const testproc::TempDir& dir, const std::string& etcd, const std::string& tag) {
    testproc::Start(proc, kServer, {etcd, kRoot}, dir.path, {}, tag);
    (void)Eventually([&] { return proc.Stdout().find('\n') != std::string::npos || waitpid(proc.pid, nullptr, WNOHANG) != 0; });
    std::string out = proc.Stdout();
    if (out.rfind("port ", 0) == 0) base = "http://127.0.0.1:" + out.substr(5, out.find('\n') - 5);
  }
  ~Front() { Stop(); }
  void Stop() {
    proc.Signal(SIGTERM);
    proc.Wait();
  }

  hc::Response Do(const std::string& method, const std::string& path, const std::string& auth = "",
                  const std::string& body = "") {
    return testsupport::HttpDo(client, method, base + path, auth, body);
  }
  int ListVMs(const std::string& auth) { return Do("GET", "/api/v1/vm", auth).StatusCode; }
};

// The bearer text a client sends for a session.
std::string SessionBearer(const std::string& user, const nlohmann::json& made) {
  sessions::types::AuthPayload p{user, made["token"].get<std::string>(), made["id"].get<std::string>()};
  return "Bearer " + auth::Base64Encode(*platform::json::Marshal(p) + "\n");
}

TEST(AuthProcesses, SessionsAndGroupsAcrossTwoServers) {
  testproc::TempDir dir;
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  auto a = std::make_unique<Front>(dir, etcd->endpoint(), "a");
  Front b(dir, etcd->endpoint(), "b");
  ASSERT_FALSE(a->base.empty()) << a->proc.Stderr();
  ASSERT_FALSE(b.base.empty()) << b.proc.Stderr();
  const std::string root = "Basic " + auth::Base64Encode("admin:" + kRoot);

  // A session made by the first server; "ops" grants nothing yet.
  auto made = a->Do("POST", "/session/create", "", R"({"user":"key-1","groups":["ops"]})");
  ASSERT_EQ(made.StatusCode, 200) << made.Body;
  std::string ann = SessionBearer("key-1", nlohmann::json::parse(made.Body));
  auto other = a->Do("POST", "/session/create", "", R"({"user":"key-10","groups":["ops"]})");
  ASSERT_EQ(other.StatusCode, 200) << other.Body;
  std::string bob = SessionBearer("key-10", nlohmann::json::parse(other.Body));
  // The second server knows the session (403: the user is known, the permission is missing);
  // a forged token for the same session is not.
  EXPECT_EQ(b.ListVMs(ann), 403);
  auto forged = nlohmann::json::parse(made.Body);
  forged["token"] = "x" + forged["token"].get<std::string>();
  EXPECT_EQ(b.ListVMs(SessionBearer("key-1", forged)), 401);
  EXPECT_EQ(b.ListVMs(""), 401);

  // A group written through the first server takes effect on the second after its watch
  // event; the first applies it at once.
  auto saved = a->Do("POST", "/admin/v1/api/permission/group", root, R"({"name":"Ops","permissions":["list_vms"]})");
  ASSERT_EQ(saved.Body, "{\"status\":\"OK\",\"message\":\"Saved\"}\n");
  EXPECT_EQ(a->ListVMs(ann), 200);
  EXPECT_TRUE(Eventually([&] { return b.ListVMs(ann) == 200; })) << b.proc.Stderr();
  // And back: the permission taken away through the second server.
  saved = b.Do("POST", "/admin/v1/api/permission/group", root, R"({"name":"ops","permissions":["start_vm"]})");
  ASSERT_EQ(saved.Body, "{\"status\":\"OK\",\"message\":\"Saved\"}\n");
  EXPECT_TRUE(Eventually([&] { return a->ListVMs(ann) == 403; })) << a->proc.Stderr();
  saved = b.Do("POST", "/admin/v1/api/permission/group", root, R"({"name":"ops","permissions":["list_vms"]})");
  EXPECT_TRUE(Eventually([&] { return a->ListVMs(ann) == 200; })) << a->proc.Stderr();

  // The first server restarted accepts the session it made before.
  a.reset();
  a = std::make_unique<Front>(dir, etcd->endpoint(), "a2");
  ASSERT_FALSE(a->base.empty()) << a->proc.Stderr();
  EXPECT_EQ(a->ListVMs(ann), 200);

  // Revoked through the restarted first server: refused there at once, and by the second
  // (which holds the session in its cache) once the store's watch reports the deletion, with
  // an hour of the session's life left. A user whose name begins with the revoked one keeps
  // his session.
  EXPECT_EQ(b.ListVMs(bob), 200);
  auto revoked = a->Do("POST", "/session/revoke", "", R"({"user":"key-1"})");
  ASSERT_EQ(revoked.StatusCode, 200) << revoked.Body;
  EXPECT_EQ(a->ListVMs(ann), 401);
  EXPECT_TRUE(Eventually([&] { return b.ListVMs(ann) == 401; })) << b.proc.Stderr();
  EXPECT_EQ(b.ListVMs(bob), 200);
  b.Stop();
  EXPECT_NE(b.proc.Stderr().find("Session: Session does not exist"), std::string::npos)
      << b.proc.Stderr();
  // No token in what the servers wrote.
  std::string logs = b.proc.Stderr() + a->proc.Stderr();
  EXPECT_EQ(logs.find(nlohmann::json::parse(made.Body)["token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(logs.find(ann.substr(7)), std::string::npos);
}

}  // namespace
