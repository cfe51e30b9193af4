// Saving an instance as a template, against a real etcd, the real queue and the Go test
// registry: refusals before anything is written, the request as the node gets it, the status
// record, the instance through progress and replies handled by the worker loop, a failed post,
// and the JSON view and stored record checked with Go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cent_common/go_peer.hpp"
#include "controller_fixture.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/encoding.hpp"
#include "kovaqueue/queue.hpp"
#include "platform/json/json.hpp"
#include "support/log_capture.hpp"
#include "support/test_registry.hpp"

namespace {

using namespace controllertest;
using cent_common::Instance;
using controller::SaveImageRequest;
using controller::SaveImageStatus;
using platform::Time;

// A queue manager whose queues refuse every post (the store refusing the write).
class RefusingManager : public cent_common::KovaQueueManager {
 public:
  explicit RefusingManager(std::shared_ptr<cent_common::KovaQueueManager> real) : real_(std::move(real)) {}
  std::shared_ptr<cent_common::KovaQueue> GetQueue(std::string_view name) override {
    auto q = real_->GetQueue(name);
    if (name == "controller") return q;
    // A new wrapper for each call is enough, as it holds nothing but the real queue. "controller"
    // is left out above, so replies can still be posted there.
    return std::make_shared<Refusing>(q);
  }

 private:
  struct Refusing : cent_common::KovaQueue {
    // The parameter hides the member of the same name: the q outside the parentheses is the
    // member, the one inside is the parameter.
    explicit Refusing(std::shared_ptr<cent_common::KovaQueue> q) : q(std::move(q)) {}
    platform::Status AddTimeout(const cent_common::TimoutExtensionRequst& r) override { return q->AddTimeout(r); }
    platform::Status Done(std::string_view id) override { return q->Done(id); }
    platform::Result<cent_common::QueuedTask> Get() override { return q->Get(); }
    std::string Name() const override { return q->Name(); }
    platform::Result<std::string> Post(const cent_common::PostRequest&) override {
      // FailedPostEndsTheRecordAsError expects this text both from SaveImage and in the stored
      // record, so change them together.
      return platform::fail("etcdserver: permission denied");
    }
    platform::Status Purge() override { return q->Purge(); }
    platform::Result<cent_common::QueuedTask> Query(const cent_common::QueueQuery& x) override { return q->Query(x); }
    platform::Status Release(std::string_view id) override { return q->Release(id); }
    platform::Result<cent_common::QueuedTask> Reserve(const cent_common::ReserveRequest& r) override {
      return q->Reserve(r);
    }
    std::shared_ptr<cent_common::KovaQueue> q;
  };
  std::shared_ptr<cent_common::KovaQueueManager> real_;
};

// Holds one registry with the template "base" for the whole suite. A test stores an instance,
// builds a controller with MakeSaver and calls SaveImage, then plays the node's part: it reads the
// request from the node's queue and answers with progress and replies. These go either through
// Reply, which needs the worker loops running, or straight to the controller's process methods.
// Results are read back from the store.
class SaveImageTest : public ControllerTest {
 protected:
  static void SetUpTestSuite() {
    ControllerTest::SetUpTestSuite();
    // Replaces whatever client configuration an earlier suite in the same process left with a
    // default-built one.
    http_clients::SetClientConfiguration({});
    registry_ = new testsupport::TestRegistry();
    auto [code, body] = registry_->PushSimple("base", "Base image", "v1");
    ASSERT_EQ(code, 200) << body;
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
    ControllerTest::TearDownTestSuite();
  }

  // Builds a controller that looks templates up at the live test registry. With no push registries
  // the node is told to push to the remote address; with some, to one of them.
  std::shared_ptr<controller::Controller> MakeSaver(std::vector<std::string> pushRegistries = {},
                                                    std::shared_ptr<cent_common::KovaQueueManager> qm = nullptr) {
    controller::Config cfg;
    cfg.LocalRegistryAddress = registry_->Address();
    cfg.RemoteRegistryAddress = "http://remote.example:8089";
    cfg.PushRegistries = std::move(pushRegistries);
    // The lease checks on "Terminated" instances (more than 80 s, at most 90 s) rest on this
    // value.
    cfg.InstanceExpirationTimeout = Seconds(90);
    return Make(cfg, qm);
  }

