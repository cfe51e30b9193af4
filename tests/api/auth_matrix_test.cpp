// The REST routes behind authentication and authorization, walked from the real router so
// every route and method of the table is covered: preflight open to all, no credentials
// refused, a user holding every permission but the route's own refused, a user holding just
// that one (and the super user) let through; unnamed routes open to any authenticated caller.
// userinfo answers exactly the registered names the caller's groups hold.
#include <set>

#include "auth/authentication/authenticator/authenticator.hpp"
#include "auth/authentication/authenticators/sessions/backends/backends.hpp"
#include "auth/authentication/authenticators/sessions/sessions.hpp"
#include "auth/authentication/authenticators/superUser/superUser.hpp"
#include "auth/authentication/services.hpp"
#include "auth/credentials.hpp"
#include "platform/json/json.hpp"
#include "rest_fixture.hpp"

namespace resttest {
namespace {

namespace perms = auth::authorization::permissions;
namespace sessions = auth::authentication::authenticators::sessions;

struct RouteCase {
  std::string method, path, name;
};

class AuthMatrixTest : public RestTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    withAuth_ = true;
    auth::authentication::InstallAuthServices();
    ASSERT_TRUE(auth::authentication::authenticators::superUser::SetToken(kRoot));
    groups_ = perms::InitAuthorizationForController(dao_);
    sessionAuth_ = std::make_shared<sessions::Authenticator>(std::make_shared<sessions::backends::etcdBackend>(dao_),
                                                             Seconds(600));
    auth::authentication::authenticator::GetInstance().Register(sessionAuth_);
    Serve();
  }

  // A session bearer of a user in the given groups.
  std::string User(const std::string& name, std::vector<std::string> groups) {
    auto s = sessionAuth_->Create(auth::User{name, std::move(groups), false});
    EXPECT_TRUE(s);
    if (!s) return "";
    sessions::types::AuthPayload p{name, s->second, s->first};
    return "Bearer " + auth::Base64Encode(*platform::json::Marshal(p) + "\n");
  }

  // Every route of the router with its methods, concrete paths for the prefix routes (the
  // text match also takes "/v1/registry/logs…").
  std::vector<RouteCase> Routes() {
    std::vector<RouteCase> out;
    (void)router_->Walk([&](platform::router::Route& r, platform::router::Router&,
                            const std::vector<platform::router::Route*>&) -> platform::Status {
      auto tpl = r.GetPathTemplate();
      auto methods = r.GetMethods();
      if (!tpl || !methods || !tpl->starts_with("/api/v1")) return {};
      std::vector<std::string> paths = {*tpl};
      if (*tpl == "/api/v1/registry/files") paths = {*tpl, *tpl + "/a/b.txt"};
      if (*tpl == "/api/v1/registry/log") paths = {*tpl, *tpl + "s/x", *tpl + "/stream"};
      for (auto& m : *methods)
        for (auto& p : paths)
          if (m != "OPTIONS" || p == *tpl) out.push_back({m, p, r.GetName()});
      return {};
    });
    return out;
  }

  static inline const std::string kRoot = "rest-matrix-root-token";
  std::shared_ptr<perms::GroupController> groups_;
  std::shared_ptr<sessions::Authenticator> sessionAuth_;
};

TEST_F(AuthMatrixTest, EveryRouteAndMethodNoBypass) {
  auto registered = perms::RegisteredPermissions();
  std::vector<std::string> names;
  for (auto& p : registered) names.push_back(p.Name);
  // One permission per distinct name, in the table's order, the revert proxy's own after
  // "registry_delete", the MAC routes' shared one last.
  const std::vector<std::string> want = {
      "list_vms", "start_vm", "terminate_vm", "update_vm", "save_image", "list_images", "list_nodes", "delete_node",
      "change_node_config", "add_node_to_group", "remove_group_from_node", "create_group", "get_groups",
      "delete_group", "update_group", "registry_list", "registry_delete", "registry_revert", "registry_distribute",
      "registry_distribute_status", "get_registry_disk_info", "change_config", "get_config", "get_registry_files",
      "view_logs", "list_usb_devices", "get_stats", "mac_address"};
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>(want.begin(), want.end()));
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("registry_revert"), at("registry_delete") + 1);

  const std::string root = "Basic " + auth::Base64Encode("admin:" + kRoot);
  auto routes = Routes();
  ASSERT_GT(routes.size(), 40u);
  int bypasses = 0;
  for (auto& rc : routes) {
    std::string path = rc.path.substr(4);  // Do adds "/api"
    std::string what = rc.method + " " + rc.path;
    if (rc.method == "OPTIONS") {
      auto o = Do("OPTIONS", path);
      EXPECT_EQ(o.code, 200) << what;
      continue;
    }
    auto none = Do(rc.method, path);
    EXPECT_EQ(none.code, 401) << what;
    if (none.code != 401) ++bypasses;
    auto super = Do(rc.method, path, "", root);
    EXPECT_NE(super.code, 401) << what;
    EXPECT_NE(super.code, 403) << what;
    // A user holding every permission but this route's.
    std::string others = "others-" + rc.name;
    std::vector<std::string> allBut;
    for (auto& n : names)
      if (n != rc.name) allBut.push_back(n);
    ASSERT_TRUE(groups_->Set(perms::Group{others, allBut}));
    auto lacker = Do(rc.method, path, "", User("lacker", {others}));
    if (rc.name.empty()) {
      EXPECT_NE(lacker.code, 401) << what;
      EXPECT_NE(lacker.code, 403) << what;  // unnamed: any authenticated caller
    } else {
      EXPECT_EQ(lacker.code, 403) << what << " " << lacker.body;
      if (lacker.code != 403) ++bypasses;
      ASSERT_TRUE(groups_->Set(perms::Group{"only-" + rc.name, {rc.name}}));
      auto holder = Do(rc.method, path, "", User("holder", {"only-" + rc.name}));
      EXPECT_NE(holder.code, 401) << what;
      EXPECT_NE(holder.code, 403) << what;
    }
  }
  EXPECT_EQ(bypasses, 0);
}

TEST_F(AuthMatrixTest, UserInfoListsExactlyTheHeldRegisteredNames) {
  ASSERT_TRUE(groups_->Set(perms::Group{"ops", {"list_vms", "mac_address", "no_such_route"}}));
  ASSERT_TRUE(groups_->Set(perms::Group{"viewers", {"list_vms", "get_stats"}}));
  auto a = Do("GET", "/v1/userinfo", "", User("ann", {"ops", "viewers"}));
  ASSERT_EQ(a.code, 200) << a.body;
  Shape("userinfo", a);
  std::set<std::string> got;
  for (auto& n : a.j["body"]) got.insert(n.get<std::string>());
  EXPECT_EQ(got, (std::set<std::string>{"list_vms", "mac_address", "get_stats"}));
  EXPECT_EQ(a.j["body"].size(), 3u);  // each name once

  auto none = Do("GET", "/v1/userinfo", "", User("nobody", {}));
  EXPECT_EQ(none.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");

  auto super = Do("GET", "/v1/userinfo", "", "Basic " + auth::Base64Encode("admin:" + kRoot));
  std::set<std::string> all;
  for (auto& n : super.j["body"]) all.insert(n.get<std::string>());
  std::set<std::string> registered;
  for (auto& p : perms::RegisteredPermissions()) registered.insert(p.Name);
  EXPECT_EQ(all, registered);
  EXPECT_EQ(Do("GET", "/v1/userinfo").code, 401);
}

}  // namespace
}  // namespace resttest
