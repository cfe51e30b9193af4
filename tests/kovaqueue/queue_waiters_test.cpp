// Waiting reservers and queries over HTTP hold no server thread: a real server with a handful
// of handler threads, libcurl and raw TCP clients, a real etcd.
#include <utility>

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kovaqueue/api.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "queue_answers.hpp"
#include "queue_support.hpp"

namespace kovaqueue::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class QueueWaitersTest : public QueueTest {
 protected:
  static constexpr size_t kHandlers = 8;

  void SetUp() override {
    QueueTest::SetUp();
    QueueTimings t;
    t.waitTime = Seconds(60);  // longer than any test: a waiter ends only when woken or cancelled
    manager_ = std::make_shared<HTTPQueueManager>(backend_, t);
    api_ = std::make_unique<QueueAPI>(manager_);
    api_->RegisterRoutes(router_.PathPrefix("/queue").Subrouter());
    platform::httpserver::ServerOptions opts;
    opts.max_handlers = kHandlers;  // a waiting call that held a thread could not get past this
    server_ = std::make_unique<platform::httpserver::Server>(router_.AsHandler(), opts);
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port);
    port_ = *port;
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    server_->Stop();
    manager_->Stop();
    QueueTest::TearDown();
  }

  // One request through a libcurl handle of the caller's; "" when it failed.
  std::string Do(CURL* h, const char* method, const std::string& path, const std::string& body) {
    std::string out;
    curl_easy_setopt(h, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    return curl_easy_perform(h) == CURLE_OK ? out : std::string();
  }

  // A raw client that sends one request with a JSON body and then waits.
  std::unique_ptr<tcp::socket> RawRequest(const std::string& method, const std::string& path,
                                          const std::string& body) {
    auto s = std::make_unique<tcp::socket>(ioc_);
    s->connect({asio::ip::make_address("127.0.0.1"), port_});
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(*s, asio::buffer(req));
    return s;
  }

  static std::string PostBody(const std::shared_ptr<cent_common::Task>& t) {
    return "{\"task\":\"" + *Encode(t) + "\"}";
  }

  std::shared_ptr<HTTPQueueManager> manager_;
  std::unique_ptr<QueueAPI> api_;
  platform::router::Router router_;
  std::unique_ptr<platform::httpserver::Server> server_;
  uint16_t port_ = 0;
  std::string base_;
  asio::io_context ioc_;
};

