// The HTTP front: the main router with its mounts and middleware chains, the separate queue
// listener, and the web handlers of the dashboard, the administration application and the
// agent package.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/httpserver/request.hpp"
#include "platform/httpserver/response_writer.hpp"

namespace cent_common {
class DAO;
}
namespace kovaqueue {
class HTTPQueueManager;
}
namespace controller {
class Controller;
}

namespace controllermain {

// Builds the routers and serves them; never returns (a listener that fails ends the process
// with status 255, a stop ends it with status 0).
[[noreturn]] void startHTTPServer(std::shared_ptr<controller::Controller> ctl, std::shared_ptr<cent_common::DAO> dao,
                                  std::shared_ptr<kovaqueue::HTTPQueueManager> queueManager);

// Collects the dashboard's file paths (depth-first, names in order) into pushPaths.
void walkRoutes();
// The paths walkRoutes collected.
const std::vector<std::string>& PushPaths();

void handleFrontend(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
void handleAdminFrontend(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
void handlePackages(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);

}  // namespace controllermain
