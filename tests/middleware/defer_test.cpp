// The front's wrappers around handlers that defer their answers, on a real server with curl:
// what the wrappers set before the handler ran goes out with the later answer, and a fault
// after the hand-over neither loses the answer nor writes a second one.
#include <utility>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/server.hpp"
#include "support/log_capture.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
using hs::Request;
using hs::ResponseWriter;

class DeferredWrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    middleware::AuthServices s;
    s.authenticate = [](Request& r) {
      middleware::AuthOutcome o;
      if (r.header.Get("Authorization") == "Bearer good") {
        o.accepted = true;
        o.user = std::string("good");
        o.user_text = "good";
      } else {
        o.error = platform::Error("bad token");
      }
      return o;
    };
    s.check = [](Request&) { return true; };
    middleware::SetAuthServices(s);

    auto& api = root_.PathPrefix("/api").Subrouter();
    api.Use(middleware::jsonHandler);
    // Hands its answer to the finisher thread.
    api.HandleFunc("/v1/wait", [this](ResponseWriter& w, Request& r) {
      auto d = w.Defer();
      ASSERT_NE(d, nullptr);
      auto u = r.ValueAs<std::string>(middleware::kUserKey);
      std::lock_guard lk(mu_);
      user_ = u ? *u : "";
      parked_.push_back(std::move(d));
      cv_.notify_all();
    });
    // Hands its answer over, then faults.
    api.HandleFunc("/v1/wait-fault", [this](ResponseWriter& w, Request&) {
      auto d = w.Defer();
      {
        std::lock_guard lk(mu_);
        parked_.push_back(std::move(d));
        cv_.notify_all();
      }
      throw std::runtime_error("fault after the hand-over");
    });
    // Defers and faults while it still holds the answer: the dropped answer is a 500.
    api.HandleFunc("/v1/drop-fault", [](ResponseWriter& w, Request&) {
      auto d = w.Defer();
      (void)d->Writer().Write("half");
      throw std::runtime_error("fault holding the answer");
    });
    middleware::Chain c;
    c.Append(middleware::recoverHandler).Append(middleware::corsHandler).Append(middleware::authHandler)
        .Append(middleware::authorizationHandler);
    c.RegisterAllRoutesToMiddleware(root_, {});
    server_ = std::make_unique<hs::Server>(root_.AsHandler());
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(*p);
    finisher_ = std::thread([this] {
      for (;;) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !parked_.empty(); });
        if (parked_.empty()) return;
        auto d = std::move(parked_.front());
        parked_.pop_front();
        lk.unlock();
        d->Writer().WriteHeader(201);
        (void)d->Writer().Write("{\"later\":true}");
        d->Finish();
      }
    });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    finisher_.join();
    server_->Stop();
  }

  testsupport::ProcResult Curl(const std::string& path, const std::string& auth = "Bearer good") {
    return testsupport::Run("curl -s -i -m 20 -H 'Authorization: " + auth + "' " + base_ + path);
  }

  platform::router::Router root_;
  std::unique_ptr<hs::Server> server_;
  std::string base_;
  std::string user_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<hs::DeferredAnswer>> parked_;
  bool stop_ = false;
  std::thread finisher_;
};

TEST_F(DeferredWrappersTest, WrapperHeadersGoWithTheLaterAnswer) {
  auto r = Curl("/api/v1/wait");
  EXPECT_NE(r.out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\n{\"later\":true}")) << r.out;
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(user_, "good");
  }
  // Refused requests never reach the handler and are answered at once.
  auto refused = Curl("/api/v1/wait", "Bearer bad");
  EXPECT_NE(refused.out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << refused.out;
}

TEST_F(DeferredWrappersTest, FaultsAfterDeferring) {
  testsupport::LogCapture log;
  // The answer was handed over before the fault: its owner's answer is the one sent, and the
  // recovery's envelope (written to the handed-over writer) goes nowhere.
  auto handed = Curl("/api/v1/wait-fault");
  EXPECT_NE(handed.out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << handed.out;
  EXPECT_TRUE(handed.out.ends_with("\r\n\r\n{\"later\":true}")) << handed.out;
  // The handler still held the answer: dropped, it answers 500 instead of leaving the client
  // waiting.
  auto dropped = Curl("/api/v1/drop-fault");
  EXPECT_NE(dropped.out.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << dropped.out;
  EXPECT_TRUE(dropped.out.ends_with("\r\n\r\nInternal Server Error\n")) << dropped.out;
  std::string text = log.Take();
  EXPECT_NE(text.find("Recovered in f: fault after the hand-over"), std::string::npos) << text;
  EXPECT_NE(text.find("Recovered in f: fault holding the answer"), std::string::npos) << text;
}

}  // namespace
