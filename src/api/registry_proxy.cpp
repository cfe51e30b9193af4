// The registry's revert, file and log routes reached through the controller.
#include "api/controller_api.hpp"
#include "api/handler_util.hpp"
#include "sevlog/sevlog.hpp"

namespace api {

// Not served yet: the controller has no reverse proxy to the registry so far.
void ControllerApiV1::handleRegistryRevertProxy(ResponseWriter& w, Request&) {
  WriteFail(w, 501, "Not implemented");
}

void ControllerApiV1::handleRegistryFilesProxy(ResponseWriter& w, Request&) {
  WriteFail(w, 501, "Not implemented");
}

}  // namespace api
