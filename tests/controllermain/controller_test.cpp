// The built controller, started as scripts/run starts it (standalone, its own etcd child) or on
// an external etcd, driven by curl over its HTTP front: the queue through /queue, the orderly
// stop, the ends of the etcd child, second instances, the separate queue listener, CORS, and
// HTTP/2 with the dashboard's pushes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "controllermain/front.hpp"
#include "platform/httpserver/h2_raw_client.hpp"
#include "support/child_process.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"
#include "support/proc.hpp"

namespace {

using namespace std::chrono_literals;

// The build passes KOVA_BINARY_DIR and KOVA_SOURCE_DIR as string literals, so the tests run the
// freshly built binary and read the golden files whatever the working directory is.
const std::string kBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";
const std::string kGolden = std::string(KOVA_SOURCE_DIR) + "/tests/kovaqueue/golden/";

// Controllers started here write their logs in a private temporary directory.
testproc::TempDir privateTmp;
// The variable exists so that setenv runs during static initialization. Within one source file
// such objects are initialized in the order they are written, so privateTmp above already has its
// path here, and the variable is set before main starts the first test. Moving this line above
// privateTmp would read a path not yet built.
const bool tmpSet = setenv("TMPDIR", privateTmp.path.c_str(), 1) == 0;

// The code is 0 when curl got no HTTP answer at all, such as on a refused connection or a failed
// TLS handshake. The headers are the raw text curl dumps, with the names spelled as the server
// sent them, so a search in them is case-sensitive.
struct Answer {
  int code = 0;
  std::string body;
  std::string headers;
};

// One request through the curl binary.
Answer Curl(const std::string& method, const std::string& url, const std::string& body = "",
            const std::string& extra = "") {
  // The process id and the counter give each call its own file names, so the output of one request
  // can't be read as the answer to another.
  static int n = 0;
  std::string base = privateTmp / ("curl" + std::to_string(getpid()) + "-" + std::to_string(n++));
  // The body and the headers go to files, which leaves the status code as the whole standard
  // output. The 20 second limit has to stay above the 10 seconds a waiting reserve may take, or
  // curl would give up before the controller answers. HEAD needs -I: with -X HEAD curl would still
  // expect the body that Content-Length announces.
  std::string cmd = "curl -s -m 20 -o '" + base + ".body' -D '" + base + ".hdr' -w '%{http_code}' " +
                    (method == "HEAD" ? std::string("-I") : "-X " + method) + " " + extra + " ";
  // The body travels through a file, so its JSON quotes need no shell escaping, and --data-binary
  // sends it byte for byte. The extra text goes into the command unquoted, which lets it hold
  // several options but makes the caller quote paths within it.
  if (!body.empty()) {
    testproc::WriteFile(base + ".req", body);
    cmd += "-H 'Content-Type: application/json' --data-binary @'" + base + ".req' ";
  }
  cmd += "'" + url + "'";
  auto r = testsupport::Run(cmd);
  // Without an answer curl prints 000, which atoi turns into 0.
  Answer a{std::atoi(r.out.c_str()), testproc::ReadFile(base + ".body"), testproc::ReadFile(base + ".hdr")};
  std::filesystem::remove(base + ".body");
  std::filesystem::remove(base + ".hdr");
  // Requests without a body have no .req file; remove then returns false and raises no error.
  std::filesystem::remove(base + ".req");
  return a;
}

std::string Golden(const std::string& name) {
  // The base64 text is placed inside a JSON string by the callers, where a raw line end would be
  // invalid, so the line ends at the end of the file are cut off.
  std::string s = testproc::ReadFile(kGolden + name + ".b64");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The value of "body"."id" in a queue answer ("" when none).
std::string Id(const std::string& body) {
  // The first "id" anywhere in the text is taken, without parsing the JSON, and the group leaves
  // out the quotes.
  std::smatch m;
  if (std::regex_search(body, m, std::regex("\"id\":\"([^\"]*)\""))) return m[1];
  return "";
}

// Processes whose command line holds the text (the etcd children of one data directory).
std::vector<pid_t> ProcessesWith(const std::string& text) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Entries of /proc that are not processes, such as "self" or "meminfo", give 0 here and are
    // skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = testproc::ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string stat = testproc::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // Zombies are gone for our purpose (their parent has not reaped them yet).
    auto rp = stat.rfind(')');
    // The second field of stat is the process name in parentheses, and the name may itself hold
    // spaces or a ')', so the search starts from the last ')'. The state letter stands two
    // characters after it: in "41 (etcd) Z 1" the ')' is at index 8 and the Z at 10.
    if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') continue;
    // The arguments in cmdline are separated by NUL bytes, so the text must lie within one
    // argument. Callers search for "--data-dir=" with two dashes, which finds the etcd child but
    // not the controller, whose own option has one dash. The match is a substring: a directory
    // ".../etcd" also matches ".../etcd-other", so the two must not be counted while both stores
    // run.
    if (cmd.find(text) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// The clock is read between calls of the condition, so a slow condition, such as a request that
// takes seconds, can run past the limit. The last check after the loop catches a condition that
// came true during the final sleep, and gives a limit of zero one try.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One controller process.
struct Controller {
  // The process belongs to this object, while Start fills in the port and the base address;
  // requests made before Start have no address to go to.
  testproc::Child proc;
  int http = 0;
  std::string base;

  // Waits until the queue answers on the main listener (or the process ends).
  bool WaitReady(std::chrono::milliseconds limit = 60s) {
    return WaitUntil(
        [&] {
          // waitpid with WNOHANG gives 0 while the child runs and something else once it has
          // ended. Returning true then ends the polling early, so a controller that dies at start
          // doesn't cost the whole limit; the request after the wait tells that case from a ready
          // one.
          if (waitpid(proc.pid, nullptr, WNOHANG) != 0) return true;
          return Curl("GET", base + "/queue/v1/status").code == 200;
        },
        limit) &&
           Curl("GET", base + "/queue/v1/status").code == 200;
  }
  // Exit status after a signal, or -1 when the process did not end within the limit.
  int WaitExit(std::chrono::milliseconds limit) {
    // The wait polls, so a controller that hangs makes the test fail and not block. On a timeout
    // the process is left running and its pid is kept.
    int st = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = waitpid(proc.pid, &st, WNOHANG);
      if (r == proc.pid) {
        // Once reaped, the pid may be given to an unrelated process, so it is cleared here. A
        // death by signal is reported as a shell does it: SIGKILL is 9 and gives 137, which can't
        // be mistaken for the exit codes 0, 1, 2 and 255 the tests look for.
        proc.pid = -1;
        proc.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return proc.status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

// A standalone store: ports and data directory, as scripts/run passes them.
struct Store {
  // The ports are picked when the store is made and then kept, so two controllers given the same
  // Store use the same addresses. That is what the restart and the second instance tests build on.
  // The test sets dataDir itself before it calls Args.
  int client = testsupport::FreePort();
  int peer = testsupport::FreePort();
  std::string dataDir;
  std::vector<std::string> Args() const {
    std::string c = "http://127.0.0.1:" + std::to_string(client);
    std::string p = "http://127.0.0.1:" + std::to_string(peer);
    // The store is a cluster of one member. Its peer URL appears both as the advertised one and in
    // the initial cluster, and etcd refuses to start when these differ. The last option points the
    // controller at the client port of its own store.
    return {"-standalone",
            "-data-dir=" + dataDir,
            "-listen-client-urls=" + c,
            "-advertise-client-urls=" + c,
            "-listen-peer-urls=" + p,
            "-initial-advertise-peer-urls=" + p,
            "-initial-cluster=kova-etcd=" + p,
            "-etcd-endpoints=127.0.0.1:" + std::to_string(client)};
  }
};

void Start(Controller& c, const testproc::TempDir& dir, std::vector<std::string> args, const std::string& tag,
           int http = 0) {
  // A port of 0 means any free one. A test passes a port to bring a controller back at the same
  // address or to make it collide with another.
  c.http = http ? http : testsupport::FreePort();
  c.base = "http://127.0.0.1:" + std::to_string(c.http);
  // The common options go in front, so a test's own value for one of them comes later on the
  // command line, as -logtostderr=false does in the central logging test. Without
  // -allow-empty-registry a controller that is given no registry ends with 255 at once.
  args.insert(args.begin(), {"-listen_addr=127.0.0.1:" + std::to_string(c.http), "-allow-empty-registry",
                             "-logtostderr"});
  testproc::Start(c.proc, kBin, args, dir.path, {}, tag);
}

std::string Post(const Controller& c, const std::string& queue, const std::string& task) {
  // The answer's id has the form "ready/" and a key. The check below is an EXPECT because the
  // ASSERT macros of GoogleTest return without a value and can't be used in a function that
  // returns a string.
  auto a = Curl("POST", c.base + "/queue/v1/" + queue + "/task", "{\"task\":\"" + Golden(task) + "\"}");
  EXPECT_EQ(a.code, 200) << a.body;
  return Id(a.body);
}

// Reserves for 60 seconds without waiting; "" when the queue has nothing ready.
std::string Reserve(const Controller& c, const std::string& queue) {
  // The timeout is in nanoseconds: 60000000000 is 60 seconds, during which the task stays with
  // whoever reserved it. An empty queue also answers 200, so the missing id is the sign that
  // nothing was ready.
  auto a = Curl("POST", c.base + "/queue/v1/" + queue, "{\"timeout\":60000000000,\"wait\":0}");
  EXPECT_EQ(a.code, 200) << a.body;
  return Id(a.body);
}

TEST(Standalone, QueueSurvivesAnOrderlyStopAndARestart) {
  testproc::TempDir dir;
  Store store;
  store.dataDir = dir / "data/etcd";
  Controller c;
  Start(c, dir, store.Args(), "first");
  ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
  EXPECT_EQ(ProcessesWith("--data-dir=" + store.dataDir).size(), 1u);

  // A set is used so that its size shows the four ids to be distinct; two posts that failed to
  // give an id would both add "" and leave it too small.
  std::set<std::string> posted;
  for (const char* t : {"task_PullTemplateRequest", "task_TerminateVmRequest", "task_NodeConfigRequest",
                        "task_SaveImageRequest"})
    posted.insert(Post(c, "node-1", t));
  ASSERT_EQ(posted.size(), 4u);
  // One task is reserved and then deleted by its reserved id, which completes it. The three others
  // stay in the store and must outlive the stop.
  std::string first = Reserve(c, "node-1");
  ASSERT_TRUE(first.starts_with("reserved/")) << first;
  auto done = Curl("DELETE", c.base + "/queue/v1/node-1", "{\"id\":\"" + first + "\"}");
  EXPECT_EQ(done.code, 200) << done.body;

  c.proc.Signal(SIGTERM);
  EXPECT_EQ(c.WaitExit(10s), 0) << c.proc.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWith("--data-dir=" + store.dataDir).empty(); }, 2s))
      << "the etcd child is left";
  EXPECT_NE(c.proc.Stderr().find("Stopping: received signal"), std::string::npos) << c.proc.Stderr();

  // Same data directory and ports: the three tasks left are reserved once each.
  Controller again;
  // The HTTP port is reused too, so the first controller must have let go of its listener, and its
  // etcd of both store ports, before this start can succeed.
  Start(again, dir, store.Args(), "second", c.http);
  ASSERT_TRUE(again.WaitReady()) << again.proc.Stderr();
  std::set<std::string> reserved;
  for (int i = 0; i < 3; ++i) {
    std::string id = Reserve(again, "node-1");
    ASSERT_TRUE(id.starts_with("reserved/")) << id;
    // A task keeps its key while its prefix changes from "ready/" to "reserved/". Cutting the 9
    // characters of "reserved/" and putting "ready/" in front turns "reserved/abc" into
    // "ready/abc", which can be compared with the ids that Post returned.
    reserved.insert("ready/" + id.substr(9));
  }
  EXPECT_EQ(Reserve(again, "node-1"), "");
  EXPECT_EQ(reserved.size(), 3u);
  EXPECT_EQ(reserved.count("ready/" + first.substr(9)), 0u) << "the completed task came back";
  for (const auto& id : reserved) EXPECT_EQ(posted.count(id), 1u) << id;
  // SIGINT must lead to the same orderly end as the SIGTERM used for the first controller.
  again.proc.Signal(SIGINT);
  EXPECT_EQ(again.WaitExit(10s), 0);
}

TEST(Standalone, KilledControllerTakesItsStoreAlongAndAStoreEndEndsTheController) {
  testproc::TempDir dir;
  Store store;
  store.dataDir = dir / "etcd";
  Controller c;
  Start(c, dir, store.Args(), "kill");
  ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
  ASSERT_EQ(ProcessesWith("--data-dir=" + store.dataDir).size(), 1u);
  // SIGKILL can't be caught, so the controller has no chance to stop its child, and the etcd must
  // still go away with it. The exit status is of no interest here; the wait reaps the killed
  // process.
  c.proc.Signal(SIGKILL);
  c.WaitExit(5s);
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWith("--data-dir=" + store.dataDir).empty(); }, 1s));

