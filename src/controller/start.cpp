// Starting instances: the checks and records of a user's start, the start request on "cmd",
// and the nodes' progress reports and start responses.
#include <thread>

#include "controller/controller.hpp"
#include "controller/instance_keys.hpp"
#include "controller/start_request.hpp"
#include "eventLog/eventLog.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry_client/registry_client.hpp"
#include "sevlog/sevlog.hpp"

using platform::reflect::OmitEmpty;

KOVA_DEFINE_RECORD(controller::StartVMRequest, "StartVMRequest",
                   KOVA_FIELD(VmID, "vmid"),
                   KOVA_FIELD(Count, "count", OmitEmpty),
                   KOVA_FIELD(Tag, "tag", OmitEmpty),
                   KOVA_FIELD(Version, "version", OmitEmpty),
                   KOVA_FIELD(NodeID, "node_id", OmitEmpty),
                   KOVA_FIELD(NameTemplate, "name_template", OmitEmpty),
                   KOVA_FIELD(Script, "startup_script", OmitEmpty),
                   KOVA_FIELD(ScriptRunCondition, "startup_script_condition", OmitEmpty),
                   KOVA_FIELD(Priority, "priority", OmitEmpty),
                   KOVA_FIELD(GroupId, "group_id"),
                   KOVA_FIELD(USBDevice, "usb_device"),
                   KOVA_FIELD(ExternalID, "external_id", OmitEmpty),
                   KOVA_FIELD(Name, "name", OmitEmpty),
                   KOVA_FIELD(VCPU, "vcpu", OmitEmpty),
                   KOVA_FIELD(VRAM, "vram", OmitEmpty),
                   KOVA_FIELD(Metadata, "metadata", OmitEmpty),
                   KOVA_FIELD(MacAddress, "mac_address", OmitEmpty));

