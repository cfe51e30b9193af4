// The registry's log server: receives log lines (POST /log) and events (POST /log/event) for
// the log-and-file store, lists the services with logs (GET /log), streams a service's current
// log live as server-sent events (GET /log?service=S), serves a service's files as a tar.gz
// archive (GET /log/archive?service=S) and the live viewer page (GET /log/streamer).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "centralLogging/messages.hpp"
#include "platform/httpserver/response_writer.hpp"
#include "platform/router/router.hpp"
#include "registry/fileslogsloader/contract/logs_and_files.hpp"

namespace registry::log_server {

using Backend = registry::fileslogsloader::LogServerBackend;
using centralLogging::Event;
using centralLogging::Message;
using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// One server-sent event.
struct EventMessage {
  int64_t Id = -1;
  std::string Data;
  std::string Event;
};

// Writes server-sent events to a response, each flushed at once.
class MessageFlusher {
 public:
  explicit MessageFlusher(ResponseWriter& w) : writer(w) {}
  // False once the client can no longer be written to.
  bool Send(const EventMessage& message);
  bool SendString(const std::string& text) { return Send(EventMessage{0, text, ""}); }

 private:
  ResponseWriter& writer;
};

class LogServer {
 public:
  explicit LogServer(std::shared_ptr<Backend> backend) : server(std::move(backend)) {}
  void RegisterRoutes(platform::router::Router& router);

  void HandleIncomingMessage(ResponseWriter& w, Request& r);
  void handleEvent(ResponseWriter& w, Request& r);
  void HandleLogOutput(ResponseWriter& w, Request& r);
  void handleGetArchive(ResponseWriter& w, Request& r);
  void handleView(ResponseWriter& w, Request& r);
  void handleOptions(ResponseWriter& w, Request& r);

  // Live streams being served now.
  int ActiveStreams() const { return streams.load(); }

 private:
  void streamLog(ResponseWriter& w, Request& r, const std::string& service);

  std::shared_ptr<Backend> server;
  std::atomic<int> streams{0};
};

}  // namespace registry::log_server