  Controller d;
  // This start uses the same ports and data directory, so it also shows that the killed pair left
  // neither in use.
  Start(d, dir, store.Args(), "child");
  ASSERT_TRUE(d.WaitReady()) << d.proc.Stderr();
  auto etcd = ProcessesWith("--data-dir=" + store.dataDir);
  ASSERT_EQ(etcd.size(), 1u);
  // Now the child is killed and the controller lives on without a store. It must notice this by
  // itself and end with 255, naming the signal.
  kill(etcd[0], SIGKILL);
  EXPECT_EQ(d.WaitExit(10s), 255);
  EXPECT_NE(d.proc.Stderr().find("etcd server exited (signal 9)"), std::string::npos) << d.proc.Stderr();
}

TEST(Standalone, SecondInstanceOnTheSamePortsFailsAndLeavesTheFirstServing) {
  testproc::TempDir dir;
  Store store;
  store.dataDir = dir / "etcd";
  Controller first;
  Start(first, dir, store.Args(), "first");
  ASSERT_TRUE(first.WaitReady()) << first.proc.Stderr();
  std::string id = Post(first, "shared", "task_PullTemplateRequest");

  // Same store ports and data: the store cannot start.
  Controller second;
  Start(second, dir, store.Args(), "second", testsupport::FreePort());
  // A store that can't start is reported on standard output with status 1, unlike the HTTP
  // listener failure further down, which goes to standard error with 255. The message names the
  // peer port, not the client port.
  EXPECT_EQ(second.WaitExit(60s), 1);
  std::string out = second.proc.Stdout();
  EXPECT_TRUE(out.starts_with("error:  ")) << out;
  EXPECT_NE(out.find("listen tcp 127.0.0.1:" + std::to_string(store.peer) + ": bind: address already in use"),
            std::string::npos)
      << out;
  // The failed instance must neither leave an etcd of its own nor stop the one that runs.
  EXPECT_EQ(ProcessesWith("--data-dir=" + store.dataDir).size(), 1u);

  // Same HTTP port, a store of its own: the listener cannot start.
  Store other;
  other.dataDir = dir / "etcd-other";
  Controller third;
  // The port is taken from the first controller and the store is new, so the HTTP listener is the
  // one thing that collides. By then the third has started its own etcd, which it must take down
  // when it gives up.
  Start(third, dir, other.Args(), "third", first.http);
  EXPECT_EQ(third.WaitExit(60s), 255);
  EXPECT_NE(third.proc.Stderr().find("listen tcp 127.0.0.1:" + std::to_string(first.http) + ": bind:"),
            std::string::npos)
      << third.proc.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWith("--data-dir=" + other.dataDir).empty(); }, 2s));

  // The first still serves its data.
  EXPECT_EQ(Reserve(first, "shared"), "reserved/" + id.substr(6));
  first.proc.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(10s), 0);
}

