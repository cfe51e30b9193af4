// The queue routes as an untrusted client on the network reaches them: mounted alone on a real
// server over a real etcd, probed with oversized and amplified bodies, a huge inspect, the
// largest reservation timeout, forged log lines and slow senders.
#include <utility>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kovaqueue/api.hpp"
#include "kovaqueue/encoding.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "queue_support.hpp"
#include "support/log_capture.hpp"

namespace kovaqueue::testing {
namespace {

using namespace std::chrono_literals;

int64_t StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  return -1;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

std::string ReadUntilClose(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return out;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, size_t(n));
  }
}

class QueueHardeningTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    dir_ = testsupport::MakeTempDir("queue-hardening");
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (manager_) manager_->Stop();
    testsupport::RemoveTree(dir_);
    QueueTest::TearDown();
  }

  void Mount(QueueTimings t = {}, platform::httpserver::ServerOptions opts = {}) {
    t.waitTime = Seconds(1);
    manager_ = std::make_shared<HTTPQueueManager>(backend_, t);
    api_ = std::make_unique<QueueAPI>(manager_);
    api_->RegisterRoutes(router_.PathPrefix("/queue").Subrouter());
    opts.route_body_limit = [this](platform::httpserver::Request& r) { return router_.RouteBodyLimit(r); };
    server_ = std::make_unique<platform::httpserver::Server>(router_.AsHandler(), opts);
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    ASSERT_TRUE(server_->Start());
  }

  struct Answer {
    int code = 0;
    std::string body;
  };
  // One request through curl; the body goes from a file, the answer to a file.
  // With peak_kb, the process's peak RSS is taken when the answer is complete, before the
  // test reads it.
  Answer Curl(const std::string& method, const std::string& path, const std::string& body = "",
              int64_t* peak_kb = nullptr) {
    std::string in = dir_ + "/req.json", out = dir_ + "/resp";
    std::string cmd = "curl -s -o '" + out + "' -w '%{http_code}' -X " + method + " ";
    if (!body.empty()) {
      std::ofstream(in, std::ios::binary) << body;
      cmd += "-H 'Content-Type: application/json' --data-binary @'" + in + "' ";
    }
    cmd += "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string code;
    char buf[64];
    while (p && fgets(buf, sizeof buf, p)) code += buf;
    if (p) pclose(p);
    if (peak_kb) *peak_kb = StatusKB("VmHWM:");
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return Answer{std::atoi(code.c_str()), ss.str()};
  }

  static std::string PostBody(const std::shared_ptr<cent_common::Task>& t) {
    auto payload = Encode(t);
    EXPECT_TRUE(payload);
    std::string body = "{\"task\":";
    platform::json::AppendQuoted(body, payload ? *payload : "");
    return body + "}";
  }

  std::shared_ptr<HTTPQueueManager> manager_;
  std::unique_ptr<QueueAPI> api_;
  platform::router::Router router_;
  std::unique_ptr<platform::httpserver::Server> server_;
  uint16_t port_ = 0;
  std::string dir_;
};

