// StartVM in the controller's process against a real etcd and the test registry: the
// refusals that must write nothing, and the MAC-address steps in random and range mode.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "controller/start_request.hpp"
#include "mac_support.hpp"
#include "platform/json/json.hpp"
#include "road_support.hpp"

namespace controllertest {
namespace {

using nlohmann::json;

// Runs StartVM directly and checks its traces in the store: the instance and request records, the
// entry in the "cmd" queue and the address reservation. No node runs here, so a test plays that
// part itself by reserving an entry or by handing a response to the controller. Controller()
// points both registry addresses at the test registry, and a test that manages addresses sets
// MacManager, and for a range MacProvider too, before its first start.
class InstanceStartTest : public RoadTest {
 protected:
  std::shared_ptr<controller::Controller> Controller(controller::Config cfg = {}) {
    cfg.LocalRegistryAddress = registry_->Address();
    cfg.RemoteRegistryAddress = registry_->Address();
    return Make(cfg);
  }
  // A request that does not decode fails the test but is still returned, so the caller goes on
  // with whatever was filled in.
  static controller::StartVMRequest Req(const json& j) {
    controller::StartVMRequest r;
    EXPECT_TRUE(platform::json::Unmarshal(j.dump(), r));
    return r;
  }
  // The key need not exist, as etcd puts the store's revision in the header of every read. The
  // qualified call picks the base class's Get, which returns the raw response with that header.
  int64_t Revision() {
    auto r = dao_->db::etcd::BaseClient::Get("any");
    EXPECT_TRUE(r);
    return r ? r->header.revision : -1;
  }
  int64_t Count(const std::string& prefix) { return KeysUnder(prefix); }
};

TEST_F(InstanceStartTest, RefusalsWriteNothing) {
  auto c = Controller();
  PutNode("node-u", {"dev-1"});
  struct Case {
    json request;
    std::string error;
  };
  const Case cases[] = {
      {{{"vmid", "missing"}}, "VM not in the registry"},
      {{{"vmid", "tmpl"}, {"tag", "nope"}}, "No such tag nope"},
      {{{"vmid", "tmpl"}, {"version", 99}}, "No such version 99"},
      {{{"vmid", "tmpl"}, {"node_id", "ghost"}}, "Node ghost not registered or inactive"},
      {{{"vmid", "tmpl"}, {"usb_device", "dev-2"}}, "No usb device called dev-2"},
      {{{"vmid", "tmpl"}, {"group_id", "no-group"}}, "No such group no-group"},
      {{{"vmid", "tmpl"}, {"mac_address", "02:00:00:00:00:01"}},
       "StartVm: Mac address is supplied to Start VM request, but controller flag is not set"},
  };
  for (const auto& tc : cases) {
    // Comparing revisions also catches a write that was undone: a put and a later delete take
    // revision 40 to 42 although the keys look unchanged. Granting a lease alone does not move it.
    int64_t before = Revision();
    auto r = c->StartVM(Req(tc.request));
    ASSERT_FALSE(r) << tc.request.dump();
    EXPECT_EQ(r.error().text(), tc.error);
    EXPECT_EQ(Revision(), before) << tc.request.dump();
  }
  auto group = c->StartVM(Req({{"vmid", "tmpl"}, {"group_id", "no-group"}}));
  EXPECT_TRUE(group.error().is(controller::kNoSuchGroupError));
  // Tag and version are checked each on its own: they may name different versions.
  auto ok = c->StartVM(Req({{"vmid", "tmpl"}, {"tag", "stable"}, {"version", 1}, {"node_id", "node-u"},
                            {"usb_device", "dev-1"}, {"priority", 7}}));
  ASSERT_TRUE(ok) << ok.error().text();
  auto inst = Read(*ok);
  EXPECT_EQ(inst.State, "Scheduling");
  // The record has no version at this point, although the request named version 1.
  EXPECT_FALSE(inst.Version);
  ASSERT_TRUE(inst.InFlightQueueKey);
  EXPECT_EQ(LeaseTTL(controller::InstanceKey(*ok)), 0);  // the short lease went with the queue key
  EXPECT_GT(LeaseTTL(controller::RequestKey(*inst.InFlightReqID)), 86000);
  // The static_cast below has no check of its own. It relies on the refused requests having posted
  // nothing, so that the entry found is this start.
  auto q = managers_.back()->GetQueue("cmd")->Get();
  ASSERT_TRUE(q && q->task);
  auto& req = static_cast<cent_common::StartVmRequest&>(*q->task);
  EXPECT_EQ(req.InstanceId, *ok);
  EXPECT_EQ(req.Priority, 7u);
  EXPECT_EQ(req.NodeId, "node-u");
  EXPECT_EQ(req.RegistryAddr, registry_->Address());
  EXPECT_EQ(q->id, *inst.InFlightQueueKey);
}

TEST_F(InstanceStartTest, RandomAddressesAreDistinctAndReleasedByACancel) {
  controller::Config cfg;
  cfg.ManageMacAddresses = true;
  auto c = Controller(cfg);
  c->MacManager = mactest::MacManagerOver(dao_);
  std::set<std::string> seen;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    auto id = c->StartVM(Req({{"vmid", "tmpl"}}));
    ASSERT_TRUE(id) << id.error().text();
    auto inst = Read(*id);
    ASSERT_TRUE(inst.MacAddress);
    EXPECT_TRUE(std::regex_match(*inst.MacAddress, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << *inst.MacAddress;
    // insert gives false for an address seen before, so a repeat among the ten fails here.
    EXPECT_TRUE(seen.insert(*inst.MacAddress).second);
    // The reservation's value is the ID of the instance that owns the address.
    EXPECT_EQ(mactest::Value(*dao_, "/MAC_ADDR/" + *inst.MacAddress), *id);
    ids.push_back(*id);
  }
  // A cancel before any node took the start gives the address back.
  std::string mac = *Read(ids[0]).MacAddress;
  ASSERT_TRUE(c->TerminateVM(ids[0]));
  EXPECT_TRUE(Eventually([&] { return !mactest::Value(*dao_, "/MAC_ADDR/" + mac); }, Seconds(10)));
  // A cancel after a node took it keeps the address: the node may use it.
  auto taken = managers_.back()->GetQueue("cmd")->Reserve({Seconds(60)});
  ASSERT_TRUE(taken && taken->task);
  // Any of the nine remaining starts may have been reserved, so the instance is taken from the
  // request rather than from ids.
  std::string takenId = static_cast<cent_common::StartVmRequest&>(*taken->task).InstanceId;
  std::string takenMac = *Read(takenId).MacAddress;
  ASSERT_TRUE(c->TerminateVM(takenId));
  // A change that must not happen can't be polled for. The wait gives a mistaken background
  // release time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(mactest::Value(*dao_, "/MAC_ADDR/" + takenMac), takenId);
}

TEST_F(InstanceStartTest, RangeAddressesComeFromThePoolAndGoBackOnFailure) {
  controller::Config cfg;
  cfg.ManageMacAddresses = true;
  cfg.UseMacAddrRange = true;
  auto c = Controller(cfg);
  c->MacManager = mactest::MacManagerOver(dao_);
  auto poolClient = mactest::PoolClient(endpoint_);
  ASSERT_TRUE(poolClient);
  // The range holds eight addresses, ending in 01 to 08, and the prefix compared further down
  // covers them all.
  c->MacProvider = mactest::Pool(poolClient, "02:00:00:00:00:01-02:00:00:00:00:08");
  ASSERT_TRUE(c->MacProvider);
  ASSERT_TRUE(c->FillMacAddressRangeIfDefined());
  // Counted after the pool is filled. Later checks are relative to this number, so with 8 free
  // addresses one start must leave 7.
  auto before = c->CountMacAddresses();
  ASSERT_TRUE(before);

  // This address lies inside the range and is still refused: in range mode the caller may not
  // choose one.
  auto refused = c->StartVM(Req({{"vmid", "tmpl"}, {"mac_address", "02:00:00:00:00:01"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "StartVm: Mac address is supplied to Start VM request, but controller is set to use range");

  auto id = c->StartVM(Req({{"vmid", "tmpl"}}));
  ASSERT_TRUE(id) << id.error().text();
  std::string mac = *Read(*id).MacAddress;
  EXPECT_EQ(mac.rfind("02:00:00:00:00:0", 0), 0u) << mac;
  EXPECT_EQ(*c->CountMacAddresses(), *before - 1);

  // A start whose records the store refuses (a start-up script over etcd's request limit)
  // fails and leaves no instance, no reservation and no popped address behind.
  int64_t instances = Count("instances/");
  // 2 << 20 is 2,097,152 bytes, while etcd's default request limit is 1.5 MiB, or 1,572,864 bytes.
  auto tooBig = c->StartVM(Req({{"vmid", "tmpl"}, {"startup_script", std::string(2 << 20, 'x')}}));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(Count("instances/"), instances);
  // The one request left belongs to the first start, which is still waiting.
  EXPECT_EQ(Count("requests/"), 1);
  // With 8 addresses at the beginning, the first start leaves 7. The failed one may take the pool
  // to 6 for a moment, and its address must come back to make 7 again.
  EXPECT_TRUE(Eventually([&] { return *c->CountMacAddresses() == *before - 1; }, Seconds(10)));
  EXPECT_TRUE(Eventually([&] { return Count("/MAC_ADDR/") == 1; }, Seconds(10)));
}

TEST_F(InstanceStartTest, FullGroupFallsBack) {
  auto c = Controller();
  // The last argument is the node's capacity, so g-full has room for one start and g-free for
  // five. The group g-lost gets no node at all.
  PutNode("node-x", {}, {"g-full"}, 1);
  PutNode("node-y", {}, {"g-free"}, 5);
  ASSERT_TRUE(dao_->Set("groups/g-full", cent_common::NodeGroup{"g-full", "full", "", std::string("g-free")}));
  ASSERT_TRUE(dao_->Set("groups/g-free", cent_common::NodeGroup{"g-free", "free", "", std::nullopt}));
  ASSERT_TRUE(dao_->Set("groups/g-lost", cent_common::NodeGroup{"g-lost", "lost", "", std::string("gone")}));
  // Finds the group in the posted request, which is what a node would see, apart from the one in
  // the instance record. Both returns need the same type for the lambda's result to be deduced,
  // hence the spelled-out empty optional at the end.
  auto posted = [&](const std::string& id) {
    auto all = managers_.back()->GetHTTPQueue("cmd")->GetAll();
    EXPECT_TRUE(all);
    for (auto& [k, t] : *all) {
      auto* r = dynamic_cast<cent_common::StartVmRequest*>(t.get());
      if (r && r->InstanceId == id) return r->GroupID;
    }
    ADD_FAILURE() << "no request for " << id;
    return std::optional<std::string>();
  };
  auto first = c->StartVM(Req({{"vmid", "tmpl"}, {"group_id", "g-full"}}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(posted(*first), "g-full");
  EXPECT_EQ(Read(*first).GroupId, "g-full");
  // No node has taken the first start, yet it already uses g-full's single place: 1 - 1 leaves 0,
  // so this one moves to the fallback.
  auto second = c->StartVM(Req({{"vmid", "tmpl"}, {"group_id", "g-full"}}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(posted(*second), "g-free");
  EXPECT_EQ(Read(*second).GroupId, "g-free");
  // A full group (no member, capacity 0) whose fallback is gone: posted for any node.
  auto any = c->StartVM(Req({{"vmid", "tmpl"}, {"group_id", "g-lost"}}));
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_EQ(posted(*any), std::nullopt);
  // The two places write "no group" differently: the request has no value, the record an empty
  // string.
  EXPECT_EQ(Read(*any).GroupId, "");
}

// The address of an instance goes back when its terminate response arrives.
TEST_F(InstanceStartTest, AddressReleasedWhenTerminated) {
  controller::Config cfg;
  cfg.ManageMacAddresses = true;
  auto c = Controller(cfg);
  c->MacManager = mactest::MacManagerOver(dao_);
  c->StartRequestLooks = 1;
  auto id = c->StartVM(Req({{"vmid", "tmpl"}}));
  ASSERT_TRUE(id) << id.error().text();
  auto inst = Read(*id);
  std::string mac = *inst.MacAddress;
  cent_common::StartVmResponse resp;
  resp.RequestId = *inst.InFlightReqID;
  resp.InstanceId = *id;
  resp.NodeID = "node-m";
  resp.VmInfo = InstanceTest::VM("vm-m", "running");
  resp.VmInfo->NodeId = "node-m";
  // Handled by a direct call, without Listen. From here the instance is on node-m, so TerminateVM
  // posts a request to that node's queue instead of cancelling a waiting start.
  ASSERT_TRUE(c->processStartVMResponse(resp));
  ASSERT_TRUE(c->TerminateVM(*id));
  EXPECT_EQ(mactest::Value(*dao_, "/MAC_ADDR/" + mac), *id);  // kept while the node terminates
  auto term = managers_.back()->GetQueue("node-m")->Get();
  ASSERT_TRUE(term && term->task);
  cent_common::TerminateVmResponse done;
  // The response has to answer the terminate request just posted, so its ID is read from the queue
  // entry.
  done.RequestId = term->task->GetRequestId();
  done.InstanceId = *id;
  ASSERT_TRUE(c->processTerminateVMResponse(done));
  EXPECT_EQ(Read(*id).State, "Terminated");
  EXPECT_TRUE(Eventually([&] { return !mactest::Value(*dao_, "/MAC_ADDR/" + mac); }, Seconds(10)));
}

}  // namespace
}  // namespace controllertest