// Makes a self-signed certificate for 127.0.0.1 in the directory.
void MakeCert(const testproc::TempDir& d, const std::string& name) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                    " -addext subjectAltName=IP:127.0.0.1 -keyout '" + d / (name + ".key") + "' -out '" +
                    d / (name + ".pem") + "' >/dev/null 2>&1";
  // A failed ASSERT leaves this function but not the test that called it, which goes on without
  // the files.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The etcd comes from the suite fixture and is not started by the controllers, so several of them
// can share it. GoogleTest builds a new fixture object for each test, which gives every test a
// fresh directory.
class External : public testsupport::EtcdSuiteTest {
 protected:
  static std::string Endpoints() { return "-etcd-endpoints=" + endpoint_; }
  testproc::TempDir dir;
};

TEST_F(External, TwoControllersShareTheQueue) {
  Controller a, b;
  Start(a, dir, {Endpoints()}, "a");
  Start(b, dir, {Endpoints()}, "b");
  ASSERT_TRUE(a.WaitReady()) << a.proc.Stderr();
  ASSERT_TRUE(b.WaitReady()) << b.proc.Stderr();
  std::string id = Post(a, "two", "task_StartVmRequest");
  EXPECT_EQ(Reserve(b, "two"), "reserved/" + id.substr(6));
  // An empty reserve waits its 10 seconds before it answers nothing.
  EXPECT_EQ(Reserve(a, "two"), "");
}

