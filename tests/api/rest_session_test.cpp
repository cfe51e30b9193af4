// The controller started as scripts/run starts it (standalone store, built-in registry), driven
// with curl: first the README's walk-through exactly as written (ports aside), then a session
// over the fleet's routes with simulated Go agents (two nodes, a USB device, a group). The
// registry's internal listener is fixed at localhost:8085: the test runs in a network
// namespace of its own, or under a ctest resource lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "peers/go_peer.hpp"
#include "proc_support.hpp"
#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/proc.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the built controller binary as a child process, a fresh one for each test, and talks to it
// from outside with curl, Go agents and raw sockets. SetUp picks the ports, starts the process and
// waits until the status route reports the registry state that WantRegistryStatus() names; a
// derived fixture changes the registry by overriding that and RegistryArgs(). Curl() turns a
// request into an Answer, and Agent() adds a node that works through the controller's queue. Agent
// work and expiry settle later than the request that caused them, so tests wait for them with
// Eventually().
const std::string kBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more try after the deadline, so a condition that came true during the last sleep still
  // counts; the condition also runs at least once with a zero limit.
  return cond();
}

// The walk-through's shell block from the README.
std::string Walkthrough() {
  std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/README.md");
  std::string line, block;
  bool inSection = false, inBlock = false;
  while (std::getline(in, line)) {
    // A heading of level two opens or ends the section. A deeper heading starts "###", does not
    // match "## ", and so stays inside it.
    if (line.rfind("## ", 0) == 0) inSection = line == "## First use with curl";
    if (!inSection) continue;
    if (line == "```sh") {
      inBlock = true;
      continue;
    }
    // Stops at the first closing fence, so a second shell block in the section is not run. Without
    // the section, or without the file, the result is empty.
    if (inBlock && line == "```") break;
    if (inBlock) block += line + "\n";
  }
  return block;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // p moves past the inserted text, so a replacement that contains the searched text is not
  // replaced again. The searched text must not be empty, as it would match at every position.
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

class RestSession : public ::testing::Test {
 protected:
  // The controller's registry options: the built-in registry unless a test says otherwise.
  virtual std::vector<std::string> RegistryArgs() {
    return {"-run-registry", "-registry-listen-address=127.0.0.1:" + std::to_string(reg_),
            "-registry-base-path=" + dir_ / "registry"};
  }
  virtual std::string WantRegistryStatus() { return "Running"; }

  void SetUp() override {
    http_ = testsupport::FreePort();
    reg_ = testsupport::FreePort();
    const int client = testsupport::FreePort(), peer = testsupport::FreePort();
    const std::string c = "http://127.0.0.1:" + std::to_string(client), p = "http://127.0.0.1:" + std::to_string(peer);
    // The 3 s instance time-out lets a test see a terminated instance disappear well within
    // Eventually()'s 30 s.
    std::vector<std::string> args = {"-standalone", "-data-dir=" + dir_ / "etcd", "-listen-client-urls=" + c,
                                     "-advertise-client-urls=" + c, "-listen-peer-urls=" + p,
                                     "-initial-advertise-peer-urls=" + p, "-initial-cluster=kova-etcd=" + p,
                                     "-etcd-endpoints=127.0.0.1:" + std::to_string(client),
                                     "-listen_addr=127.0.0.1:" + std::to_string(http_), "-instance-time-out=3s",
                                     "-logtostderr"};
    for (auto& a : RegistryArgs()) args.push_back(a);
    testproc::Start(proc_, kBin, args, dir_.path, {{"TMPDIR", dir_.path}}, "controller");
    api_ = "http://127.0.0.1:" + std::to_string(http_) + "/api";
    // waitpid with WNOHANG gives 0 while the child is still running, so an answer counts only as
    // long as this process is alive. The status must also name the expected registry state; a 200
    // alone does not end the wait.
    ASSERT_TRUE(Eventually([&] {
      return waitpid(proc_.pid, nullptr, WNOHANG) == 0 && Curl("GET", "/v1/status").code == 200 &&
             Curl("GET", "/v1/status").j["body"]["registry_status"] == WantRegistryStatus();
    }, 60s)) << proc_.Stderr().substr(0, 4000);
  }

  // code is 0 when curl got no HTTP answer, and j is null when the body is not JSON.
  struct Answer {
    int code = 0;
    std::string body;
    json j;
  };
  // The body goes through a file, so its quotes need no shell escaping; the path is put in single
  // quotes and must hold none. Both files are reused by the next call, so calls must not overlap.
  Answer Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out = dir_ / "curl.out", in = dir_ / "curl.in";
    std::string cmd = "curl -s -m 30 -o '" + out + "' -w '%{http_code}' -X " + method + " ";
    if (!body.empty()) {
      testproc::WriteFile(in, body);
      cmd += "--data-binary @'" + in + "' ";
    }
    auto r = testsupport::Run(cmd + "'" + api_ + path + "'");
    Answer a{std::atoi(r.out.c_str()), testproc::ReadFile(out), nullptr};
    a.j = json::parse(a.body, nullptr, false);
    // A discarded value throws when it is indexed; a null one gives null for a missing member, so
    // a test comparison fails instead.
    if (a.j.is_discarded()) a.j = nullptr;
    return a;
  }
  std::string State(const std::string& id) {
    auto a = Curl("GET", "/v1/vm?id=" + id);
    // Falls back to the raw body when there is no instance, so a failure prints the reply itself,
    // and that text equals no state name.
    return a.j.is_object() && a.j["body"].is_object() ? a.j["body"].value("instance_state", "") : a.body;
  }
  nodetest::Proc& Agent(const std::string& node, std::vector<std::string> extra = {}) {
    static const std::string bin = peers::BuildGoPeer("nodeagent");
    std::vector<std::string> argv = {bin, "-queue", "http://127.0.0.1:" + std::to_string(http_) + "/queue",
                                     "-node", node, "-interval", "300ms"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int n = int(agents_.size());
    // Agents are held by unique_ptr, so the reference returned here stays valid when a later call
    // makes the vector grow. The index n gives each its own output files: a0.out, a1.out.
    auto& p = *agents_.emplace_back(std::make_unique<nodetest::Proc>(
        argv, dir_ / ("a" + std::to_string(n) + ".out"), dir_ / ("a" + std::to_string(n) + ".err")));
    EXPECT_TRUE(Eventually([&] { return !p.Where("event", "ready").empty(); }));
    return p;
  }

  // Members are destroyed in reverse order: agents first, then the controller, and the directory
  // they write to last.
  testproc::TempDir dir_;
  testproc::Child proc_;
  int http_ = 0, reg_ = 0;
  std::string api_;
  std::vector<std::unique_ptr<nodetest::Proc>> agents_;
};

TEST_F(RestSession, ReadmeWalkthroughRunsAsWritten) {
  std::string block = Walkthrough();
  ASSERT_NE(block.find("/api/v1/vm"), std::string::npos) << "no walk-through in the README";
  block = Replace(block, "localhost:8080", "127.0.0.1:" + std::to_string(http_));
  block = Replace(block, "localhost:8089", "127.0.0.1:" + std::to_string(reg_));
  // set -e makes a failing step end the script with its code. The added last line prints the shell
  // variable ID, which the walk-through has to set; the bare echo before it ends an unfinished
  // output line.
  testproc::WriteFile(dir_ / "walk.sh", "set -e\ncd '" + dir_.path + "'\n" + block + "echo\necho \"ID=$ID\"\n");
  auto r = testsupport::Run("bash '" + (dir_ / "walk.sh") + "'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("ID=([0-9a-f-]{36})"))) << r.out;
  std::string id = m[1];
  // The push, the read of the instance, the list holding it, the terminate.
  EXPECT_NE(r.out.find("\"instance_id\":\"" + id + "\",\"instance_state\":\"Scheduling\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"external_id\":null,\"instance_id\":\"" + id + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"status\":\"OK\",\"message\":\"\"}\n"), std::string::npos) << r.out;
  // Cancelled before any node took it: terminated, then gone after the instance time-out.
  EXPECT_TRUE(Eventually([&] { return Curl("GET", "/v1/vm?id=" + id).j["message"] == "Not found"; })) << State(id);
}

TEST_F(RestSession, FleetRoutesWithGoAgents) {
  ASSERT_EQ(testsupport::Run("cd '" + dir_.path + "' && printf 'name: base\\n' > config.yaml && printf n > nvram && "
                             "curl -s -F vm_files=@config.yaml -F vm_files=@nvram "
                             "'http://127.0.0.1:" + std::to_string(reg_) + "/registry/vm?id=base&tag=v1'")
                .exit_code,
            0);
  auto& a = Agent("node-a", {"-usb", "cam"});
  auto& b = Agent("node-b");
  // Ready is the agent's own word; the node list shows when the controller has taken it in, and
  // the calls below need both nodes there.
  ASSERT_TRUE(Eventually([&] { return Curl("GET", "/v1/node").j["body"].size() == 2; }));
  EXPECT_EQ(Curl("GET", "/v1/usb").j["body"], json::parse(R"({"cam":{"busy":0,"available":1}})"));

  // A group with both nodes.
  auto g = Curl("POST", "/v1/group", R"({"name":"ci","description":"builders"})");
  ASSERT_EQ(g.code, 200) << g.body;
  std::string gid = g.j["body"]["id"];
  ASSERT_EQ(Curl("POST", "/v1/node/group", "{\"node_ids\":[\"node-a\",\"node-b\"],\"group_ids\":[\"" + gid + "\"]}").code,
            200);
  EXPECT_EQ(Curl("GET", "/v1/node?id=node-b").j["body"][0]["groups"][0]["id"], gid);

  // Three instances, one request, at least 300 ms; the agents run them to "Started".
  auto t0 = std::chrono::steady_clock::now();
  auto start = Curl("POST", "/v1/vm", R"({"vmid":"base","count":3})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_EQ(start.code, 200) << start.body;
  ASSERT_EQ(start.j["body"].size(), 3u);
  std::vector<std::string> ids = start.j["body"];
  for (auto& id : ids) EXPECT_TRUE(Eventually([&] { return State(id) == "Started"; })) << State(id);

  // Edits, then terminate to "Terminated" and gone.
  ASSERT_EQ(Curl("PUT", "/v1/vm?id=" + ids[0], R"({"name":"n","external_id":"x","metadata":{"k":"v","j":1}})").code,
            200);
  // Metadata edits are merged, and an empty value removes its key: k=v and j=1, followed by an
  // empty k, leaves j=1. The name and external_id, not given here, keep their values.
  ASSERT_EQ(Curl("PUT", "/v1/vm?id=" + ids[0], R"({"metadata":{"k":""}})").code, 200);
  auto edited = Curl("GET", "/v1/vm?id=" + ids[0]).j["body"];
  EXPECT_EQ(edited["name"], "n");
  EXPECT_EQ(edited["external_id"], "x");
  EXPECT_EQ(edited["metadata"], json({{"j", 1}}));
  EXPECT_EQ(Curl("DELETE", "/v1/vm", "{\"id\":\"" + ids[0] + "\"}").body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  EXPECT_TRUE(Eventually([&] { return State(ids[0]) == "Terminated"; })) << State(ids[0]);
  EXPECT_TRUE(Eventually([&] { return Curl("GET", "/v1/vm?id=" + ids[0]).j["message"] == "Not found"; }));

  // A configuration and a forced upgrade reach the agents.
  EXPECT_EQ(Curl("POST", "/v1/node/config", R"({"node_id":"node-a","max_vm_count":5})").j["status"], "OK");
  EXPECT_TRUE(Eventually([&] { return !a.Where("event", "config").empty(); }));
  EXPECT_EQ(Curl("GET", "/v1/node?id=node-a").j["body"][0]["capacity"], 5);
  EXPECT_EQ(Curl("PUT", "/v1/node/update").body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  EXPECT_TRUE(Eventually([&] { return !a.Where("event", "upgrade").empty() && !b.Where("event", "upgrade").empty(); }));

  // Distribution to the end (to an "Active" node: the upgrade leaves node-b "Updating" until it
  // answers), and the statistics of the replies handled meanwhile.
  ASSERT_TRUE(Eventually([&] {
    auto n = Curl("GET", "/v1/node?id=node-b").j["body"];
    return n.is_array() && n.size() == 1 && n[0].value("state", "") == "Active";
  }));
  auto dist = Curl("POST", "/v1/registry/vm/distribute", R"({"template_id":"base","tag":"v1","node_ids":["node-b"]})");
  ASSERT_EQ(dist.code, 200) << dist.body;
  std::string did = dist.j["body"]["request_id"];
  // Indexing a member that is not there yet gives null, which is not equal to true, so the poll
  // goes on.
  EXPECT_TRUE(Eventually([&] {
    auto s = Curl("GET", "/v1/registry/vm/distribute?id=" + did).j["body"];
    return s.is_object() && s["distribute_status"]["node-b"]["status"] == true;
  }));
  auto stats = Curl("GET", "/v1/stats").j["body"];
  EXPECT_TRUE(stats.is_object());

  // Registry routes against the built-in registry.
  EXPECT_EQ(Curl("GET", "/v1/registry/vm?id=base").j["body"]["id"], "base");
  EXPECT_EQ(Curl("GET", "/v1/registry/disk").j["status"], "OK");

  // Membership removed, the group deleted, a node deleted (its agent keeps reporting, so it
  // comes back; the delete itself answers OK).
  EXPECT_EQ(Curl("DELETE", "/v1/node/group", "{\"node_ids\":[\"node-a\",\"node-b\"],\"group_ids\":[\"" + gid + "\"]}").code,
            200);
  EXPECT_EQ(Curl("DELETE", "/v1/group?id=" + gid).code, 200);
  EXPECT_EQ(Curl("DELETE", "/v1/node", R"({"node_id":"node-b"})").body, "{\"status\":\"OK\",\"message\":\"\"}\n");
}

// Reads an HTTP answer from a raw connection on a thread of its own, noting when each awaited
// text first appears.
class StreamReader {
 public:
  StreamReader(int port, const std::string& target) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // With no connection no thread starts; Seen() then runs into its limit and the destructor has
    // nothing to join.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!write(fd_, req.data(), req.size());
    // Started last, when mu_ and data_ are already built. The lock is taken after read returns, so
    // a quiet stream does not block Seen() or Data().
    th_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lk(mu_);
        data_.append(buf, size_t(n));
      }
    });
  }
  ~StreamReader() {
    // A log stream stays open, so the thread may be sitting in read; the shutdown makes read
    // return and lets join finish.
    Close();
    if (th_.joinable()) th_.join();
  }
  void Close() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  // When the text first appeared (waits up to the limit); nullopt when it did not.
  std::optional<std::chrono::steady_clock::time_point> Seen(const std::string& text, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(mu_);
        // The whole buffer is searched each time, so a text split over two reads is found once
        // both halves are in. The time is taken when the text is found, which can be about one 2
        // ms pause after it came.
        if (data_.find(text) != std::string::npos) return std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  std::string Data() {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  int fd_ = -1;
  std::thread th_;
  std::mutex mu_;
  std::string data_;
};

TEST_F(RestSession, RegistryFilesAndLogsThroughTheProxy) {
  const std::string pub = "http://127.0.0.1:" + std::to_string(reg_);
  testproc::WriteFile(dir_ / "notes.txt", "hello from the registry\n");
  ASSERT_EQ(testsupport::Run("curl -s -o /dev/null -w '%{http_code}' -F f=@'" + (dir_ / "notes.txt") + "' " + pub +
                             "/files/up/").out,
            "200");
  auto listing = Curl("GET", "/v1/registry/files/up/");
  EXPECT_EQ(listing.code, 200) << listing.body;
  EXPECT_NE(listing.body.find("notes.txt"), std::string::npos) << listing.body;
  auto file = Curl("GET", "/v1/registry/files/up/notes.txt");
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.body, "hello from the registry\n");
  // Nothing outside the registry's trees: cleaned paths redirect, other names are not found.
  for (std::string path : {"/v1/registry/files/../registry/status", "/v1/registry/files/%2e%2e/registry/status",
                           "/v1/registry/logsx", "/v1/registry/files%2f..%2fregistry"})
    EXPECT_NE(Curl("GET", path).code, 200) << path;
  EXPECT_EQ(Curl("GET", "/v1/registry/files/up/%00x").code, 400);

  // A live log: every posted line comes through the proxy within 300 ms of coming out of the
  // registry itself.
  ASSERT_EQ(testsupport::Run("curl -s -X POST --data-binary '{\"service\":\"svc\",\"content\":\"first\"}' " + pub +
                             "/log").exit_code,
            0);
  ASSERT_TRUE(Eventually([&] { return Curl("GET", "/v1/registry/log").body.find("\"svc\"") != std::string::npos; }));
  StreamReader direct(reg_, "/log?service=svc");
  StreamReader proxied(http_, "/api/v1/registry/log?service=svc");
  // The response head is part of the collected data, so this shows that the proxied stream is open
  // before the first timed line is posted.
  ASSERT_TRUE(proxied.Seen("text/event-stream"));
  for (int i = 0; i < 3; ++i) {
    std::string line = "line-" + std::to_string(i);
    ASSERT_EQ(testsupport::Run("curl -s -X POST --data-binary '{\"service\":\"svc\",\"content\":\"" + line + "\"}' " +
                               pub + "/log").exit_code,
              0);
    // The direct stream is asked first, so *p is never earlier than *d. When the proxied line is
    // already there, the difference is about the time of one search.
    auto d = direct.Seen(line, 30s);
    auto p = proxied.Seen(line, 30s);
    ASSERT_TRUE(d && p) << direct.Data() << "\n---\n" << proxied.Data();
    EXPECT_LT(*p - *d, 300ms) << line;
  }
  proxied.Close();
  direct.Close();
}

// The controller's resident memory in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // For "VmRSS:   5120 kB", +6 skips the label, and atol skips the blanks and stops at the unit:
  // 5120. Without such a line the result is -1.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(RestSession, OneGiBFileThroughTheProxyInBoundedMemory) {
  // A sparse 1 GiB file in the registry's file area.
  std::filesystem::create_directories(dir_ / "registry/central-logs/big");
  {
    std::ofstream f(dir_ / "registry/central-logs/big/disk.img", std::ios::binary);
    // Seeking to 1073741823 and writing one byte makes a file of 1073741824 bytes without writing
    // the gap. The enclosing block closes it before it is fetched.
    f.seekp((1LL << 30) - 1);
    f.put('\0');
  }
  ASSERT_EQ(Curl("GET", "/v1/registry/status").code, 404);  // not a proxied tree
  // peak starts at the baseline, so the growth is never negative, and a -1 from RssKiB() cannot
  // lower it.
  long before = RssKiB(proc_.pid), peak = before;
  std::atomic<bool> done{false};
  // While it runs, peak is used by this thread alone; the main thread reads it after join, so just
  // the stop flag needs to be atomic.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, RssKiB(proc_.pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto r = testsupport::Run("curl -s -o /dev/null -w '%{http_code} %{size_download}' '" + api_ +
                            "/v1/registry/files/big/disk.img'");
  done = true;
  sampler.join();
  EXPECT_EQ(r.out, "200 1073741824");
  // 16 * 1024 KiB is 16 MiB, a 64th of the file, so a proxy that held the whole body in memory
  // before sending it would go over.
  EXPECT_LT(peak - before, 16 * 1024) << "KiB grown while 1 GiB went through";
}