  // A "Started" instance running vm-<id> on node n1.
  void StoreInstance(const std::string& id, std::string state = "Started", bool withVM = true) {
    Instance i;
    i.InstanceID = id;
    i.State = std::move(state);
    i.SourceVMID = "base";
    i.NodeId = "n1";
    i.Progress = 0.5f;
    // A fixed time in the past, so the check on Ts after a progress report passes only if the
    // handler wrote a new time.
    i.Ts = Time::Unix(1700000000);
    if (withVM) {
      cent_common::VmInfo vm;
      vm.Id = "vm-" + id;
      vm.NodeId = "n1";
      vm.Status = "running";
      // Must not be empty: the tests tell a write to "Pushing" from a refused one by whether this
      // was cleared.
      vm.VncConnectionString = "vnc://:secret@10.0.0.1:5901";
      i.VMInfo = vm;
    }
    ASSERT_TRUE(dao_->Set("instances/" + id, i));
  }

  // A missing record fails the test but still returns a default Instance, so the caller's next
  // checks run against empty fields.
  Instance Stored(const std::string& id) {
    Instance i;
    auto got = dao_->Get("instances/" + id, i);
    EXPECT_TRUE(got && *got) << id;
    return i;
  }

  // Remaining seconds of the lease that holds key (0 when none).
  int64_t LeaseTTL(const std::string& key) {
    // The qualified call reaches the base client's Get, which returns the raw key-value with its
    // lease id instead of a decoded record. A missing key or a failed read also gives 0, so each
    // check for 0 in the tests comes after a read of the same record.
    auto r = dao_->db::etcd::BaseClient::Get(key);
    if (!r || r->kvs.empty() || r->kvs[0].lease == 0) return 0;
    auto ttl = dao_->Client->LeaseTimeToLive(r->kvs[0].lease, false);
    return ttl ? ttl->TTL : 0;
  }

  // The save requests on the node's queue; tasks of other types are skipped by the cast below.
  // GetAll is called on the concrete HTTPQueue, so a queue of another type, such as Refusing,
  // gives an empty list.
  std::vector<std::shared_ptr<const cent_common::SaveImageRequest>> Posted(controller::Controller& c,
                                                                           const std::string& node) {
    auto q = std::dynamic_pointer_cast<kovaqueue::HTTPQueue>(c.queueManager->GetQueue(node));
    std::vector<std::shared_ptr<const cent_common::SaveImageRequest>> out;
    if (!q) return out;
    auto all = q->GetAll();
    EXPECT_TRUE(all);
    if (all)
      for (const auto& [k, t] : *all)
        if (auto s = std::dynamic_pointer_cast<const cent_common::SaveImageRequest>(t)) out.push_back(s);
    return out;
  }

  // Posts a node reply on "controller" and waits until a worker has completed it.
  void Reply(controller::Controller& c, std::shared_ptr<cent_common::Task> t) {
    auto q = std::dynamic_pointer_cast<kovaqueue::HTTPQueue>(c.queueManager->GetQueue("controller"));
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Post(cent_common::PostRequest{t, Duration{}}));
    ASSERT_TRUE(Eventually([&] {
      auto all = q->GetAll();
      return all && all->empty();
    }));
  }

  static inline testsupport::TestRegistry* registry_ = nullptr;
};

// Fills exactly one of the two ways to name the result: Req("i1") asks for a new template called
// "new template", Req("i1", "base") for a new version of "base" with no new name.
SaveImageRequest Req(const std::string& id, const std::string& target = "") {
  SaveImageRequest r;
  r.InstanceID = id;
  r.TargetVMID = target;
  r.NewTemplateName = target.empty() ? "new template" : "";
  r.Tag = "saved";
  r.Description = "a save";
  return r;
}

