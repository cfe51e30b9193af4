// Saving an instance as a template end to end against the built-in registry: the request the
// node takes, the instance through the node's progress and reply, the push as the template's
// next version, failed and cancelled replies, an upload cut mid-part, a node killed mid-push
// and restarted (with the registry alive, and with the registry dying too, where its
// stale-upload rule decides when the new push gets in), refusals that write nothing, and the
// stored record checked with Go.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "builtin_registry_fleet.hpp"
#include "cent_common/go_peer.hpp"
#include "platform/json/json.hpp"
#include "registry_client/registry_client.hpp"

namespace {

using namespace controllertest;
using cent_common::Instance;
using controller::SaveImageRequest;

class BuiltinRegistrySave : public BuiltinRegistryFleet {
 protected:
  // A "Started" instance running vm-<id> on node `node`.
  void StoreInstance(const std::string& id, const std::string& node, std::string state = "Started",
                     bool withVM = true) {
    Instance i;
    i.InstanceID = id;
    i.State = std::move(state);
    i.SourceVMID = kBase;
    i.NodeId = node;
    if (withVM) {
      cent_common::VmInfo vm;
      vm.Id = "vm-" + id;
      vm.NodeId = node;
      vm.Status = "running";
      i.VMInfo = vm;
    }
    ASSERT_TRUE(dao_->Set("instances/" + id, i));
  }
  Instance Stored(const std::string& id) {
    Instance i;
    EXPECT_EQ(dao_->Get("instances/" + id, i), true) << id;
    return i;
  }
  std::string StatusOf(const std::string& r) {
    auto s = ctl_->GetSaveImageStatus(r);
    return s ? s->Status : std::string("<absent>");
  }
  static SaveImageRequest Req(const std::string& id, const std::string& tag) {
    SaveImageRequest r;
    r.InstanceID = id;
    r.TargetVMID = kBase;
    r.Tag = tag;
    r.Description = "saved by a node";
    return r;
  }
  // The tags of the template's versions at the registry, oldest first.
  std::vector<std::string> Tags() {
    auto vm = registry_client::GetRegistryVm(registryURL_, kBase);
    EXPECT_TRUE(vm);
    std::vector<std::string> out;
    if (vm)
      for (const auto& v : vm->Versions) out.push_back(v ? v->Tag : "<null>");
    return out;
  }
  size_t QueuedOn(const std::string& node) {
    auto q = std::dynamic_pointer_cast<kovaqueue::HTTPQueue>(ctl_->queueManager->GetQueue(node));
    EXPECT_TRUE(q);
    if (!q) return 0;
    auto all = q->GetAll();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
};

TEST_F(BuiltinRegistrySave, PendingPushingThenTheTemplatesNextVersion) {
  StoreInstance("i1", "n1");
  auto req = Req("i1", "v2");
  req.Script = "echo hi";
  auto r = ctl_->SaveImage(req);
  ASSERT_TRUE(r) << r.error().text();
  // The target was looked up at the registry; the request waits on the node's queue.
  ASSERT_TRUE(Eventually([&] { return Requests("GET /registry/vm?id=base") == 1; }));
  auto q = std::dynamic_pointer_cast<kovaqueue::HTTPQueue>(ctl_->queueManager->GetQueue("n1"));
  ASSERT_TRUE(q);
  auto posted = q->GetAll();
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->size(), 1u);
  auto sent = std::dynamic_pointer_cast<const cent_common::SaveImageRequest>(posted->begin()->second);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->RequestId, *r);
  EXPECT_EQ(sent->RegistryAddr, registryURL_);
  EXPECT_TRUE(sent->Suspend);
  EXPECT_EQ(sent->TemplateID, kBase);
  EXPECT_EQ(StatusOf(*r), "pending");