namespace controller {

using cent_common::Instance;
using cent_common::InstanceTxn;

cent_common::StartVmRequest StartVMRequest::ToCommonRequest() const {
  cent_common::StartVmRequest r;
  r.SourceVmId = VmID;
  r.Tag = Tag;
  r.Version = Version;
  r.NodeId = NodeID;
  r.NameTemplate = NameTemplate;
  r.Script = Script;
  r.ScriptRunCondition = ScriptRunCondition;
  r.USBDevice = USBDevice;
  r.VCPU = VCPU;
  r.VRAM = VRAM;
  return r;
}

namespace {

platform::Any OrNull(const std::optional<std::string>& v) { return v ? platform::Any(*v) : platform::Any(nullptr); }

// The event of a start that ended its instance in "Error".
void SendVMFailedToStart(const std::string& instanceId, const std::string& error) {
  eventLog::Send(eventLog::EventData{{"name", "VMFailedToStart"},
                                     {"type", "systemAction"},
                                     {"instance_id", instanceId},
                                     {"state", std::string(cent_common::kStateError)},
                                     {"sub_type", "vmAction"},
                                     {"error", error}});
}

}  // namespace

Result<std::string> Controller::StartVM(const StartVMRequest& request) {
  auto vm = registry_client::GetRegistryVm(LocalRegAddr(), request.VmID);
  if (!vm) {
    sevlog::Errorf("StartVm: failed to get VM %s from registry\n", request.VmID);
    return platform::fail("VM not in the registry");
  }
  if (request.Tag && !vm->HasTag(*request.Tag)) return platform::fail(platform::Sprintf("No such tag %s", *request.Tag));
  if (request.Version && !vm->HasVersionNumber(*request.Version))
    return platform::fail(platform::Sprintf("No such version %v", *request.Version));
  if (request.NodeID) {
    Node node;
    if (!GetNode(*request.NodeID, node)) {
      sevlog::Errorf("StartVm: node %s not registrered or inactive\n", *request.NodeID);
      return platform::fail(platform::Sprintf("Node %s not registered or inactive", *request.NodeID));
    }
  }
  if (request.USBDevice && !ListUsbDevices().contains(*request.USBDevice))
    return platform::fail(platform::Sprintf("No usb device called %s", *request.USBDevice));
  auto reqID = cent_common::CreateRequestID();
  if (!reqID) return std::unexpected(reqID.error());
  auto req = std::make_shared<cent_common::StartVmRequest>(request.ToCommonRequest());
  req->RegistryAddr = RemoteRegAddr();
  auto cmd = queueManager->GetQueue("cmd");
  if (!cmd) return platform::fail("No queue cmd");

  if (request.GroupId) {
    auto group = GetNodeGroup(*request.GroupId);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::unexpected(NoSuchGroupError(*request.GroupId));
    std::optional<std::string> chosen = (*group)->GroupId;
    if ((*group)->FallbackGroupId) {
      auto full = IsGroupAtFullCapacity((*group)->GroupId);
      if (!full) return std::unexpected(full.error());
      if (*full) {
        const std::string& fb = *(*group)->FallbackGroupId;
        sevlog::Info(*reqID, ": Fallback group id ", fb);
        auto fallback = getFallbackGroup(fb);
        if (!fallback) return std::unexpected(fallback.error());
        if (*fallback) {
          sevlog::Info(*reqID, ": Fallback group is", (*fallback)->GroupName);
          chosen = (*fallback)->GroupId;
        } else {
          sevlog::Info(*reqID, ": NO Fallback group! pushing to general queue");
          chosen.reset();
        }
      }
    }
    req->GroupID = chosen;
  }
  req->RequestId = *reqID;
  if (request.Priority) req->Priority = uint64_t(*request.Priority);

  auto instanceID = cent_common::CreateRequestID();
  if (!instanceID) return std::unexpected(instanceID.error());
  Instance inst;
  inst.State = std::string(cent_common::kStateScheduling);
  inst.InstanceID = *instanceID;
  inst.SourceVMID = request.VmID;
  inst.InFlightReqID = *reqID;
  inst.CrTime = Now();
  inst.RegistryAddr = req->RegistryAddr;
  inst.Tag = request.Tag;
  inst.Name = request.Name;
  inst.ExternalID = request.ExternalID;
  inst.Metadata = request.Metadata;
  if (req->GroupID) inst.GroupId = *req->GroupID;

  auto mac = reserveMacAddress(request, inst.InstanceID);
  if (!mac) return std::unexpected(mac.error());
  inst.MacAddress = *mac;
  req->MacAddress = *mac;
  req->InstanceId = inst.InstanceID;

  // The request record as it is before the post stamps the task.
  const cent_common::StartVmRequest record = *req;
  // Where the queue allows it, the post goes into the transaction that creates the instance
  // and its request record: one commit, and the instance knows its queue key from the start.
  // Otherwise the instance has the lease of a start not yet posted, so one whose start dies
  // before the post goes by itself, and learns its queue key after the post.
  auto prepared = cmd->PreparePost(cent_common::PostRequest{req, Duration{}});
  if (prepared) inst.InFlightQueueKey = prepared->ID;
  sevlog::Info("Setting ", RequestKey(*reqID));
  int64_t revision = 0;
  auto created = dao->CreateInstance(inst.InstanceID, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    // Found on a second run after a commit whose answer was lost: already written.
    if (cur && cur->InFlightReqID == inst.InFlightReqID) return false;
    if (cur) return platform::fail("instance " + inst.InstanceID + " exists already");
    Instance copy = inst;
    if (auto s = putInstance(txn, copy); !s) return std::unexpected(s.error());
    if (auto s = txn.Put(RequestKey(*reqID), record, RequestRecordLease); !s) return std::unexpected(s.error());
    if (prepared) txn.PutEncoded(prepared->Key, prepared->Value);
    return true;
  }, &revision);
  if (!created) {
    releaseMacAddress(inst);
    return std::unexpected(created.error());
  }