std::shared_ptr<cent_common::SaveImageProgress> ProgressOf(const std::string& id, float p) {
  auto r = std::make_shared<cent_common::SaveImageProgress>();
  // Not an id that SaveImage returned, so the handler has only InstanceID to find the instance by.
  r->RequestId = "p-" + id;
  r->InstanceID = id;
  r->Status = "pushing";
  r->Progress = p;
  r->NodeID = "n1";
  return r;
}

// The status is 0 for a finished save, 1 for a failed one and 2 for a cancelled one. r must be the
// id SaveImage returned, or the handler finds no status record and leaves the instance alone.
std::shared_ptr<cent_common::SaveImageResponse> ReplyOf(const std::string& r, const std::string& id, int64_t status,
                                                        std::shared_ptr<cent_common::GoError> err = nullptr) {
  auto x = std::make_shared<cent_common::SaveImageResponse>();
  x->RequestId = r;
  x->InstanceId = id;
  x->RequestStatus = status;
  x->Err = std::move(err);
  return x;
}

TEST_F(SaveImageTest, RefusedBeforeAnythingIsWritten) {
  StoreInstance("pushing", "Pushing");
  StoreInstance("novm", "Started", false);
  // The only one of the three that passes the instance checks, so the cases that use it get as far
  // as the template lookup.
  StoreInstance("ok");
  auto c = MakeSaver();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    SaveImageRequest req;
    const platform::ErrorKind* kind;
    std::string text;
    bool registryDown = false;
  } cases[] = {
      {"unknown instance", Req("nope"), &controller::kNotFoundError, "Not found"},
      {"not started", Req("pushing"), &controller::kUnexpectedStateError, "Instance pushing is not in 'Started' State"},
      {"no VM", Req("novm"), &controller::kUnexpectedStateError, "Instance novm has no running VM"},
      {"unknown target", Req("ok", "missing"), &controller::kNotFoundError, "Template missing not found"},
      {"registry unreachable", Req("ok", "base"), &controller::kNotFoundError, "Template base not found", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // "base" does exist, so this error can come only from the failed lookup: a registry that
    // cannot be reached is reported like a missing template.
    if (k.registryDown) registry_->Refuse();
    auto r = c->SaveImage(k.req);
    // Comes before the assertions, since a failing one leaves the test at once and the registry,
    // shared by the suite, would go on refusing for the tests after it.
    if (k.registryDown) registry_->Accept();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*k.kind)) << r.error().kind().name;
    EXPECT_EQ(r.error().text(), k.text);
    // Checked after each case, so a refusal that left a record or a task behind is pinned to the
    // case that did it.
    auto keys = dao_->GetKeysWithPrefix("/saveImageReqs/");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    EXPECT_TRUE(Posted(*c, "n1").empty());
  }
  EXPECT_EQ(Stored("pushing").State, "Pushing");
}