TEST_F(QueueWaitersTest, ThousandWaitingReserversShareThePostsEachTaskOnce) {
  const size_t n = 1000;
  // Both ends of every connection live in this process.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  ASSERT_GE(rl.rlim_cur, 2 * n + 256) << "too few file descriptors for the test";
  auto q = Queue(*manager_, "many");
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(n + 16));
  struct Waiter {
    CURL* h = nullptr;
    std::string out;
  };
  std::vector<Waiter> ws(n);
  const std::string url = base_ + "/queue/v1/many";
  const std::string body = "{\"timeout\":60000000000}";
  auto arm = [&](Waiter& w) {
    w.out.clear();
    curl_easy_setopt(w.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(w.h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(w.h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(w.h, CURLOPT_WRITEDATA, &w.out);
    curl_easy_setopt(w.h, CURLOPT_PRIVATE, &w);
    curl_easy_setopt(w.h, CURLOPT_TIMEOUT, 120L);
    curl_multi_add_handle(multi, w.h);
  };
  for (auto& w : ws) {
    w.h = curl_easy_init();
    arm(w);
  }
  std::map<std::string, std::string> delivered;  // request id -> client id
  size_t duplicates = 0, failures = 0, empty = 0;
  // Runs the clients until cond holds (bounded); a reserver whose call ended empty asks again,
  // as a node agent does.
  auto drive = [&](const std::function<bool()>& cond, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int running = 0;
    while (!cond() && std::chrono::steady_clock::now() < end) {
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Waiter* w = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &w);
        CURLcode rc = m->data.result;
        curl_multi_remove_handle(multi, m->easy_handle);
        auto [task, id] = TaskAndId(w->out);
        if (rc != CURLE_OK || w->out.empty()) {
          ++failures;
          continue;
        }
        if (task.empty()) {
          ++empty;
          arm(*w);
          continue;
        }
        if (!delivered.emplace(RequestIdOf(task), id).second) ++duplicates;
      }
      curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    return cond();
  };
  // Every reserver reaches its wait although the server runs at most a few handlers at once.
  ASSERT_TRUE(drive([&] { return q->parked() == int(n); }, 60)) << q->parked() << " parked";
  EXPECT_LE(server_->HandlerThreads(), kHandlers);
  // Posts over HTTP from a few clients while the clients wait.
  std::atomic<size_t> posted{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&, p] {
      CURL* h = curl_easy_init();
      for (size_t i = p; i < n; i += 4)
        if (!TaskAndId(Do(h, "POST", "/queue/v1/many/task", PostBody(Report("r" + std::to_string(i))))).second.empty())
          ++posted;
      curl_easy_cleanup(h);
    });
  bool all = drive([&] { return delivered.size() + duplicates >= n; }, 180);
  for (auto& t : posters) t.join();
  EXPECT_EQ(posted.load(), n);
  EXPECT_TRUE(all) << delivered.size() << " delivered";
  EXPECT_EQ(delivered.size(), n);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(failures, 0u);
  std::set<std::string> ids;
  for (auto& [rid, id] : delivered) {
    EXPECT_TRUE(id.starts_with("reserved/")) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), n);
  EXPECT_EQ(Keys("queue/many/reserved/").size(), n);
  EXPECT_TRUE(Keys("queue/many/ready/").empty());
  EXPECT_LE(server_->HandlerThreads(), kHandlers);
  RecordProperty("empty_answers_asked_again", int(empty));
  for (auto& w : ws) {
    curl_multi_remove_handle(multi, w.h);
    curl_easy_cleanup(w.h);
  }
  curl_multi_cleanup(multi);
}

TEST_F(QueueWaitersTest, WaiterWhoseClientWentIsCancelledAndTheNextWaiterGetsThePost) {
  struct Case {
    const char* name;
    std::string method, path, wait_body;
    std::shared_ptr<cent_common::Task> task;
  };
  const Case cases[] = {
      {"reserve", "POST", "/queue/v1/gone", "{\"timeout\":60000000000}", Report("gone-1")},
      {"query on cmd", "GET", "/queue/v1/cmd/task", "{\"node_id\":\"node-a\",\"reserve_timeout\":60000000000}",
       Start({.id = "gone-2", .node = "node-a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string queue = c.path == "/queue/v1/gone" ? "gone" : "cmd";
    auto q = Queue(*manager_, queue);
    auto dead = RawRequest(c.method, c.path, c.wait_body);
    ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
    dead->close();
    // The parked call ends and leaves its wake-up signal (it would otherwise wait 60 s).
    EXPECT_TRUE(Eventually([&] { return q->parked() == 0 && q->waiting() == 0; }))
        << q->parked() << " parked, " << q->waiting() << " listening";
    // The next waiter gets the post; the gone one holds nothing.
    std::string answer;
    std::thread next([&] {
      CURL* h = curl_easy_init();
      answer = Do(h, c.method.c_str(), c.path, c.wait_body);
      curl_easy_cleanup(h);
    });
    ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
    MustPost(*q, c.task);
    next.join();
    auto [task, id] = TaskAndId(answer);
    EXPECT_EQ(RequestIdOf(task), c.task->GetRequestId()) << answer;
    auto reserved = Keys("queue/" + queue + "/reserved/");
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ("reserved" + reserved[0].key.substr(("queue/" + queue + "/reserved").size()), id);
    EXPECT_TRUE(Keys("queue/" + queue + "/ready/").empty());
  }
}

TEST_F(QueueWaitersTest, NoTaskIsLostToWaitersWhoseClientsWent) {
  // Many waiters go at once and tasks are posted right after: a call woken before the server
  // noticed its client's going may already have moved a task, which then goes back to ready.
  const int waiters = 200, tasks = 100;
  auto q = Queue(*manager_, "churn");
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < waiters; ++i)
    socks.push_back(RawRequest("POST", "/queue/v1/churn", "{\"timeout\":60000000000}"));
  ASSERT_TRUE(Eventually([&] { return q->parked() == waiters; }));
  for (auto& s : socks) s->close();
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&, p] {
      for (int i = p; i < tasks; i += 4) MustPost(*q, Report("c" + std::to_string(i)));
    });
  for (auto& t : posters) t.join();
  EXPECT_TRUE(Eventually([&] { return q->parked() == 0 && q->waiting() == 0; })) << q->parked() << " parked";
  // Every task is ready again (none reserved for a client that is gone).
  EXPECT_TRUE(Eventually([&] { return Keys("queue/churn/ready/").size() == size_t(tasks); }))
      << Keys("queue/churn/ready/").size() << " ready, " << Keys("queue/churn/reserved/").size() << " reserved";
  EXPECT_TRUE(Keys("queue/churn/reserved/").empty());
}