TEST_F(External, StartUpFailures) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string text;  // on standard error
  };
  // Nothing listens on this port, so a controller given this endpoint can't reach a store.
  const std::string closed = "-etcd-endpoints=127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  const Row rows[] = {
      {{closed}, 255, "127.0.0.1:"},
      {{Endpoints(), "-use-etcd-tls", "-etcd-ca-cert=/nonexistent/ca.pem"}, 1, "Could not load Etcd TLS certificates"},
      {{Endpoints(), "-client-cert=/nonexistent/c.pem", "-client-cert-key=/nonexistent/k.pem"}, 1,
       "Could not build tls configuration:"},
      {{Endpoints(), "-run-registry", "-registry-base-path=" + dir / "registry", "-registry-listen-address=127.0.0.1:x"},
       255, "listen tcp "},
      {{Endpoints(), "-enable-auth", "-root-token=123456789"}, 255, "Password is too short"},
      {{Endpoints(), "-api-key-id=k"}, 1, "API Key Client string cannot be empty"},
      {{Endpoints(), "-api-key-id=k", "-api-key-file=/nonexistent/key.pem"}, 1, "issue parsing api key file:"},
      {{Endpoints(), "-manage-mac-addresses", "-mac-addr-range=02:00:00:00:00:05-02:00:00:00:00:01"}, 1,
       "Cannot generate mac addresses between 02:00:00:00:00:05 and 02:00:00:00:00:01"},
      {{Endpoints(), "-scheduler-interval=0s"}, 1, "Could not initialize scheduler"},
      {{Endpoints(), "-clean-queues-interval=10m"}, 1,
       "Failed registering cleanQueues to scheduler since its execution time (10m0s) is shorter than the "
       "scheduler's interval(30m0s)"},
      {{Endpoints(), "-manage-mac-addresses", "-clean-mac-address-interval=1m"}, 1,
       "Failed registering cleanMacAddresses to scheduler"},
      {{Endpoints(), "-manage-mac-addresses", "-mac-addr-range=02:00:00:00:00:00"}, 1, "missing mac addr range"},
      {{Endpoints(), "-use-https", "-server-cert=/nonexistent/c.pem", "-server-key=/nonexistent/k.pem"}, 255,
       "Could not set up tls from given cert files"},
  };
  // Each row runs a controller of its own to its end. The last argument names the row in a failure
  // message, as it is the one that tells most rows apart.
  for (const auto& r : rows) {
    Controller c;
    Start(c, dir, r.args, "fail");
    EXPECT_EQ(c.WaitExit(30s), r.status) << r.args.back() << "\n" << c.proc.Stderr();
    EXPECT_NE(c.proc.Stderr().find(r.text), std::string::npos) << r.args.back() << "\n" << c.proc.Stderr();
  }
  // A malformed value of a known option: the usage, status 2.
  for (const char* bad : {"-num-workers=x", "-scheduler-interval=5q"}) {
    testproc::Child m;
    // These runs go around Start, which would add its own options in front, so each passes what it
    // needs itself.
    EXPECT_EQ(testproc::Run(m, kBin, {bad, Endpoints(), "-allow-empty-registry"}, dir.path), 2) << bad;
    EXPECT_NE(m.Stderr().find("invalid value"), std::string::npos) << m.Stderr();
    EXPECT_NE(m.Stderr().find("Usage of "), std::string::npos) << m.Stderr();
  }
  // No registry address: 255 before any store is touched.
  testproc::Child c;
  // The endpoint is the closed one on purpose: if the store were contacted first, the message
  // would be about the connection and not about the missing registry.
  EXPECT_EQ(testproc::Run(c, kBin, {closed, "-logtostderr"}, dir.path), 255);
  EXPECT_NE(c.Stderr().find("kova-registry param is mandatory"), std::string::npos) << c.Stderr();
  // -version touches nothing, not even a standalone store's data directory.
  testproc::Child v;
  EXPECT_EQ(testproc::Run(v, kBin, {"-version", "-standalone", "-data-dir=" + dir / "never"}, dir.path), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

TEST_F(External, MacAddressRangeIsFilledAtStartAndThePeriodicJobsRun) {
  auto client = etcd_->NewClient();
  ASSERT_TRUE(client);
  // The request asks for the number of keys and not for the keys. A failed request gives -1, which
  // can't pass for the 0 or the 10 expected below.
  auto count = [&] {
    auto req = platform::etcd::RangeRequest::Prefix("/macaddrprovider/");
    req.count_only = true;
    auto r = (*client)->Range(req);
    return r ? r->count : -1;
  };
  // A range given without manage-mac-addresses is ignored.
  Controller off;
  Start(off, dir, {Endpoints(), "-mac-addr-range=02:00:00:00:00:00-02:00:00:00:00:09", "-defrag-db-interval=0"},
        "off");
  ASSERT_TRUE(off.WaitReady()) << off.proc.Stderr();
  EXPECT_EQ(count(), 0);
  Controller c;
  // The range includes both ends, so 00 to 09 makes 10 addresses. The clean interval of 2 seconds
  // may not be shorter than the scheduler's 1 second, or the controller refuses to start, as the
  // start-up failures show; both are short so that a run is seen soon.
  Start(c, dir,
        {Endpoints(), "-manage-mac-addresses", "-mac-addr-range=02:00:00:00:00:00-02:00:00:00:00:09",
         "-scheduler-interval=1s", "-clean-queues-interval=2s", "-defrag-db-interval=0"},
        "mac");
  ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
  // There is no waiting here: the range must be filled by the time the queue answers.
  EXPECT_EQ(count(), 10);
  // The jobs of this start are recorded (defragmentation is off), and the scheduler runs them.
  auto jobs = [&] {
    std::map<std::string, std::string> out;
    // The prefix "/schedule/jobs/" has 15 characters, and cutting it leaves the job's name as the
    // key of the map. A failed request gives an empty map.
    auto r = (*client)->Range(platform::etcd::RangeRequest::Prefix("/schedule/jobs/"));
    if (r)
      for (auto& kv : r->kvs) out[kv.key.substr(15)] = kv.value;
    return out;
  };
  std::set<std::string> names;
  for (auto& [k, v] : jobs()) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"MacAddressFillRange", "cleanMacAddresses", "cleanQueues"}));
  // Each try reads the store again. A job without a record gives an empty string through the map's
  // operator[], which counts as not yet run.
  EXPECT_TRUE(WaitUntil([&] { return jobs()["cleanQueues"].find("\"success\":true") != std::string::npos; }, 10s))
      << jobs()["cleanQueues"];
  EXPECT_NE(c.proc.Stderr().find("Mac address range validated 02:00:00:00:00:00-02:00:00:00:00:09 initializing mac address provider"),
            std::string::npos);
}

