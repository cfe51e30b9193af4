// The hand/shake routes, POST /v1/hand ("tap_hand") and POST /v1/shake ("tap_shake") below
// the router they are given (mounted at "/tap"). They take no authentication and answer
// errors as plain texts ("Bad Request", "Key Expired", "Internal Server Error").
#pragma once

#include <memory>
#include <string>

#include "platform/router/router.hpp"
#include "tap/tap.hpp"

namespace tap {

// Request and answer bodies.
struct HandReqPayload {
  std::string Id;
};
struct ShakeReqPayload {
  std::string Id;
  std::string Secret;
};

// The identifier rule of the routes: non-empty ASCII letters, digits and hyphens.
bool ValidID(const std::string& id);

class tapAPIV1 {
 public:
  explicit tapAPIV1(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  void RegisterRoutes(platform::router::Router& router);
  void handleHand(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleShake(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);

 private:
  std::shared_ptr<Manager> manager_;
  std::string version_ = "v1";
};

}  // namespace tap

KOVA_DECLARE_TYPE(tap::HandReqPayload);
KOVA_DECLARE_TYPE(tap::ShakeReqPayload);
