// Authorization by permission groups. Every named route of the routers put under
// authorization is a permission named like the route; a group holds permission names; a
// request is allowed for the super user, on a route without a registered permission, or when
// one of the user's groups holds the route's permission. The permission covers every method
// and path of every route that carries its name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/authorization/permissions/backend/backend.hpp"
#include "auth/authorization/permissions/types/types.hpp"
#include "auth/user.hpp"
#include "platform/router/router.hpp"

namespace auth::authorization::permissions {

using types::Group;
using types::Permission;

// Validation error of the group controller.
KOVA_ERROR_KIND(kPermissionsError, "PermissionsError");

// Groups with an in-memory cache, reloaded on every change the store reports and after each of
// this controller's own writes. A group missing from the cache is read from the store.
class GroupController {
 public:
  explicit GroupController(std::shared_ptr<backend::Backend> backend);
  ~GroupController();  // stops the change listener
  GroupController(const GroupController&) = delete;
  GroupController& operator=(const GroupController&) = delete;

  platform::Result<std::vector<Group>> List();
  platform::Result<std::optional<Group>> Get(const std::string& name);
  // Whether the group (looked up as Get does) holds the permission; a missing group holds
  // none. The cached group is read in place: the check of every request copies nothing.
  platform::Result<bool> GroupHolds(const std::string& name, const std::string& permission);
  platform::Status Set(Group group);
  platform::Status Delete(const std::string& name);
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> Watch() { return backend->Watch(); }

  // Loads the cache from the store; on error the cache is left as it was.
  platform::Status LoadCache();
  // Starts the change listener (once).
  void StartListener();
  // Number of cache reloads done by the listener (tests).
  uint64_t Reloads() const;
  const std::shared_ptr<backend::Backend>& Backend() const { return backend; }

 private:
  void reloadAfterWrite();
  std::shared_ptr<backend::Backend> backend;
  std::mutex loadMu_;  // held across a whole load, read and publication
  // Shared by the readers of the cache (every checked request); taken alone to replace it.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::map<std::string, Group>> cache;  // null: unloaded
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> events_;
  std::thread listener_;
  std::atomic<uint64_t> reloads_{0};
};

// Creates the controller, loads its cache (a failure leaves it unloaded) and starts its
// change listener.
std::shared_ptr<GroupController> NewGroupController(std::shared_ptr<backend::Backend> backend);

// The process-wide group controller that the checks ask.
void SetGroupController(std::shared_ptr<GroupController> gc);
std::shared_ptr<GroupController> GetGroupController();

// A DBBackend group controller over the store, made the process-wide one.
std::shared_ptr<GroupController> InitAuthorizationForController(std::shared_ptr<cent_common::DAO> dao);

// Adds a permission for every named route of the router (and its subrouters) whose full
// template does not begin with an ignored prefix, once per name in this call.
void RegisterPermissions(platform::router::Router& router, const std::vector<std::string>& ignorePrefix);
// The registered list in registration order.
std::vector<Permission> RegisteredPermissions();
// Empties the registered list (tests).
void ResetPermissionsForTest();

bool Check(const platform::httpserver::Request& req);
bool HasPermission(const auth::User& user, const std::string& permissionName);
// The permissions the request's user holds, by name; none without a user.
platform::Result<std::optional<std::map<std::string, Permission>>> UserPermissions(
    const platform::httpserver::Request& req);

}  // namespace auth::authorization::permissions