TEST_F(External, SeparateQueueListenerPlainAndTLS) {
  MakeCert(dir, "main");
  MakeCert(dir, "queue");
  for (bool tls : {false, true}) {
    int qport = testsupport::FreePort();
    std::vector<std::string> args = {Endpoints(), "-queue-addr=127.0.0.1:" + std::to_string(qport), "-allow-cors"};
    std::string qbase = "http://127.0.0.1:" + std::to_string(qport);
    std::string curlTLS;
    if (tls) {
      args.insert(args.end(), {"-use-queue-tls", "-queue-server-cert=" + dir / "queue.pem",
                               "-queue-server-key=" + dir / "queue.key"});
      qbase = "https://127.0.0.1:" + std::to_string(qport);
      curlTLS = "--cacert '" + dir / "queue.pem" + "'";
    }
    Controller c;
    Start(c, dir, args, tls ? "qtls" : "qplain");
    // The wait asks the queue's own listener. Controller::WaitReady would ask the main one, which
    // has no queue here, and would run into its limit.
    ASSERT_TRUE(WaitUntil([&] { return Curl("GET", qbase + "/queue/v1/status", "", curlTLS).code == 200; }, 30s))
        << c.proc.Stderr();
    // The queue is served only there, without the CORS header.
    auto post = Curl("POST", qbase + "/queue/v1/sep/task", "{\"task\":\"" + Golden("task_NodeRegister") + "\"}",
                     curlTLS);
    EXPECT_EQ(post.code, 200) << post.body;
    // The controller runs with -allow-cors, so the missing header shows that the option doesn't
    // reach this listener.
    EXPECT_EQ(post.headers.find("Access-Control-Allow-Origin"), std::string::npos);
    if (tls) {
      // The queue's own certificate, not the main listener's.
      auto r = testsupport::Run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(qport) +
                                " 2>/dev/null | openssl x509 -noout -subject");
      // The empty input from echo lets s_client end after the handshake. Its certificate was made
      // with the common name "queue", while the other one says "main".
      EXPECT_NE(r.out.find("CN = queue"), std::string::npos) << r.out;
    }
    // The task path has no queue behind it on the main listener, so a POST is refused with 405 and
    // a GET finds nothing.
    EXPECT_EQ(Curl("POST", c.base + "/queue/v1/sep/task", "{}").code, 405);
    EXPECT_EQ(Curl("GET", c.base + "/queue/v1/status").code, 404);
    c.proc.Signal(SIGTERM);
    EXPECT_EQ(c.WaitExit(10s), 0) << c.proc.Stderr();
  }
}

TEST_F(External, HttpsMainListenerRedirectsAbsolutePlainTargets) {
  MakeCert(dir, "main");
  Controller c;
  Start(c, dir, {Endpoints(), "-use-https", "-server-cert=" + dir / "main.pem", "-server-key=" + dir / "main.key"},
        "https");
  std::string https = "https://127.0.0.1:" + std::to_string(c.http);
  std::string ca = "--cacert '" + dir / "main.pem" + "'";
  ASSERT_TRUE(WaitUntil([&] { return Curl("GET", https + "/queue/v1/status", "", ca).code == 200; }, 30s))
      << c.proc.Stderr();
  EXPECT_NE(c.proc.Stderr().find("Using tls"), std::string::npos);
  // An absolute-form target (HTTP/1.1 only) with the plain scheme is sent to the secure one;
  // others are served.
  auto moved = Curl("GET", https + "/", "", ca + " --http1.1 --request-target " + c.base + "/index.html");
  EXPECT_EQ(moved.code, 301);
  EXPECT_NE(moved.headers.find("Location: https://127.0.0.1:" + std::to_string(c.http) + "/index.html"),
            std::string::npos)
      << moved.headers;
  EXPECT_EQ(Curl("GET", https + "/", "", ca).code, 200);
  // Plain HTTP is not spoken on the TLS listener.
  EXPECT_NE(Curl("GET", c.base + "/").code, 200);
  c.proc.Signal(SIGTERM);
  EXPECT_EQ(c.WaitExit(10s), 0);
}

