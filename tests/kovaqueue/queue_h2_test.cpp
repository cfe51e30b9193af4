// The queue's HTTP routes over HTTP/2 on a TLS listener, against a real etcd: a node agent's
// session (post, reserve, done, query, a waiting reserve woken by a post), a hundred long
// polls multiplexed on one connection, and a reset stream cancelling its waiting reserve.
#include <utility>

#include <curl/curl.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "kovaqueue/api.hpp"
#include "platform/httpserver/h2_raw_client.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "queue_answers.hpp"
#include "queue_support.hpp"
#include "support/proc.hpp"

namespace kovaqueue::testing {
namespace {

// The encoded task goes between the quotes with no JSON escaping, so this relies on Encode giving
// text without quotes or backslashes.
std::string PostBody(const std::shared_ptr<cent_common::Task>& t) { return "{\"task\":\"" + *Encode(t) + "\"}"; }

// Runs the queue routes behind a TLS server in the test process, on top of the etcd back end from
// QueueTest. Tests reach it through curl or a raw HTTP/2 client, and look at the queue objects and
// store keys directly to see what a request did.
class QueueH2Test : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    dir_ = testsupport::MakeTempDir("queue-h2");
    // The certificate is self-signed and made anew for each test. -nodes leaves the key without a
    // passphrase, so loading it below needs no password callback.
    auto r = testsupport::Run("cd '" + dir_ +
                              "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                              "-subj /CN=127.0.0.1 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(dir_ + "/c.pem");
    ctx->use_private_key_file(dir_ + "/k.pem", boost::asio::ssl::context::pem);
    ASSERT_TRUE(platform::httpserver::EnableHTTP2(*ctx));
    QueueTimings t;
    t.waitTime = Seconds(60);  // a waiter ends only when woken or cancelled
    manager_ = std::make_shared<HTTPQueueManager>(backend_, t);
    api_ = std::make_unique<QueueAPI>(manager_);
    api_->RegisterRoutes(router_.PathPrefix("/queue").Subrouter());
    platform::httpserver::ServerOptions opts;
    opts.route_body_limit = [this](platform::httpserver::Request& r) { return router_.RouteBodyLimit(r); };
    server_ = std::make_unique<platform::httpserver::Server>(router_.AsHandler(), opts);
    // Port 0 lets the system pick a free port; the one actually bound is returned and used for
    // base_ and the raw client.
    auto port = server_->ListenTLS("127.0.0.1:0", ctx);
    ASSERT_TRUE(port);
    port_ = *port;
    base_ = "https://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server stops before the manager its routes call into, and the base fixture is torn down
    // last.
    server_->Stop();
    manager_->Stop();
    testsupport::RemoveTree(dir_);
    QueueTest::TearDown();
  }

