// The controller started as scripts/run starts it, with its built-in registry: a curl
// session over the registry's public listener and over the internal one at localhost:8085
// that the controller itself uses, and an orderly stop that ends both. The internal address
// is fixed, so this test holds a ctest resource lock on it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/proc.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";

struct Answer {
  int code = 0;
  std::string body;
};

Answer Curl(const std::string& args, const std::string& dir) {
  std::string out = dir + "/curl.out";
  auto r = testsupport::Run("curl -s -o " + out + " -w '%{http_code}' " + args);
  Answer a{std::atoi(r.out.c_str()), testproc::ReadFile(out)};
  fs::remove(out);
  return a;
}

TEST(ControllerRegistry, ServesTheRegistryOnBothListeners) {
  testproc::TempDir dir;
  const int client = testsupport::FreePort(), peer = testsupport::FreePort(), http = testsupport::FreePort(),
            reg = testsupport::FreePort();
  const std::string c = "http://127.0.0.1:" + std::to_string(client), p = "http://127.0.0.1:" + std::to_string(peer);
  testproc::Child proc;
  testproc::Start(proc, kBin,
                  {"-standalone", "-data-dir=" + dir / "etcd", "-listen-client-urls=" + c, "-advertise-client-urls=" + c,
                   "-listen-peer-urls=" + p, "-initial-advertise-peer-urls=" + p, "-initial-cluster=kova-etcd=" + p,
                   "-etcd-endpoints=127.0.0.1:" + std::to_string(client), "-listen_addr=127.0.0.1:" + std::to_string(http),
                   "-run-registry", "-registry-listen-address=127.0.0.1:" + std::to_string(reg),
                   "-registry-base-path=" + dir / "registry", "-max-log-size=5", "-logtostderr"},
                  dir.path, {{"TMPDIR", dir.path}}, "controller");
  const std::string pub = "http://127.0.0.1:" + std::to_string(reg), internal = "http://127.0.0.1:8085";
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    up = Curl(pub + "/registry/status", dir.path).code == 200 && Curl("http://127.0.0.1:" + std::to_string(http) +
                                                                           "/queue/v1/status", dir.path).code == 200;
    if (waitpid(proc.pid, nullptr, WNOHANG) != 0) break;
  }
  ASSERT_TRUE(up) << proc.Stderr();
  EXPECT_NE(proc.Stderr().find("Registry base is : " + dir / "registry"), std::string::npos);
  EXPECT_NE(Curl(pub + "/registry/status", dir.path).body.find("\"status\":\"Running\""), std::string::npos);

  // A version pushed on the public listener is seen on the internal one.
  testproc::WriteFile(dir / "config.yaml", "name: tmpl\n");
  testproc::WriteFile(dir / "disk.img", std::string(1 << 20, 'd'));
  testproc::WriteFile(dir / "nvram", "nv");
  auto push = Curl("-F vm_files=@" + dir / "config.yaml" + " -F vm_files=@" + dir / "nvram" + " -F image_files=@" + dir / "disk.img" + " '" + pub +
                       "/registry/vm?id=t&tag=v1'",
                   dir.path);
  ASSERT_EQ(push.code, 200) << push.body;
  EXPECT_EQ(Curl(internal + "/registry/vm", dir.path).body, "{\"status\":\"OK\",\"body\":[{\"t\":\"tmpl\"}],\"message\":\"\"}\n");
  auto pull = Curl("'" + internal + "/registry/pull?id=t&tag_name=v1'", dir.path);
  EXPECT_NE(pull.body.find("\"images\":{\"disk.img\":\"/download/images_dir/disk.img\"}"), std::string::npos) << pull.body;
  EXPECT_EQ(Curl(pub + "/download/images_dir/disk.img", dir.path).body, std::string(1 << 20, 'd'));
  EXPECT_TRUE(fs::exists(dir / "registry/images_dir/disk.img"));
  // The file area and the log server share the base path.
  EXPECT_EQ(Curl("-F f=@" + dir / "config.yaml" + " " + pub + "/files/up/", dir.path).code, 200);
  EXPECT_TRUE(fs::exists(dir / "registry/central-logs/up/config.yaml"));
  EXPECT_NE(Curl(internal + "/files/", dir.path).body.find("\"name\":\"central-logs\""), std::string::npos);
  // Every reading route answers on both listeners.
  for (const std::string& base : {pub, internal}) {
    for (const char* path : {"/registry/status", "/registry/vm", "/registry/v2/vm", "/registry/vm?id=t",
                             "/registry/v2/vm?id=t", "/registry/vm/info?id=t", "/registry/pull?id=t&version=0",
                             "/registry/disk", "/registry/apiVersion", "/", "/download/vm_dir/t/0/config.yaml",
                             "/files/", "/files/up/config.yaml", "/log"}) {
      SCOPED_TRACE(base + path);
      EXPECT_EQ(Curl("'" + base + path + "'", dir.path).code, 200);
    }
    auto head = Curl("-F 'image_files=@" + dir / "disk.img" + "' '" + base + "/registry/vm/head?id=t'", dir.path);
    EXPECT_EQ(head.body, "{\"status\":\"OK\",\"body\":{\"images\":{\"disk.img\":true},\"state_files\":{}},\"message\":\"\"}\n");
  }
  // A second version, reverted by tag on the internal listener.
  ASSERT_EQ(Curl("-F vm_files=@" + dir / "config.yaml" + " -F vm_files=@" + dir / "nvram" + " '" + pub +
                     "/registry/vm?id=t&tag=v2'",
                 dir.path)
                .code,
            200);
  EXPECT_EQ(Curl("-X DELETE '" + internal + "/registry/revert?id=t&tag=v2'", dir.path).code, 200);
  EXPECT_EQ(Curl("'" + internal + "/registry/pull?id=t&version=1'", dir.path).code, 404);
  EXPECT_EQ(Curl("-X DELETE '" + internal + "/registry/vm?id=all'", dir.path).code, 200);

  // An orderly stop ends the registry's listeners with the rest.
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0) << proc.Stderr();
  EXPECT_EQ(Curl(internal + "/registry/status", dir.path).code, 0);
}

}  // namespace
