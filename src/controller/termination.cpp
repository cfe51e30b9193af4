// Ending instances: the user's terminate (cancelling a start no node answered yet), the
// terminate requests to nodes and their responses.
#include "controller/controller.hpp"
#include "controller/instance_keys.hpp"
#include "eventLog/eventLog.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

using cent_common::Instance;
using cent_common::InstanceTxn;

namespace {
// True once a terminate has been accepted, whether or not the node has answered it;
// processVMUpdate uses it to leave such instances alone.
bool Ended(const Instance& i) {
  return i.State == cent_common::kStateTerminating || i.State == cent_common::kStateTerminated;
}
}  // namespace

// Works in two stages: the edit decides the outcome and changes the records together, then the
// queue, the event log and the node are dealt with according to that outcome. A first call moves a
// live instance to Terminating, the node's response moves it to Terminated, and a further call
// then deletes its record.
Status Controller::TerminateVM(const std::string& instanceId) {
  enum class Outcome { kMissing, kRemoved, kAlreadyTerminating, kTerminating };
  Outcome outcome = Outcome::kMissing;
  Instance inst;
  bool cancelled = false;  // the pending start's record was removed with this edit
  auto r = dao->EditInstance(instanceId, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    // Reset on entry, so that a repeated run of the edit does not inherit the result of an earlier
    // one.
    cancelled = false;
    if (!cur) {
      outcome = Outcome::kMissing;
      return false;
    }
    // This copy outlives the edit: the code after it takes the request ID, the queue key and the
    // VM description from here.
    inst = *cur;
    if (inst.State == cent_common::kStateTerminated) {
      outcome = Outcome::kRemoved;
      txn.Delete(InstanceKey(instanceId));
      return true;
    }
    // Nothing is staged and the caller gets success, so repeating a terminate does not send the
    // node a second request.
    if (inst.State == cent_common::kStateTerminating) {
      outcome = Outcome::kAlreadyTerminating;
      return false;
    }
    outcome = Outcome::kTerminating;
    if (inst.InFlightReqID) {
      // The start is not answered yet: its request record goes with this edit, so a response
      // that comes later finds none and is dropped.
      auto rec = txn.Read(RequestKey(*inst.InFlightReqID));
      if (!rec) return std::unexpected(rec.error());
      if (*rec) {
        txn.Delete(RequestKey(*inst.InFlightReqID));
        cancelled = true;
      }
    }
    inst.State = std::string(cent_common::kStateTerminating);
    if (auto s = putInstance(txn, inst); !s) return std::unexpected(s.error());
    return true;
  });
  if (!r) {
    if (outcome == Outcome::kTerminating && inst.InFlightReqID)
      sevlog::Error("Error removing in flight request: ", r.error());
    return std::unexpected(r.error());
  }
  switch (outcome) {
    case Outcome::kMissing:
      sevlog::Errorf("TerminateVm: instance %s not found\n", instanceId);
      return std::unexpected(NotFoundError("Instance not found"));
    case Outcome::kRemoved:
    case Outcome::kAlreadyTerminating:
      sevlog::Infof("TerminateVm: instance %s already in %s state\n", instanceId, inst.State);
      return platform::ok();
    case Outcome::kTerminating:
      break;
  }
  if (inst.InFlightReqID) {
    sevlog::Infof("TerminateVm: instance %s, removing in flight req: %s\n", instanceId, *inst.InFlightReqID);
    // The queue is touched only when this edit itself removed the request record. If the record
    // was already gone, there is no pending start left to cancel here.
    if (cancelled && inst.InFlightQueueKey) {
      // Takes the start off "cmd" unless a node holds it already (it is then no longer under
      // that identifier, and nothing is deleted).
      auto cmd = queueManager->GetQueue("cmd");
      auto deleted = cmd ? cmd->DoneDeleting(*inst.InFlightQueueKey) : Result<bool>(platform::fail("no queue cmd"));
      if (!deleted) {
        sevlog::Error("Error removing in flight request: ", deleted.error());
        return std::unexpected(deleted.error());
      }
      // The address is released only if the start was really taken off the queue. When a node
      // already holds the start, a machine using that address may still come up.
      if (*deleted) releaseMacAddress(inst);
    }
  }
  eventLog::Send(eventLog::EventData{{"name", "TerminateVM"},
                                     {"type", "apiAction"},
                                     {"instance_id", instanceId},
                                     {"instance_state", std::string(cent_common::kStateTerminating)},
                                     {"sub_type", "vmAction"}});
  // A node is asked to terminate only when the instance has a VM description naming one; a start
  // cancelled before that point ends with the state change alone.
  if (inst.VMInfo && !inst.VMInfo->NodeId.empty()) {
    auto req = sendTermination(inst.VMInfo->NodeId, inst.VMInfo->Id, inst.InstanceID);
    if (!req) return std::unexpected(req.error());
    sevlog::Infof("TerminateVm: reqID %s\n", *req);
    return platform::ok();
  }
  sevlog::Infof("TerminateVm: VM for instance %s not started yet\n", instanceId);
  return platform::ok();
}

