// A node's side of the queue protocol for the node tests: posts reports and replies to the
// queue HTTP API of a real test server and takes the node's requests from its own queue, all
// through a real HTTP client with the record encoding as payload. The server (queue API under
// /queue, the agent package under /pkg) runs in the test process over the test's store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agentpackages/pkgs.hpp"
#include "kovaqueue/api.hpp"
#include "kovaqueue/encoding.hpp"
#include "platform/fileserver/fileserver.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"

namespace controllertest {

class QueueFront {
 public:
  explicit QueueFront(std::shared_ptr<kovaqueue::HTTPQueueManager> manager)
      : api_(std::make_unique<kovaqueue::QueueAPI>(std::move(manager))) {
    api_->RegisterRoutes(router_.PathPrefix("/queue").Subrouter());
    auto files = platform::fileserver::StripPrefix("/pkg", platform::fileserver::FileServer(agentpackages::Pkgs()));
    router_.PathPrefix("/pkg").Methods({"GET"}).HandlerFunc(files);
    server_ = std::make_unique<platform::httpserver::Server>(router_.AsHandler());
    auto port = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(port) << (port ? "" : port.error().text());
    if (port) base_ = "http://127.0.0.1:" + std::to_string(*port);
    EXPECT_TRUE(server_->Start());
  }
  ~QueueFront() { server_->Stop(); }
  const std::string& base() const { return base_; }

 private:
  platform::router::Router router_;
  std::unique_ptr<kovaqueue::QueueAPI> api_;
  std::unique_ptr<platform::httpserver::Server> server_;
  std::string base_;
};

// One agent's HTTP client of the queue.
class AgentClient {
 public:
  explicit AgentClient(std::string base)
      : base_(std::move(base)),
        client_(platform::httpclient::TransportOptions{}, platform::Duration(30 * platform::Duration::Second)) {}

  // Posts a task to the named queue; the answer's status text ("OK" or "FAIL"), or the
  // transport failure.
  std::string Post(const std::string& queue, std::shared_ptr<cent_common::Task> task) {
    auto payload = kovaqueue::Encode(task);
    if (!payload) return "encode: " + payload.error().text();
    nlohmann::json body = {{"task", *payload}, {"ttl", 0}};
    auto r = client_.Post(base_ + "/queue/v1/" + queue + "/task", "application/json", body.dump());
    if (!r) return "transport: " + r.error().text();
    return nlohmann::json::parse(r->Body).value("status", "");
  }

  struct Taken {
    std::shared_ptr<cent_common::Task> task;
    std::string id;
  };
  // Reserves the next task of the queue, waiting up to the queue's wait time.
  std::optional<Taken> Reserve(const std::string& queue, platform::Duration reservation) {
    nlohmann::json body = {{"timeout", reservation.ns}};
    auto r = client_.Post(base_ + "/queue/v1/" + queue, "application/json", body.dump());
    if (!r || r->StatusCode != 200) return std::nullopt;
    auto j = nlohmann::json::parse(r->Body, nullptr, false);
    if (!j.is_object() || j.value("status", "") != "OK" || !j.contains("body")) return std::nullopt;
    std::string text = j["body"].value("task", "");
    if (text.empty()) return std::nullopt;
    auto task = kovaqueue::Decode(text);
    if (!task) return std::nullopt;
    return Taken{*task, j["body"].value("id", "")};
  }
  bool Done(const std::string& queue, const std::string& id) {
    nlohmann::json body = {{"id", id}};
    platform::httpclient::Request req;
    req.Method = "DELETE";
    req.URL = base_ + "/queue/v1/" + queue;
    req.Body = body.dump();
    req.Headers.Set("Content-Type", "application/json");
    auto r = client_.Do(req);
    return r && r->StatusCode == 200 && nlohmann::json::parse(r->Body).value("status", "") == "OK";
  }
  std::optional<std::string> Download(const std::string& path) {
    auto r = client_.Get(base_ + path);
    if (!r || r->StatusCode != 200) return std::nullopt;
    return r->Body;
  }

 private:
  std::string base_;
  platform::httpclient::Client client_;
};

}  // namespace controllertest
