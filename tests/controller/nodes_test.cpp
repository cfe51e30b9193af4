// Node records and queries against a real etcd, with the DeleteNode event checked at a Go
// receiver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller_fixture.hpp"
#include "eventLog/eventLog.hpp"
#include "http_clients/http_clients.hpp"
#include "support/event_receiver.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace controllertest;
using controller::Node;
using platform::Time;
using testsupport::LogCapture;

// Builds a record in which each running figure is non-zero, so a view that zeroes them can be told
// from the stored record. The two utilizations, 0.5 and 0.25, are exact in binary, which lets the
// tests compare them with EXPECT_EQ.
Node MakeNode(const std::string& name, Time ts, std::string state = "Active") {
  Node n;
  n.NodeID = "stored-" + name;  // the listing takes the identifier from the key instead
  n.NodeName = name;
  n.CPUCount = 8;
  n.RAM = 64;
  n.VMCount = 2;
  n.VCPUCount = 4;
  n.VRAM = 8192;
  n.CPUUtilization = 0.5f;
  n.RAMUtilization = 0.25f;
  n.Timestamp = ts;
  n.State = std::move(state);
  n.Config.MaxVMCount = 2;
  n.Config.Version = 3;
  return n;
}

class NodesTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    http_clients::SetClientConfiguration({});
    rx_ = new testsupport::EventReceiver();
    // The address is copied into the lambda, so the event agent never reaches through rx_, which
    // TearDownTestSuite deletes.
    std::string url = rx_->url() + "/log/event";
    eventLog::MakeAgent([url] { return url; });
  }
  static void TearDownTestSuite() {
    delete rx_;
    ControllerTest::TearDownTestSuite();
  }
  // ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but its
  // body runs on.
  void Store(const std::string& id, const Node& n) { ASSERT_TRUE(dao_->Set("nodes/" + id, n)); }
  // Freezes the controller's clock at the given time, so a record's age is exactly the distance
  // between its timestamp and that time. The result is null when Make fails, so callers assert it
  // before use.
  std::shared_ptr<controller::Controller> MakeAt(Time now) {
    auto c = Make();
    if (c) c->Now = [now] { return now; };
    return c;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : rx_->Accepted()) out.push_back(nlohmann::json::parse(e.body).value("name", ""));
    return out;
  }
  static inline testsupport::EventReceiver* rx_ = nullptr;
};

TEST_F(NodesTest, OfflineExactlyAfterTheActiveTimeout) {
  // This value is not handed to the controller, so it has to match the timeout that Make() leaves
  // in force.
  const Duration timeout = Seconds(120);
  struct Case {
    const char* name;
    Duration age;
    bool offline;
  } cases[] = {
      {"fresh", Seconds(1), false},
      {"exactly-timeout", timeout, false},
      {"one-ns-more", Duration(timeout.ns + 1), true},
      {"long-gone", Seconds(86400), true},
  };
  // Each record is dated back from kNow by its age: at exactly 120 s it still counts as active,
  // and one nanosecond more turns it offline.
  for (const auto& k : cases) Store(k.name, MakeNode(k.name, kNow.Add(Duration(-k.age.ns))));
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  auto listed = c->ListNodes();
  ASSERT_EQ(listed.size(), std::size(cases));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Node n;
    ASSERT_TRUE(c->GetNode(k.name, n));
    // Matched by NodeName, which both views take from the record; NodeID differs between them, and
    // the listing's order is not relied on.
    auto it = std::find_if(listed.begin(), listed.end(), [&](const Node& x) { return x.NodeName == k.name; });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->NodeID, k.name);  // from the key
    EXPECT_EQ(n.NodeID, std::string("stored-") + k.name);
    // GetNode and ListNodes must apply the same offline rule, so both results go through the same
    // checks.
    for (const Node* v : {&n, &*it}) {
      EXPECT_EQ(v->State, k.offline ? "Offline" : "Active");
      EXPECT_EQ(v->VMCount, k.offline ? 0u : 2u);
      EXPECT_EQ(v->VCPUCount, k.offline ? 0u : 4u);
      EXPECT_EQ(v->VRAM, k.offline ? 0u : 8192u);
      EXPECT_EQ(v->CPUUtilization, k.offline ? 0.0f : 0.5f);
      EXPECT_EQ(v->RAMUtilization, k.offline ? 0.0f : 0.25f);
      EXPECT_EQ(v->CPUCount, 8u);  // not a running figure: kept
      EXPECT_EQ(v->RAM, 64u);
    }
  }
  // The view never reaches the store.
  Node stored;
  ASSERT_EQ(dao_->Get("nodes/long-gone", stored), true);
  EXPECT_EQ(stored.State, "Active");
  EXPECT_EQ(stored.VMCount, 2u);
}

