// Instance routes over real HTTP: a start of three run to "Started" by a simulated Go agent,
// listed, edited and terminated; the refusals that start nothing; every outcome of terminate,
// read and edit; the body limit.
#include <chrono>
#include <set>

#include "controller/instance_keys.hpp"
#include "rest_fixture.hpp"

namespace resttest {
namespace {

// Drives the instance routes with real requests and checks both the reply and what the store holds
// afterwards. State reads an instance back through the read route, so waits poll what a client
// would see, while Read and KeysUnder look at the records behind it. Put seeds a record where no
// start is needed. A test that needs its own controller settings stops the server, fills a Config
// and serves again before its first request.
class InstanceRoutesTest : public RestTest {
 protected:
  // Gives "" for a reply without an object body, such as "Not found". Calling value() on a null
  // would throw and end the test, whereas "" lets a surrounding Eventually go on polling.
  std::string State(const std::string& id) {
    auto a = Do("GET", "/v1/vm?id=" + id);
    return a.j.is_object() && a.j["body"].is_object() ? a.j["body"].value("instance_state", "") : "";
  }
};

TEST_F(InstanceRoutesTest, StartThreeRunListEditTerminate) {
  StopServing();
  controller::Config cfg;
  // Must be short enough for the last wait of this test to see the record go, yet long enough for
  // the poll before it to catch "Terminated".
  cfg.InstanceExpirationTimeout = Seconds(3);
  Serve(cfg);
  // Nothing else in this test would move the instances on to "Started" or answer the terminate.
  Agent("node-1", {}, url_ + "/queue");

  // A steady clock does not follow changes of the system time, so the lower bound on the three
  // pauses holds.
  auto t0 = std::chrono::steady_clock::now();
  auto a = Do("POST", "/v1/vm", R"({"vmid":"tmpl","count":3,"name":"box"})");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.j["status"], "OK");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  // Three starts, each followed by its pause.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  Shape("ids", a);
  auto ids = Ids(a);
  ASSERT_EQ(ids.size(), 3u);
  // A set drops duplicates, so a size of 3 means three different ids.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  // Created in the order of the reply.
  std::vector<platform::Time> created;
  for (auto& id : ids) created.push_back(Read(id).CrTime);
  // The comparison is strict: the pause between starts keeps two creation times from being equal.
  EXPECT_LT(created[0].UnixNano(), created[1].UnixNano());
  EXPECT_LT(created[1].UnixNano(), created[2].UnixNano());

  for (auto& id : ids) EXPECT_TRUE(controllertest::Eventually([&] { return State(id) == "Started"; })) << id;

  auto list = Do("GET", "/v1/vm");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(list.headers.Get("Cache-Control"), "no-store");
  // The type comes first because size() also works on an object, where it would count members
  // instead of instances.
  ASSERT_TRUE(list.j["body"].is_array());
  ASSERT_EQ(list.j["body"].size(), 3u);
  Shape("instances", list);
  // Members in the order of the list element, in the bytes.
  EXPECT_NE(list.body.find("{\"external_id\":null,\"instance_id\":\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(",\"name\":\"box\",\"vm\":{\"instance_id\":"), std::string::npos) << list.body;

