// The permission administration routes and the REST envelope, called through a router with
// groups in real files.
#include <gtest/gtest.h>

#include "api_envelope/standard_response.hpp"
#include "auth/authorization/permission_interface.hpp"
#include "auth/authorization/permissions/backends/backends.hpp"
#include "platform/httpserver/recorder.hpp"
#include "support/etcd_fixture.hpp"

namespace {

namespace perms = auth::authorization::permissions;
using platform::httpserver::Request;
using platform::httpserver::ResponseRecorder;

// A router with the permission routes mounted below /admin and a group store in a directory of its
// own. The member order matters: groups needs dir, and iface needs groups, when they are
// initialized. The destructor removes the directory while the other members still exist.
struct Admin {
  std::string dir = testsupport::MakeTempDir("auth-routes");
  std::shared_ptr<perms::GroupController> groups =
      perms::NewGroupController(std::make_shared<perms::backends::FileBackend>(dir + "/groups"));
  auth::authorization::PermissionInterface iface{groups};
  platform::router::Router root;
  Admin() {
    auto& admin = root.PathPrefix("/admin").Subrouter();
    iface.RegisterRoutes(admin);
    perms::RegisterPermissions(admin, {});
  }
  ~Admin() { testsupport::RemoveTree(dir); }
  // Runs one request through the router straight into a recorder, with no socket. The target must
  // be a valid request URI, as the parse result is dereferenced unchecked.
  ResponseRecorder Call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request r;
    r.method = method;
    r.url = *platform::httpserver::ParseRequestURI(target);
    r.SetBody(body);
    ResponseRecorder w;
    root.ServeHTTP(w, r);
    return w;
  }
};

TEST(PermissionRoutes, GroupsThroughTheAPI) {
  Admin a;
  // The steps share one store and depend on their order: the list is empty, "QA" is saved, read
  // back as "qa" under either spelling, then deleted, and the list is empty again. Deleting a name
  // that was never saved still answers 200, while reading one answers 404.
  struct Step {
    std::string method, target, body;
    int code;
    std::string reply;
  } steps[] = {
      {"GET", "/admin/v1/api/permission/group", "", 200, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n"},
      {"POST", "/admin/v1/api/permission/group", "{\"name\":\"QA\",\"permissions\":[\"list_vms\"]}", 200,
       "{\"status\":\"OK\",\"message\":\"Saved\"}\n"},
      {"GET", "/admin/v1/api/permission/group?id=qa", "", 200,
       "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"name\":\"qa\",\"permissions\":[\"list_vms\"]}}\n"},
      {"GET", "/admin/v1/api/permission/group?id=QA", "", 200,
       "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"name\":\"qa\",\"permissions\":[\"list_vms\"]}}\n"},
      {"GET", "/admin/v1/api/permission/group?id=nope", "", 404, "{\"status\":\"FAIL\",\"message\":\"No Such Group\"}\n"},
      {"POST", "/admin/v1/api/permission/group", "{\"name\":\"   \"}", 400,
       "{\"status\":\"FAIL\",\"message\":\"Can't create a group with empty name\"}\n"},
      {"POST", "/admin/v1/api/permission/group", "not json", 400,
       "{\"status\":\"FAIL\",\"message\":\"Could not understand request\"}\n"},
      {"DELETE", "/admin/v1/api/permission/group", "", 400,
       "{\"status\":\"FAIL\",\"message\":\"Request must contain id query parameter\"}\n"},
      {"DELETE", "/admin/v1/api/permission/group?id=QA", "", 200, "{\"status\":\"OK\",\"message\":\"Deleted\"}\n"},
      {"DELETE", "/admin/v1/api/permission/group?id=never", "", 200, "{\"status\":\"OK\",\"message\":\"Deleted\"}\n"},
      {"GET", "/admin/v1/api/permission/group", "", 200, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n"},
      {"OPTIONS", "/admin/v1/api/permission/group", "", 200, ""},
  };
  for (auto& s : steps) {
    auto w = a.Call(s.method, s.target, s.body);
    EXPECT_EQ(w.Code(), s.code) << s.method << " " << s.target;
    // Replies are compared whole, so the newline at the end, the key order and a left-out "body"
    // are all part of what is checked.
    EXPECT_EQ(w.body, s.reply) << s.method << " " << s.target;
  }
  // A name with "/" is refused with a clear message and writes nothing.
  auto bad = a.Call("POST", "/admin/v1/api/permission/group", "{\"name\":\"a/b\",\"permissions\":[]}");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_NE(bad.body.find("one path element"), std::string::npos);
  // Unlike the unknown name "never", which gets 200, ".." is refused as a name.
  EXPECT_EQ(a.Call("DELETE", "/admin/v1/api/permission/group?id=..").Code(), 400);
  // This path lists the permissions, not the groups. The header values are compared as whole
  // strings, so the order of methods and the spacing count.
  auto opts = a.Call("OPTIONS", "/admin/v1/api/permission");
  EXPECT_EQ(opts.SentHeader().Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, PUT");
  EXPECT_EQ(opts.SentHeader().Get("Access-Control-Allow-Headers"),
            "Origin, X-Requested-With, Content-Type, Accept, Authorization");
  EXPECT_EQ(opts.SentHeader().Get("Access-Control-Request-Headers"), "origin, content-type");
  auto list = a.Call("GET", "/admin/v1/api/permission");
  // Permissions come in a fixed order with nothing but a name in each entry. The names are
  // compared letter by letter, so changing one in the code fails here.
  EXPECT_EQ(list.body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[{\"name\":\"view_permissions\"},{\"name\":\"view_prmission_groups\"},"
            "{\"name\":\"update_permission_groups\"},{\"name\":\"delete_permission_groups\"}]}\n");
}

TEST(Envelope, EscapesAndBody) {
  EXPECT_EQ(api_envelope::EncodeStandardResponse({"FAIL", "a<b>&c", std::nullopt}),
            "{\"status\":\"FAIL\",\"message\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  // The body is JSON text that goes in as it is: "null" comes out as a bare null, not as a quoted
  // string, and differs from having no body.
  EXPECT_EQ(api_envelope::EncodeStandardResponse({"OK", "", "null"}), "{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n");
}

}  // namespace
