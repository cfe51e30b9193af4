// Deferred answers written by the thread that finishes them while the connection's loop is held,
// finished by many threads at once and during a stop, and over TLS.
#include "defer_support.hpp"

namespace {

using namespace defer_support;

// Holds the thread of the loop that serves /block until the test opens the gate for it; each
// Open lets one held request go.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    size_t ticket = entered_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return opened_ > ticket; });
  }
  bool WaitEntered(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    ++opened_;
    cv_.notify_all();
  }
  // Lets every request go, now and later.
  void OpenAll() {
    std::lock_guard lk(mu_);
    opened_ = SIZE_MAX;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t entered_ = 0, opened_ = 0;
};

// The state of the server's side of the connection from the client's local port, as the
// kernel lists it (hex, "08" is CLOSE_WAIT); "" when it is listed no more.
std::string ServerSideState(uint16_t server_port, uint16_t client_port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want_local[8], want_remote[8];
  snprintf(want_local, sizeof want_local, ":%04X", unsigned(server_port));
  snprintf(want_remote, sizeof want_remote, ":%04X", unsigned(client_port));
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    if (local.ends_with(want_local) && remote.ends_with(want_remote)) return st;
  }
  return "";
}

// One loop thread that a test can hold with /block, so that only the thread finishing an answer
// can write it while the loop is held.
class DeferHeldLoopTest : public DeferTest {
 protected:
  void SetUp() override {
    hs::ServerOptions opts;
    opts.io_threads = 1;
    opts.loop_takeover_after = std::chrono::hours(1);  // no spare thread takes the loop over
    auto inner = Handler(parked_);
    Gate* gate = &gate_;
    server_ = std::make_unique<hs::Server>(
        [gate, inner](hs::ResponseWriter& w, hs::Request& r) {
          if (r.url.Path == "/block") {
            gate->Enter();
            (void)w.Write("unblocked");
            return;
          }
          inner(w, r);
        },
        opts);
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    gate_.OpenAll();
    DeferTest::TearDown();
  }
  // Holds the loop in a handler (the n-th held so far) on the given connection.
  void HoldLoop(tcp::socket& s, size_t n) {
    Send(s, "/block");
    ASSERT_TRUE(gate_.WaitEntered(n));
  }
  // Finishes d with body on a thread of its own; returns what `sent` reported by the time
  // Finish returned (-1: not yet).
  static int FinishElsewhere(std::shared_ptr<hs::DeferredAnswer> d, const std::string& body,
                             std::atomic<int>& sent) {
    int seen = -1;
    std::thread t([&] {
      (void)d->Writer().Write(body);
      d->Finish([&sent](bool ok) { sent = ok; });
      seen = sent.load();
      d.reset();
    });
    t.join();
    return seen;
  }

  Gate gate_;
};

TEST_F(DeferHeldLoopTest, FinishingThreadWritesTheAnswerAndTheLoopServesTheNextRequest) {
  struct Case {
    const char* name;
    bool next_first;  // the next request already waits on the socket when the answer is finished
  };
  const Case cases[] = {{"next request after the answer", false},
                        {"next request already waiting on the socket", true},
                        {"again, next request after the answer", false}};
  auto s = Connect();
  auto held = Connect();
  BoundReads(*s);
  BoundReads(*held);
  std::string pending, held_pending;
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    Send(*s, "/later");
    auto d = parked_.Take();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(parked_.WaitReturned(round));
    HoldLoop(*held, round);
    if (c.next_first) Send(*s, "/hello");
    // The server's only loop thread is held: the answer can only be written by the thread
    // that finishes it, and then `sent` has reported by the time Finish returns.
    std::atomic<int> sent{-1};
    const std::string body = "answer " + std::to_string(round);
    int seen = FinishElsewhere(std::move(d), body, sent);
    ASSERT_EQ(seen, 1);
    auto a = ReadAnswer(*s, pending);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.body, body);
    EXPECT_NE(a.head.find("\r\nX-Early: 1"), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("Connection: close"), std::string::npos) << a.head;
    // Freed, the loop serves the held request and the next one on the answered connection.
    gate_.Open();
    auto h = ReadAnswer(*held, held_pending);
    EXPECT_EQ(h.body, "unblocked");
    if (!c.next_first) Send(*s, "/hello");
    auto b = ReadAnswer(*s, pending);
    ASSERT_TRUE(b.complete);
    EXPECT_EQ(b.body, "hello");
  }
  EXPECT_EQ(parked_.gone(), 0u);
  EXPECT_EQ(server_->OpenConnections(), 2u);
}