  rememberStart(*reqID, inst.InstanceID, request.VmID);
  if (prepared) {
    cmd->Posted(*prepared, revision);
    sevlog::Info("key: ", prepared->ID);
  } else {
    auto key = cmd->Post(cent_common::PostRequest{req, Duration{}});
    if (!key) {
      sevlog::Info("Error while posting start vm request: ", key.error());
      undoStart(inst, *reqID);
      return std::unexpected(key.error());
    }
    sevlog::Info("key: ", *key);
    recordQueueKey(inst, *reqID, *key);
  }

  eventLog::Send(eventLog::EventData{{"name", "StartVM"},
                                     {"type", "apiAction"},
                                     {"instance_id", inst.InstanceID},
                                     {"template_id", request.VmID},
                                     {"tag", OrNull(request.Tag)},
                                     {"priority", uint64_t(req->Priority)},
                                     {"group_id", OrNull(req->GroupID)},
                                     {"node_id", OrNull(request.NodeID)},
                                     {"sub_type", "vmAction"}});
  sevlog::Infof("StartVm: reqID %s, instance %s\n", *reqID, inst.InstanceID);
  return inst.InstanceID;
}

void Controller::rememberStart(const std::string& reqID, const std::string& instanceID, const std::string& vmID) {
  std::lock_guard lk(startsMu_);
  if (!recentStarts_.emplace(reqID, std::pair(instanceID, vmID)).second) return;
  recentStartOrder_.push_back(reqID);
  if (recentStartOrder_.size() > kRecentStarts) {
    recentStarts_.erase(recentStartOrder_.front());
    recentStartOrder_.pop_front();
  }
}

std::optional<std::pair<std::string, std::string>> Controller::recentStart(const std::string& reqID) {
  std::lock_guard lk(startsMu_);
  auto it = recentStarts_.find(reqID);
  if (it == recentStarts_.end()) return std::nullopt;
  return it->second;
}

void Controller::undoStart(const Instance& inst, const std::string& reqID) {
  auto r = dao->EditInstance(inst.InstanceID, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    txn.Delete(RequestKey(reqID));
    if (cur) txn.Delete(InstanceKey(inst.InstanceID));
    return true;
  });
  if (!r)
    sevlog::Error("StartVm: could not remove instance ", inst.InstanceID, " of a start that failed: ", r.error(),
                  " (it goes when its lease runs out)");
  releaseMacAddress(inst);
}

void Controller::recordQueueKey(const Instance& started, const std::string& reqID, const std::string& key) {
  const std::string& instanceID = started.InstanceID;
  bool ended = false;
  auto r = dao->EditInstance(instanceID, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    ended = !cur || cur->State == cent_common::kStateTerminating || cur->State == cent_common::kStateTerminated;
    if (ended) return false;
    // The queue key alone: whatever a fast node's reply changed meanwhile stays.
    Instance inst = *cur;
    inst.InFlightQueueKey = key;
    if (auto s = txn.Put(InstanceKey(instanceID), inst, instanceLease(inst)); !s) return std::unexpected(s.error());
    return true;
  });
  if (!r) {
    // The start is on the queue: a caller told "failed" would start again. The instance keeps
    // its short lease until a node's progress or response is applied.
    sevlog::Error("StartVm: could not record queue key ", key, " in instance ", instanceID, ": ", r.error());
    return;
  }
  if (ended) {
    // Cancelled between the post and now: the cancel could not know the queue key.
    auto cmd = queueManager->GetQueue("cmd");
    auto deleted = cmd ? cmd->DoneDeleting(key) : Result<bool>(platform::fail("No queue cmd"));
    if (!deleted) {
      sevlog::Error("StartVm: could not take cancelled request ", reqID, " off the queue: ", deleted.error());
      return;
    }
    sevlog::Info("StartVm: instance ", instanceID, " was terminated before its request ", reqID,
                 " was recorded; request taken off the queue: ", *deleted);
    // The terminate could not give the address back (it did not know the queue key): no node
    // took the request, so no VM has the address.
    if (*deleted) releaseMacAddress(started);
  }
}