  void Prepare(CURL* h, const char* method, const std::string& path, const std::string& body, std::string* out) {
    curl_easy_setopt(h, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    // curl copies the body here, so callers may pass a temporary. CUSTOMREQUEST replaces just the
    // method word, which is how a GET can carry a JSON body.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    // curl keeps this pointer, so the string must stay at the same address until the transfer
    // ends.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    // This offers HTTP/2 during the TLS handshake but allows a fall back to HTTP/1.1, so callers
    // have to check the version that was really used.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // A transfer waits for a connection still being set up, to share it if it can multiplex,
    // instead of opening its own.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  }

  // One request over HTTP/2; "" when it failed or did not go over HTTP/2.
  std::string Do(const char* method, const std::string& path, const std::string& body, long* code = nullptr) {
    // Each call has its own handle and so its own connection, which lets two threads call this at
    // the same time.
    CURL* h = curl_easy_init();
    std::string out;
    Prepare(h, method, path, body, &out);
    CURLcode rc = curl_easy_perform(h);
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    if (code) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, code);
    curl_easy_cleanup(h);
    return rc == CURLE_OK && version == CURL_HTTP_VERSION_2_0 ? out : std::string();
  }

  std::shared_ptr<HTTPQueueManager> manager_;
  std::unique_ptr<QueueAPI> api_;
  platform::router::Router router_;
  std::unique_ptr<platform::httpserver::Server> server_;
  uint16_t port_ = 0;
  std::string base_, dir_;
};

TEST_F(QueueH2Test, NodeAgentSession) {
  auto q = Queue(*manager_, "agent");
  // Post, reserve, done.
  auto [t0, posted] = TaskAndId(Do("POST", "/queue/v1/agent/task", PostBody(Report("h2-1"))));
  ASSERT_TRUE(posted.starts_with("ready/")) << posted;
  // Timeouts are in nanoseconds: 30000000000 is 30 s.
  auto [task, id] = TaskAndId(Do("POST", "/queue/v1/agent", "{\"timeout\":30000000000,\"wait\":0}"));
  EXPECT_EQ(RequestIdOf(task), "h2-1");
  // "ready/" is 6 characters long, so the reserved id must keep the rest of the posted id:
  // "ready/X" becomes "reserved/X".
  EXPECT_EQ(id, "reserved/" + posted.substr(6));
  long code = 0;
  Do("DELETE", "/queue/v1/agent", "{\"id\":\"" + id + "\"}", &code);
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(Keys("queue/agent/").empty());
  // A query for a node's commands.
  MustPost(*Queue(*manager_, "cmd"), Start({.id = "h2-start", .node = "node-a"}));
  auto [cmd, cmd_id] = TaskAndId(Do("GET", "/queue/v1/cmd/task", "{\"node_id\":\"node-a\"}"));
  EXPECT_EQ(RequestIdOf(cmd), "h2-start");
  // A waiting reserve is woken by a post that arrives over another stream.
  std::string answer;
  std::thread waiter([&] { answer = Do("POST", "/queue/v1/agent", "{\"timeout\":30000000000}"); });
  // Posting before the reserve has parked would let it find the task on its first read, and the
  // wake-up would go untested.
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  EXPECT_FALSE(TaskAndId(Do("POST", "/queue/v1/agent/task", PostBody(Report("h2-2")))).second.empty());
  // The thread writes answer by reference, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(RequestIdOf(TaskAndId(answer).first), "h2-2") << answer;
}

TEST_F(QueueH2Test, OneConnectionCarriesAHundredWaitingReserves) {
  const size_t n = 100;
  auto q = Queue(*manager_, "many");
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  std::vector<CURL*> hs(n);
  // Sized up front because each handle holds a pointer to its element; growing the vector would
  // move the strings.
  std::vector<std::string> outs(n);
  for (size_t i = 0; i < n; ++i) {
    hs[i] = curl_easy_init();
    Prepare(hs[i], "POST", "/queue/v1/many", "{\"timeout\":60000000000}", &outs[i]);
    curl_multi_add_handle(multi, hs[i]);
  }
  size_t done = 0;
  long connects_ = 0;
  std::map<std::string, std::string> delivered;
  // Transfers advance only while curl_multi_perform is being called, so any wait has to pump them.
  // The 20 ms poll limit makes the loop recheck cond even when the sockets are quiet, as when cond
  // depends on the queue's state.
  auto drive = [&](const std::function<bool()>& cond, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int running = 0;
    while (!cond() && std::chrono::steady_clock::now() < end) {
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        ++done;
        EXPECT_EQ(m->data.result, CURLE_OK);
      }
      curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    return cond();
  };
  ASSERT_TRUE(drive([&] { return q->parked() == int(n); }, 60)) << q->parked() << " parked";
  EXPECT_EQ(server_->OpenConnections(), 1u);
  // These posts go straight to the queue object, so they add no HTTP connection.
  for (size_t i = 0; i < n; ++i) MustPost(*q, Report("many-" + std::to_string(i)));
  ASSERT_TRUE(drive([&] { return done == n; }, 60)) << done << " answered";
  for (size_t i = 0; i < n; ++i) {
    auto [task, id] = TaskAndId(outs[i]);
    EXPECT_TRUE(id.starts_with("reserved/")) << outs[i];
    // emplace ignores a request id already present, so a task delivered twice would leave the map
    // smaller than n.
    delivered.emplace(RequestIdOf(task), id);
    long version = 0, connects = 0;
    curl_easy_getinfo(hs[i], CURLINFO_HTTP_VERSION, &version);
    // This counts the connections a transfer had to open: 1 for the one that connected and 0 for
    // the 99 that shared it, so the sum is 1.
    curl_easy_getinfo(hs[i], CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(version, long(CURL_HTTP_VERSION_2_0));
    connects_ += connects;
  }
  EXPECT_EQ(delivered.size(), n);  // each task once
  EXPECT_EQ(connects_, 1);         // one connection for all of them
  for (CURL* h : hs) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
}

TEST_F(QueueH2Test, AResetStreamCancelsItsWaitingReserve) {
  using namespace h2test;
  auto q = Queue(*manager_, "gone");
  const std::string body = "{\"timeout\":60000000000}";
  auto reserve_then_reset = [&] {
    RawH2 c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Hello());
    // The stream is left open here because the body follows in a DATA frame, which ends it.
    ASSERT_TRUE(c.Request(1, "POST", "/queue/v1/gone", false,
                          {{"content-type", "application/json"}, {"content-length", std::to_string(body.size())}}));
    ASSERT_TRUE(c.SendFrame(kData, kEndStream, 1, body));
    ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
    ASSERT_TRUE(c.SendFrame(kRstStream, 0, 1, Be32(8)));  // CANCEL
    // The call ends at once (it would otherwise wait 60 s); the connection stays.
    EXPECT_TRUE(Eventually([&] { return q->parked() == 0 && q->waiting() == 0; }))
        << q->parked() << " parked, " << q->waiting() << " listening";
    // Client streams use odd, rising ids, so the next request after stream 1 is 3. An answer on it
    // shows that the reset ended one stream and not the connection.
    ASSERT_TRUE(c.Request(3, "GET", "/queue/v1/status", true));
    EXPECT_TRUE(c.Until(kData, 3u));
  };
  reserve_then_reset();
  // The next post goes to the waiter that stayed.
  std::string answer;
  std::thread next([&] { answer = Do("POST", "/queue/v1/gone", body); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  auto first = Report("gone-1");
  MustPost(*q, first);
  next.join();
  EXPECT_EQ(RequestIdOf(TaskAndId(answer).first), "gone-1") << answer;
  // With nobody else waiting, a post after a reset stays ready.
  reserve_then_reset();
  MustPost(*q, Report("gone-2"));
  EXPECT_EQ(Keys("queue/gone/ready/").size(), 1u);
  // gone-1 was reserved and never deleted. Had the cancelled reserve taken gone-2, there would be
  // two keys here and none under ready.
  EXPECT_EQ(Keys("queue/gone/reserved/").size(), 1u);  // only the first one's
}

}  // namespace
}  // namespace kovaqueue::testing
