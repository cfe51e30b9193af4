// The permission administration API: list the permissions, read, create, replace and delete
// permission groups.
#pragma once

#include <memory>

#include "auth/authorization/permissions/permissions.hpp"
#include "platform/router/router.hpp"

namespace auth::authorization {

class PermissionInterface {
 public:
  explicit PermissionInterface(std::shared_ptr<permissions::GroupController> controller)
      : controller(std::move(controller)) {}

  // Routes below the router it is given (mounted at /admin): "/v1/api/permission" and
  // "/v1/api/permission/group".
  void RegisterRoutes(platform::router::Router& router);

  void ListPermissions(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void GetGroups(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void SetGroup(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);
  void DeleteGroup(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);

 private:
  std::shared_ptr<permissions::GroupController> controller;
};

}  // namespace auth::authorization