TEST_F(DeferHeldLoopTest, ClientGoneBeforeFinishIsReportedUnsent) {
  struct Case {
    const char* name;
    bool reset;  // the client resets the connection instead of closing it
  };
  const Case cases[] = {{"client closed", false}, {"client reset", true}};
  auto held = Connect();
  BoundReads(*held);
  std::string held_pending;
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto s = Connect();
    uint16_t client_port = s->local_endpoint().port();
    Send(*s, "/later");
    auto d = parked_.Take();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(parked_.WaitReturned(round));
    HoldLoop(*held, round);
    // The loop cannot notice the client going: the finishing thread must.
    if (c.reset) s->set_option(asio::socket_base::linger(true, 0));
    s->close();
    // Until the server's side has seen the close.
    const char* want = c.reset ? "" : "08";
    ASSERT_TRUE(Eventually([&] { return ServerSideState(port_, client_port) == want; }))
        << ServerSideState(port_, client_port);
    std::atomic<int> sent{-1};
    FinishElsewhere(std::move(d), "nobody reads this", sent);
    gate_.Open();
    auto h = ReadAnswer(*held, held_pending);
    EXPECT_EQ(h.body, "unblocked");
    ASSERT_TRUE(Eventually([&] { return sent.load() != -1; }));
    EXPECT_EQ(sent.load(), 0);
    // The owner finished it: its gone callback does not run as well.
    EXPECT_EQ(parked_.gone(), 0u);
    EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  }
}

// Many keep-alive connections whose answers are finished by several threads as soon as they
// are deferred (before, while and after the loop starts watching), some with the next request
// sent along: every answer arrives whole and in order.
TEST(DeferRaceTest, AnswersFinishedAtOnceByOtherThreadsArriveInOrder) {
  struct Item {
    std::shared_ptr<hs::DeferredAnswer> d;
    std::string body;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> q;
  bool stop = false;
  hs::Server server([&](hs::ResponseWriter& w, hs::Request& r) {
    if (r.url.Path == "/hello") {
      (void)w.Write("hello");
      return;
    }
    auto d = w.Defer();
    ASSERT_NE(d, nullptr);
    std::lock_guard lk(mu);
    q.push_back({std::move(d), r.url.RawQuery});
    cv.notify_one();
  });
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  std::atomic<int> sent_ok{0}, sent_failed{0};
  std::vector<std::thread> finishers;
  for (int i = 0; i < 4; ++i)
    finishers.emplace_back([&] {
      for (;;) {
        Item it;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return stop || !q.empty(); });
          if (q.empty()) return;
          it = std::move(q.front());
          q.pop_front();
        }
        (void)it.d->Writer().Write(it.body);
        it.d->Finish([&](bool ok) { (ok ? sent_ok : sent_failed)++; });
      }
    });
  const int conns = 16, rounds = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < conns; ++c)
    clients.emplace_back([&, c] {
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect({asio::ip::make_address("127.0.0.1"), *port});
      BoundReads(s);
      std::string pending;
      for (int r = 0; r < rounds; ++r) {
        std::string q = "c=" + std::to_string(c) + "&r=" + std::to_string(r);
        bool along = (c + r) % 2 == 0;
        std::string req = "GET /later?" + q + " HTTP/1.1\r\nHost: a\r\n\r\n";
        if (along) req += "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
        asio::write(s, asio::buffer(req));
        auto a = ReadAnswer(s, pending);
        if (!a.complete || a.body != q) return;
        if (along && ReadAnswer(s, pending).body != "hello") return;
      }
      ++good;
    });
  for (auto& t : clients) t.join();
  {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  }
  for (auto& t : finishers) t.join();
  EXPECT_EQ(good.load(), conns);
  EXPECT_EQ(sent_ok.load(), conns * rounds);
  EXPECT_EQ(sent_failed.load(), 0);
  server.Stop();
}