TEST_F(External, StopEndsWaitingRequestsAtOnce) {
  Controller c;
  Start(c, dir, {Endpoints()}, "waiting");
  ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
  // A reserve on an empty queue waits 10 seconds for a task; the stop does not wait for it.
  auto begin = std::chrono::steady_clock::now();
  // The body leaves out "wait", so the request takes the default waiting time. It runs in a thread
  // because Curl blocks until the answer comes or the connection ends.
  std::thread waiter([&] { Curl("POST", c.base + "/queue/v1/idle", "{\"timeout\":60000000000}"); });
  // The pause gives the request time to arrive, so the signal finds it waiting in the controller
  // and not still on its way.
  std::this_thread::sleep_for(500ms);
  c.proc.Signal(SIGTERM);
  // The limit of 5 seconds lies well below the 10 of the reserve, so a stop that waited for it
  // would fail here. This is an EXPECT so that the join below is reached: destroying a thread that
  // was not joined ends the test program.
  EXPECT_EQ(c.WaitExit(5s), 0) << c.proc.Stderr();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(External, CentralLoggingShipsTheControllersLogToTheLocalRegistry) {
  // A stand-in log server: records the path and body of every POST and answers as the log
  // server does.
  testproc::WriteFile(dir / "receiver.py",
                      "import http.server, sys\n"
                      "class H(http.server.BaseHTTPRequestHandler):\n"
                      "    def do_POST(self):\n"
                      "        b = self.rfile.read(int(self.headers.get('Content-Length', 0)))\n"
                      "        with open(sys.argv[1], 'ab') as f: f.write(self.path.encode() + b' ' + b + b'\\n')\n"
                      "        self.send_response(200)\n"
                      "        a = b'{\"status\":\"OK\"}'\n"
                      "        self.send_header('Content-Length', str(len(a))); self.end_headers()\n"
                      "        self.wfile.write(a)\n"
                      "    def log_message(self, *a): pass\n"
                      "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
                      "print(s.server_port, flush=True)\n"
                      "s.serve_forever()\n");
  testproc::Child receiver;
  // The receiver binds port 0, lets the system choose, and prints the number. The -u option and
  // the flush make that line come through the pipe at once.
  testproc::Start(receiver, "/usr/bin/python3", {"-u", dir / "receiver.py", dir / "received.txt"}, dir.path, {},
                  "receiver");
  std::string port;
  ASSERT_TRUE(WaitUntil(
      [&] {
        port = receiver.Stdout();
        // The line end shows that the number is complete; without this check a part of it could be
        // taken for the port.
        return !port.empty() && port.back() == '\n';
      },
      10s));
  port.pop_back();
  std::filesystem::create_directories(dir / "logs");
  Controller c;
  Start(c, dir,
        {Endpoints(), "-logtostderr=false", "-log_dir=" + dir / "logs", "-enable-central-logging",
         "-enable-event-logging", "-local-kova-registry=http://127.0.0.1:" + port},
        "logging");
  ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The receiver writes the path, a space and the body for each POST, so "/log " with its
        // space matches that exact path. The second text is a line of the controller's own log,
        // which must have travelled in a body.
        std::string got = testproc::ReadFile(dir / "received.txt");
        return got.find("/log ") != std::string::npos && got.find("Starting http server") != std::string::npos;
      },
      20s))
      << testproc::ReadFile(dir / "received.txt") << c.proc.Stderr();
  c.proc.Signal(SIGTERM);
  EXPECT_EQ(c.WaitExit(10s), 0);
}

TEST_F(External, AuthenticationGuardsTheApiChainAndTheAdministration) {
  for (bool separate : {false, true}) {
    Controller c;
    int qport = testsupport::FreePort();
    // The root token is long enough to be accepted; the 9 characters used in the start-up failures
    // are rejected as too short.
    std::vector<std::string> args = {Endpoints(), "-enable-auth", "-root-token=root-token-0123"};
    if (separate) args.push_back("-queue-addr=127.0.0.1:" + std::to_string(qport));
    Start(c, dir, args, separate ? "auth-sep" : "auth");
    std::string qbase = separate ? "http://127.0.0.1:" + std::to_string(qport) : c.base;
    // The root page needs no credentials, so it can show readiness. WaitReady expects 200 from the
    // queue, which answers 401 here when it shares the main listener.
    ASSERT_TRUE(WaitUntil([&] { return Curl("GET", c.base + "/").code == 200; }, 30s)) << c.proc.Stderr();
    const std::string root = "-u root:root-token-0123";
    struct Row {
      std::string url, extra;
      int code;
    };
    const Row rows[] = {
        // The queue needs credentials on the main listener, not on its own one (no enable-queue-auth).
        {qbase + "/queue/v1/status", "", separate ? 200 : 401},
        {qbase + "/queue/v1/status", root, 200},
        {qbase + "/queue/v1/status", "-u root:wrong-token-0123", separate ? 200 : 401},
        {c.base + "/admin/v1/api/permission", "", 401},
        {c.base + "/admin/v1/api/permission", root, 200},
        {c.base + "/admin/ui/", "", 401},
        {c.base + "/admin/ui/", root, 200},
        {c.base + "/", "", 200},
    };
    // With a separate listener even the wrong password gets 200, since the queue doesn't look at
    // credentials there.
    for (const auto& r : rows) EXPECT_EQ(Curl("GET", r.url, "", r.extra).code, r.code) << r.url << " " << r.extra;
    // The permission list holds the named routes of the administration and of the queue.
    auto perms = Curl("GET", c.base + "/admin/v1/api/permission", "", root);
    EXPECT_NE(perms.body.find("view_permissions"), std::string::npos) << perms.body;
    EXPECT_NE(perms.body.find("queue_post"), std::string::npos) << perms.body;
    c.proc.Signal(SIGTERM);
    EXPECT_EQ(c.WaitExit(10s), 0);
  }
}