TEST_F(SaveImageTest, RequestAsTheNodeGetsIt) {
  StoreInstance("i1");
  auto c = MakeSaver();
  ASSERT_TRUE(c);
  // The registry also recorded what came before this test; clearing it makes the count of one
  // below exact.
  registry_->ClearRequests();
  auto req = Req("i1", "base");
  req.RevertTag = "";
  auto r = c->SaveImage(req);
  ASSERT_TRUE(r) << r.error().text();
  // The target was checked at the local registry, without any caller's header.
  auto seen = registry_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].uri, "/registry/vm?id=base");
  EXPECT_TRUE(seen[0].authorization.empty());

  auto posted = Posted(*c, "n1");
  ASSERT_EQ(posted.size(), 1u);
  const auto& p = *posted[0];
  EXPECT_EQ(p.RequestId, *r);
  EXPECT_NE(p.Timestamp, 0);
  EXPECT_EQ(p.RegistryAddr, "http://remote.example:8089");
  // Taken from the stored instance's VMInfo, as the request names only the instance.
  EXPECT_EQ(p.VMID, "vm-i1");
  EXPECT_EQ(p.InstanceID, "i1");
  EXPECT_EQ(p.NodeID, "n1");
  EXPECT_EQ(p.TemplateID, "base");
  EXPECT_EQ(p.Tag, "saved");
  EXPECT_EQ(p.Description, "a save");
  // Req sets neither this nor the script and revert fields, so these checks fix the defaults:
  // suspend on, everything else off or empty.
  EXPECT_TRUE(p.Suspend);
  EXPECT_EQ(p.Script, "");
  EXPECT_EQ(p.RevertTag, "");
  EXPECT_FALSE(p.RevertBeforePush || p.DoSuspendTest || p.CancelOnScriptFailure);

  auto status = c->GetSaveImageStatus(*r);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "pending");
  EXPECT_EQ(status->Request.VMID, "vm-i1");
  EXPECT_FALSE(status->Error);
  // A pending record has no lease, so it cannot expire while the node is still working, however
  // long the push takes. The lease comes with the outcome.
  EXPECT_EQ(LeaseTTL("/saveImageReqs/" + *r), 0);
  EXPECT_EQ(Stored("i1").State, "Started");  // changed only by the node's reports

  // Given values pass through; a new template needs no registry lookup.
  registry_->ClearRequests();
  auto given = Req("i1");
  given.Suspend = false;
  given.Script = "echo hi";
  given.RevertBeforePush = true;
  given.RevertTag = "clean";
  given.DoSuspendTest = true;
  given.CancelOnScriptFailure = true;
  // The same instance can be saved again because the first save left it "Started".
  auto r2 = c->SaveImage(given);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(registry_->Requests().empty());
  // No node takes tasks here, so both requests are still queued and the second is picked out by
  // its id.
  for (const auto& q : Posted(*c, "n1"))
    if (q->RequestId == *r2) {
      EXPECT_FALSE(q->Suspend);
      EXPECT_EQ(q->Script, "echo hi");
      EXPECT_TRUE(q->RevertBeforePush && q->DoSuspendTest && q->CancelOnScriptFailure);
      EXPECT_EQ(q->RevertTag, "clean");
      EXPECT_EQ(q->NewTemplateName, "new template");
      EXPECT_EQ(q->TemplateID, "");
    }
  auto all = c->ListSaveImageStatus();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(SaveImageTest, PushRegistriesPickedAtRandom) {
  StoreInstance("i1");
  std::vector<std::string> regs{"http://r1", "http://r2", "http://r3"};
  auto c = MakeSaver(regs);
  ASSERT_TRUE(c);
  std::set<std::string> used;
  // One stored instance serves all 30 saves, since posting a request does not change its state.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c->SaveImage(Req("i1")));
  for (const auto& p : Posted(*c, "n1")) used.insert(p->RegistryAddr);
  for (const auto& u : used) EXPECT_TRUE(std::count(regs.begin(), regs.end(), u)) << u;
  EXPECT_GE(used.size(), 2u);  // one of three 30 times running has odds 3^-29
}