TEST_F(QueueHardeningTest, ABodyOverTheLimitIs413UnreadAndAnAmplifiedTaskIsRefused) {
  Mount();
  ASSERT_EQ(Curl("GET", "/queue/v1/status").code, 200);
  const std::string filler(1 << 20, ' ');
  ::malloc_trim(0);
  int64_t rss0 = StatusKB("VmRSS:");
  // One byte over the limit, sent whole: answered before the body is read, the connection
  // closed.
  for (int round = 0; round < 8; ++round) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    // One byte over, and (every other round) a declared 200 MB of which 8 MB are sent.
    uint64_t declared = round % 2 ? uint64_t(200) << 20 : QueueAPI::kMaxBodyBytes + 1;
    uint64_t n = std::min<uint64_t>(declared, uint64_t(8) << 20);
    std::string head = "POST /queue/v1/big/task HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
    Send(fd, head);
    // As much of the body as the connection takes without waiting (the server reads none).
    for (uint64_t sent = 0; sent < n;) {
      ssize_t k = ::send(fd, filler.data(), std::min<uint64_t>(filler.size(), n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k <= 0) break;
      sent += uint64_t(k);
    }
    bool closed = false;
    std::string got = ReadUntilClose(fd, 10s, &closed);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("{\"status\":\"FAIL\",\"message\":\"http: request body too large\"}"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  ::malloc_trim(0);
  EXPECT_LT(StatusKB("VmRSS:") - rss0, 8 * 1024);
  EXPECT_TRUE(Keys("queue/").empty());

  // A node report with a million empty VM entries: one byte each on the wire, hundreds of
  // megabytes decoded. Refused with an error, nothing stored.
  auto report = Report("amplified");
  report->VMs.resize(1000000);
  std::string body = PostBody(report);
  ASSERT_LT(body.size(), QueueAPI::kMaxBodyBytes);
  auto a = Curl("POST", "/queue/v1/reports/task", body);
  EXPECT_EQ(a.code, 500) << a.body;
  EXPECT_EQ(a.body, "{\"status\":\"FAIL\",\"message\":\"The server had an internal error\"}\n");
  EXPECT_TRUE(Keys("queue/").empty());
  // An ordinary report still goes through.
  auto fine = Report("fine");
  fine->VMs.resize(50);
  for (auto& vm : fine->VMs) vm.Name = "vm";
  EXPECT_EQ(Curl("POST", "/queue/v1/reports/task", PostBody(fine)).code, 200);
  EXPECT_EQ(Keys("queue/reports/").size(), 1u);
}

// Many amplified tasks at once: each is refused as soon as its element count shows what it
// would take, so together they hold no decoding memory, and an ordinary post beside them
// goes through.
TEST_F(QueueHardeningTest, ConcurrentAmplifiedTasksStayWithinTheDecodingBudget) {
  Mount();
  ASSERT_EQ(Curl("GET", "/queue/v1/status").code, 200);
  struct Round {
    int clients;
    size_t entries;
  } rounds[] = {{40, 1000000}, {400, 100000}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.clients);
    auto report = Report("amplified");
    report->VMs.resize(round.entries);
    const std::string body = PostBody(report);
    report.reset();
    const std::string request = "POST /queue/v1/reports/task HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    int64_t base = StatusKB("VmHWM:");
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < round.clients; ++i) {
      clients.emplace_back([&] {
        int fd = Dial(port_);
        if (fd < 0) return;
        Send(fd, request);
        bool closed = false;
        std::string got = ReadUntilClose(fd, 60s, &closed);
        ::close(fd);
        if (got.rfind("HTTP/1.1 500 ", 0) == 0) ++refused;
      });
    }
    auto fine = Report("fine");
    fine->VMs.resize(50);
    for (auto& vm : fine->VMs) vm.Name = "vm";
    EXPECT_EQ(Curl("POST", "/queue/v1/reports/task", PostBody(fine)).code, 200);
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), round.clients);
    // The bodies themselves (a few copies of each in flight) and the threads serving them;
    // decoded, each would have taken tens of megabytes more.
    EXPECT_LT(StatusKB("VmHWM:") - base, 512 * 1024) << "KiB at the peak";
  }
  EXPECT_EQ(Keys("queue/reports/").size(), 2u);
}

TEST_F(QueueHardeningTest, InspectStreamsLargeTasks) {
  Mount();
  auto q = manager_->GetHTTPQueue("big");
  ASSERT_TRUE(q);
  for (int i = 0; i < 50; ++i) {
    auto t = Start({"big-" + std::to_string(i)});
    t->Script = std::string(1 << 20, char('a' + i % 26));
    MustPost(*q, t);
  }
  ::malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // peak RSS starts again from the current one
  }
  int64_t base = StatusKB("VmRSS:");
  int64_t peak = 0;
  auto a = Curl("GET", "/queue/v1/inspect", "", &peak);
  ASSERT_EQ(a.code, 200);
  EXPECT_GT(a.body.size(), size_t(50) << 20);
  platform::Any v;
  ASSERT_TRUE(platform::json::Unmarshal(a.body, v));
  auto& body = v.as<platform::Any::Object>().at("body").as<platform::Any::Object>();
  EXPECT_EQ(body.size(), 50u);
  EXPECT_LT(peak - base, 20 * 1024) << "base " << base << " kB, peak " << peak << " kB";
}