TEST_F(External, CorsHeaderOnTheMountsThatAskForIt) {
  for (bool cors : {false, true}) {
    Controller c;
    std::vector<std::string> args = {Endpoints()};
    if (cors) args.push_back("-allow-cors");
    Start(c, dir, args, cors ? "cors" : "nocors");
    ASSERT_TRUE(c.WaitReady()) << c.proc.Stderr();
    struct Row {
      std::string method, path;
      int code;
      bool header;  // with allow-cors
    };
    // The header depends on the mount and not on the outcome: redirects, the 401 and the 404 carry
    // it, while nothing under /pkg/ does. The administration answers 401 although this controller
    // runs without -enable-auth.
    const Row rows[] = {
        {"GET", "/", 200, true},
        {"POST", "/", 200, true},
        {"GET", "/index.html", 301, true},
        {"GET", "/queue/v1/status", 200, true},
        {"GET", "/pkg/index.html", 301, false},
        {"GET", "/pkg/", 200, false},
        {"HEAD", "/pkg/KovaAgent.pkg", 200, false},
        {"DELETE", "/pkg/", 405, false},
        {"GET", "/admin/ui/", 401, true},
        {"GET", "/admin/uix", 401, true},
        {"GET", "/nothing-here", 404, true},
    };
    for (const auto& r : rows) {
      auto a = Curl(r.method, c.base + r.path);
      EXPECT_EQ(a.code, r.code) << r.method << " " << r.path;
      bool has = a.headers.find("Access-Control-Allow-Origin: *") != std::string::npos;
      // Without the option no row may carry the header, so each path is checked both ways.
      EXPECT_EQ(has, cors && r.header) << r.method << " " << r.path << "\n" << a.headers;
    }
    EXPECT_EQ(Curl("GET", c.base + "/admin/ui/").body, "Unauthorized");
    c.proc.Signal(SIGTERM);
    EXPECT_EQ(c.WaitExit(10s), 0);
  }
}

}  // namespace