TEST_F(SaveImageTest, ProgressAndRepliesThroughTheWorkers) {
  auto c = MakeSaver();
  ASSERT_TRUE(c);
  // Starts the worker loops that Reply depends on.
  c->Listen();
  auto script = std::make_shared<cent_common::ScriptError>("exit 3", 3);
  // status and err are what the node sends, saveStatus is what the save's record must then say,
  // and state and message are the instance's. The two can differ: a cancelled save has the record
  // "error", while its instance ends as "Terminated" with no message.
  struct Case {
    const char* name;
    int64_t status;
    std::shared_ptr<cent_common::GoError> err;
    bool withScript;
    const char* saveStatus;
    const char* state;
    const char* message;
  } cases[] = {
      {"done", 0, nullptr, true, "done", "Terminated", ""},
      {"failed", 1, std::make_shared<cent_common::AgentError>("push failed: 500", 7), false, "error", "Error",
       "push failed: 500"},
      {"failed without error", 1, nullptr, false, "error", "Error", "Node returned an error"},
      {"cancelled", 2, std::make_shared<cent_common::AgentError>("cancelled"), false, "error", "Terminated", ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string id = "i" + std::to_string(++n);
    StoreInstance(id);
    auto r = c->SaveImage(Req(id));
    ASSERT_TRUE(r);

    Time before = Time::Now();
    Reply(*c, ProgressOf(id, 0.5f));
    Instance pushing = Stored(id);
    EXPECT_EQ(pushing.State, "Pushing");
    // Compared in whole seconds, so a fraction lost in storing the time cannot fail the check.
    EXPECT_GE(pushing.Ts.UnixSec(), before.UnixSec());
    EXPECT_EQ(pushing.Progress, 0.5f);  // the instance's own, not the report's
    ASSERT_TRUE(pushing.VMInfo);
    EXPECT_EQ(pushing.VMInfo->VncConnectionString, "");
    // No lease during the push, so the instance cannot expire in the middle of a save.
    EXPECT_EQ(LeaseTTL("instances/" + id), 0);

    auto reply = ReplyOf(*r, id, k.status, k.err);
    // The script result reports code 3 and an error, yet the save is expected to be "done": the
    // outcome follows the reply's status, not the script's.
    if (k.withScript) {
      cent_common::RunScriptResponse sr;
      sr.Stdout = "saved\n";
      sr.ReturnCode = 3;
      sr.Errors.push_back(script);
      reply->ScriptResponse = sr;
    }
    Reply(*c, reply);
    auto st = c->GetSaveImageStatus(*r);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, k.saveStatus);
    // For a failure sent without an error the record's error stays empty too; the text "Node
    // returned an error" goes only to the instance.
    EXPECT_EQ(cent_common::ErrorText(st->Error), cent_common::ErrorText(k.err));
    EXPECT_EQ(st->ScriptResult.has_value(), k.withScript);
    if (k.withScript) {
      EXPECT_EQ(st->ScriptResult->Stdout, "saved\n");
      ASSERT_EQ(st->ScriptResult->Errors.size(), 1u);
      EXPECT_EQ(st->ScriptResult->Errors[0]->Error(), "exit 3");
    }
    // An ended record is kept for two hours: of 7200 s, more than 7140 must be left, which allows
    // a minute for the steps in between.
    EXPECT_GT(LeaseTTL("/saveImageReqs/" + *r), 2 * 3600 - 60);
    Instance ended = Stored(id);
    EXPECT_EQ(ended.State, k.state);
    EXPECT_EQ(ended.Message, k.message);
    int64_t ttl = LeaseTTL("instances/" + id);
    // A "Terminated" instance expires after the configured 90 s, with 10 s allowed for a slow run.
    // One in "Error" gets no lease and so stays in the store.
    if (std::string(k.state) == "Terminated") {
      EXPECT_GT(ttl, 80);
      EXPECT_LE(ttl, 90);
    } else {
      EXPECT_EQ(ttl, 0);
    }

    // A progress report handled after the reply (a retried report, or a second worker) leaves
    // an ended instance as it is: a failed save stays "Error" with the node's error.
    Reply(*c, ProgressOf(id, 0.9f));
    Instance after = Stored(id);
    EXPECT_EQ(after.State, k.state);
    EXPECT_EQ(after.Message, k.message);
    // Writing an etcd key without naming its lease detaches it, so this catches a late report that
    // keeps the state but rewrites the record to live for ever.
    if (std::string(k.state) == "Terminated") { EXPECT_GT(LeaseTTL("instances/" + id), 0); }

    // A second reply, a failure, for an instance that ended leaves it ended, lease and all.
    if (std::string(k.state) == "Terminated") {
      // Uses the id of the real save, whose record is still there, so it is the instance's state
      // that has to stop this reply and not a missing record.
      Reply(*c, ReplyOf(*r, id, 1, std::make_shared<cent_common::AgentError>("late failure")));
      Instance still = Stored(id);
      EXPECT_EQ(still.State, "Terminated");
      EXPECT_EQ(still.Message, "");
      EXPECT_GT(LeaseTTL("instances/" + id), 0);
    }
  }

  // A reply that comes after the user's terminate leaves the instance "Terminating", with its
  // machine's description (for the terminate response) and its lease.
  StoreInstance("ending");
  auto saved = c->SaveImage(Req("ending"));
  ASSERT_TRUE(saved);
  // Puts the instance into "Pushing" first, so the terminate below arrives in the middle of a
  // save.
  Reply(*c, ProgressOf("ending", 0.2f));
  ASSERT_TRUE(c->TerminateVM("ending"));
  // In the table above 0 ends an instance as "Terminated" and 1 as "Error"; neither may replace
  // "Terminating".
  for (int64_t status : {0, 1}) {
    Reply(*c, ReplyOf(*saved, "ending", status, std::make_shared<cent_common::AgentError>("push failed")));
    Instance ending = Stored("ending");
    EXPECT_EQ(ending.State, "Terminating") << status;
    EXPECT_TRUE(ending.VMInfo);
    EXPECT_GT(LeaseTTL("instances/ending"), 0);
  }

  // A reply whose status record is gone changes nothing.
  StoreInstance("orphan");
  // Set up before the reply, as the line is logged by a worker. Reply returns only once the queue
  // is empty, which also shows that a reply without a record is completed and not left for another
  // try.
  testsupport::LogCapture log;
  Reply(*c, ReplyOf("no-such-request", "orphan", 0));
  EXPECT_NE(log.Take().find("processSaveImageResponse RequestId: no-such-request not found"), std::string::npos);
  EXPECT_EQ(Stored("orphan").State, "Started");
}

