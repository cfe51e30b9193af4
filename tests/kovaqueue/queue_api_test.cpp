// The queue's HTTP routes mounted under /queue on a real server, driven by curl with payloads
// made by Go's encoding/gob (tests/peers/gob), against a real etcd.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kovaqueue/api.hpp"
#include "peers/go_peer.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "queue_support.hpp"

namespace kovaqueue::testing {
namespace {

// Runs the queue's routes on a local HTTP server and checks status codes, exact bodies and the
// keys left in the store. Each test gets its own server, manager and directory of payloads
// generated by the Go peer. Requests go through the curl program, so bodies and paths cross a real
// connection, and task texts handed back by the server can be given to the Go peer for decoding.
// Setup and teardown depend on their order, since the manager works on the base fixture's store.
struct Answer {
  int code = 0;
  std::string body;
};

// Trailing line ends are cut because the text is pasted into JSON string literals, where a raw
// newline is not allowed. A missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class QueueAPITest : public QueueTest {
 protected:
  void SetUp() override {
    // Runs first: the manager below is built on backend_, which the base fixture provides.
    QueueTest::SetUp();
    QueueTimings t;
    // An empty queue answers only after its wait, and NodeAgentSession asks queues with nothing to
    // give several times, so the wait is kept to one second.
    t.waitTime = Seconds(1);
    manager_ = std::make_shared<HTTPQueueManager>(backend_, t);
    api_ = std::make_unique<QueueAPI>(manager_);
    api_->RegisterRoutes(router_.PathPrefix("/queue").Subrouter());
    server_ = std::make_unique<platform::httpserver::Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port, and Listen returns the one chosen, so runs side by
    // side don't collide.
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    ASSERT_TRUE(server_->Start());
    dir_ = testsupport::MakeTempDir("queue-api");
    peer_ = peers::BuildGoPeer("gob");
    // Writes one .b64 file per case into dir_, where Payload finds it by case name; a non-zero
    // status ends the setup.
    ASSERT_EQ(std::system(("'" + peer_ + "' gen '" + dir_ + "'").c_str()), 0);
  }
  void TearDown() override {
    // Stopped from the outside in: first the server, so no request is being handled when the
    // manager stops, then the manager, before the base fixture takes down what it works on.
    server_->Stop();
    manager_->Stop();
    testsupport::RemoveTree(dir_);
    QueueTest::TearDown();
  }

  std::string Payload(const std::string& c) { return ReadFile(dir_ + "/" + c + ".b64"); }

