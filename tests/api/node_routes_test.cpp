// Node and group routes over real HTTP: the node view's figures (threshold, Offline, figures
// that are not finite), one node against the list, deletion and configuration, groups and
// membership with their refusals, USB counts and the forced upgrade.
#include <cmath>
#include <limits>

#include "rest_fixture.hpp"

namespace resttest {
namespace {

// Writes node records straight into the store, asks the server about them over HTTP and compares
// the answers. StoreNode seeds a record, Node returns the view a client gets and Load the record
// as stored, so a test can tell a computed figure from a saved one. The threshold is changed only
// while the server is stopped, and the next Serve puts it into use. Groups are made through their
// route, and the id from that reply feeds the membership requests that follow.
class NodeRoutesTest : public RestTest {
 protected:
  // Stores fixed figures and returns the record, so a caller can change a field and Set it again
  // under the same key. Config.Version starts at 1, which is what the later checks for 2 count
  // from. The default timestamp is taken anew at each call, so such a node counts as recently
  // seen.
  controller::Node StoreNode(const std::string& id, uint64_t ram, uint64_t vram, std::string state = "Active",
                             platform::Time ts = platform::Time::Now()) {
    controller::Node n;
    n.NodeName = "name-" + id;
    n.CPUCount = 8;
    n.RAM = ram;
    n.VRAM = vram;
    n.VMCount = 2;
    n.CPUUtilization = 0.5f;
    n.State = std::move(state);
    n.Timestamp = ts;
    n.Config.MaxVMCount = 4;
    n.Config.Version = 1;
    EXPECT_TRUE(dao_->Set("nodes/" + id, n));
    return n;
  }
  // Uses EXPECT because ASSERT cannot return from a function that has a result. After a failed
  // read the caller gets a default node and the test is already marked as failed.
  controller::Node Load(const std::string& id) {
    controller::Node n;
    auto got = dao_->Get("nodes/" + id, n);
    EXPECT_TRUE(got && *got) << id;
    return n;
  }
  // Gives a null value unless exactly one node came back. Looking up a member of it yields null
  // again, so a comparison in the caller fails instead of reading the wrong element.
  json Node(const std::string& id) {
    auto a = Do("GET", "/v1/node?id=" + id);
    return a.j.is_object() && a.j["body"].is_array() && a.j["body"].size() == 1 ? a.j["body"][0] : json();
  }
};

// "ram" counts in units 1024 times those of "vram": for "half", 8192 / (16 * 1024) = 0.5. For
// "full", 32768 / 16384 = 2 is capped to 1.
TEST_F(NodeRoutesTest, RamFigureAndFiguresThatAreNotFinite) {
  struct Case {
    std::string id;
    uint64_t ram, vram;
    double want;
  } cases[] = {
      {"half", 16, 8192, 0.5},
      {"full", 16, 32768, 1},  // capped
      {"zero", 0, 0, 0},       // 0/0: not a number
      {"norm", 0, 100, 1},     // x/0: infinity, capped
  };
  for (auto& c : cases) StoreNode(c.id, c.ram, c.vram);
  // The RAM figures of this node are ordinary, so only its CPU figure is not a number.
  auto nan = StoreNode("nan", 16, 0);
  nan.CPUUtilization = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(dao_->Set("nodes/nan", nan));
  for (auto& c : cases) EXPECT_DOUBLE_EQ(Node(c.id)["ram_util"].get<double>(), c.want) << c.id;
  // One node reporting NaN does not break the list for everyone.
  auto all = Do("GET", "/v1/node");
  ASSERT_EQ(all.code, 200);
  EXPECT_EQ(all.j["status"], "OK") << all.body;
  // The four cases and "nan".
  EXPECT_EQ(all.j["body"].size(), 5u);
  Shape("nodes", all);
  EXPECT_EQ(Node("nan")["cpu_util"], 0);

  // A negative threshold over a node with RAM 0 gives minus infinity: written as 0.
  StopServing();
  // Here the sum is -1 + 0, and dividing it by a RAM of 0 gives the minus infinity.
  threshold_ = -1;
  Serve();
  EXPECT_EQ(Node("zero")["ram_util"], 0);
  all = Do("GET", "/v1/node");
  EXPECT_EQ(all.j["status"], "OK") << all.body;
  // The threshold shifts the figure: (1024 + 8192) / (16 * 1024) with 1024.
  StopServing();
  threshold_ = 1024;
  Serve();
  // 9216 / 16384 = 0.5625, compared with a small tolerance for rounding.
  EXPECT_NEAR(Node("half")["ram_util"].get<double>(), 0.5625, 1e-6);
}

TEST_F(NodeRoutesTest, ViewMembersOneAgainstListAndOffline) {
  auto n = StoreNode("n1", 16, 8192);
  // StoreNode leaves these fields unset, so the record is completed here and stored a second time.
  n.USBDevices = {{"dev", true}};
  n.KovaVersion = {"Kova", "1.0", "7"};
  ASSERT_TRUE(dao_->Set("nodes/n1", n));
  // Stored as "Active" but stamped an hour ago: the age alone has to make the view say "Offline".
  StoreNode("old", 16, 8192, "Active", platform::Time::Now().Add(platform::Duration(-3600 * platform::Duration::Second)));
  auto a = Do("GET", "/v1/node?id=n1");
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  // Members in order; "groups" left out when empty; USB devices as records.
  const std::string want =
      R"({"node_id":"n1","node_name":"name-n1","cpu_count":8,"ram":16,"vm_count":2,"vcpu_count":0,"vram":8192,)"
      R"("cpu_util":0.5,"ram_util":0.5,"ip_address":"","state":"Active","capacity":4,)"
      R"("kova_version":{"product":"Kova","version":"1.0","build":"7"},"usb_devices":[{"name":"dev","is_busy":true}],)"
      R"("capacity_mode":"","vcpu_override":0,"ram_override":0,"disk_size":0,"free_disk_space":0,"kova_disk_usage":0})";
  // Compared as text, which also fixes the member order. The capacity of 4 is the stored
  // Config.MaxVMCount, and ram_util is 8192 / 16384.
  EXPECT_EQ(a.body, R"({"status":"OK","message":"","body":[)" + want + "]}\n");
  Shape("nodes", a);
  auto all = Do("GET", "/v1/node");
  bool found = false;
  for (auto& e : all.j["body"])
    if (e["node_id"] == "n1") {
      found = true;
      // The single read and the list must describe a node identically.
      EXPECT_EQ(e, a.j["body"][0]);
    }
  EXPECT_TRUE(found);
  // Offline: running figures 0, "usb_devices" null when none.
  auto old = Node("old");
  // The record itself still holds two VMs and a VRAM figure worth 0.5, so these zeros come from
  // the view.
  EXPECT_EQ(old["state"], "Offline");
  EXPECT_EQ(old["vm_count"], 0);
  EXPECT_EQ(old["ram_util"], 0);
  EXPECT_TRUE(old["usb_devices"].is_null());

  auto ghost = Do("GET", "/v1/node?id=ghost");
  EXPECT_EQ(ghost.code, 200);
  EXPECT_EQ(ghost.body, "{\"status\":\"FAIL\",\"message\":\"Node not found\"}\n");
}

TEST_F(NodeRoutesTest, DeleteConfigAndForceUpdate) {
  StoreNode("n1", 16, 0);
  StoreNode("n2", 16, 0);
  // The cases run in order on one store, and the checks after the loop rely on the last two.
  // Refusals come with code 200 here, so only the status in the body tells them from success.
  struct Case {
    std::string method, path, body;
    int code;
    std::string reply;
  } cases[] = {
      {"DELETE", "/v1/node", "nope", 200,
       R"x({"status":"FAIL","message":"invalid character 'o' in literal null (expecting 'u')"})x"},
      {"DELETE", "/v1/node", R"({"node_id":"ghost"})", 200, R"({"status":"FAIL","message":"No such node"})"},
      {"POST", "/v1/node/config", R"({"node_id":"ghost","max_vm_count":3})", 200,
       R"({"status":"FAIL","message":"No such node"})"},
      {"POST", "/v1/node/config", R"({"node_id":"n1","max_vm_count":"3"})", 200,
       R"({"status":"FAIL","message":"json: cannot unmarshal string into Go struct field ConfigNodeRequest.max_vm_count of type uint"})"},
      {"POST", "/v1/node/config", R"({"node_id":"n1","max_vm_count":7,"name":"renamed"})", 200,
       R"({"status":"OK","message":""})"},
      {"DELETE", "/v1/node", R"({"node_id":"n2"})", 200, R"({"status":"OK","message":""})"},
  };
  for (auto& c : cases) {
    auto a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.code) << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.reply + "\n") << c.path << " " << c.body;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << c.path;
  }
  auto n1 = Load("n1");
  EXPECT_EQ(n1.Config.MaxVMCount, 7u);
  EXPECT_EQ(n1.Config.Name, "renamed");
  // Raised once, from 1 to 2, by the accepted edit; the refused edit of n1 did not count.
  EXPECT_EQ(n1.Config.Version, 2);
  EXPECT_EQ(KeysUnder("nodes/n2"), 0);
  // An absent "disable_central_logging" leaves central logging as it was; false turns it on.
  n1.Config.UseLogServer = false;
  ASSERT_TRUE(dao_->Set("nodes/n1", n1));
  ASSERT_EQ(Do("POST", "/v1/node/config", R"({"node_id":"n1","max_vm_count":8})").j["status"], "OK");
  EXPECT_FALSE(Load("n1").Config.UseLogServer);
  ASSERT_EQ(Do("POST", "/v1/node/config", R"({"node_id":"n1","disable_central_logging":false})").j["status"], "OK");
  EXPECT_TRUE(Load("n1").Config.UseLogServer);