// The node's progress moves a live instance to "Pushing" and never one that is being or has
// been terminated, or whose save failed, whatever order the worker handles it in.
TEST_F(SaveImageTest, ProgressNeverRevivesAnEndingInstance) {
  // Listen is not called: the handler runs on this thread, so its write is finished when it
  // returns and no worker takes part.
  auto c = MakeSaver();
  ASSERT_TRUE(c);
  // An instance in "Error" is judged by its message. The three texts of the machine's own state
  // reports let progress move it on to "Pushing"; another text means the save itself failed, and
  // the instance stays as it is.
  struct Case {
    const char* from;
    const char* message;
    const char* to;
  } cases[] = {{"Started", "", "Pushing"},
               {"Pushing", "", "Pushing"},
               // The machine's own state reports (the node suspends it for the save).
               {"Error", "Instance reports unexpected state", "Pushing"},
               {"Error", "Instance stopped unexpectedly", "Pushing"},
               {"Error", "Instance is in 'failed' state", "Pushing"},
               // A save that ended with the node's error.
               {"Error", "push failed: 500", "Error"},
               {"Error", "Node returned an error", "Error"},
               {"Terminating", "", "Terminating"},
               {"Terminated", "", "Terminated"}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.from) + " " + k.message);
    std::string id = "p-" + std::to_string(++n);
    StoreInstance(id, k.from);
    // StoreInstance takes no message, so the record is read back, given one and written again.
    if (*k.message) {
      Instance i = Stored(id);
      i.Message = k.message;
      ASSERT_TRUE(dao_->Set("instances/" + id, i));
    }
    // Succeeds for the refused cases too: a report that comes too late is dropped, not treated as
    // an error.
    ASSERT_TRUE(c->processSaveImageProgress(*ProgressOf(id, 0.5f)));
    Instance after = Stored(id);
    EXPECT_EQ(after.State, k.to);
    if (std::string(k.to) == "Error") { EXPECT_EQ(after.Message, k.message); }
    // The write to "Pushing" clears the machine's connection string; a refused one leaves it.
    ASSERT_TRUE(after.VMInfo);
    EXPECT_EQ(after.VMInfo->VncConnectionString.empty(), std::string(k.to) == "Pushing");
  }
}

