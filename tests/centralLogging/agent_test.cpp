// The log shipping agent against a real HTTP server that plays the log server: what is
// followed, what each post carries, and the retry pattern while the server refuses lines.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "centralLogging/agent.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = platform::httpserver;
using namespace centralLogging;
using Clock = std::chrono::steady_clock;

// Plays the log server: records each post; answers FAIL while `refuse` is set.
struct FakeLogServer {
  struct Post {
    Message m;
    Clock::time_point at;
    bool accepted;  // answered OK
  };
  std::mutex mu;
  std::vector<Post> posts;
  std::atomic<bool> refuse{false};
  std::atomic<bool> notJson{false};
  hs::Server server{[this](hs::ResponseWriter& w, hs::Request& r) {
    auto body = r.ReadAll();
    Message m;
    EXPECT_EQ(r.url.Path, "/log");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(platform::json::Unmarshal(*body, m));
    EXPECT_EQ(body->back(), '\n');
    // The answer is decided with the post recorded, so a test that flips `refuse` sees each
    // post with the answer it got.
    bool refused = refuse;
    {
      std::lock_guard lk(mu);
      posts.push_back({m, Clock::now(), !notJson && !refused});
    }
    if (notJson) {
      (void)w.Write("<html>bad gateway</html>");
    } else if (refused) {
      (void)w.Write("{\"status\":\"FAIL\",\"body\":null,\"message\":\"disk full\"}\n");
    } else {
      (void)w.Write("{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n");
    }
  }};
  std::string url;
  FakeLogServer() {
    auto port = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(port);
    EXPECT_TRUE(server.Start());
    url = "http://127.0.0.1:" + std::to_string(*port);
  }
  std::vector<Post> Posts() {
    std::lock_guard lk(mu);
    return posts;
  }
  std::vector<std::string> Contents() {
    std::vector<std::string> out;
    for (auto& p : Posts()) out.push_back(p.m.Content);
    return out;
  }
  bool WaitPosts(size_t n) {
    return testsupport::Eventually([&] { return Posts().size() >= n; });
  }
};

// Copies what is written to standard error (where the agent's log lines go) while it is
// alive, so a test can wait for the agent to have logged something instead of guessing how
// long that takes on a loaded machine. Everything still reaches the real standard error.
class StderrTap {
 public:
  StderrTap() {
    sevlog::Flush();  // earlier lines stay out
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(p[1], 2);
    ::close(p[1]);
    reader_ = std::thread([this, rd = p[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(rd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        (void)!::write(saved_, buf, size_t(n));
        std::lock_guard lk(mu_);
        text_.append(buf, size_t(n));
      }
      ::close(rd);
    });
  }
  ~StderrTap() {
    sevlog::Flush();
    ::dup2(saved_, 2);  // closes the pipe's last writing end: the reader sees its end
    reader_.join();
    ::close(saved_);
  }
  size_t Count(std::string_view what) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + what.size())) ++n;
    return n;
  }

 private:
  int saved_ = -1;
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