  // Edits: name, external id, metadata merged (an empty text removes a key).
  const std::string& id = ids[0];
  // One value of each allowed kind: text, number and boolean.
  auto put = Do("PUT", "/v1/vm?id=" + id, R"({"name":"n1","external_id":"e1","metadata":{"a":"x","b":2,"c":true}})");
  ASSERT_EQ(put.code, 200) << put.body;
  EXPECT_EQ(put.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  // The id in the query names the record, and the "instance_id" in the body must not rename it.
  // Members left out keep their values: the name stays "n1", and of the metadata only "a" goes,
  // leaving b = 2 and c = true.
  put = Do("PUT", "/v1/vm?id=" + id, R"({"instance_id":"other","metadata":{"a":""}})");
  ASSERT_EQ(put.code, 200) << put.body;
  auto one = Do("GET", "/v1/vm?id=" + id);
  Shape("instance", one);
  EXPECT_EQ(one.j["body"]["name"], "n1");
  EXPECT_EQ(one.j["body"]["external_id"], "e1");
  EXPECT_EQ(one.j["body"]["metadata"], json({{"b", 2}, {"c", true}}));
  list = Do("GET", "/v1/vm");
  // Without this flag a list that lacks the instance would pass, since the checks inside the loop
  // would not run.
  bool seen = false;
  for (auto& e : list.j["body"])
    if (e["instance_id"] == id) {
      seen = true;
      EXPECT_EQ(e["external_id"], "e1");
      EXPECT_EQ(e["name"], "n1");
    }
  EXPECT_TRUE(seen);

  // Terminate: "Terminated" once the agent answers, then gone after the instance time-out.
  auto del = Do("DELETE", "/v1/vm", "{\"id\":\"" + id + "\"}");
  ASSERT_EQ(del.code, 200) << del.body;
  EXPECT_EQ(del.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  EXPECT_TRUE(controllertest::Eventually([&] { return State(id) == "Terminated"; }));
  // The message is polled and not State, which gives "" for other failed replies as well.
  EXPECT_TRUE(controllertest::Eventually([&] { return Do("GET", "/v1/vm?id=" + id).j["message"] == "Not found"; }));
}

// Runs every refused body against one store and counts keys only at the end, so a single leftover
// record or queued request from any of them fails the test.
TEST_F(InstanceRoutesTest, RefusedStartsStartNothing) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // The name alone is one byte over the limit, so the whole body is too large whatever surrounds
  // it.
  const std::string big(api::ControllerApiV1::kMaxBodyBytes + 1, ' ');
  // Bodies that cannot be decoded or hold a bad value give 400, an unknown VM or tag 500, an
  // oversized body 413. Two of the addresses are well formed but 8 and 20 bytes long, and are
  // refused like "zz".
  const Case cases[] = {
      {"not json", 400, "Bad request"},
      {"{\"vmid\":\"tmpl\"", 400, "Bad request"},  // cut short: nothing decoded
      {"{}", 400, "Bad request"},
      {R"({"vmid":"tmpl","count":"3"})", 400,
       "json: cannot unmarshal string into Go struct field StartVMRequest.count of type uint"},
      {R"({"vmid":"tmpl","count":-1})", 400,
       "json: cannot unmarshal number -1 into Go struct field StartVMRequest.count of type uint"},
      {R"({"vmid":"tmpl","node_id":5})", 400,
       "json: cannot unmarshal number into Go struct field StartVMRequest.node_id of type string"},
      {R"({"vmid":"tmpl","group_id":["g"]})", 400,
       "json: cannot unmarshal array into Go struct field StartVMRequest.group_id of type string"},
      {R"({"vmid":"tmpl","metadata":{"k":[1]}})", 400,
       "Invalid metadata value [1] for key k. Only strings, booleans and numbers allowed"},
      {R"({"vmid":"tmpl","metadata":[1]})", 400,
       "json: cannot unmarshal array into Go struct field StartVMRequest.metadata of type map[string]interface {}"},
      {R"({"vmid":"tmpl","mac_address":"00:00:5e:00:53:01:02:03"})", 400,
       "address 00:00:5e:00:53:01:02:03: invalid MAC address"},
      {R"({"vmid":"tmpl","mac_address":"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001"})", 400,
       "address 0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001: invalid MAC address"},
      {R"({"vmid":"tmpl","mac_address":"zz"})", 400, "address zz: invalid MAC address"},
      {R"({"vmid":"missing"})", 500, "VM not in the registry"},
      {R"({"vmid":"tmpl","tag":"nope","count":2})", 500, "No such tag nope"},
      {"{\"vmid\":\"tmpl\",\"name\":\"" + big + "\"}", 413, "http: request body too large"},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/v1/vm", c.body);
    // Cut to 80 characters so that a failure on the oversized body does not print all of it.
    std::string what = c.body.substr(0, 80);
    EXPECT_EQ(a.code, c.code) << what << " -> " << a.body;
    EXPECT_EQ(a.j["status"], "FAIL") << what;
    EXPECT_EQ(a.j["message"], c.message) << what;
    // Tested with contains, because reading a missing member with [] would add it as null.
    EXPECT_FALSE(a.j.contains("body")) << what;
    if (a.code != 413) Shape("none", a);
  }
  EXPECT_EQ(KeysUnder("instances/"), 0);
  EXPECT_EQ(KeysUnder(std::string(controller::kRequestsPrefix)), 0);

  // count 0: "OK" without a body, nothing started.
  auto zero = Do("POST", "/v1/vm", R"({"vmid":"tmpl","count":0})");
  EXPECT_EQ(zero.code, 200);
  EXPECT_EQ(zero.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  EXPECT_EQ(KeysUnder("instances/"), 0);
}

// No agent runs here, so the request is still queued and can be read. The test goes from the id in
// the reply to the instance record, and from its InFlightReqID to the stored request.
TEST_F(InstanceRoutesTest, PriorityBelowOneBecomesOneAndTrailingBytesAreIgnored) {
  auto a = Do("POST", "/v1/vm", R"({"vmid":"tmpl","priority":-5,"bogus":1} trailing garbage)");
  ASSERT_EQ(a.code, 200) << a.body;
  auto ids = Ids(a);
  ASSERT_EQ(ids.size(), 1u);
  auto inst = Read(ids[0]);
  // The id is optional and is dereferenced just below, so an unset one has to stop the test here.
  ASSERT_TRUE(inst.InFlightReqID);
  cent_common::StartVmRequest req;
  auto got = dao_->Get(controller::RequestKey(*inst.InFlightReqID), req);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(req.Priority, 1u);
}

TEST_F(InstanceRoutesTest, TerminateReadAndEditOutcomes) {
  Put("known", "Started");
  struct Case {
    std::string method, path, body;
    int code;
    std::string reply;
  };
  // With fail=true a missing instance gives 404, while fail=1 is answered as if the parameter were
  // absent. An empty body and a cut-off one have different messages; a missing id and an empty id
  // in the query share one.
  const Case cases[] = {
      {"DELETE", "/v1/vm", R"({"id":"ghost"})", 200, R"({"status":"OK","message":"Instance was not found"})"},
      {"DELETE", "/v1/vm?fail=true", R"({"id":"ghost"})", 404, R"({"status":"FAIL","message":""})"},
      {"DELETE", "/v1/vm?fail=1", R"({"id":"ghost"})", 200, R"({"status":"OK","message":"Instance was not found"})"},
      {"DELETE", "/v1/vm", "", 400, R"({"status":"FAIL","message":"No input"})"},
      {"DELETE", "/v1/vm", R"({"id":""})", 400,
       R"({"status":"FAIL","message":"Must specify instance ID to terminate VM"})"},
      {"DELETE", "/v1/vm", R"({"id":7})", 400,
       R"({"status":"FAIL","message":"json: cannot unmarshal number into Go struct field TerminateVMRequest.id of type string"})"},
      {"DELETE", "/v1/vm", "{", 400, R"({"status":"FAIL","message":"unexpected EOF"})"},
      {"GET", "/v1/vm?id=ghost", "", 200, R"({"status":"FAIL","message":"Not found"})"},
      {"PUT", "/v1/vm", R"({"name":"x"})", 400,
       R"({"status":"FAIL","message":"no 'id' (instance id) in query parameters"})"},
      {"PUT", "/v1/vm?id=", R"({"name":"x"})", 400,
       R"({"status":"FAIL","message":"no 'id' (instance id) in query parameters"})"},
      {"PUT", "/v1/vm?id=known", R"({"metadata":{"k":{"x":1}}})", 400,
       R"({"status":"FAIL","message":"Invalid metadata value map[x:1] for key k. Only strings, booleans and numbers allowed"})"},
      {"PUT", "/v1/vm?id=known", R"({"name":5})", 400,
       R"({"status":"FAIL","message":"json: cannot unmarshal number into Go struct field Instance.name of type string"})"},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.path << " " << c.body;
    // The whole text is compared, so member order and the closing newline count too.
    EXPECT_EQ(a.body, c.reply + "\n") << c.method << " " << c.path << " " << c.body;
  }
  // None of the refused edits changed the record.
  auto inst = Read("known");
  EXPECT_FALSE(inst.Name);
  EXPECT_TRUE(inst.Metadata.empty());
  // An edit of an instance that does not exist is the controller's failure.
  auto a = Do("PUT", "/v1/vm?id=ghost", R"({"name":"x"})");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.j["status"], "FAIL");
  EXPECT_NE(a.j["message"], "");
}

TEST_F(InstanceRoutesTest, EmptyListAndNonFiniteProgress) {
  auto a = Do("GET", "/v1/vm");
  EXPECT_EQ(a.code, 200);
  // An empty store must give an empty array, not null.
  EXPECT_EQ(a.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");
  // A node reported a progress that is not a number: written as 0, the list still answers.
  auto inst = Put("odd", "Pulling");
  // JSON has no way to write NaN, so the value has to be replaced before the reply is written.
  inst.Progress = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(dao_->Set(controller::InstanceKey("odd"), inst));
  a = Do("GET", "/v1/vm");
  ASSERT_EQ(a.code, 200) << a.body;
  ASSERT_EQ(a.j["body"].size(), 1u);
  // The list nests the figure under "vm"; the single read below has it directly in the body.
  EXPECT_EQ(a.j["body"][0]["vm"]["progress"], 0);
  a = Do("GET", "/v1/vm?id=odd");
  EXPECT_EQ(a.j["body"]["progress"], 0);
}

}  // namespace
}  // namespace resttest