TEST_F(SaveImageTest, FailedPostEndsTheRecordAsError) {
  StoreInstance("i1");
  // The node's queue n1 comes back wrapped, so the checks and the record's write go through and
  // only the post fails.
  auto refusing = std::make_shared<RefusingManager>(Manager());
  auto c = MakeSaver({}, refusing);
  ASSERT_TRUE(c);
  testsupport::LogCapture log;
  auto r = c->SaveImage(Req("i1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "etcdserver: permission denied");
  EXPECT_NE(log.Take().find("Could not push task "), std::string::npos);
  auto all = c->ListSaveImageStatus();
  ASSERT_TRUE(all);
  // The record was written before the post and outlives its failure. It has to be found by
  // listing, because the failed call returns no id.
  ASSERT_EQ(all->size(), 1u);
  const auto& st = (*all)[0];
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(cent_common::ErrorText(st.Error), "etcdserver: permission denied");
  EXPECT_GT(LeaseTTL("/saveImageReqs/" + st.ID), 2 * 3600 - 60);
  // Still "Started", so the user can try the save again.
  EXPECT_EQ(Stored("i1").State, "Started");
}

TEST_F(SaveImageTest, ViewAndStoredRecordMatchGo) {
  auto c = MakeSaver();
  ASSERT_TRUE(c);
  std::vector<std::string> ids;
  // The order matters: ids[0] stays pending, ids[1] gets the failed reply and ids[2] the finished
  // one.
  for (const char* id : {"pending", "failed", "done"}) {
    StoreInstance(id);
    auto req = Req(id);
    req.Description = "<b>&\u2028";
    auto r = c->SaveImage(req);
    ASSERT_TRUE(r);
    ids.push_back(*r);
  }
  ASSERT_TRUE(c->processSaveImageResponse(*ReplyOf(ids[1], "failed", 1, std::make_shared<cent_common::WrongStateError>("bad <state>"))));
  auto done = ReplyOf(ids[2], "done", 0);
  cent_common::RunScriptResponse sr;
  sr.Stdout = "out";
  sr.Stderr = "err & more";
  sr.ReturnCode = 1;
  // Two error types in one list, so both sides must tell the elements apart when they read the
  // record back.
  sr.Errors = {std::make_shared<cent_common::ScriptError>("script failed", 1),
               std::make_shared<cent_common::AgentError>("agent", 2)};
  done->ScriptResponse = sr;
  ASSERT_TRUE(c->processSaveImageResponse(*done));

  testpeer::GoPeer peer;
  std::string input;
  std::vector<std::string> ours;
  for (const auto& r : ids) {
    auto g = dao_->db::etcd::BaseClient::Get("/saveImageReqs/" + r);
    ASSERT_TRUE(g && !g->kvs.empty());
    // The stored bytes go over as they are; Base64 keeps each record on one input line whatever it
    // contains.
    input += "save " + kovaqueue::Base64Encode(g->kvs[0].value) + "\n";
    auto st = c->GetSaveImageStatus(r);
    ASSERT_TRUE(st);
    // Our view is made from the same stored record that the Go peer decodes, so a difference lies
    // in the decoding or in the JSON, not in the data.
    auto j = platform::json::Marshal(*st);
    ASSERT_TRUE(j);
    ours.push_back(*j);
  }
  auto lines = testpeer::GoPeer::Lines(peer.Run("stored", input));
  ASSERT_EQ(lines.size(), ids.size());
  // Compared as text and not as parsed JSON, so field order, escapes and number formats count as
  // well.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ours[i], lines[i]) << i;
  auto pending = nlohmann::json::parse(ours[0]);
  // Unset fields must be present as null: a key left out would not be the same view.
  EXPECT_TRUE(pending["error"].is_null());
  EXPECT_TRUE(pending["script_result"].is_null());
  EXPECT_EQ(pending["request"]["RequestId"], ids[0]);  // header fields at the top level
}

}  // namespace
