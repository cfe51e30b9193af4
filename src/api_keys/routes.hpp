// The API-key routes on the router they are given (the controller's "/api", the registry's
// public router): POST, PUT, GET and DELETE of /v1/apikey, named create_api_key,
// update_api_key, get_api_key and delete_api_key (their permission names). Replies use the
// REST envelope.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api_keys/api_keys.hpp"
#include "platform/router/router.hpp"

namespace api_keys {

struct createAPIKeyRequest {
  std::string Id;
  int64_t TTL = 0;
  std::vector<std::string> Groups;
  std::string PublicKey;
};
struct updateAPIKeyRequest {
  std::string Id;
  int64_t TTL = 0;
  std::vector<std::string> Groups;
};
struct deleteAPIKeyRequest {
  std::string Id;
};

class apiKeyV1 {
 public:
  explicit apiKeyV1(std::shared_ptr<ApiKeyManager> manager) : manager_(std::move(manager)) {}
  void RegisterRoutes(platform::router::Router& router);
  void handleCreateAPIKey(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleUpdateAPIKey(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleGetAPIKey(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void handleDeleteAPIKey(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);

 private:
  std::shared_ptr<ApiKeyManager> manager_;
  std::string version_ = "v1";
};

}  // namespace api_keys

KOVA_DECLARE_TYPE(api_keys::createAPIKeyRequest);
KOVA_DECLARE_TYPE(api_keys::updateAPIKeyRequest);
KOVA_DECLARE_TYPE(api_keys::deleteAPIKeyRequest);