// The whole answer on a raw connection (header and Content-Length body); "" when none came
// within the socket's time limit.
std::string ReadAnswer(tcp::socket& s) {
  timeval tv{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  for (;;) {
    size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= head + 4 + len) return in.substr(head + 4, len);
    }
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, size_t(n));
  }
}

TEST_F(QueueWaitersTest, CallsWaitingOnAStalledStoreHoldNoThread) {
  // The store stops answering (its process is paused) while posts and reserves arrive: each
  // waits for its store call without a server thread, and all are answered once it resumes.
  auto q = Queue(*manager_, "stalled");
  const int posts = 3 * kHandlers, reserves = kHandlers;
  ASSERT_EQ(::kill(etcd_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{etcd_->pid()};
  std::vector<std::unique_ptr<tcp::socket>> post_socks, reserve_socks;
  for (int i = 0; i < posts; ++i)
    post_socks.push_back(RawRequest("POST", "/queue/v1/stalled/task", PostBody(Report("stalled-" + std::to_string(i)))));
  for (int i = 0; i < reserves; ++i)
    reserve_socks.push_back(RawRequest("POST", "/queue/v1/stalled", "{\"timeout\":0}"));
  // More calls than handler slots are in flight, none is answered, and no thread holds one.
  ASSERT_TRUE(Eventually([&] { return server_->HandlerThreads() == 0; })) << server_->HandlerThreads();
  for (auto& s : post_socks) {
    pollfd p{s->native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a post was answered while the store was paused";
  }
  ::kill(etcd_->pid(), SIGCONT);
  std::set<std::string> posted, reserved;
  for (auto& s : post_socks) {
    platform::Any v;
    auto body = ReadAnswer(*s);
    ASSERT_TRUE(platform::json::Unmarshal(body, v)) << body;
    auto id = v.as<platform::Any::Object>().at("body").as<platform::Any::Object>().at("id").as<std::string>();
    EXPECT_TRUE(posted.insert(id).second);
  }
  for (auto& s : reserve_socks) {
    auto [task, id] = TaskAndId(ReadAnswer(*s));
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(reserved.insert(id).second) << id << " delivered twice";
  }
  EXPECT_EQ(posted.size(), size_t(posts));
  EXPECT_EQ(Keys("queue/stalled/reserved/").size(), size_t(reserves));
  EXPECT_EQ(Keys("queue/stalled/ready/").size(), size_t(posts - reserves));
}

TEST_F(QueueWaitersTest, ServerStopEndsTheWaitingCalls) {
  const int n = 20;
  auto q = Queue(*manager_, "stopping");
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < n; ++i) socks.push_back(RawRequest("POST", "/queue/v1/stopping", "{\"timeout\":0}"));
  ASSERT_TRUE(Eventually([&] { return q->parked() == n; }));
  server_->Stop();
  EXPECT_TRUE(Eventually([&] { return q->parked() == 0 && q->waiting() == 0; })) << q->parked() << " parked";
  for (auto& s : socks) {
    char c;
    boost::system::error_code ec;
    s->read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec) << "the server closed the connection";
  }
  // A task posted now is not taken by a call of a client that is gone.
  MustPost(*q, Report("after-stop"));
  EXPECT_EQ(Keys("queue/stopping/ready/").size(), 1u);
  EXPECT_TRUE(Keys("queue/stopping/reserved/").empty());
}

}  // namespace
}  // namespace kovaqueue::testing