  // The node reports progress before it pushes: the instance is "Pushing", the save pending.
  Agent& node = StartAgent("n1", {"-save-pause"});
  ASSERT_TRUE(node.WaitOutput("save-paused"));
  ASSERT_TRUE(Eventually([&] { return Stored("i1").State == "Pushing"; }));
  EXPECT_EQ(StatusOf(*r), "pending");
  ASSERT_TRUE(node.Command("resume"));
  ASSERT_TRUE(Eventually([&] { return StatusOf(*r) != "pending"; }, Seconds(60)));
  auto done = ctl_->GetSaveImageStatus(*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "done");
  EXPECT_FALSE(done->Error);
  ASSERT_TRUE(done->ScriptResult);
  EXPECT_EQ(done->ScriptResult->Stdout, "ran echo hi");
  EXPECT_GT(LeaseTTL("/saveImageReqs/" + *r), 0);
  ASSERT_TRUE(Eventually([&] { return Stored("i1").State == "Terminated"; }));
  EXPECT_GT(LeaseTTL("instances/i1"), 0);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"v1", "v2"}));

  // A progress report handled after the reply leaves the instance ended.
  auto late = std::make_shared<cent_common::SaveImageProgress>();
  late->RequestId = "late-progress";
  late->InstanceID = "i1";
  late->Status = "pushing";
  late->Progress = 0.9f;
  late->NodeID = "n1";
  ASSERT_TRUE(manager_->GetQueue("controller")->Post({late, Duration{}}));
  ASSERT_TRUE(ControllerQueueDrained());
  EXPECT_EQ(Stored("i1").State, "Terminated");
  EXPECT_GT(LeaseTTL("instances/i1"), 0);

  // The view and the stored record read the same in Go.
  testpeer::GoPeer peer;
  auto lines = testpeer::GoPeer::Lines(peer.Run("stored", "save " + RawRecord("/saveImageReqs/" + *r) + "\n"));
  ASSERT_EQ(lines.size(), 1u);
  auto ours = platform::json::Marshal(*done);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, lines[0]);
}

// A push the registry does not complete, and a node that answers "cancelled" after its push:
// both end the save as "error"; the instance shows the node's failure or ends.
TEST_F(BuiltinRegistrySave, FailedAndCancelledReplies) {
  struct Case {
    const char* id;
    std::vector<std::string> flags;
    const char* tag;
    const char* instanceState;
    const char* error;  // in the status and the instance's message; "" for none
  } cases[] = {
      {"cut", {"-save-cut-after", "200"}, "v-cut", "Error", "upload cut"},
      {"cancelled", {"-save-status", "2"}, "v-cancelled", "Terminated", ""},
  };
  // One after the other: the registry takes one upload of a template at a time.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    StoreInstance(k.id, std::string("node-") + k.id);
    StartAgent(std::string("node-") + k.id, k.flags);
    auto r = ctl_->SaveImage(Req(k.id, k.tag));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(Eventually([&] { return StatusOf(*r) != "pending"; }, Seconds(60)));
    auto st = ctl_->GetSaveImageStatus(*r);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, "error");
    EXPECT_EQ(bool(st->Error), *k.error != '\0');
    if (st->Error) {
      EXPECT_NE(st->Error->Error().find(k.error), std::string::npos) << st->Error->Error();
    }
    ASSERT_TRUE(Eventually([&] { return Stored(k.id).State == k.instanceState; }));
    EXPECT_NE(Stored(k.id).Message.find(k.error), std::string::npos) << Stored(k.id).Message;
  }
  // The registry kept nothing of the cut upload: the pushed version is the cancelled node's,
  // and the cut tag is free for a later push.
  EXPECT_EQ(Tags(), (std::vector<std::string>{"v1", "v-cancelled"}));
  auto again = Push(kBase, "v-cut", {{"vm_files", "config.yaml", kConfig}, {"vm_files", "nvram", kNvram}});
  EXPECT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(Tags(), (std::vector<std::string>{"v1", "v-cancelled", "v-cut"}));
}

