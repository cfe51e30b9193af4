// The registry's public listener with authentication and authorization over TLS: the
// authorization matrix of its named routes for no, wrong and valid credentials (root token,
// client certificates whose organisations are groups held in the registry's group files),
// the open configuration routes, and the internal listener without authentication over plain
// HTTP.
#include <gtest/gtest.h>

#include <filesystem>

#include "registry/http_interface/registry_http_fixture.hpp"
#include "registry/support/registry_support.hpp"

namespace {

using namespace registryhttp;
namespace fs = std::filesystem;

const std::string kToken = "registry-root-token-1";

bool Sh(const std::string& dir, const std::string& cmd) {
  auto r = testsupport::Run("cd " + Q(dir) + " && " + cmd);
  if (r.exit_code != 0) ADD_FAILURE() << cmd << "\n" << r.out;
  return r.exit_code == 0;
}

// A CA, a server certificate for 127.0.0.1 and client certificates (CN user, O group).
void MakePki(const std::string& dir) {
  Sh(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>&1");
  Sh(dir, "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>&1");
  Sh(dir, "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
          "-CAcreateserial -out server.pem -days 2 -extfile san.ext 2>&1");
  for (auto [user, org] : {std::pair{"alice", "readers"}, std::pair{"bob", "nobody"}}) {
    std::string u = user;
    Sh(dir, "openssl req -newkey rsa:2048 -nodes -keyout " + u + ".key -out " + u + ".csr -subj /CN=" + u + "/O=" + org +
                " 2>&1 && openssl x509 -req -in " + u + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + u +
                ".pem -days 2 2>&1");
  }
}

TEST(RegistryAuth, MatrixOnThePublicListenerAndAnOpenInternalOne) {
  registrytest::TempDir tmp;
  const std::string base = tmp / "base", pki = tmp / "pki", work = tmp / "work";
  fs::create_directories(pki);
  fs::create_directories(work);
  fs::create_directories(base + "/groups/readers");
  MakePki(pki);
  // The group "readers" may list, pull and download (the registry's group file store).
  testproc::WriteFile(base + "/groups/readers/1700000000000000000",
                      R"({"name":"readers","permissions":["list_vms","v2_list_vms","pull_vm","download_vm"]})");
  RegistryProcess reg;
  reg.Start(base, {"auth=1", "authz=1", "root-token=" + kToken, "cert=" + pki + "/server.pem", "key=" + pki + "/server.key",
                   "ca=" + pki + "/ca.pem"});
  auto url = [&](const std::string& p) { return "https://127.0.0.1:" + std::to_string(reg.Port()) + p; };

  struct Cred {
    std::string name, args;
  };
  const std::string tls = "--cacert " + Q(pki + "/ca.pem") + " ";
  const Cred creds[] = {
      {"none", tls},
      {"wrong root", tls + "-u root:wrong-token-123"},
      {"root", tls + "-u " + Q("root:" + kToken)},
      {"alice (readers)", tls + "--cert " + Q(pki + "/alice.pem") + " --key " + Q(pki + "/alice.key")},
      {"bob (no group)", tls + "--cert " + Q(pki + "/bob.pem") + " --key " + Q(pki + "/bob.key")},
  };
  struct Route {
    std::string method, path;
    int want[5];  // per credential, in the order above
  };
  // 0: any answer past the wrappers (the handler's own status).
  const Route routes[] = {
      {"GET", "/registry/status", {401, 401, 200, 200, 200}},  // unnamed: any authenticated user
      {"GET", "/registry/vm", {401, 401, 200, 200, 403}},
      {"GET", "/registry/v2/vm", {401, 401, 200, 200, 403}},
      {"GET", "/registry/pull?id=none", {401, 401, 404, 404, 403}},
      {"GET", "/download/images_dir/none", {401, 401, 404, 404, 403}},
      {"DELETE", "/registry/vm?id=none", {401, 401, 500, 403, 403}},
      {"DELETE", "/registry/revert?id=none", {401, 401, 404, 403, 403}},
      {"GET", "/registry/disk", {401, 401, 200, 403, 403}},
      {"GET", "/registry/apiVersion", {401, 401, 200, 403, 403}},
      {"GET", "/", {401, 401, 200, 403, 403}},
      {"POST", "/registry/vm?id=x", {401, 401, 400, 403, 403}},
      {"POST", "/registry/vm/head?id=x", {401, 401, 500, 403, 403}},
      {"GET", "/files/", {401, 401, 200, 403, 403}},
      {"POST", "/files/x/", {401, 401, 400, 403, 403}},
      {"GET", "/log", {401, 401, 200, 403, 403}},
      {"GET", "/admin/v1/api/permission", {401, 401, 200, 403, 403}},
      {"GET", "/config/v1/auth", {200, 200, 200, 200, 200}},  // open: not behind the chain
  };
  for (const auto& r : routes) {
    for (size_t i = 0; i < std::size(creds); ++i) {
      SCOPED_TRACE(r.method + " " + r.path + " as " + creds[i].name);
      auto c = RunCurl(creds[i].args + " -X " + r.method + " " + Q(url(r.path)), work);
      EXPECT_EQ(c.code, r.want[i]) << c.body;
      if (c.code == 401) { EXPECT_EQ(c.body, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n"); }
      if (c.code == 403) { EXPECT_EQ(c.body, "{\"status\":\"FAIL\",\"message\":\"Unauthorized\"}\n"); }
    }
  }
  // The configuration tells which logins are on.
  auto conf = RunCurl(tls + Q(url("/config/v1/auth")), work);
  EXPECT_NE(conf.body.find("\"superuser\""), std::string::npos) << conf.body;
  // The public listener speaks only TLS; the internal one plain HTTP without credentials.
  EXPECT_NE(RunCurl(Q("http://127.0.0.1:" + std::to_string(reg.Port()) + "/registry/vm"), work).code, 200);
  auto internal = RunCurl(Q(reg.Url("/registry/vm", true)), work);
  EXPECT_EQ(internal.code, 200);
  EXPECT_EQ(internal.body, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
  EXPECT_EQ(RunCurl("-X DELETE " + Q(reg.Url("/registry/vm?id=all", true)), work).code, 200);
  // No secret in the log.
  EXPECT_EQ(reg.Log().find(kToken), std::string::npos);
  reg.Stop();
}

}  // namespace
