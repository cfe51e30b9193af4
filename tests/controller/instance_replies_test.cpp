// Node replies and reports against instance states, set up in a real etcd: what each reply
// makes of each state, with the leases and request records left behind, and the duplicate
// and late replies that must not change an instance again.
#include <gtest/gtest.h>

#include "instance_fixture.hpp"
#include "kovaqueue/encoding.hpp"
#include "support/log_capture.hpp"

namespace controllertest {
namespace {

using cent_common::Instance;
using controller::InstanceKey;
using controller::RequestKey;
using controller::VMIndexKey;

enum class Reply { kStartOK, kStartFailed, kStartFailedNoErr, kProgress, kRunning, kStopped, kSuspended, kOther, kTerminated };

struct Row {
  std::string_view from;
  Reply reply;
  std::string_view to;
  std::string_view message;  // expected Message afterwards
  bool leased;               // the instance record has a lease afterwards
  bool requestLeft;          // the start request record is still there afterwards
};

class InstanceRepliesTest : public InstanceTest {
 protected:
  std::shared_ptr<controller::Controller> Controller() {
    controller::Config cfg;
    cfg.InstanceExpirationTimeout = Seconds(60);
    auto c = Make(cfg);
    c->StartRequestLooks = 2;
    c->StartRequestLookPause = Seconds(0.05);
    return c;
  }

  static cent_common::StartVmResponse StartResponse(const std::string& id, bool ok, bool withErr = true) {
    cent_common::StartVmResponse r;
    r.RequestId = "req-" + id;
    r.InstanceId = id;
    r.NodeID = "node-a";
    r.VmInfo = VM("vm-" + id, "running");
    if (!ok) {
      r.RequestStatus = 1;
      if (withErr) {
        auto e = std::make_shared<cent_common::AgentError>();
        e->Message = "disk full";
        r.Err = e;
      }
    }
    return r;
  }