// A node killed in the middle of its push (the registry has begun the version): restarted, it
// takes the released request and pushes again, and the save completes with one new version.
// The registry sees the connection end and drops the partial version at once, so the new push
// is not held back as an upload in progress.
TEST_F(BuiltinRegistrySave, NodeKilledMidPushCompletesAfterRestart) {
  StoreInstance("i1", "n1");
  const size_t pushes = Requests("handling push vm version");
  Agent& hanging = StartAgent("n1", {"-save-stall-after", "300", "-reserve", "1s"});
  auto r = ctl_->SaveImage(Req("i1", "v2"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(hanging.WaitOutput("save-stalled"));
  ASSERT_TRUE(Eventually([&] { return Requests("handling push vm version") == pushes + 1; })) << registry_.Log();
  ASSERT_TRUE(Eventually([&] { return Stored("i1").State == "Pushing"; }));
  hanging.Kill();
  EXPECT_EQ(StatusOf(*r), "pending");

  StartAgent("n1");
  ASSERT_TRUE(Eventually([&] { return StatusOf(*r) != "pending"; }, Seconds(120)));
  EXPECT_EQ(StatusOf(*r), "done");
  ASSERT_TRUE(Eventually([&] { return Stored("i1").State == "Terminated"; }));
  EXPECT_EQ(Tags(), (std::vector<std::string>{"v1", "v2"}));
}

// The registry dies in the middle of a push (the node frozen first, so that the registry never
// sees the connection end): its partial version stays marked as uploading. Restarted at the
// same address, it refuses new pushes of the template until that mark is stale (four missed
// heartbeats); the node, restarted after that, takes the released request and the save
// completes with one new version.
TEST_F(BuiltinRegistrySave, StaleUploadLetsTheRestartedNodeIn) {
  StoreInstance("i1", "n1");
  const size_t pushes = Requests("handling push vm version");
  Agent& hanging = StartAgent("n1", {"-save-stall-after", "300", "-reserve", "1s"});
  auto r = ctl_->SaveImage(Req("i1", "v2"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(hanging.WaitOutput("save-stalled"));
  ASSERT_TRUE(Eventually([&] { return Requests("handling push vm version") == pushes + 1; })) << registry_.Log();
  // The registry has made the version's upload directory.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : registryhttp::Tree(dir_ / "registry"))
      if (p.ends_with(".upload")) return true;
    return false;
  })) << registry_.Log();
  ASSERT_EQ(kill(hanging.pid, SIGSTOP), 0);
  registry_.Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  hanging.Kill();
  registry_.Start(dir_ / "registry", "127.0.0.1:" + std::to_string(registryPort_));
  ASSERT_EQ(registry_.Port(), registryPort_);

  // The mark still holds: another push of the template is refused (checked only while the
  // mark is surely fresh, on a machine slow enough to restart the registry in 10 s it is not).
  if (std::chrono::steady_clock::now() < killed + std::chrono::seconds(10)) {
    auto early = Push(kBase, "early", {{"vm_files", "config.yaml", kConfig}});
    EXPECT_EQ(early.code, 400) << early.body;
    EXPECT_NE(early.body.find("in progress"), std::string::npos) << early.body;
  }

  // The registry's rule is fixed (four missed 5-second heartbeats, no clock to inject) and the
  // last heartbeat came before the kill: 21 s after the kill the mark is stale for certain.
  std::this_thread::sleep_until(killed + std::chrono::seconds(21));
  StartAgent("n1");
  ASSERT_TRUE(Eventually([&] { return StatusOf(*r) != "pending"; }, Seconds(120)));
  auto st = ctl_->GetSaveImageStatus(*r);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "done") << (st->Error ? st->Error->Error() : "");
  ASSERT_TRUE(Eventually([&] { return Stored("i1").State == "Terminated"; }));
  EXPECT_EQ(Tags(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(Requests("Found stale version upload"), 1u);
}

// Refusals happen before anything is written: no status record, nothing on the node's queue.
TEST_F(BuiltinRegistrySave, RefusedBeforeAnythingIsWritten) {
  StoreInstance("ok", "n1");
  StoreInstance("pushing", "n1", "Pushing");
  StoreInstance("novm", "n1", "Started", false);
  struct Case {
    const char* name;
    SaveImageRequest req;
    const platform::ErrorKind* kind;
    std::string text;
    bool registryStopped = false;
  } cases[] = {
      {"unknown instance", Req("nope", "v2"), &controller::kNotFoundError, "Not found"},
      {"not started", Req("pushing", "v2"), &controller::kUnexpectedStateError,
       "Instance pushing is not in 'Started' State"},
      {"no VM", Req("novm", "v2"), &controller::kUnexpectedStateError, "Instance novm has no running VM"},
      {"unknown target", [] {
         auto q = Req("ok", "v2");
         q.TargetVMID = "missing";
         return q;
       }(), &controller::kNotFoundError, "Template missing not found"},
      // Last: the registry stays stopped.
      {"registry unreachable", Req("ok", "v2"), &controller::kNotFoundError, "Template base not found", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.registryStopped) StopRegistry();
    auto r = ctl_->SaveImage(k.req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*k.kind)) << r.error().kind().name;
    EXPECT_EQ(r.error().text(), k.text);
    auto keys = dao_->GetKeysWithPrefix("/saveImageReqs/");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    EXPECT_EQ(QueuedOn("n1"), 0u);
  }
  EXPECT_EQ(Stored("pushing").State, "Pushing");
  EXPECT_EQ(Stored("ok").State, "Started");
}

}  // namespace