  auto up = Do("PUT", "/v1/node/update");
  EXPECT_EQ(up.code, 200);
  EXPECT_EQ(up.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  // Read from the store, since the reply says nothing about nodes. n1 is the one left, n2 having
  // been deleted above.
  EXPECT_EQ(Load("n1").State, "Updating");
}

TEST_F(NodeRoutesTest, GroupsMembershipAndUsb) {
  // Asked before any node or group exists: the USB counts are then an empty object, the groups an
  // empty array.
  auto usb = Do("GET", "/v1/usb");
  EXPECT_EQ(usb.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n");
  EXPECT_EQ(Do("GET", "/v1/group").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");

  auto created = Do("POST", "/v1/group", R"({"id":"given","name":"g1","description":"d"})");
  ASSERT_EQ(created.code, 200) << created.body;
  std::string g = created.j["body"]["id"];
  // The id sent by the client is dropped for a generated one, 36 characters long like the text
  // form of a UUID. Later requests have to use g.
  EXPECT_NE(g, "given");
  EXPECT_EQ(g.size(), 36u);
  Shape("group", created);
  EXPECT_EQ(created.j["body"], json({{"id", g}, {"name", "g1"}, {"description", "d"}, {"fallback_group_id", nullptr}}));

  auto n1 = StoreNode("n1", 16, 0);
  n1.USBDevices = {{"cam", true}, {"key", false}};
  ASSERT_TRUE(dao_->Set("nodes/n1", n1));
  auto n2 = StoreNode("n2", 16, 0, "Unhealthy");
  n2.USBDevices = {{"cam", false}};
  ASSERT_TRUE(dao_->Set("nodes/n2", n2));
  usb = Do("GET", "/v1/usb");
  Shape("usb", usb);
  // "cam" is busy on n1 and free on n2, which gives 1 and 1, so a busy device is not counted as
  // available. The free one counts although n2 is "Unhealthy".
  EXPECT_EQ(usb.j["body"], json::parse(R"({"cam":{"busy":1,"available":1},"key":{"busy":0,"available":1}})"));

  // An unknown group gives 200 when nodes are added and 500 when they are removed, with the same
  // message. The cases run before any node has joined, so the version checks below also show that
  // the refusals changed neither node.
  struct Case {
    std::string method, path, body;
    int code;
    std::string message;
  } cases[] = {
      {"POST", "/v1/group", "[", 400, "unexpected EOF"},
      {"PUT", "/v1/group", R"({"name":"x"})", 400, "Must supply id for group update"},
      {"PUT", "/v1/group?id=" + g, "{\"name\":\"g1\",\"fallback_group_id\":\"" + g + "\"}", 400,
       "Can't fallback to the same group"},
      {"PUT", "/v1/group?id=ghost", R"({"name":"x"})", 400, "No such group ghost"},
      {"DELETE", "/v1/group", "", 400, "Must supply id for group deletion"},
      {"POST", "/v1/node/group", R"({"node_ids":"n1","group_ids":["x"]})", 400,
       "json: cannot unmarshal string into Go struct field NodeGroupActionRequest.node_ids of type []string"},
      {"POST", "/v1/node/group", R"({"node_ids":["n1"],"group_ids":["ghost"]})", 200, "No such group ghost"},
      {"POST", "/v1/node/group", "{\"node_ids\":[\"ghost\"],\"group_ids\":[\"" + g + "\"]}", 200, "Node not found"},
      {"DELETE", "/v1/node/group", "{\"node_ids\":[],\"group_ids\":[\"" + g + "\"]}", 400,
       "Must supply node id and group id for group deletion"},
      {"DELETE", "/v1/node/group", R"({"node_ids":["n1"],"group_ids":["ghost"]})", 500, "No such group ghost"},
  };
  for (auto& c : cases) {
    auto a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(a.j["status"], "FAIL") << c.path << " " << a.body;
    EXPECT_EQ(a.j["message"], c.message) << c.path << " " << c.body;
  }

  // Both nodes join: each stored with its configuration version raised by one.
  auto add = Do("POST", "/v1/node/group", "{\"node_ids\":[\"n1\",\"n2\"],\"group_ids\":[\"" + g + "\"]}");
  ASSERT_EQ(add.code, 200) << add.body;
  EXPECT_EQ(add.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Load("n1").Config.Version, 2);
  EXPECT_EQ(Load("n2").Config.Version, 2);
  EXPECT_EQ(Node("n1")["groups"][0]["id"], g);
  auto del = Do("DELETE", "/v1/group?id=" + g);
  // n2 is in the group as well but is stored as "Unhealthy"; the refusal names n1.
  EXPECT_EQ(del.code, 400);
  EXPECT_EQ(del.j["message"], "This group is attached to an active node n1");

  auto upd = Do("PUT", "/v1/group?id=" + g, R"({"name":"renamed"})");
  EXPECT_EQ(upd.code, 200) << upd.body;
  auto groups = Do("GET", "/v1/group");
  Shape("groups", groups);
  ASSERT_EQ(groups.j["body"].size(), 1u);
  // A group update replaces the record: the description "d" was not sent again and is now empty,
  // unlike instance edits, which keep what is left out.
  EXPECT_EQ(groups.j["body"][0], json({{"id", g}, {"name", "renamed"}, {"description", ""}, {"fallback_group_id", nullptr}}));

  auto rm = Do("DELETE", "/v1/node/group", "{\"node_ids\":[\"n1\",\"n2\"],\"group_ids\":[\"" + g + "\"]}");
  EXPECT_EQ(rm.code, 200) << rm.body;
  // The member is absent once the last group is gone, not an empty array.
  EXPECT_FALSE(Node("n1").contains("groups"));
  // The same request was refused above; it succeeds now that both nodes have left.
  EXPECT_EQ(Do("DELETE", "/v1/group?id=" + g).code, 200);
  EXPECT_EQ(Do("GET", "/v1/group").j["body"], json::array());
}

}  // namespace
}  // namespace resttest
