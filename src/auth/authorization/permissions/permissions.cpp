/*
 * Decides whether a request may go on, by matching its route's name against the permissions that
 * the user's groups hold. RegisterPermissions walks a router and publishes a new immutable
 * snapshot of the named routes; Check finds the request's permission in that snapshot and asks the
 * process-wide GroupController about one group after another until one holds it. The controller
 * sits behind g_mu and the snapshot in g_registered, so the two change independently. Routes must
 * be registered before their permissions count: until then Check lets through every request that
 * has a user.
 */
#include "auth/authorization/permissions/permissions.hpp"

#include <set>
#include <shared_mutex>

#include "auth/authorization/permissions/backends/backends.hpp"
#include "platform/readmostly/read_mostly.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authorization::permissions {

namespace {

// One published state: list keeps registration order, and names answers membership without a scan.
// A name registered by two calls is in list twice but in names once.
struct Registered {
  std::vector<Permission> list;
  std::set<std::string> names;
};

std::shared_mutex g_mu;  // guards g_groups
// Read by the check of every request, replaced when routes register.
platform::readmostly::ReadMostly<std::shared_ptr<const Registered>> g_registered{std::make_shared<const Registered>()};
std::shared_ptr<GroupController> g_groups;

std::shared_ptr<const Registered> registered() { return g_registered.Get(); }

// Whether a template matches the path: literal text equal, each {variable} one non-empty
// segment; a template also covers every path that continues it after a "/" (prefix routes
// serve those).
bool templateMatches(std::string_view tpl, std::string_view path) {
  size_t i = 0, j = 0;
  while (i < tpl.size()) {
    if (tpl[i] == '{') {
      size_t close = tpl.find('}', i);
      if (close == std::string_view::npos) return false;
      // A variable takes the text up to the next slash, whatever stands between its braces: for
      // /api/{id}/x and /api/7/x, j moves from 5 to 6 and i from 5 to 9. An empty segment, as in
      // /api//x, does not match.
      size_t end = path.find('/', j);
      if (end == std::string_view::npos) end = path.size();
      if (end == j) return false;
      j = end;
      i = close + 1;
      continue;
    }
    if (j >= path.size() || path[j] != tpl[i]) return false;
    ++i;
    ++j;
  }
  // Here /api covers /api/7 but not /apis; a template ending in a slash covers whatever follows
  // it.
  return j == path.size() || path[j] == '/' || (!tpl.empty() && tpl.back() == '/');
}

// The name of the request's permission, or empty when it has none.
std::string requestPermission(const platform::httpserver::Request& req, const Registered& reg) {
  if (const platform::router::Route* route = platform::router::CurrentRoute(req)) {
    const std::string& name = route->GetName();
    // An unregistered name yields empty, which Check treats as needing no permission.
    return reg.names.contains(name) ? name : std::string();
  }
  // Outside a routed request: the first registered permission whose template covers the path.
  for (auto& p : reg.list)
    if (templateMatches(p.Route, req.url.Path)) return p.Name;
  return {};
}

// Whether one of the user's groups holds the permission; lookup failures grant nothing.
bool groupsHold(const auth::User& user, const std::string& permission) {
  auto gc = GetGroupController();
  if (!gc) return false;
  for (auto& name : user.Groups) {
    auto held = gc->GroupHolds(name, permission);
    // One failed lookup does not hide a grant from a later group.
    if (!held) {
      sevlog::Errorf("Failed getting group %s: %s", name, held.error().text());
      continue;
    }
    if (*held) return true;
  }
  return false;
}

}  // namespace

void SetGroupController(std::shared_ptr<GroupController> gc) {
  std::unique_lock lk(g_mu);
  g_groups = std::move(gc);
}

std::shared_ptr<GroupController> GetGroupController() {
  // The caller gets its own reference, so a controller replaced meanwhile lives until its users
  // are done.
  std::shared_lock lk(g_mu);
  return g_groups;
}

std::shared_ptr<GroupController> InitAuthorizationForController(std::shared_ptr<cent_common::DAO> dao) {
  auto gc = NewGroupController(std::make_shared<backends::DBBackend>(std::move(dao)));
  SetGroupController(gc);
  return GetGroupController();
}

void RegisterPermissions(platform::router::Router& router, const std::vector<std::string>& ignorePrefix) {
  std::vector<Permission> added;
  std::set<std::string> seen;
  (void)router.Walk([&](platform::router::Route& route, platform::router::Router&,
                        const std::vector<platform::router::Route*>&) -> platform::Status {
    auto methods = route.GetMethods();
    if (!methods || methods->empty()) return {};
    auto tpl = route.GetPathTemplate();
    if (!tpl) return platform::fail("route without a path template");  // ends the walk
    for (auto& p : ignorePrefix)
      if (tpl->rfind(p, 0) == 0) return {};
    const std::string& name = route.GetName();
    // The first route with a name supplies the path and method; later ones in this walk add
    // nothing.
    if (name.empty() || seen.contains(name)) return {};
    seen.insert(name);
    added.push_back(Permission{name, *tpl, methods->front(), {}});
    return {};
  });
  g_registered.Update([&](std::shared_ptr<const Registered>& cur) {
    // Readers may still hold the old snapshot, so a copy is changed and swapped in.
    auto next = std::make_shared<Registered>(*cur);
    for (auto& p : added) {
      // Must come before the push_back, which moves p.
      next->names.insert(p.Name);
      next->list.push_back(std::move(p));
    }
    cur = std::move(next);
  });
}

std::vector<Permission> RegisteredPermissions() { return registered()->list; }

void ResetPermissionsForTest() { g_registered.Set(std::make_shared<const Registered>()); }

bool Check(const platform::httpserver::Request& req) {
  auto user = auth::UserFromContext(req);
  // Comes first: without a user, even a route that has no permission is refused.
  if (!user) return false;
  if (user->IsSuperUser()) return true;
  // This thread's copy of the list: nothing below reads it again.
  std::string perm = requestPermission(req, *g_registered.Read());
  if (perm.empty()) return true;
  if (user->Groups.empty()) return false;
  return groupsHold(*user, perm);
}

bool HasPermission(const auth::User& user, const std::string& permissionName) {
  if (!registered()->names.contains(permissionName)) return true;
  return groupsHold(user, permissionName);
}

platform::Result<std::optional<std::map<std::string, Permission>>> UserPermissions(
    const platform::httpserver::Request& req) {
  using Out = std::optional<std::map<std::string, Permission>>;
  auto user = auth::UserFromContext(req);
  // No user gives an empty optional; a user without permissions gets an empty map.
  if (!user) return Out();
  auto reg = registered();
  std::map<std::string, Permission> out;
  if (user->IsSuperUser()) {
    for (auto& p : reg->list) out.emplace(p.Name, p);
    return Out(std::move(out));
  }
  auto gc = GetGroupController();
  for (auto& name : user->Groups) {
    if (!gc) break;
    auto g = gc->Get(name);
    // Fails the whole call, where groupsHold would log the error and go on.
    if (!g) return platform::fail(g.error());
    if (!*g) continue;
    for (auto& pn : (*g)->Permissions) {
      if (out.contains(pn)) continue;
      // Takes the first registered entry with this name; a name that no registered route carries
      // is left out.
      for (auto& p : reg->list)
        if (p.Name == pn) {
          out.emplace(pn, p);
          break;
        }
    }
  }
  return Out(std::move(out));
}

}  // namespace auth::authorization::permissions