TEST_F(QueueHardeningTest, LargestTimeoutLiesAheadAndAShortExtensionIsSwept) {
  std::atomic<int64_t> shift{0};
  QueueTimings t;
  t.now_unix = [&shift] { return int64_t(::time(nullptr)) + shift.load(); };
  Mount(t);
  ASSERT_EQ(Curl("POST", "/queue/v1/q/task", PostBody(Start({"long"}))).code, 200);
  auto a = Curl("POST", "/queue/v1/q", "{\"timeout\":9223372036854775807}");
  ASSERT_EQ(a.code, 200) << a.body;
  platform::Any v;
  ASSERT_TRUE(platform::json::Unmarshal(a.body, v));
  std::string id = v.as<platform::Any::Object>().at("body").as<platform::Any::Object>().at("id").as<std::string>();
  auto reserved = Keys("queue/q/reserved/");
  ASSERT_EQ(reserved.size(), 1u);
  auto task = Decode(reserved[0].value);
  ASSERT_TRUE(task && *task);
  int64_t now = ::time(nullptr);
  int64_t expiry = (*task)->GetReserveExpiry();
  EXPECT_GT(expiry, now + int64_t(290) * 365 * 86400) << expiry;  // Go: about 292 years ahead
  EXPECT_LT(expiry, now + int64_t(293) * 365 * 86400) << expiry;
  auto q = manager_->GetHTTPQueue("q");
  shift = 1000;  // a thousand seconds later the sweep still leaves it
  ASSERT_TRUE(q->CheckReservedAndKick());
  EXPECT_EQ(Keys("queue/q/reserved/").size(), 1u);
  // Extended by one second: expired long ago for the sweep, which releases it.
  std::string ext = "{\"id\":";
  platform::json::AppendQuoted(ext, id);
  ext += ",\"timeout\":1000000000}";
  ASSERT_EQ(Curl("PUT", "/queue/v1/q", ext).code, 200);
  ASSERT_TRUE(q->CheckReservedAndKick());
  EXPECT_EQ(Keys("queue/q/reserved/").size(), 0u);
  EXPECT_EQ(Keys("queue/q/ready/").size(), 1u);
}

TEST_F(QueueHardeningTest, ANewlineInAnIdIsEscapedInOneLogLine) {
  Mount();
  testsupport::LogCapture cap;
  std::string huge(20 << 20, 'h');
  auto a = Curl("PUT", "/queue/v1/q", "{\"id\":\"abc\\nE1217 forged line\",\"timeout\":1000000000}");
  auto b = Curl("PUT", "/queue/v1/q", "{\"id\":\"" + huge + "\",\"timeout\":1}");
  std::string log = cap.Take();
  EXPECT_EQ(a.code, 500) << a.body;
  EXPECT_EQ(b.code, 413) << b.body;  // over the body limit: not even read
  int forged_lines = 0;
  for (const auto& line : testsupport::Lines(log)) {
    if (line.find("forged line") == std::string::npos) continue;
    ++forged_lines;
    EXPECT_NE(line.find("abc\\nE1217 forged line"), std::string::npos) << line;
    EXPECT_NE(line.rfind("E1217 forged", 0), 0u) << line;
  }
  EXPECT_EQ(forged_lines, 1) << log;
  EXPECT_EQ(log.find(std::string(300, 'h')), std::string::npos);
  // A long id within the body limit is cut in the log.
  testsupport::LogCapture cap2;
  std::string longid(100000, 'l');
  auto c = Curl("PUT", "/queue/v1/q", "{\"id\":\"" + longid + "\",\"timeout\":1}");
  log = cap2.Take();
  EXPECT_EQ(c.code, 500);
  EXPECT_EQ(log.find(std::string(300, 'l')), std::string::npos) << log.size();
  // The error text quoting it is cut at 256 bytes, with its full length.
  EXPECT_NE(log.find(std::string(200, 'l') + "...(100025 bytes)"), std::string::npos) << log.substr(0, 500);
}

TEST_F(QueueHardeningTest, SlowSendersHoldNoThreadAndAreClosedAfterTheBodyLimit) {
  platform::httpserver::ServerOptions opts;
  opts.body_timeout = 3s;  // 60 s in production
  Mount({}, opts);
  ASSERT_EQ(Curl("GET", "/queue/v1/status").code, 200);
  std::this_thread::sleep_for(200ms);
  auto threads = [] { return StatusKB("Threads:"); };
  int64_t before = threads();
  constexpr int kSlow = 2000;
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0) << i;
    Send(fd, "POST /queue/v1/q/task HTTP/1.1\r\nHost: a\r\nContent-Length: 200\r\n\r\n{");
    fds.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  int64_t most = 0;
  while (std::chrono::steady_clock::now() - t0 < 2s) {
    for (int fd : fds) Send(fd, " ");
    most = std::max(most, threads());
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LE(most, before + 2) << "threads before " << before;
  int closed = 0;
  for (int fd : fds) {
    bool c = false;
    std::string got = ReadUntilClose(fd, 3s, &c);
    closed += c && got.empty();
    ::close(fd);
  }
  EXPECT_EQ(closed, kSlow);
  EXPECT_TRUE(Keys("queue/").empty());
}

}  // namespace
}  // namespace kovaqueue::testing
