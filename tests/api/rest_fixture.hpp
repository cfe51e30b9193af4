// The REST API served over real HTTP in the test's process: a real etcd, a controller with its
// workers, the Go test registry holding template "tmpl", the queue API beside "/api" for the
// simulated Go node agents, and the REST routes wrapped as the front wraps them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/controller_api.hpp"
#include "auth/authorization/permissions/permissions.hpp"
#include "kovaqueue/api.hpp"
#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "road_support.hpp"
#include "support/child_process.hpp"
#include "support/http_do.hpp"
#include "support/proc.hpp"

namespace resttest {

using controllertest::Seconds;
using nlohmann::json;

struct Answer {
  int code = 0;
  std::string body;
  platform::httpclient::Header headers;
  json j;  // the body as JSON (null when it is none)
};

class RestTest : public controllertest::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    Serve();
  }
  void TearDown() override {
    CheckShapes();
    StopServing();
    RoadTest::TearDown();
  }

  // A controller (workers running) and the routes over it.
  void Serve(controller::Config cfg = {}) {
    cfg.LocalRegistryAddress = cfg.LocalRegistryAddress.empty() ? registry_->Address() : cfg.LocalRegistryAddress;
    cfg.RemoteRegistryAddress = registry_->Address();
    cfg.Version = "9.9.9";
    // One controller's workers at a time; its queue first, so a waiting worker returns at once.
    if (ctl_) {
      manager_->Stop();
      ctl_->Stop();
    }
    manager_ = Manager();
    ctl_ = Make(cfg, manager_);
    ASSERT_TRUE(ctl_);
    ctl_->Listen();
    router_ = std::make_unique<platform::router::Router>();
    api_ = std::make_unique<api::ControllerApiV1>(ctl_, "9.9.9", threshold_);
    auto& sub = router_->PathPrefix("/api").Subrouter();
    sub.Use(middleware::jsonHandler);
    api_->RegisterRoutes(sub);
    auto& queue = router_->PathPrefix("/queue").Subrouter();
    queueAPI_ = std::make_unique<kovaqueue::QueueAPI>(manager_);
    queueAPI_->RegisterRoutes(queue);
    middleware::Chain chain;
    chain.Append(middleware::recoverHandler);
    if (withAuth_) {
      // As the front does with enable-auth and enable-controller-authorization.
      auth::authorization::permissions::ResetPermissionsForTest();
      auth::authorization::permissions::RegisterPermissions(sub, {});
      chain.Append(middleware::authHandler).Append(middleware::authorizationHandler);
    }
    chain.RegisterAllRoutesToMiddleware(sub, {});
    platform::httpserver::ServerOptions opts;
    auto* r = router_.get();
    opts.route_body_limit = [r](platform::httpserver::Request& q) { return r->RouteBodyLimit(q); };
    server_ = std::make_unique<platform::httpserver::Server>(router_->AsHandler(), opts);
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    ASSERT_TRUE(server_->Start());
    url_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void StopServing() {
    if (server_) server_->Stop();
    server_.reset();
    api_.reset();
    queueAPI_.reset();
    router_.reset();
  }

  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& auth = "") {
    platform::httpclient::Request r;
    r.Method = method;
    r.URL = url_ + "/api" + path;
    if (!auth.empty()) r.Headers.Set("Authorization", auth);
    if (!body.empty()) {
      r.Headers.Set("Content-Type", "application/json");
      r.Body = body;
    }
    auto a = client_.Do(r);
    Answer out;
    if (!a) return out;
    out.code = a->StatusCode;
    out.body = a->Body;
    out.headers = a->Headers;
    out.j = json::parse(a->Body, nullptr, false);
    if (out.j.is_discarded()) out.j = nullptr;
    return out;
  }

  // Records an answer whose bytes must be what Go's encoding/json writes when it reads the
  // answer into the REST envelope with the body kind's record (tests/peers/jsonrecords, "rest")
  // and writes it again: member order, types, [] against null, members left out.
  void Shape(const std::string& kind, const Answer& a) { shapes_.push_back({kind, a.body}); }
  void CheckShapes() {
    if (shapes_.empty()) return;
    static const std::string bin = peers::BuildGoPeer("jsonrecords");
    std::string in;
    for (auto& [kind, body] : shapes_) {
      EXPECT_TRUE(!body.empty() && body.back() == '\n') << kind << ": " << body;
      in += kind + "\t" + body.substr(0, body.size() - 1) + "\n";
    }
    const std::string file = dir_ + "/shapes.in";
    testproc::WriteFile(file, in);
    auto r = testsupport::Run("'" + bin + "' rest < '" + file + "'");
    std::vector<std::string> lines;
    std::istringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), shapes_.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i] + "\n", shapes_[i].second) << "kind " << shapes_[i].first;
    shapes_.clear();
  }

  // The instance ids a start answered.
  std::vector<std::string> Ids(const Answer& a) {
    std::vector<std::string> ids;
    if (a.j.is_object() && a.j.contains("body") && a.j["body"].is_array())
      for (auto& v : a.j["body"]) ids.push_back(v.get<std::string>());
    return ids;
  }

  std::vector<std::pair<std::string, std::string>> shapes_;
  double threshold_ = 0;
  bool withAuth_ = false;
  std::shared_ptr<kovaqueue::HTTPQueueManager> manager_;
  std::shared_ptr<controller::Controller> ctl_;
  std::unique_ptr<platform::router::Router> router_;
  std::unique_ptr<api::ControllerApiV1> api_;
  std::unique_ptr<kovaqueue::QueueAPI> queueAPI_;
  std::unique_ptr<platform::httpserver::Server> server_;
  std::string url_;
  platform::httpclient::Client client_{platform::httpclient::TransportOptions{}, Seconds(30)};
};

}  // namespace resttest
