// QueueAPI: the node agents' HTTP protocol of the queue. Nine routes under the mount point,
// JSON bodies carrying payload texts, answers in the envelope {"status","message","body"}.
#pragma once

#include <memory>
#include <string>

#include "kovaqueue/manager.hpp"
#include "platform/router/router.hpp"

namespace kovaqueue {

class QueueAPI {
 public:
  // The largest request body of a queue route (2 MiB), refused with 413 before it is read.
  // The store takes requests up to 1.5 MiB; a task travels as base64 text in the JSON body,
  // a third longer than what is stored, so every storable task fits.
  static constexpr uint64_t kMaxBodyBytes = uint64_t(2) << 20;

  explicit QueueAPI(std::shared_ptr<HTTPQueueManager> manager) : queueManager(std::move(manager)) {}

  // Registers the nine routes, in their matching order, on the router (the "/queue" mount).
  void RegisterRoutes(platform::router::Router& router);

  void handleInspect(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleStatus(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleReserve(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleExtendTimeout(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleGet(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleDone(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleRelease(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handlePost(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleQuery(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);

 private:
  std::shared_ptr<HTTPQueueManager> queueManager;
};

}  // namespace kovaqueue
