// Hostile identifiers in queries and bodies of every route that takes one: path pieces, dot
// segments (plain and escaped), NUL and control characters, query syntax, 64 KiB. Each gets its
// route's refusal or not-found answer, the store is not written (its revision stays), nothing
// is posted, and nothing of the id reaches the registry as anything but the id.
#include "platform/json/json.hpp"
#include "rest_fixture.hpp"

namespace resttest {
namespace {

class BadInputTest : public RestTest {
 protected:
  int64_t Revision() {
    auto r = dao_->db::etcd::BaseClient::Get("any");
    EXPECT_TRUE(r);
    return r ? r->header.revision : -1;
  }
  static std::string Q(const std::string& s) { return platform::httpserver::QueryEscape(s); }
  static std::string J(const std::string& s) { return platform::json::Quote(s); }
};

TEST_F(BadInputTest, HostileIdsChangeNothing) {
  Put("kept", "Started");
  const std::vector<std::string> ids = {"a/b",    "..",        "../nodes/x",   "%2e%2e", std::string("a\0b", 3),
                                        "a\x01\x1f", "x&id=tmpl", "tmpl#frag",   " ",      std::string(64 << 10, 'k')};
  const int64_t before = Revision();
  for (const auto& id : ids) {
    std::string what = J(id.substr(0, 40));
    struct Case {
      std::string method, path, body;
      int code;
      std::string status, message;
    } cases[] = {
        {"GET", "/v1/vm?id=" + Q(id), "", 200, "FAIL", "Not found"},
        {"DELETE", "/v1/vm", "{\"id\":" + J(id) + "}", 200, "OK", "Instance was not found"},
        {"DELETE", "/v1/vm?fail=true", "{\"id\":" + J(id) + "}", 404, "FAIL", ""},
        {"GET", "/v1/node?id=" + Q(id), "", 200, "FAIL", "Node not found"},
        {"DELETE", "/v1/node", "{\"node_id\":" + J(id) + "}", 200, "FAIL", "No such node"},
        {"POST", "/v1/node/config", "{\"node_id\":" + J(id) + ",\"max_vm_count\":3}", 200, "FAIL", "No such node"},
        {"PUT", "/v1/group?id=" + Q(id), R"({"name":"x"})", 400, "FAIL", "No such group " + id},
        {"POST", "/v1/node/group", "{\"node_ids\":[\"n\"],\"group_ids\":[" + J(id) + "]}", 200, "FAIL",
         "No such group " + id},
        {"POST", "/v1/image", "{\"id\":" + J(id) + "}", 404, "FAIL", "Not found"},
        {"GET", "/v1/registry/vm?id=" + Q(id), "", 200, "FAIL", "Not found"},
        {"DELETE", "/v1/registry/vm?id=" + Q(id), "", 200, "FAIL", "Failed to delete vm"},
        {"POST", "/v1/registry/vm/distribute", "{\"template_id\":\"tmpl\",\"group_id\":" + J(id) + "}", 200, "FAIL",
         "Failed distribute template"},
    };
    for (const auto& c : cases) {
      auto a = Do(c.method, c.path, c.body);
      EXPECT_EQ(a.code, c.code) << c.method << " " << c.path.substr(0, 60) << " " << what;
      EXPECT_EQ(a.j["status"], c.status) << c.method << " " << c.path.substr(0, 60) << " " << what << " " << a.body.substr(0, 200);
      EXPECT_EQ(a.j["message"], c.message) << c.method << " " << c.path.substr(0, 60) << " " << what;
    }
    for (std::string path : {"/v1/image?id=", "/v1/registry/vm/distribute?id="}) {
      auto a = Do("GET", path + Q(id));
      EXPECT_EQ(a.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n") << path << " " << what;
    }
  }
  // Nothing written, nothing posted, and the template the query tried to name is still there.
  EXPECT_EQ(Revision(), before);
  EXPECT_EQ(Do("GET", "/v1/registry/vm?id=tmpl").j["status"], "OK");
  EXPECT_EQ(Do("GET", "/v1/vm?id=kept").j["body"]["instance_state"], "Started");
  // The registry saw each id as one query value.
  for (auto& r : registry_->Requests()) {
    if (r.uri.rfind("/registry/vm?", 0) == 0) {
      EXPECT_EQ(r.uri.find("&id="), std::string::npos) << r.uri;
    }
  }
}

}  // namespace
}  // namespace resttest