// Sends a terminate request to the node's own queue and returns its request ID. The instance ID
// may be one that no instance has, as with "DEAD" from processVMUpdate; the response handler
// allows for that.
Result<std::string> Controller::sendTermination(const std::string& nodeID, const std::string& vmUUID,
                                                const std::string& instanceID) {
  auto id = cent_common::CreateRequestID();
  if (!id) return std::unexpected(id.error());
  auto queue = queueManager->GetQueue(nodeID);
  if (!queue) return std::unexpected(platform::Error(platform::Sprintf("No queue for node %q", nodeID)));
  auto req = std::make_shared<cent_common::TerminateVmRequest>();
  req->RequestId = *id;
  req->InstanceId = instanceID;
  req->TargetVmId = vmUUID;
  req->NodeId = nodeID;
  // The record must exist before the request is posted: a quick response that found no record
  // would be dropped by processTerminateVMResponse.
  if (auto s = dao->SetWithTTL(RequestKey(*id), *req, RequestRecordLease); !s) return std::unexpected(s.error());
  if (auto p = queue->Post(cent_common::PostRequest{req, Duration{}}); !p) return std::unexpected(p.error());
  // With the index gone, later reports from this machine no longer lead to the instance and are
  // counted as reports of an unknown VM.
  if (auto s = dao->Remove(VMIndexKey(vmUUID)); !s) return std::unexpected(s.error());
  return *id;
}

// The request record works as a one-time ticket. It is read and deleted in the same edit that
// changes the instance, so a duplicate or expired response finds no record, changes nothing and
// still returns success.
Status Controller::processTerminateVMResponse(const cent_common::TerminateVmResponse& response) {
  bool recorded = false, found = false;
  Instance inst;
  auto r = dao->EditInstance(response.InstanceId, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    recorded = found = false;
    auto rec = txn.Read(RequestKey(response.RequestId));
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return false;
    recorded = true;
    txn.Delete(RequestKey(response.RequestId));
    if (!cur) return true;  // "DEAD": a virtual machine that no instance owned
    found = true;
    inst = *cur;
    // A node's failure to terminate ends in "Terminated" all the same.
    inst.State = std::string(cent_common::kStateTerminated);
    inst.VMInfo.reset();
    inst.InFlightReqID.reset();
    if (auto s = putInstance(txn, inst); !s) return std::unexpected(s.error());
    return true;
  }, {RequestKey(response.RequestId)});
  if (!r) return std::unexpected(r.error());
  if (!recorded) {
    sevlog::Errorf("processTerminateVMResponse: reqID %s not found\n", response.RequestId);
    return platform::ok();
  }
  if (sevlog::V(1))
    sevlog::Infof("processTerminateVMResponse: reqID %s, instance %s\n", response.RequestId, response.InstanceId);
  // Without an owning instance there is no address to release and no event to send; deleting the
  // request record was all that was needed.
  if (!found) return platform::ok();
  releaseMacAddress(inst);
  eventLog::Send(eventLog::EventData{{"name", "VMTerminated"},
                                     {"type", "systemAction"},
                                     {"instance_id", response.InstanceId},
                                     {"state", std::string(cent_common::kStateTerminated)},
                                     {"sub_type", "vmAction"}});
  return platform::ok();
}

void Controller::processStatusUpdate(const cent_common::StatusUpdate& update) {
  if (!update.Info) {
    sevlog::Warningf("processStatusUpdate: request %s carries no VM description, ignoring\n", update.RequestId);
    return;
  }
  if (sevlog::V(1)) sevlog::Infof("processStatusUpdate: uuid %s\n", update.Info->Id);
  if (auto s = processVMUpdate(*update.Info); !s) sevlog::Error("Error processing status update: ", s.error());
}

