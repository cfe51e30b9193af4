// Registry, distribution and save-image routes over real HTTP against the Go test registry and
// simulated Go agents: list, read, delete and disk figures with the caller's Authorization
// passed on; a distribution followed to its end and the refusals that reach no node; a save
// image followed to "done" and its 404, 412 and 400.
#include "rest_fixture.hpp"

namespace resttest {
namespace {

// Drives the registry, distribution and save-image routes through Do(), comparing whole bodies
// where the text is fixed and parsed members where it varies. Answers handed to Shape() are merely
// stored; the fixture's TearDown checks their bytes once the test body has ended. AuthSeen() reads
// the registry's own request record, which shows what the controller passed on rather than what it
// answered. Tests that need a node start an agent on the running server's queue address and then
// poll with Eventually(), because agent work finishes later than the request that asked for it.
class RegistryRoutesTest : public RestTest {
 protected:
  // The last request the registry saw for the path, with the Authorization values it carried.
  std::vector<std::string> AuthSeen(const std::string& uri) {
    std::vector<std::string> out;
    // A later match overwrites an earlier one, so the newest request wins whatever its method.
    // With no match the result is empty, and a comparison with a one-element vector then fails, as
    // it does when the header arrives twice.
    for (auto& r : registry_->Requests())
      if (r.uri == uri) out = r.authorization;
    return out;
  }
};

TEST_F(RegistryRoutesTest, ListReadDeleteAndDisk) {
  auto list = Do("GET", "/v1/registry/vm", "", "Bearer list-token");
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(list.headers.Get("Cache-Control"), "no-store");
  ASSERT_TRUE(list.j["body"].is_array());
  Shape("registry_list", list);
  bool found = false;
  for (auto& e : list.j["body"])
    if (e["id"] == "tmpl") {
      found = true;
      EXPECT_EQ(e["name"], "Template");
      EXPECT_TRUE(e["size"].is_number());
    }
  EXPECT_TRUE(found) << list.body;

  auto one = Do("GET", "/v1/registry/vm?id=tmpl", "", "Bearer read-token");
  ASSERT_EQ(one.code, 200);
  EXPECT_EQ(one.j["status"], "OK");
  EXPECT_EQ(one.j["body"]["id"], "tmpl");
  Shape("registry_vm", one);
  EXPECT_GE(one.j["body"]["versions"].size(), 2u);
  EXPECT_EQ(AuthSeen("/registry/vm?id=tmpl"), std::vector<std::string>{"Bearer read-token"});

  struct Case {
    std::string method, path;
    std::string reply;
  } cases[] = {
      {"GET", "/v1/registry/vm?id=ghost", R"({"status":"FAIL","message":"Not found"})"},
      {"DELETE", "/v1/registry/vm", R"({"status":"FAIL","message":"Bad request"})"},
      {"DELETE", "/v1/registry/vm?id=", R"({"status":"FAIL","message":"Bad request"})"},
      {"DELETE", "/v1/registry/vm?id=ghost", R"({"status":"FAIL","message":"Failed to delete vm"})"},
  };
  // Here a refusal is told by the envelope, not by the HTTP code, which stays 200. An id that is
  // present but empty is refused in the same words as no id at all.
  for (auto& c : cases) {
    auto a = Do(c.method, c.path);
    EXPECT_EQ(a.code, 200) << c.path;
    EXPECT_EQ(a.body, c.reply + "\n") << c.path;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << c.path;
  }

  ASSERT_EQ(registry_->PushSimple("doomed", "Doomed", "v1").first, 200);
  auto del = Do("DELETE", "/v1/registry/vm?id=doomed", "", "Bearer del-token");
  EXPECT_EQ(del.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  // This must run before the read below. That read uses the same URI without a token, and
  // AuthSeen() does not look at the method, so it would then return the read's values instead of
  // "Bearer del-token".
  EXPECT_EQ(AuthSeen("/registry/vm?id=doomed"), std::vector<std::string>{"Bearer del-token"});
  EXPECT_EQ(Do("GET", "/v1/registry/vm?id=doomed").j["message"], "Not found");

  auto disk = Do("GET", "/v1/registry/disk");
  ASSERT_EQ(disk.code, 200);
  EXPECT_EQ(disk.j["status"], "OK");
  Shape("disk", disk);
  EXPECT_TRUE(disk.j["body"]["total"].is_number_unsigned()) << disk.body;
  EXPECT_TRUE(disk.j["body"]["free"].is_number_unsigned()) << disk.body;
  // The figures depend on the machine, so the fixed start of the body is compared; a match at
  // position 0 also pins the member order, with "total" first.
  EXPECT_EQ(disk.body.find("{\"status\":\"OK\",\"message\":\"\",\"body\":{\"total\":"), 0u) << disk.body;
}

TEST_F(RegistryRoutesTest, RegistryUnreachable) {
  // Serve() replaces the router before the server, and the running server's body-limit callback
  // holds a plain pointer to that router, so the first server is stopped beforehand.
  StopServing();
  controller::Config cfg;
  cfg.LocalRegistryAddress = "http://127.0.0.1:1";  // nothing listens on port 1
  // Serve() fills in the local address when it is empty, so the one set here stays, while the
  // remote address is set to the live registry in any case. The status below therefore shows that
  // live address next to "FAIL".
  Serve(cfg);
  auto disk = Do("GET", "/v1/registry/disk");
  EXPECT_EQ(disk.code, 200);
  EXPECT_EQ(disk.body, "{\"status\":\"FAIL\",\"message\":\"Failed to get disk info\"}\n");
  auto list = Do("GET", "/v1/registry/vm");
  EXPECT_EQ(list.body, "{\"status\":\"FAIL\",\"message\":\"\"}\n");
  auto status = Do("GET", "/v1/status");
  EXPECT_EQ(status.code, 200);
  EXPECT_EQ(status.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"status\":\"Running\",\"version\":\"9.9.9\","
                         "\"registry_address\":\"" + registry_->Address() + "\",\"registry_status\":\"FAIL\"}}\n");
  EXPECT_EQ(status.headers.Get("Cache-Control"), "no-store");
}

TEST_F(RegistryRoutesTest, DistributionToTheEndAndRefusals) {
  // An empty body: Go's plain-text error with the envelope after an empty line.
  auto empty = Do("POST", "/v1/registry/vm/distribute", "{}");
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(empty.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(empty.body, "\n{\"status\":\"FAIL\",\"message\":\"Must specify template id\"}\n");
  // Wrongly typed members reach no node and record nothing.
  for (std::string body : {R"({"template_id":"tmpl","node_ids":"node-1"})", R"({"template_id":"tmpl","version":"2"})",
                           R"({"template_id":"tmpl","group_id":7})"}) {
    auto a = Do("POST", "/v1/registry/vm/distribute", body);
    EXPECT_EQ(a.code, 400) << body;
    EXPECT_EQ(a.j["status"], "FAIL") << body;
    EXPECT_EQ(a.j["message"].get<std::string>().rfind("json: cannot unmarshal", 0), 0u) << a.body;
  }
  EXPECT_EQ(KeysUnder("dist_request/"), 0);
  // Well-formed, so it gets past decoding and fails on the unknown group, with the controller's
  // own message.
  auto noGroup = Do("POST", "/v1/registry/vm/distribute", R"({"template_id":"tmpl","group_id":"ghost"})");
  EXPECT_EQ(noGroup.body, "{\"status\":\"FAIL\",\"message\":\"Failed distribute template\"}\n");

  // An empty node list: a request id, no node reached, no status to show.
  auto none = Do("POST", "/v1/registry/vm/distribute", R"({"template_id":"tmpl","node_ids":[]})");
  ASSERT_EQ(none.code, 200) << none.body;
  std::string noneId = none.j["body"]["request_id"];
  EXPECT_EQ(Do("GET", "/v1/registry/vm/distribute?id=" + noneId).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n");

  Agent("node-1", {"-agent-version", "9.9.9"}, url_ + "/queue");
  // The distribution below names no nodes, so node-1 has to be known and Active before it is sent.
  // value() with a default keeps the poll going when the state is absent.
  ASSERT_TRUE(controllertest::Eventually(
      [&] {
        auto b = Do("GET", "/v1/node?id=node-1").j["body"];
        return b.is_array() && b.size() == 1 && b[0].value("state", "") == "Active";
      }));
  auto dist = Do("POST", "/v1/registry/vm/distribute", R"({"template_id":"tmpl","tag":"stable"})");
  ASSERT_EQ(dist.code, 200) << dist.body;
  EXPECT_EQ(dist.headers.Get("Cache-Control"), "no-store");
  std::string id = dist.j["body"]["request_id"];
  Shape("distribute", dist);
  json st;
  // st lives outside the lambda so that the last answer polled serves both the failure text and
  // the checks that follow. contains() is asked first because operator[] on a mutable json adds a
  // missing key.
  EXPECT_TRUE(controllertest::Eventually([&] {
    st = Do("GET", "/v1/registry/vm/distribute?id=" + id).j["body"];
    return st.is_object() && st["distribute_status"].contains("node-1") &&
           st["distribute_status"]["node-1"]["status"] == true;
  })) << st.dump();
  Shape("distribution", Do("GET", "/v1/registry/vm/distribute?id=" + id));
  EXPECT_EQ(st["request"]["template_id"], "tmpl");
  EXPECT_EQ(st["request"]["tag"], "stable");
  EXPECT_FALSE(st["request"].contains("version"));
  auto all = Do("GET", "/v1/registry/vm/distribute");
  ASSERT_TRUE(all.j["body"].is_array());
  Shape("distributions", all);
  EXPECT_EQ(all.j["body"][0]["request"]["request_id"], id);  // newest first
}

TEST_F(RegistryRoutesTest, SaveImageToDoneAndItsRefusals) {
  EXPECT_EQ(Do("GET", "/v1/image").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");
  EXPECT_EQ(Do("GET", "/v1/image?id=ghost").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n");
  Put("pulling", "Pulling");
  // Unlike the registry deletes, these refusals carry their reason in the HTTP code as well. The
  // cases go from an unknown instance, to one in the wrong state, to a body that does not decode,
  // to no body.
  struct Case {
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {R"({"id":"ghost"})", 404, "Not found"},
      {R"({"id":"pulling"})", 412, "Instance pulling is not in 'Started' State"},
      {R"({"id":5})", 400, "json: cannot unmarshal number into Go struct field SaveImageRequest.id of type string"},
      {"", 400, "EOF"},
  };
  for (auto& c : cases) {
    auto a = Do("POST", "/v1/image", c.body);
    EXPECT_EQ(a.code, c.code) << c.body;
    EXPECT_EQ(a.body, "{\"status\":\"FAIL\",\"message\":\"" + c.message + "\"}\n") << c.body;
  }

  Agent("node-1", {"-agent-version", "9.9.9"}, url_ + "/queue");
  auto start = Do("POST", "/v1/vm", R"({"vmid":"tmpl"})");
  ASSERT_EQ(start.code, 200) << start.body;
  std::string inst = Ids(start).at(0);
  // A save is refused with 412 until the instance is Started, so the wait comes before both
  // requests below.
  ASSERT_TRUE(controllertest::Eventually(
      [&] { return Do("GET", "/v1/vm?id=" + inst).j["body"].value("instance_state", "") == "Started"; }));
  // The instance passes its own checks this time, so the 404 is about the target template, as the
  // message shows.
  auto missing = Do("POST", "/v1/image", "{\"id\":\"" + inst + "\",\"target_vm_id\":\"no-such-template\"}");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.j["message"], "Template no-such-template not found");
  auto save = Do("POST", "/v1/image", "{\"id\":\"" + inst + "\",\"target_vm_id\":\"tmpl\",\"tag\":\"saved\"}");
  ASSERT_EQ(save.code, 200) << save.body;
  std::string req = save.j["body"]["request_id"];
  Shape("save", save);
  json st;
  EXPECT_TRUE(controllertest::Eventually([&] {
    st = Do("GET", "/v1/image?id=" + req).j["body"];
    return st.is_object() && st["status"] == "done";
  })) << st.dump();
  Shape("image", Do("GET", "/v1/image?id=" + req));
  auto all = Do("GET", "/v1/image");
  Shape("images", all);
  // One entry: the refused requests, the missing template among them, left no record. A size other
  // than 1 stops the test before [0] is read.
  ASSERT_EQ(all.j["body"].size(), 1u);
  EXPECT_EQ(all.j["body"][0]["id"], req);
}

}  // namespace
}  // namespace resttest