  void Deliver(controller::Controller& c, const std::string& id, Reply reply) {
    switch (reply) {
      case Reply::kStartOK:
        ASSERT_TRUE(c.processStartVMResponse(StartResponse(id, true)));
        break;
      case Reply::kStartFailed:
        ASSERT_TRUE(c.processStartVMResponse(StartResponse(id, false)));
        break;
      case Reply::kStartFailedNoErr:
        ASSERT_TRUE(c.processStartVMResponse(StartResponse(id, false, false)));
        break;
      case Reply::kProgress: {
        cent_common::RequestProgressUpdate p;
        p.OrigRequestID = "req-" + id;
        p.NodeID = "node-b";
        p.Progress = 0.5f;
        ASSERT_TRUE(c.processProgressUpdate(p));
        break;
      }
      case Reply::kRunning:
      case Reply::kStopped:
      case Reply::kSuspended:
      case Reply::kOther: {
        const char* status = reply == Reply::kRunning   ? "running"
                             : reply == Reply::kStopped ? "stopped"
                             : reply == Reply::kSuspended ? "suspended"
                                                          : "paused";
        cent_common::StatusUpdate u;
        u.Info = VM("vm-" + id, status);
        c.processStatusUpdate(u);
        break;
      }
      case Reply::kTerminated: {
        cent_common::TerminateVmRequest t;
        t.RequestId = "term-" + id;
        t.InstanceId = id;
        ASSERT_TRUE(dao_->Set(RequestKey(t.RequestId), t));
        cent_common::TerminateVmResponse r;
        r.RequestId = t.RequestId;
        r.InstanceId = id;
        r.RequestStatus = 1;  // a node's failure to terminate ends in "Terminated" too
        ASSERT_TRUE(c.processTerminateVMResponse(r));
        EXPECT_FALSE(Exists(RequestKey(t.RequestId)));
        break;
      }
    }
  }
};

TEST_F(InstanceRepliesTest, ReplyTypesAgainstStates) {
  using namespace cent_common;
  const Row rows[] = {
      {kStateScheduling, Reply::kStartOK, kStateStarted, "old message", false, false},
      {kStatePulling, Reply::kStartFailed, kStateError, "disk full", false, false},
      {kStateScheduling, Reply::kStartFailedNoErr, kStateError, "Instance failed to start", false, false},
      {kStateError, Reply::kStartOK, kStateStarted, "old message", false, false},  // with a WARNING
      {kStateTerminating, Reply::kStartOK, kStateTerminating, "old message", true, false},
      {kStateTerminated, Reply::kStartOK, kStateTerminated, "old message", true, false},
      {kStateScheduling, Reply::kProgress, kStatePulling, "old message", false, true},
      {kStatePulling, Reply::kProgress, kStatePulling, "old message", false, true},
      {kStateStarted, Reply::kProgress, kStateStarted, "old message", false, true},
      {kStateTerminating, Reply::kProgress, kStateTerminating, "old message", true, true},
      {kStateStarted, Reply::kStopped, kStateError, "Instance stopped unexpectedly", false, true},
      {kStateStarted, Reply::kSuspended, kStateError, "Instance reports unexpected state", false, true},
      {kStateError, Reply::kRunning, kStateStarted, "old message", false, true},
      {kStateStarted, Reply::kOther, kStateStarted, "old message", false, true},
      {kStatePushing, Reply::kStopped, kStatePushing, "old message", false, true},
      {kStateTerminating, Reply::kRunning, kStateTerminating, "old message", true, true},
      {kStateTerminated, Reply::kStopped, kStateTerminated, "old message", true, true},
      {kStateStarted, Reply::kTerminated, kStateTerminated, "old message", true, true},
  };
  auto c = Controller();
  int n = 0;
  for (const Row& row : rows) {
    std::string id = "i" + std::to_string(n++);
    SCOPED_TRACE(id + " from " + std::string(row.from));
    bool ending = row.from == kStateTerminating || row.from == kStateTerminated;
    Instance before = Put(id, row.from, true, true);
    // States that carry a lease have it before the reply.
    if (ending) {
      ASSERT_TRUE(c->updateInstance(id, before));
    } else if (row.from == kStateScheduling) {
      before.InFlightQueueKey.reset();  // not yet recorded: the short lease
      ASSERT_TRUE(c->updateInstance(id, before));
      ASSERT_GT(LeaseTTL(InstanceKey(id)), 0);
    }
    Deliver(*c, id, row.reply);
    Instance after = Read(id);
    EXPECT_EQ(after.State, row.to);
    EXPECT_EQ(after.Message, row.message);
    EXPECT_EQ(LeaseTTL(InstanceKey(id)) > 0, row.leased);
    EXPECT_EQ(Exists(RequestKey("req-" + id)), row.requestLeft);
    if (row.reply == Reply::kStartOK && !ending) {
      EXPECT_EQ(after.Tag, "started-tag");
      EXPECT_EQ(after.Progress, 1.0f);
      EXPECT_FALSE(after.InFlightReqID);
      EXPECT_EQ(after.InFlightQueueKey, before.InFlightQueueKey);
    }
    if (row.reply == Reply::kProgress && row.to == kStatePulling) {
      EXPECT_EQ(after.NodeId, "node-b");
      EXPECT_EQ(after.Progress, 0.5f);
    }
    if (row.reply == Reply::kTerminated) {
      EXPECT_FALSE(after.VMInfo);
      EXPECT_FALSE(after.InFlightReqID);
    }
  }
}

// The second copy of a response finds no request record: it changes nothing, also after a
// report moved the instance on, and is completed without the long wait.
TEST_F(InstanceRepliesTest, DuplicateResponseChangesNothing) {
  auto c = Controller();
  c->StartRequestLooks = 10;
  c->StartRequestLookPause = Seconds(2);
  Put("d", cent_common::kStateScheduling, true);
  ASSERT_TRUE(c->processStartVMResponse(StartResponse("d", true)));
  EXPECT_EQ(Read("d").State, "Started");
  cent_common::StatusUpdate stopped;
  stopped.Info = VM("vm-d", "stopped");
  c->processStatusUpdate(stopped);
  ASSERT_EQ(Read("d").State, "Error");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->processStartVMResponse(StartResponse("d", true)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  Instance after = Read("d");
  EXPECT_EQ(after.State, "Error");
  EXPECT_EQ(after.Message, "Instance stopped unexpectedly");
}

// A response whose request record is gone while the instance still waits for it (a record
// lost some other way) waits for the record, then is dropped.
TEST_F(InstanceRepliesTest, ResponseWithoutRecordWaitsThenIsDropped) {
  auto c = Controller();
  c->StartRequestLooks = 3;
  c->StartRequestLookPause = Seconds(0.2);
  Put("w", cent_common::kStatePulling, true);
  ASSERT_TRUE(dao_->Remove(RequestKey("req-w")));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->processStartVMResponse(StartResponse("w", true)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
  EXPECT_EQ(Read("w").State, "Pulling");
}

// A worker's start response and progress report: the reply's queue record goes in the commit
// that applies it, and only then. A reply whose commit fails (the stored instance does not
// decode) keeps its record reserved; once the sweep brings it back and the record is sound,
// it is applied and its record goes.
TEST_F(InstanceRepliesTest, ReplyRecordGoesWithTheCommitThatAppliesIt) {
  auto m = Manager(SweepAhead(30));
  controller::Config cfg;
  cfg.NumWorkers = 1;
  auto c = Make(cfg, m);
  c->ReserveTimeout = Seconds(1);
  auto queue = m->GetQueue("controller");
  ASSERT_TRUE(queue);
  // The reply records on "controller" under a state ("ready/", "reserved/") or all ("").
  auto keys = [&](std::string_view state) {
    auto k = dao_->GetKeysWithPrefix("queue/controller/" + std::string(state));
    EXPECT_TRUE(k);
    return k ? k->size() : size_t(0);
  };
  auto post = [&](std::shared_ptr<cent_common::Task> t) {
    auto id = queue->Post(cent_common::PostRequest{t, Duration{}});
    ASSERT_TRUE(id) << id.error().text();
  };
  Put("good", cent_common::kStateScheduling, true);
  Put("bad", cent_common::kStateScheduling, true);
  ASSERT_TRUE(dao_->Put(InstanceKey("bad"), "not a record"));
  testsupport::LogCapture log;
  c->Listen();

  auto progress = std::make_shared<cent_common::RequestProgressUpdate>();
  progress->OrigRequestID = "req-good";
  progress->NodeID = "node-a";
  progress->Progress = 0.5f;
  post(progress);
  ASSERT_TRUE(testsupport::Eventually([&] { return Read("good").State == "Pulling" && keys("") == 0; }));
  post(std::make_shared<cent_common::StartVmResponse>(StartResponse("good", true)));
  ASSERT_TRUE(testsupport::Eventually([&] { return Read("good").State == "Started" && keys("") == 0; }));
  EXPECT_FALSE(Exists(RequestKey("req-good")));

  post(std::make_shared<cent_common::StartVmResponse>(StartResponse("bad", true)));
  // Take ends a capture: each look that finds nothing yet starts the next one.
  std::string seen;
  ASSERT_TRUE(testsupport::Eventually([&] {
    seen += log.Take();
    if (seen.find("Failed to decode instance data, bad") != std::string::npos) return true;
    testing::internal::CaptureStderr();
    return false;
  }));
  // Failed: still reserved (or back on the queue for another try), never gone.
  EXPECT_EQ(keys("ready/") + keys("reserved/"), 1u);
  EXPECT_TRUE(Exists(RequestKey("req-bad")));
  Put("bad", cent_common::kStateScheduling, true);
  ASSERT_TRUE(testsupport::Eventually([&] { return Read("bad").State == "Started" && keys("") == 0; }));
  EXPECT_FALSE(Exists(RequestKey("req-bad")));
  c->Stop();
}

TEST_F(InstanceRepliesTest, ResponseForAMissingInstanceRemovesItsRecord) {
  auto c = Controller();
  cent_common::StartVmRequest req;
  req.RequestId = "req-none";
  req.InstanceId = "none";
  ASSERT_TRUE(dao_->Set(RequestKey("req-none"), req));
  testsupport::LogCapture log;
  ASSERT_TRUE(c->processStartVMResponse(StartResponse("none", true)));
  EXPECT_FALSE(Exists(RequestKey("req-none")));
  EXPECT_FALSE(Exists(InstanceKey("none")));
  EXPECT_NE(log.Take().find("processStartVMResponse: instance none not found!"), std::string::npos);
}

TEST_F(InstanceRepliesTest, SuccessWithoutVMDescriptionStartsAndWarns) {
  auto c = Controller();
  Put("nv", cent_common::kStateScheduling, true);
  Instance before = Read("nv");
  auto r = StartResponse("nv", true);
  r.VmInfo.reset();
  testsupport::LogCapture log;
  ASSERT_TRUE(c->processStartVMResponse(r));
  Instance after = Read("nv");
  EXPECT_EQ(after.State, "Started");
  EXPECT_EQ(after.Tag, before.Tag);
  EXPECT_FALSE(after.VMInfo);
  EXPECT_NE(log.Take().find("the node sent no VM description"), std::string::npos);
}

TEST_F(InstanceRepliesTest, StatusUpdateWithoutDescriptionIsLogged) {
  auto c = Controller();
  testsupport::LogCapture log;
  cent_common::StatusUpdate u;
  u.RequestId = "su-1";
  c->processStatusUpdate(u);
  EXPECT_NE(log.Take().find("carries no VM description"), std::string::npos);
}

// Reports of a virtual machine that no instance owns are counted; past 30 the machine is
// terminated on its node as "DEAD", and its owner's index clears the count.
TEST_F(InstanceRepliesTest, UnknownMachineIsCountedThenTerminated) {
  auto c = Controller();
  auto vm = VM("stray", "running");
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(c->processVMUpdate(vm));
  int64_t count = 0;
  ASSERT_TRUE(dao_->Get(controller::UnknownVMKey("stray"), count));
  EXPECT_EQ(count, 31);
  EXPECT_GT(LeaseTTL(controller::UnknownVMKey("stray")), 800);
  auto q = managers_.back()->GetQueue("node-a");
  ASSERT_TRUE(q);
  auto none = q->Get();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->task);
  ASSERT_TRUE(c->processVMUpdate(vm));  // the 32nd report
  auto term = q->Get();
  ASSERT_TRUE(term && term->task);
  auto& req = static_cast<cent_common::TerminateVmRequest&>(*term->task);
  EXPECT_EQ(req.InstanceId, "DEAD");
  EXPECT_EQ(req.TargetVmId, "stray");
  EXPECT_TRUE(Exists(RequestKey(req.RequestId)));

}

// A start response applied after its VM had been reported without instance: up to 30 reports
// it is applied as usual and the VM's next report finds its instance; from the 31st on the VM
// is terminated (or about to be) as unknown, so the instance goes to "Error" without the VM
// instead of "Started" with a VM that no longer exists, and the VM's later reports stay
// unowned and terminate it. The counter is taken as absent at first: a response that finds it
// on commit is applied on what it reads.
TEST_F(InstanceRepliesTest, ResponseAfterItsVMWasTerminatedAsUnknownLeavesNoStartedInstance) {
  struct Case {
    int reportsBefore;
    bool started;
  };
  const Case cases[] = {{0, true}, {1, true}, {30, true}, {31, false}, {32, false}, {35, false}};
  auto c = Controller();
  auto nodeQueue = managers_.back()->GetQueue("node-a");
  ASSERT_TRUE(nodeQueue);
  // The terminate requests posted for a VM to its node, taken off the node's queue.
  auto terminations = [&](const std::string& vm) {
    int n = 0;
    while (true) {
      auto t = nodeQueue->Get();
      EXPECT_TRUE(t);
      if (!t || !t->task) return n;
      auto& req = static_cast<cent_common::TerminateVmRequest&>(*t->task);
      EXPECT_EQ(req.TargetVmId, vm);
      EXPECT_EQ(req.InstanceId, "DEAD");
      auto taken = nodeQueue->DoneDeleting(t->id);
      if (!taken || !*taken) {
        ADD_FAILURE() << "terminate request " << t->id << " not taken off the queue";
        return n;
      }
      ++n;
    }
  };
  for (const Case& k : cases) {
    std::string id = "late" + std::to_string(k.reportsBefore);
    std::string vmID = "vm-" + id;
    SCOPED_TRACE(id);
    Put(id, cent_common::kStatePulling, true);
    for (int i = 0; i < k.reportsBefore; ++i) ASSERT_TRUE(c->processVMUpdate(VM(vmID, "running")));
    EXPECT_EQ(terminations(vmID), std::max(0, k.reportsBefore - 31));
    testsupport::LogCapture log;
    ASSERT_TRUE(c->processStartVMResponse(StartResponse(id, true)));
    std::string logged = log.Take();
    Instance after = Read(id);
    EXPECT_FALSE(Exists(RequestKey("req-" + id)));
    EXPECT_FALSE(after.InFlightReqID);
    EXPECT_EQ(after.NodeId, "node-a");
    if (k.started) {
      EXPECT_EQ(after.State, cent_common::kStateStarted);
      ASSERT_TRUE(after.VMInfo);
      EXPECT_EQ(after.VMInfo->Id, vmID);
      EXPECT_TRUE(Exists(VMIndexKey(vmID)));
      EXPECT_EQ(logged.find("was terminated as unknown"), std::string::npos);
    } else {
      EXPECT_EQ(after.State, cent_common::kStateError);
      EXPECT_EQ(after.Message, controller::kStartedVMTerminated);
      EXPECT_FALSE(after.VMInfo);
      EXPECT_FALSE(Exists(VMIndexKey(vmID)));
      EXPECT_NE(logged.find("processStartVMResponse: reqID req-" + id + ", instance " + id + ": VM " + vmID +
                            " was terminated as unknown before this response was applied"),
                std::string::npos)
          << logged;
    }
    // The VM reports once more: owned, it refreshes its instance; unowned, it is terminated.
    ASSERT_TRUE(c->processVMUpdate(VM(vmID, "running")));
    EXPECT_EQ(terminations(vmID), k.started ? 0 : 1);
    EXPECT_EQ(Read(id).State, k.started ? cent_common::kStateStarted : cent_common::kStateError);
  }
}

}  // namespace
}  // namespace controllertest