// Applies a node's report to the instance that the VM index points to. If that fails, it looks up
// the index again to tell a known machine whose update failed from an unknown one, and an unknown
// machine is terminated only after repeated reports.
Status Controller::processVMUpdate(const cent_common::VmInfo& vm) {
  auto r = dao->GetAndUpdateInstanceByVMID(VMIndexKey(vm.Id), [&](Instance inst) -> Result<std::optional<Instance>> {
    // The empty optional leaves the instance as it is, so a late "running" report cannot bring an
    // ended instance back to Started.
    if (Ended(inst)) {
      sevlog::Errorf("processVMUpdate: vm uuid %s, for instance %s in state %s, got vm state %s ignoring\n", vm.Id,
                     inst.InstanceID, inst.State, vm.Status);
      return std::optional<Instance>();
    }
    inst.Ts = Now();
    if (sevlog::V(1)) sevlog::Info("Updating instance ", inst.InstanceID, " time: ", inst.Ts);
    sevlog::Infof("Processing VM update: vm uuid %s, instance: %s, node id: %s \n", vm.Id, inst.InstanceID, vm.NodeId);
    inst.VMInfo = vm;
    inst.NodeId = vm.NodeId;
    // During a push only the time, the node and the VM description are refreshed. Going on would
    // let a "stopped" or "suspended" report turn the instance to Error in the middle of the push.
    if (inst.State == cent_common::kStatePushing) {
      if (sevlog::V(1)) sevlog::Info("Instance is in state: ", inst.State);
      return std::optional<Instance>(std::move(inst));
    }
    // An empty message means no error: "running" leads to Started, while a status not listed here
    // leaves state and progress untouched.
    std::string_view message;
    if (vm.Status == "running") {
      inst.State = std::string(cent_common::kStateStarted);
      inst.Progress = 0;
    } else if (vm.Status == "stopped") {
      message = kVMStoppedMessage;
    } else if (vm.Status == "suspended") {
      message = kVMSuspendedMessage;
    } else if (vm.Status == "failed") {
      message = kVMFailedMessage;
    }
    if (!message.empty()) {
      inst.State = std::string(cent_common::kStateError);
      inst.Message = std::string(message);
      inst.Progress = 0;
      sevlog::Info("Setting Instance ", inst.InstanceID, " to state:", "Error", ". because VM is in state ",
                   vm.Status);
    }
    // The index uuid/ was read in this transaction, so it is in place: it is not written again
    // (a late write could bring back the index that a terminate request has just removed).
    return std::optional<Instance>(std::move(inst));
  });
  if (r) return platform::ok();
  sevlog::Error("Got error while trying to find: ", vm.Id, " VM name ", vm.Name, "from node ", vm.NodeId,
                " . error is: ", r.error());
  std::string owner;
  auto idx = dao->Get(VMIndexKey(vm.Id), owner);
  if (!idx) return std::unexpected(idx.error());
  // The index and its instance both exist, so the machine is known and only the update failed. Its
  // count of unknown reports is cleared to keep it from being terminated, and the update error is
  // logged, not returned.
  if (*idx && !owner.empty()) {
    auto inst = GetVMInstance(owner);
    if (inst) {
      sevlog::Error("Could not update Instance ", owner, " with VM ", vm.Id,
                    " but record does exists. Clearing unkown VM if exists");
      return dao->Remove(UnknownVMKey(vm.Id));
    }
    // Only a definite "not found" lets the report count against the machine; any other lookup
    // error is returned, so a storage failure does not push it towards termination.
    if (!inst.error().is(kNotFoundError)) return std::unexpected(inst.error());
  }
  int64_t count = 0;
  auto seen = dao->Get(UnknownVMKey(vm.Id), count);
  if (!seen) return std::unexpected(seen.error());
  // A machine may report before its start response has been handled, so early reports are only
  // counted. With a limit of N, the first report stores 1 and report N+1 stores N+1; the next one
  // reads N+1, which exceeds N, and leads to termination, provided the count has not expired in
  // between.
  if (!*seen || count <= kUnknownVMReports) {
    sevlog::Infof("processVMUpdate: vm uuid %s, before StartResponse, ignoring\n", vm.Id);
    int64_t next = *seen ? count + 1 : 1;
    return dao->SetWithTTLOrExtend(UnknownVMKey(vm.Id), next, kUnknownVMLease);
  }
  sevlog::Errorf("processVMUpdate: vm uuid %s, instance not found, terminating\n", vm.Id);
  auto req = sendTermination(vm.NodeId, vm.Id, "DEAD");
  if (!req) return std::unexpected(req.error());
  return platform::ok();
}

}  // namespace controller