namespace {

TEST_F(External, HTTP2OnBothTLSListenersAndTheDashboardPushedForTheRoot) {
  MakeCert(dir, "main");
  Controller c;
  int qport = testsupport::FreePort();
  // The queue gets TLS but no certificate of its own. It then uses the main one, which is why
  // every request below can trust main.pem.
  Start(c, dir,
        {Endpoints(), "-use-https", "-server-cert=" + dir / "main.pem", "-server-key=" + dir / "main.key",
         "-queue-addr=127.0.0.1:" + std::to_string(qport), "-use-queue-tls"},
        "h2");
  std::string https = "https://127.0.0.1:" + std::to_string(c.http);
  std::string queue = "https://127.0.0.1:" + std::to_string(qport);
  std::string ca = "--cacert '" + dir / "main.pem" + "'";
  ASSERT_TRUE(WaitUntil([&] { return Curl("GET", queue + "/queue/v1/status", "", ca).code == 200; }, 30s))
      << c.proc.Stderr();
  // Both TLS listeners speak HTTP/2 with clients that offer it.
  for (const auto& url : {https + "/", queue + "/queue/v1/status"}) {
    // With --http2 curl offers the protocol in the TLS handshake and falls back to HTTP/1.1 if it
    // is not chosen, so the version it reports is the one agreed on.
    auto r = testsupport::Run("curl -s -o /dev/null -w '%{http_version}' --http2 " + ca + " '" + url + "'");
    EXPECT_EQ(r.out, "2") << url;
  }
  for (int port : {c.http, qport}) {
    auto r = testsupport::Run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " -alpn h2 2>&1");
    EXPECT_NE(r.out.find("ALPN protocol: h2"), std::string::npos) << r.out;
  }
  // "/" over HTTP/2 pushes every dashboard file in walk order, each with the body a GET of
  // it gets; other paths push nothing.
  controllermain::walkRoutes();
  // The expected list is computed in the test's own process from the controller's front code, so
  // it follows the dashboard's files without a copy kept here.
  const auto& want = controllermain::PushPaths();
  ASSERT_FALSE(want.empty());
  // One GET over a raw HTTP/2 connection: the promised paths in order, and per stream its
  // path, the headers of its promise, the headers of its answer and its body.
  struct Pushed {
    std::string path, body;
    std::map<std::string, std::string> promise, answer;
  };
  // A failed ASSERT inside returns from this lambda alone; the caller then compares whatever was
  // collected up to that point.
  auto fetch = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> extra,
                   std::vector<std::string>& promised, std::map<uint32_t, Pushed>& streams) {
    using namespace h2test;
    RawH2 h;
    ASSERT_TRUE(h.Connect(uint16_t(c.http)));
    // This client never answers DATA with window updates, so it opens its windows wide at the
    // start: the dashboard's files together pass the default 64 KiB of the connection and of
    // a stream.
    ASSERT_TRUE(h.Hello(std::string("\x00\x04", 2) + Be32(1u << 30)));
    // The setting sent before changes the windows of the streams and not that of the connection,
    // which grows by a window update on stream 0. The increment adds to the default 65535, and the
    // sum stays below the protocol's maximum of 2^31-1.
    ASSERT_TRUE(h.SendFrame(kWindowUpdate, 0, 0, Be32(1u << 30)));
    ASSERT_TRUE(h.Request(1, "GET", path, true, extra));
    // The loop runs until every known stream has ended. A promise has to come while its parent
    // stream is open, so the set can't become empty before all pushed streams are in it.
    std::set<uint32_t> open = {1};
    while (!open.empty()) {
      auto f = h.Read();
      ASSERT_TRUE(f) << open.size() << " streams unfinished";
      if (f->type == kPushPromise) {
        // The payload starts with the promised stream's number in 4 bytes, whose top bit is
        // reserved and masked off. The header block follows, hence the substr(4) below.
        uint32_t id = ReadBe32(f->payload, 0) & 0x7fffffff;
        for (auto& [k, v] : h.Decode(std::string_view(f->payload).substr(4))) {
          streams[id].promise[k] = v;
          if (k == ":path") {
            promised.push_back(v);
            streams[id].path = v;
          }
        }
        open.insert(id);
      }
      // Header compression keeps one table for the whole connection, so each block must be decoded
      // once and in the order of arrival, together with those of the promises. Skipping one would
      // garble later headers.
      if (f->type == kHeaders)
        for (auto& [k, v] : h.Decode(f->payload)) streams[f->stream].answer[k] = v;
      if (f->type == kData) streams[f->stream].body += f->payload;
      // An answer without a body ends on its HEADERS frame, so both kinds of frame are checked for
      // the end flag.
      if ((f->type == kData || f->type == kHeaders) && (f->flags & kEndStream)) open.erase(f->stream);
      // A reset stream gets no end flag, and the loop would wait for it in vain. Its body stays
      // incomplete and fails the comparison later.
      if (f->type == kRstStream) open.erase(f->stream);
    }
  };
  // Each pushed answer is what a GET of its path with the same Accept-Encoding gets: with gzip
  // accepted, the files kept compressed come as stored, with Content-Encoding: gzip, and the
  // promise says the pushed request accepted gzip; without it, plain bytes.
  for (std::string encoding : {"gzip, deflate, br", ""}) {
    SCOPED_TRACE("Accept-Encoding: " + encoding);
    std::vector<std::pair<std::string, std::string>> extra;
    // Curl gets the header by hand and not through --compressed, which would unpack the body; so
    // the stored bytes are compared with the pushed ones.
    std::string curlExtra = ca;
    if (!encoding.empty()) {
      extra.emplace_back("accept-encoding", encoding);
      curlExtra += " -H 'Accept-Encoding: " + encoding + "'";
    }
    std::vector<std::string> promised;
    std::map<uint32_t, Pushed> streams;
    fetch("/", extra, promised, streams);
    EXPECT_EQ(promised, want);
    EXPECT_EQ(streams[1].body, Curl("GET", https + "/", "", curlExtra).body);
    int gzipped = 0;
    for (auto& [id, s] : streams) {
      if (id == 1) continue;
      auto direct = Curl("GET", https + s.path, "", curlExtra);
      EXPECT_EQ(s.body, direct.body) << s.path;
      std::string headers = direct.headers;  // HTTP/2 names are lowercase, HTTP/1.1's not
      for (char& ch : headers) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      bool directGzip = headers.find("content-encoding: gzip") != std::string::npos;
      // A header that was not sent reads as "" from the map, so one comparison covers both cases.
      // The same holds for the promise below when no encoding was offered.
      EXPECT_EQ(s.answer["content-encoding"], directGzip ? "gzip" : "") << s.path;
      EXPECT_EQ(s.promise["accept-encoding"], encoding) << s.path;
      gzipped += s.answer["content-encoding"] == "gzip";
      if (s.answer["content-encoding"] == "gzip") {
        // A gzip stream begins with these two bytes, so the body must really be compressed and not
        // just be labelled so.
        EXPECT_EQ(s.body.substr(0, 2), "\x1f\x8b") << s.path;
      }
    }
    // The bundles and the page are kept compressed: with gzip accepted most pushes use it.
    if (encoding.empty())
      EXPECT_EQ(gzipped, 0);
    else
      EXPECT_GE(gzipped, 2);
  }
  std::vector<std::string> promised;
  std::map<uint32_t, Pushed> streams;
  // A pushed file is asked for directly, to show that the pushes belong to "/" and not to each
  // page of the dashboard.
  fetch(want.front(), {}, promised, streams);
  EXPECT_TRUE(promised.empty());
  // A second, independent client must see the pushes too; -v prints the frames and -n discards the
  // bodies.
  auto nghttp = testsupport::Run("nghttp -nv " + https + "/ 2>&1");
  EXPECT_NE(nghttp.out.find("PUSH_PROMISE"), std::string::npos) << nghttp.out;
  c.proc.Signal(SIGTERM);
  EXPECT_EQ(c.WaitExit(10s), 0);
}

}  // namespace