Status Controller::processStartVMResponse(const cent_common::StartVmResponse& response) {
  sevlog::Infof("Processing StartVMResponse: request: %s, instance: %s, node id: %s, status: %v, timestamp: %v \n",
                response.RequestId, response.InstanceId, response.NodeID, response.RequestStatus, response.Timestamp);
  if (sevlog::V(1)) {
    if (response.VmInfo)
      sevlog::Infof("processStartVMResponse: reqID %s, instance %s, uuid %s\n", response.RequestId,
                    response.InstanceId, response.VmInfo->Id);
    else
      sevlog::Infof("processStartVMResponse: reqID %s, instance %s\n", response.RequestId, response.InstanceId);
  }
  enum class Outcome { kNoRecord, kSettled, kNoInstance, kEnded, kApplied, kVMGone };
  Outcome outcome = Outcome::kNoRecord;
  // A started VM that was reported more than kUnknownVMReports times before this response was
  // applied (its controller died holding the response, the queue gave it back late) has been,
  // or is about to be, terminated as unknown: the instance cannot become "Started" with it. The
  // counter almost never exists when the response is applied, so it is taken as absent and only
  // read when the commit finds it there.
  const bool startedVM = response.RequestStatus == 0 && response.VmInfo && !response.VmInfo->Id.empty();
  std::vector<std::string> likelyAbsent;
  if (startedVM) likelyAbsent.push_back(UnknownVMKey(response.VmInfo->Id));
  Instance inst;
  std::string previous;
  for (int look = 0; look < StartRequestLooks; ++look) {
    auto r = dao->EditInstance(response.InstanceId, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
      auto rec = txn.Read(RequestKey(response.RequestId));
      if (!rec) return std::unexpected(rec.error());
      if (!*rec) {
        // No record: cancelled, or this response was applied already. An instance that says
        // so ends the wait at once.
        bool settled = !cur || cur->InFlightReqID != response.RequestId ||
                       cur->State == cent_common::kStateTerminating || cur->State == cent_common::kStateTerminated;
        outcome = settled ? Outcome::kSettled : Outcome::kNoRecord;
        return false;
      }
      // The record goes with the edit that applies the response: a duplicate finds none. The
      // reply itself is marked done in the same commit.
      txn.Delete(RequestKey(response.RequestId));
      markReplyDoneIn(txn);
      if (!cur) {
        outcome = Outcome::kNoInstance;
        return true;
      }
      inst = *cur;
      previous = inst.State;
      if (inst.State == cent_common::kStateTerminating || inst.State == cent_common::kStateTerminated) {
        outcome = Outcome::kEnded;
        return true;
      }
      int64_t reports = 0;
      if (startedVM) {
        auto counted = txn.Read(UnknownVMKey(response.VmInfo->Id));
        if (!counted) return std::unexpected(counted.error());
        if (*counted)
          if (auto d = dao->Decode(**counted, reports); !d) return std::unexpected(d.error());
      }
      outcome = Outcome::kApplied;
      inst.NodeId = response.NodeID;
      inst.InFlightReqID.reset();
      inst.Progress = 1.0f;
      inst.VMInfo = response.VmInfo;
      if (response.RequestStatus != 0) {
        inst.State = std::string(cent_common::kStateError);
        inst.Message = response.Err ? response.Err->Error() : std::string("Instance failed to start");
      } else if (reports > kUnknownVMReports) {
        // No index for the VM: its later reports stay unowned and terminate it if it runs still.
        outcome = Outcome::kVMGone;
        inst.VMInfo.reset();
        inst.State = std::string(cent_common::kStateError);
        inst.Message = std::string(kStartedVMTerminated);
      } else {
        inst.State = std::string(cent_common::kStateStarted);
        if (response.VmInfo && !response.VmInfo->Tag.empty()) inst.Tag = response.VmInfo->Tag;
      }
      if (auto s = putInstance(txn, inst); !s) return std::unexpected(s.error());
      return true;
    }, {RequestKey(response.RequestId)}, likelyAbsent);
    if (!r) return std::unexpected(r.error());
    replyCommitted(r);
    if (outcome != Outcome::kNoRecord) break;
    std::this_thread::sleep_for(StartRequestLookPause.chrono());
  }
  switch (outcome) {
    case Outcome::kNoRecord:
    case Outcome::kSettled:
      return platform::ok();  // cancelled or handled before: dropped
    case Outcome::kNoInstance:
      sevlog::Warningf("processStartVMResponse: instance %s not found!\n", response.InstanceId);
      return platform::ok();
    case Outcome::kEnded:
      sevlog::Warningf("processStartVMResponse: instance %s has incorrect state %s \n", response.InstanceId, previous);
      return platform::ok();
    case Outcome::kVMGone:
      sevlog::Warningf("processStartVMResponse: reqID %s, instance %s: VM %s was terminated as unknown before this response was applied\n",
                       response.RequestId, response.InstanceId, response.VmInfo->Id);
      SendVMFailedToStart(response.InstanceId, inst.Message);
      return platform::ok();
    case Outcome::kApplied:
      break;
  }
  if (previous != cent_common::kStateScheduling && previous != cent_common::kStatePulling)
    sevlog::Warningf("processStartVMResponse: instance %s has incorrect state %s \n", response.InstanceId, previous);
  if (response.RequestStatus != 0) {
    sevlog::Info("request error ", response.RequestId);
    sevlog::Infof("processStartVMResponse: reqID %s, failed with error: %s\n", response.RequestId,
                  response.Err ? response.Err->Error() : std::string());
    SendVMFailedToStart(response.InstanceId, inst.Message);
    return platform::ok();
  }
  if (sevlog::V(1))
    sevlog::Infof("processStartVMResponse: reqID %s, instance %s, started\n", response.RequestId, response.InstanceId);
  if (!response.VmInfo)
    sevlog::Warningf("processStartVMResponse: reqID %s, instance %s: the node sent no VM description\n",
                     response.RequestId, response.InstanceId);
  eventLog::Send(eventLog::EventData{{"name", "VMStarted"},
                                     {"type", "systemAction"},
                                     {"instance_id", response.InstanceId},
                                     {"state", std::string(cent_common::kStateStarted)},
                                     {"sub_type", "vmAction"}});
  return platform::ok();
}