// Stop while other threads go on finishing answers: each owner hears once, and an answer
// reported sent is one its client received whole.
TEST(DeferRaceTest, StopWhileAnswersAreFinished) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<hs::DeferredAnswer>> q;
  size_t deferred = 0;
  hs::Server server([&](hs::ResponseWriter& w, hs::Request&) {
    auto d = w.Defer();
    ASSERT_NE(d, nullptr);
    std::lock_guard lk(mu);
    q.push_back(std::move(d));
    ++deferred;
    cv.notify_all();
  });
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  const size_t n = 60;
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (size_t i = 0; i < n; ++i) {
    socks.push_back(std::make_unique<tcp::socket>(ioc));
    socks.back()->connect({asio::ip::make_address("127.0.0.1"), *port});
    BoundReads(*socks.back());
    asio::write(*socks.back(), asio::buffer(std::string("GET /later HTTP/1.1\r\nHost: a\r\n\r\n")));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return deferred == n; }));
  }
  std::atomic<size_t> reported{0}, sent_ok{0};
  std::vector<std::thread> finishers;
  for (int i = 0; i < 3; ++i)
    finishers.emplace_back([&] {
      for (;;) {
        std::shared_ptr<hs::DeferredAnswer> d;
        {
          std::lock_guard lk(mu);
          if (q.empty()) return;
          d = std::move(q.front());
          q.pop_front();
        }
        (void)d->Writer().Write("done");
        d->Finish([&](bool ok) {
          if (ok) ++sent_ok;
          ++reported;
        });
      }
    });
  // Stop once some answers went, while the rest are being finished.
  for (int i = 0; i < 20000 && reported.load() < n / 4; ++i) std::this_thread::sleep_for(1ms);
  server.Stop();
  for (auto& t : finishers) t.join();
  EXPECT_EQ(reported.load(), n);
  size_t received = 0;
  for (auto& s : socks) {
    std::string pending;
    auto a = ReadAnswer(*s, pending);
    if (a.complete && a.body == "done") ++received;
  }
  EXPECT_EQ(received, sent_ok.load());
}

class DeferTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kova-defer-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto r = testsupport::Run("cd " + testsupport::ShellQuote(dir_.string()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem -days 2"
                              " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "srv.pem").string());
    ctx->use_private_key_file((dir_ / "srv.key").string(), asio::ssl::context::pem);
    server_ = std::make_unique<hs::Server>(Handler(parked_));
    auto p = server_->ListenTLS("127.0.0.1:0", ctx);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    url_ = "https://127.0.0.1:" + std::to_string(*p);
    curl_ = "curl -s --cacert " + testsupport::ShellQuote((dir_ / "srv.pem").string()) + " ";
  }
  void TearDown() override {
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  Parked parked_;
  std::unique_ptr<hs::Server> server_;
  std::filesystem::path dir_;
  std::string url_, curl_;
};

TEST_F(DeferTLSTest, FinishedLaterOverTLSAndKeptAlive) {
  std::thread finisher([&] {
    auto d = parked_.Take();
    if (!d) return;
    parked_.WaitReturned(1);
    (void)d->Writer().Write("secret later");
    d->Finish();
  });
  auto r = testsupport::Run(curl_ + "-v " + url_ + "/later " + url_ + "/hello");
  finisher.join();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("secret later"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
}

TEST_F(DeferTLSTest, ClientGoneOverTLS) {
  auto r = testsupport::Run(curl_ + "--max-time 1 " + url_ + "/later");
  EXPECT_EQ(r.exit_code, 28) << r.out;  // curl's time-out
  auto d = parked_.Take();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(parked_.WaitGone(1));
  EXPECT_TRUE(d->ClientGone());
  std::atomic<int> sent{-1};
  d->Finish([&](bool ok) { sent = ok; });
  EXPECT_EQ(sent.load(), 0);
}

}  // namespace