std::shared_ptr<http_clients::BaseHttpClient> Plain() {
  return std::make_shared<http_clients::PlainHttpClient>(platform::httpclient::TransportOptions{},
                                                         platform::Duration(std::chrono::seconds(5)));
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

AgentTimings Fast() {
  AgentTimings t;
  t.resendInterval = std::chrono::milliseconds(300);
  t.pausedRetryInterval = std::chrono::milliseconds(20);
  t.pausedRetries = 10;  // a refused line is held 200 ms
  t.pollInterval = std::chrono::milliseconds(20);
  return t;
}

TEST(LogAgent, FollowsOnlyTheInfoLinkAndPostsEachLine) {
  testproc::TempDir tmp;
  FakeLogServer srv;
  // A regular file, a sub-directory, the INFO link, other severities' links, a hidden link.
  testproc::WriteFile(tmp / "prog.host.user.log.INFO.1", "info one\n");
  testproc::WriteFile(tmp / "prog.host.user.log.WARNING.1", "warn one\n");
  testproc::WriteFile(tmp / "plain.txt", "plain\n");
  fs::create_directory(tmp / "sub");
  fs::create_symlink("prog.host.user.log.INFO.1", tmp / "prog.INFO");
  fs::create_symlink("prog.host.user.log.WARNING.1", tmp / "prog.WARNING");
  fs::create_symlink("prog.host.user.log.INFO.1", tmp / ".prog.INFO");
  auto sender = std::make_shared<RestSender>([&] { return srv.url; }, "controller", Plain());
  auto agent = NewLogAgent(sender, tmp.path, Fast());
  agent->followName = "prog.INFO";
  ASSERT_TRUE(agent->Run());
  ASSERT_TRUE(srv.WaitPosts(1));
  Append(tmp / "prog.host.user.log.INFO.1", "info two <&>\npartial");
  ASSERT_TRUE(srv.WaitPosts(2));
  // The levelled log moves on to a new file: the old one is read to its end first.
  Append(tmp / "prog.host.user.log.INFO.1", " line\n");
  testproc::WriteFile(tmp / "prog.host.user.log.INFO.2", "info three\n");
  fs::remove(tmp / "prog.INFO");
  fs::create_symlink("prog.host.user.log.INFO.2", tmp / "prog.INFO");
  ASSERT_TRUE(srv.WaitPosts(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(srv.Contents(), (std::vector<std::string>{"info one", "info two <&>", "partial line", "info three"}));
  char host[256] = {};
  gethostname(host, sizeof host);
  for (auto& p : srv.Posts()) {
    EXPECT_EQ(p.m.Service, "controller");
    EXPECT_EQ(p.m.MachineName, host);
    EXPECT_EQ(p.m.Host, "");
  }
}

TEST(LogAgent, WhileTheServerRefusesTheLineIsResentAndOthersAreHeldThenDropped) {
  testproc::TempDir tmp;
  FakeLogServer srv;
  testproc::WriteFile(tmp / "f", "");
  fs::create_symlink("f", tmp / "p.INFO");
  auto sender = std::make_shared<RestSender>([&] { return srv.url; }, "controller", Plain());
  AgentTimings t = Fast();
  t.pausedRetries = 25;  // a refused line is held 500 ms
  StderrTap log;
  auto agent = NewLogAgent(sender, tmp.path, t);
  agent->followName = "p.INFO";
  ASSERT_TRUE(agent->Run());
  srv.refuse = true;
  Append(tmp / "f", "first\n");
  ASSERT_TRUE(srv.WaitPosts(4));  // first try, at once again, then every 300 ms
  EXPECT_EQ(log.Count("Client is paused"), 0u);  // "first" was taken before the refusal
  Append(tmp / "f", "dropped\n");  // offered while paused, then once per retry, then lost
  // The server accepts again only once the line was given up: its first offer and every
  // retry are logged as refused (on a loaded machine the retries can take far longer than
  // their 500 ms, and a retry after the agent resumed would be taken).
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Count("Client is paused") >= 26u; }));
  srv.refuse = false;
  // Waits for the resend that was accepted (a resend already on its way may still be refused).
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto p = srv.Posts();
    return !p.empty() && p.back().accepted;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the wait after the successful resend
  // Counted before the line is written: the agent may post it before this thread runs again.
  size_t before = srv.Posts().size();
  Append(tmp / "f", "after\n");
  ASSERT_TRUE(srv.WaitPosts(before + 1));
  auto posts = srv.Posts();
  std::vector<Clock::duration> gaps;
  size_t firsts = 0;
  for (size_t i = 0; i < posts.size(); ++i) {
    if (posts[i].m.Content == "first") ++firsts;
    if (i > 0 && posts[i].m.Content == "first") gaps.push_back(posts[i].at - posts[i - 1].at);
  }
  EXPECT_GE(firsts, 4u);
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_LT(gaps[0], std::chrono::milliseconds(250));  // the first resend follows at once, not after 300 ms
  for (size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], std::chrono::milliseconds(280)) << i;
    EXPECT_LT(gaps[i], std::chrono::milliseconds(1500)) << i;
  }
  auto contents = srv.Contents();
  EXPECT_EQ(std::count(contents.begin(), contents.end(), "dropped"), 0);
  EXPECT_EQ(contents.back(), "after");
}

TEST(RestSender, ARefusalCarriesTheServersMessage) {
  FakeLogServer srv;
  RestSender s([&] { return srv.url; }, "svc", Plain());
  Message m;
  m.Content = "x";
  m.Host = "kept";
  ASSERT_TRUE(s.Send(m));
  srv.refuse = true;
  auto r = s.Send(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kLogServerError));
  EXPECT_EQ(r.error().text(), "disk full");
  srv.notJson = true;
  r = s.Send(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "");
  EXPECT_EQ(srv.Posts()[0].m.Host, "kept");
  EXPECT_EQ(srv.Posts()[0].m.Service, "svc");
  RestSender down([] { return std::string("http://127.0.0.1:1"); }, "svc", Plain());
  EXPECT_FALSE(down.Send(m));
}

TEST(MessagesClient, StoppedDropsAndPausedRefuses) {
  struct Never : MessageSender {
    platform::Status Send(const Message&) override { return platform::fail("down"); }
  };
  auto c = std::make_shared<MessagesClient>(std::make_shared<Never>(), 100, Fast());
  auto r = c->NewMessage(Message{});
  ASSERT_FALSE(r);  // not started: not running
  EXPECT_TRUE(r.error().is(kClientPausedError));
  EXPECT_EQ(r.error().text(), "Client is paused");
  std::thread t([&] { (void)c->Start(); });
  while (!c->Running()) std::this_thread::yield();
  ASSERT_TRUE(c->NewMessage(Message{}));
  while (c->Running()) std::this_thread::yield();  // the send failed: paused
  EXPECT_FALSE(c->NewMessage(Message{}));
  c->Stop();
  t.join();
  EXPECT_TRUE(c->NewMessage(Message{}));  // stopped: silently dropped
}

}  // namespace