Status Controller::processProgressUpdate(const cent_common::RequestProgressUpdate& update) {
  if (sevlog::V(1)) sevlog::Infof("processProgressUpdate: req %s\n", update.OrigRequestID);
  cent_common::StartVmRequest start;
  // A start of this process names its instance without a read; the edit below reads the
  // request record all the same.
  if (auto known = recentStart(update.OrigRequestID)) {
    start.InstanceId = known->first;
    start.SourceVmId = known->second;
  } else {
    auto found = dao->Get(RequestKey(update.OrigRequestID), start);
    if (!found) return std::unexpected(found.error());
    if (!*found) return processPullTemplateProgress(update);
  }
  if (sevlog::V(1))
    sevlog::Infof("processProgressUpdate for StartVM: instance %s, VM %s, progress %.2f\n", start.InstanceId,
                  start.SourceVmId, update.Progress);
  auto r = dao->EditInstance(start.InstanceId, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    // Only a start still pending: the request record is read in the transaction, so a
    // response or cancel applied meanwhile wins.
    if (!cur || (cur->State != cent_common::kStateScheduling && cur->State != cent_common::kStatePulling))
      return false;
    auto rec = txn.Read(RequestKey(update.OrigRequestID));
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return false;
    Instance inst = *cur;
    inst.State = std::string(cent_common::kStatePulling);
    inst.Progress = update.Progress;
    inst.NodeId = update.NodeID;
    if (auto s = putInstance(txn, inst); !s) return std::unexpected(s.error());
    markReplyDoneIn(txn);
    return true;
  }, {RequestKey(update.OrigRequestID)});
  if (!r) return std::unexpected(r.error());
  replyCommitted(r);
  return platform::ok();
}

}  // namespace controller