  // One request through the curl binary; the body goes as given (also on GET).
  Answer Curl(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    std::string in = dir_ + "/req.json";
    // The body goes to a file and only the status code to standard output, so the pipe below
    // carries nothing but the code.
    std::string cmd = "curl -s -o '" + dir_ + "/resp' -w '%{http_code}' -X " + method + " ";
    // No value and an empty string differ: without a value no body or content type is sent, while
    // "" sends a JSON request with an empty body.
    if (body) {
      std::ofstream(in, std::ios::binary) << *body;
      // The body is passed by file, so its quotes never meet the shell, and --data-binary keeps
      // newlines that plain --data would strip.
      cmd += "-H 'Content-Type: application/json' --data-binary @'" + in + "' ";
    }
    cmd += "'" + base_ + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string code;
    char buf[64];
    while (p && fgets(buf, sizeof buf, p)) code += buf;
    if (p) pclose(p);
    std::ifstream f(dir_ + "/resp", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // If curl gets no answer it prints 000, which becomes code 0 and matches no expected status.
    return Answer{std::atoi(code.c_str()), ss.str()};
  }

  // Fields of the answer body.
  static platform::Any Json(const std::string& text) {
    platform::Any v;
    EXPECT_TRUE(platform::json::Unmarshal(text, v)) << text;
    return v;
  }
  // Looks up key a, or b inside the object at a. Missing keys and values of the wrong kind give
  // marker texts, so they can't pass for a field that is present but empty.
  static std::string Str(const platform::Any& obj, const std::string& a, const std::string& b = "") {
    if (!obj.is<platform::Any::Object>()) return "<none>";
    auto& o = obj.as<platform::Any::Object>();
    auto it = o.find(a);
    if (it == o.end()) return "<none>";
    if (b.empty()) return it->second.is<std::string>() ? it->second.as<std::string>() : "<not text>";
    return Str(it->second, b);
  }

  // Has the Go peer decode a payload that the controller wrote, as the named case.
  bool GoAccepts(const std::string& c, const std::string& payload) {
    std::string d = dir_ + "/check";
    std::filesystem::create_directories(d);
    std::ofstream(d + "/" + c + ".b64") << payload;
    std::string out;
    FILE* p = popen(("'" + peer_ + "' check '" + d + "' 2>&1").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    // Looks for this case's own line, not the exit status; the directory keeps files from earlier
    // calls.
    bool ok = out.find("ok " + c + "\n") != std::string::npos;
    EXPECT_TRUE(ok) << out;
    return ok;
  }

  // Members are destroyed in reverse order, so the server goes before the router, the routes and
  // the manager that it calls into.
  std::shared_ptr<HTTPQueueManager> manager_;
  std::unique_ptr<QueueAPI> api_;
  platform::router::Router router_;
  std::unique_ptr<platform::httpserver::Server> server_;
  std::string base_, dir_, peer_;
};

TEST_F(QueueAPITest, NodeAgentSession) {
  // Priority, 19 digits and a uuid. The report's header priority of 0 is queued as 1000, whereas
  // the start request's 5 is kept and gives "ready/5/".
  const std::string ready_id = R"(^ready/1000/[0-9]{19}_[0-9a-f-]{36}$)";
  // Status, without touching the store.
  auto st = Curl("GET", "/queue/v1/status");
  EXPECT_EQ(st.code, 200);
  EXPECT_EQ(st.body, "{\"status\":\"OK\",\"message\":\"running\"}\n");

  // Post a status report (header priority 0; the body's "priority" is not used).
  auto report = Payload("task_NodeStatusUpdate");
  auto post = Curl("POST", "/queue/v1/controller/task",
                   "{\"task\":\"" + report + "\",\"ttl\":0,\"priority\":5}");
  ASSERT_EQ(post.code, 200) << post.body;
  // Kept for the whole session: the priority and task id in it stay the same while the state part
  // changes.
  auto post_id = Str(Json(post.body), "body", "id");
  EXPECT_TRUE(std::regex_match(post_id, std::regex(ready_id))) << post.body;
  EXPECT_TRUE(post.body.starts_with("{\"status\":\"OK\",\"message\":\"\",\"body\":{\"id\":\"ready/1000/"));
  EXPECT_TRUE(post.body.ends_with("\"}}\n"));

  // Get shows it without taking it; Go reads back what the controller sends.
  auto get = Curl("GET", "/queue/v1/controller");
  ASSERT_EQ(get.code, 200);
  EXPECT_EQ(Str(Json(get.body), "body", "id"), post_id);
  GoAccepts("task_NodeStatusUpdate", Str(Json(get.body), "body", "task"));

  // Reserve for 30 s, extend, release, reserve again, done.
  auto res = Curl("POST", "/queue/v1/controller", "{\"timeout\": 30000000000}");
  ASSERT_EQ(res.code, 200) << res.body;
  auto res_id = Str(Json(res.body), "body", "id");
  // Dropping the 5 letters of "ready" leaves "/1000/...", so the reserved id is the same task
  // under another state.
  EXPECT_EQ(res_id, "reserved" + post_id.substr(5));
  // Extending uses the id handed out by the reserve, since the state is part of it; the timeout is
  // in nanoseconds, here 60 s.
  auto ext = Curl("PUT", "/queue/v1/controller", "{\"id\":\"" + res_id + "\",\"timeout\":60000000000}");
  EXPECT_EQ(ext.code, 200);
  EXPECT_EQ(ext.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  auto rel = Curl("DELETE", "/queue/v1/controller/task", "{\"id\":\"" + res_id + "\"}");
  EXPECT_EQ(rel.code, 200);
  EXPECT_EQ(rel.body, "{\"status\":\"OK\",\"message\":\"released\"}\n");
  // Released, the task is back under ready, not copied or lost.
  EXPECT_EQ(Keys("queue/controller/ready").size(), 1u);
  auto res2 = Curl("POST", "/queue/v1/controller", "{\"timeout\": 0}");
  // The same id as the first time, as release and a new reserve change only the state part.
  ASSERT_EQ(Str(Json(res2.body), "body", "id"), res_id);
  auto done = Curl("DELETE", "/queue/v1/controller", "{\"id\":\"" + res_id + "\"}");
  EXPECT_EQ(done.code, 200);
  EXPECT_EQ(done.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  // Searches the whole queue, both states, so done must leave nothing behind.
  EXPECT_TRUE(Keys("queue/controller/").empty());

  // Missing tasks: extend and done answer OK and create nothing.
  EXPECT_EQ(Curl("PUT", "/queue/v1/node-a", "{\"id\":\"" + res_id + "\",\"timeout\":1}").code, 200);
  EXPECT_EQ(Curl("DELETE", "/queue/v1/node-a", "{\"id\":\"" + res_id + "\"}").code, 200);
  // An extend that wrote its key without checking that the task exists would show up here.
  EXPECT_TRUE(Keys("queue/node-a/").empty());

  // A start request on "cmd" (priority 5, for node-a), asked for with a JSON body on GET.
  auto start = Payload("task_StartVmRequest");
  auto post2 = Curl("POST", "/queue/v1/cmd/task", "{\"task\":\"" + start + "\"}");
  ASSERT_EQ(post2.code, 200);
  EXPECT_TRUE(Str(Json(post2.body), "body", "id").starts_with("ready/5/"));
  // The request is meant for node-a, so node-b gets the empty envelope, with code 200 and not an
  // error.
  auto other = Curl("GET", "/queue/v1/cmd/task", "{\"node_id\":\"node-b\"}");
  EXPECT_EQ(other.code, 200);
  EXPECT_EQ(other.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"task\":\"\",\"id\":\"\"}}\n");
  // It asks for device "yubikey" and group "g-1": node-a without the device gets nothing.
  auto no_device = Curl("GET", "/queue/v1/cmd/task", "{\"node_id\":\"node-a\",\"groups\":[\"g-1\"]}");
  // A refused match must also leave the task in place, because the next call has to find it.
  EXPECT_EQ(Str(Json(no_device.body), "body", "id"), "");
  // Node, group and device now all fit what the task asks for, so it is handed out and its id
  // moves to reserved.
  auto mine = Curl("GET", "/queue/v1/cmd/task",
                   "{\"node_id\":\"node-a\",\"groups\":[\"g-1\"],\"usb_devices\":[\"yubikey\"],"
                   "\"prefer\":[\"macos-14\"],\"reserve_timeout\":0}");
  ASSERT_EQ(mine.code, 200);
  EXPECT_TRUE(Str(Json(mine.body), "body", "id").starts_with("reserved/5/"));
  GoAccepts("task_StartVmRequest", Str(Json(mine.body), "body", "task"));

  // An empty queue answers the envelope with empty task and id after its wait.
  auto empty = Curl("POST", "/queue/v1/node-a", "{\"timeout\": 15000000000}");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"task\":\"\",\"id\":\"\"}}\n");
  // POST on /v1/status reserves from a queue named "status".
  EXPECT_EQ(Curl("POST", "/queue/v1/status", "{}").body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"task\":\"\",\"id\":\"\"}}\n");
}

TEST_F(QueueAPITest, FailureAnswers) {
  // Failures past the parsing of the request share this fixed text, which gives no cause; requests
  // refused with 400 do name the reason.
  const std::string internal = "{\"status\":\"FAIL\",\"message\":\"The server had an internal error\"}\n";
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int code;
    std::string answer;  // exact, or a message prefix when it ends in "*"
  };
  // A blank body reads as EOF and a cut one as unexpected EOF. The 40-character payload is a
  // multiple of 4, so its base64 is whole and the failure lies in the 30 bytes it decodes to.
  const Case cases[] = {
      {"POST", "/queue/v1/node-a", "", 400, "{\"status\":\"FAIL\",\"message\":\"EOF\"}\n"},
      {"POST", "/queue/v1/node-a", "  \n", 400, "{\"status\":\"FAIL\",\"message\":\"EOF\"}\n"},
      {"DELETE", "/queue/v1/node-a/task", "", 400, "{\"status\":\"FAIL\",\"message\":\"EOF\"}\n"},
      {"POST", "/queue/v1/node-a", "{\"timeout\":", 400, "{\"status\":\"FAIL\",\"message\":\"unexpected EOF\"}\n"},
      {"POST", "/queue/v1/node-a", "{\"timeout\":\"soon\"}", 400, "{\"status\":\"FAIL\",\"message\":\"json: cannot unmarshal*"},
      {"POST", "/queue/v1/controller/task", "{\"task\":\"not base64!\"}", 500, internal},
      {"POST", "/queue/v1/controller/task", "{\"task\":\"\"}", 500, internal},
      {"POST", "/queue/v1/controller/task", "{\"task\":\"" + Payload("task_StartVmRequest").substr(0, 40) + "\"}", 500, internal},
      {"PUT", "/queue/v1/node-a", "{\"id\":\"reserved/x/y\",\"timeout\":1}", 500, internal},
      {"DELETE", "/queue/v1/node-a", "{\"id\":\"no-slashes\"}", 500, internal},
      {"DELETE", "/queue/v1/node-a/task", "{\"id\":\"a/b\"}", 500, internal},
      // Names that cannot be one queue: control characters, over 256 bytes.
      {"POST", "/queue/v1/a%01b", "{}", 400, "{\"status\":\"FAIL\",\"message\":\"No such queue\"}\n"},
      {"POST", "/queue/v1/" + std::string(257, 'q'), "{}", 400, "{\"status\":\"FAIL\",\"message\":\"No such queue\"}\n"},
      {"GET", "/queue/v1/a%7Fb", std::nullopt, 400, "{\"status\":\"FAIL\",\"message\":\"No such queue\"}\n"},
      // An encoded "/" makes two path segments: no route takes it.
      {"GET", "/queue/v1/a%2Fb", std::nullopt, 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    // Names the row in each failure message, as the checks are shared by the whole table.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or("<none>"));
    auto a = Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.code) << a.body;
    if (c.answer.ends_with("*"))
      EXPECT_TRUE(a.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << a.body;
    else
      EXPECT_EQ(a.body, c.answer);
  }
  // Covers all rows at once: no refused request may have stored a task.
  EXPECT_TRUE(Keys("queue/").empty());
}

TEST_F(QueueAPITest, InspectListsEveryQueue) {
  auto report = Payload("task_NodeStatusUpdate");
  ASSERT_EQ(Curl("POST", "/queue/v1/controller/task", "{\"task\":\"" + report + "\"}").code, 200);
  ASSERT_EQ(Curl("POST", "/queue/v1/node-a/task", "{\"task\":\"" + Payload("task_TerminateVmRequest") + "\"}").code, 200);
  // Written straight into the store, since the post route refuses text that does not decode.
  ASSERT_TRUE(backend_->Put("queue/node-b/ready/1000/1_raw", "<not a payload>"));
  auto a = Curl("GET", "/queue/v1/inspect");
  ASSERT_EQ(a.code, 200);
  auto v = Json(a.body);
  ASSERT_TRUE(v.is<platform::Any::Object>());
  auto& body = v.as<platform::Any::Object>().at("body").as<platform::Any::Object>();
  // One entry for each of the three queues, keyed by full store key.
  ASSERT_EQ(body.size(), 3u);
  int records = 0;
  for (auto& [key, val] : body) {
    EXPECT_TRUE(key.starts_with("queue/")) << key;
    if (key == "queue/node-b/ready/1000/1_raw") {
      ASSERT_TRUE(val.is<std::string>());
      EXPECT_EQ(val.as<std::string>(), "<not a payload>");
      // The raw entry skips the count, so the 2 expected below are the status report and the
      // terminate request, both decoded.
      continue;
    }
    ++records;
    // The header's fields stand at the top level beside the record's own.
    ASSERT_TRUE(val.is<platform::Any::Object>());
    auto& o = val.as<platform::Any::Object>();
    EXPECT_TRUE(o.count("RequestId") && o.count("Priority") && o.count("Timestamp") &&
                o.count("ReserveExpiryTimestamp"));
    EXPECT_TRUE(o.count("NodeId"));
  }
  EXPECT_EQ(records, 2);
  // The raw text's "<" travels escaped.
  EXPECT_NE(a.body.find("\\u003cnot a payload\\u003e"), std::string::npos);
}

TEST_F(QueueAPITest, StatusAnswersWhileTheStoreIsDown) {
  etcd_->Pause();
  auto a = Curl("GET", "/queue/v1/status");
  // Resumed before the checks, so the store is running again by the time of TearDown, whatever
  // they find.
  etcd_->Resume();
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "{\"status\":\"OK\",\"message\":\"running\"}\n");
}

}  // namespace
}  // namespace kovaqueue::testing