// The registry configured on a closed port: the controller serves, the registry routes fail.
class RestSessionNoRegistry : public RestSession {
 protected:
  std::vector<std::string> RegistryArgs() override { return {"-kova-registry=http://127.0.0.1:1"}; }
  // SetUp waits for this value; with the base's "Running" it would wait out its 60 s and fail.
  std::string WantRegistryStatus() override { return "FAIL"; }
};

TEST_F(RestSessionNoRegistry, RegistryRoutesFail) {
  EXPECT_EQ(Curl("GET", "/v1/status").j["body"]["registry_address"], "http://127.0.0.1:1");
  EXPECT_EQ(Curl("GET", "/v1/registry/disk").body, "{\"status\":\"FAIL\",\"message\":\"Failed to get disk info\"}\n");
  EXPECT_EQ(Curl("GET", "/v1/registry/vm").body, "{\"status\":\"FAIL\",\"message\":\"\"}\n");
  // A proxied route does not use the envelope: it answers 502 with an empty body, where the two
  // routes above answer FAIL in JSON.
  auto files = Curl("GET", "/v1/registry/files/x");
  EXPECT_EQ(files.code, 502);
  EXPECT_EQ(files.body, "");
  EXPECT_EQ(Curl("DELETE", "/v1/registry/revert?id=t").code, 502);
  // Starting an instance needs the template from the registry, so it fails in the request itself;
  // no agent is involved.
  auto start = Curl("POST", "/v1/vm", R"({"vmid":"t"})");
  EXPECT_EQ(start.code, 500);
  EXPECT_EQ(start.j["message"], "VM not in the registry");
}

}  // namespace