TEST_F(NodesTest, MissingAndUndecodableRecords) {
  // Put stores the raw text where Set would encode a Node, so the key exists but its value does
  // not decode.
  ASSERT_TRUE(dao_->Put("nodes/garbled", "not a node record"));
  Store("good", MakeNode("good", kNow));
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  Node n;
  // A damaged record gives the same error as a missing one, so callers of GetNode cannot tell them
  // apart.
  for (const char* id : {"absent", "garbled"}) {
    auto s = c->GetNode(id, n);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().text(), "Node not found");
    EXPECT_TRUE(s.error().is(controller::kNodeNotFoundError));
  }
  LogCapture cap;
  auto listed = c->ListNodes();
  std::string log = cap.Take();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].NodeID, "good");
  EXPECT_NE(log.find("error decoding node, "), std::string::npos) << log;
  auto ids = c->ListNodeIDS();
  ASSERT_TRUE(ids);
  // The identifiers come from the keys without decoding the values, so the damaged record appears
  // here although ListNodes skips it.
  EXPECT_EQ(*ids, (std::vector<std::string>{"garbled", "good"}));
}

TEST_F(NodesTest, DeleteNodeSendsItsEventOnlyWhenItRemovedOne) {
  Store("n1", MakeNode("n1", kNow));
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  // The receiver is shared by the whole suite, so events are counted from this point on.
  size_t before = rx_->Accepted().size();
  auto s = c->DeleteNode("unknown");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "No such node");
  ASSERT_TRUE(c->DeleteNode("n1"));
  Node n;
  EXPECT_FALSE(c->GetNode("n1", n));
  ASSERT_TRUE(Eventually([&] { return rx_->Accepted().size() == before + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a stray second event would show
  auto got = rx_->Accepted();
  ASSERT_EQ(got.size(), before + 1);
  auto j = nlohmann::json::parse(got.back().body);
  EXPECT_EQ(j["name"], "DeleteNode");
  EXPECT_EQ(j["type"], "apiAction");
  EXPECT_EQ(j["sub_type"], "nodeAction");
  EXPECT_EQ(j["node_id"], "n1");
  EXPECT_EQ(got.back().body, got.back().go_body);
}

TEST_F(NodesTest, UsbDevicesAreCountedOverEveryNodeOfflineOnesToo) {
  auto withDevices = [](Node n, std::vector<cent_common::USBDevice> d) {
    n.USBDevices = std::move(d);
    return n;
  };
  Store("a", withDevices(MakeNode("a", kNow), {{"dev1", false}, {"dev2", true}}));
  Store("b", withDevices(MakeNode("b", kNow), {{"dev1", false}}));
  // An hour old, so this node is offline by the 120 s rule, yet its devices still count.
  Store("c", withDevices(MakeNode("c", kNow.Add(Seconds(-3600))), {{"dev1", true}, {"dev2", true}}));
  auto c = MakeAt(kNow);
  ASSERT_TRUE(c);
  auto usb = c->ListUsbDevices();
  // The size is checked before the lookups because operator[] on a map would add an entry for an
  // absent device.
  ASSERT_EQ(usb.size(), 2u);
  // dev1 is busy on c and free on a and b, giving 1 and 2; dev2 is busy on a and c, giving 2 and
  // 0.
  EXPECT_EQ(usb["dev1"].Busy, 1u);
  EXPECT_EQ(usb["dev1"].Available, 2u);
  EXPECT_EQ(usb["dev2"].Busy, 2u);
  EXPECT_EQ(usb["dev2"].Available, 0u);
}

TEST(NodeHelpers, VramUsageAndMembership) {
  Node n;
  n.RAM = 16;
  n.VRAM = 4096;
  // RAM counts 1024 units of VRAM each: 4096 / (16 * 1024) = 0.25. The argument is added to the
  // VRAM in use, so another 4096 gives 0.5, and a huge request is capped at 1.
  EXPECT_FLOAT_EQ(n.VRAMUsage(0), 0.25f);
  EXPECT_FLOAT_EQ(n.VRAMUsage(4096), 0.5f);
  EXPECT_EQ(n.VRAMUsage(1e9), 1.0f);
  n.RAM = 0;
  n.VRAM = 0;
  EXPECT_EQ(n.VRAMUsage(0), 0.0f);  // 0/0
  n.Config.Membership = {{"g1", "one", "", std::nullopt}};
  n.Config.MaxVMCount = 7;
  EXPECT_TRUE(n.IsInGroup("g1"));
  // "g" is a prefix of "g1": only the whole identifier matches.
  EXPECT_FALSE(n.IsInGroup("g"));
  EXPECT_EQ(n.GetCapacty(), 7u);
}

TEST(NodesStoreDown, ListingsAreEmptyAndCapacityChecksFail) {
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  auto dao = db::ConnectEtcdClient({etcd->endpoint()}, Seconds(1), db::etcd::Config{}, false);
  ASSERT_TRUE(dao);
  // With a node stored, an empty listing later can only come from the failed read, not from an
  // empty store.
  ASSERT_TRUE((*dao)->Set("nodes/n1", MakeNode("n1", Time::Now())));
  auto c = controller::NewController(nullptr, *dao, controller::Config{});
  ASSERT_TRUE(c);
  // Stopped only now, because the record above has to be written while the server is still up.
  etcd->Stop();
  LogCapture cap;
  EXPECT_TRUE((*c)->ListNodes().empty());
  EXPECT_TRUE((*c)->ListUsbDevices().empty());
  EXPECT_FALSE((*c)->IsGroupAtFullCapacity("g"));
  std::string log = cap.Take();
  EXPECT_NE(log.find("Error listing nodes: "), std::string::npos) << log;
  (*c)->Stop();
}

}  // namespace
