// Saving an instance as a template: the request to the instance's node, the status record
// users read, the instance "Pushing" while the node reports, and its end at the node's reply.
#include "controller/save_image.hpp"

#include <future>
#include <random>

#include "controller/controller.hpp"
#include "controller/instance_keys.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry_client/registry_client.hpp"
#include "sevlog/sevlog.hpp"

KOVA_DEFINE_RECORD(controller::SaveImageRequest, "SaveImageRequest",
                   KOVA_FIELD(InstanceID, "id"),
                   KOVA_FIELD(TargetVMID, "target_vm_id"),
                   KOVA_FIELD(NewTemplateName, "new_template_name"),
                   KOVA_FIELD(Tag, "tag"),
                   KOVA_FIELD(Description, "description"),
                   KOVA_FIELD(Suspend, "suspend", OmitEmpty),
                   KOVA_FIELD(Script, "script", OmitEmpty),
                   KOVA_FIELD(RevertBeforePush, "revert_before_push", OmitEmpty),
                   KOVA_FIELD(RevertTag, "revert_tag", OmitEmpty),
                   KOVA_FIELD(DoSuspendTest, "do_suspend_sanity_test", OmitEmpty),
                   KOVA_FIELD(CancelOnScriptFailure, "cancel_on_script_failure"));

KOVA_DEFINE_RECORD(controller::SaveImageResponse, "SaveImageResponse",
                   KOVA_FIELD(RequestID, "request_id"));

KOVA_DEFINE_RECORD(controller::SaveImageStatus, "SaveImageStatus",
                   KOVA_FIELD(ID, "id"),
                   KOVA_FIELD(Request, "request"),
                   KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(Error, "error"),
                   KOVA_FIELD(ScriptResult, "script_result"));

namespace controller {

using cent_common::Instance;

namespace {

std::string StatusKey(const std::string& id) { return std::string(kSaveImagePrefix) + id; }

// A uniformly random entry of a non-empty list.
const std::string& PickOne(const std::vector<std::string>& list) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
}

}  // namespace

Result<std::string> Controller::SaveImage(const SaveImageRequest& req) {
  auto inst = GetVMInstance(req.InstanceID);
  if (!inst) return std::unexpected(inst.error());
  if (inst->State != cent_common::kStateStarted)
    return std::unexpected(UnexpectedStateError("Instance " + req.InstanceID + " is not in 'Started' State"));
  if (!inst->VMInfo) return std::unexpected(UnexpectedStateError("Instance " + req.InstanceID + " has no running VM"));

  auto request = std::make_shared<cent_common::SaveImageRequest>();
  if (auto s = request->CreateTimestampAndID(); !s) return std::unexpected(s.error());
  const std::string r = request->RequestId;
  request->RegistryAddr = PushRegistries.empty() ? RemoteRegAddr() : PickOne(PushRegistries);
  request->VMID = inst->VMInfo->Id;
  request->InstanceID = inst->InstanceID;
  request->NodeID = inst->VMInfo->NodeId;
  request->TemplateID = req.TargetVMID;
  request->NewTemplateName = req.NewTemplateName;
  request->Tag = req.Tag;
  request->Description = req.Description;
  request->Suspend = req.Suspend.value_or(true);
  request->Script = req.Script.value_or("");
  request->DoSuspendTest = req.DoSuspendTest.value_or(false);
  request->RevertBeforePush = req.RevertBeforePush.value_or(false);
  if (req.RevertTag && !req.RevertTag->empty()) request->RevertTag = *req.RevertTag;
  request->CancelOnScriptFailure = req.CancelOnScriptFailure.value_or(false);
  sevlog::Info("SaveImage request instanceID: " + req.InstanceID + " targetVM: " + req.TargetVMID +
               " newImage: " + req.NewTemplateName + " requestID: " + r);

  // The target must exist at the controller's own registry; the node pushes to RegistryAddr.
  if (!req.TargetVMID.empty() && !registry_client::GetRegistryVm(LocalRegAddr(), req.TargetVMID))
    return std::unexpected(NotFoundError("Template " + req.TargetVMID + " not found"));

  SaveImageStatus status;
  status.ID = r;
  status.Request = *request;
  status.Status = std::string(kSavePending);
  if (auto s = setSaveImageStatus(status, Duration{}); !s) return std::unexpected(s.error());

  auto queue = queueManager->GetQueue(request->NodeID);
  Result<std::string> posted = queue ? queueManager->GetQueue(request->NodeID)->Post({request, Duration{}})
                                     : Result<std::string>(platform::fail("no queue for node " + request->NodeID));
  if (!posted) {
    sevlog::Error("Could not push task ", posted.error());
    // No node will ever answer this request: the record says so, and goes like a replied one.
    status.Status = std::string(kSaveError);
    status.Error = std::make_shared<cent_common::AgentError>(posted.error().text());
    if (auto s = setSaveImageStatus(status, kSaveImageStatusLease); !s)
      sevlog::Error("Error recording the failed post of save request ", r, ": ", s.error());
    return std::unexpected(posted.error());
  }
  return r;
}

Status Controller::setSaveImageStatus(const SaveImageStatus& status, Duration lease) {
  std::string key = StatusKey(status.ID);
  if (lease.ns <= 0) return dao->Set(key, status);
  return dao->SetWithTTLOrExtend(key, status, lease);
}

std::optional<SaveImageStatus> Controller::GetSaveImageStatus(const std::string& requestId) {
  SaveImageStatus status;
  auto found = dao->Get(StatusKey(requestId), status);
  if (!found) {
    sevlog::Error("GetSaveImageStatus: Error communicating with DB: ", found.error());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return status;
}

Result<std::vector<SaveImageStatus>> Controller::ListSaveImageStatus() {
  std::map<std::string, std::string> raw;
  if (auto r = dao->GetManyByPrefix(kSaveImagePrefix, raw, 0); !r) {
    sevlog::Error("Error listing image status ", r.error());
    return std::unexpected(r.error());
  }
  std::vector<SaveImageStatus> out;
  out.reserve(raw.size());
  for (const auto& [key, value] : raw) {
    SaveImageStatus s;
    if (auto d = dao->Decode(value, s); !d) {
      sevlog::Error("Error decoding image status ", d.error());
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Status Controller::processSaveImageProgress(const cent_common::SaveImageProgress& report) {
  sevlog::Info("processSaveImageProgress: instanceID: " + report.InstanceID + ", status: " + report.Status +
               ", progress: " + platform::Sprintf("%v", report.Progress));
  if (auto inst = GetVMInstance(report.InstanceID); !inst) {
    sevlog::Error("processSaveImageProgress error  " + report.InstanceID + " : " + inst.error().text());
    return platform::ok();
  }
  // One transaction on the current record: a report handled after the node's reply (a second
  // worker, or a retried report) finds the instance ended and leaves it so. A failed save ends
  // the instance in "Error" with the node's error; a progress report handled after it must not
  // turn it into "Pushing", which no later report would end. An "Error" that a report of the
  // machine's state set (the node suspends the machine for the save) still becomes "Pushing".
  auto r = dao->GetAndUpdateInstanceByUUID(report.InstanceID, [&](Instance i) -> Result<std::optional<Instance>> {
    if (i.State == cent_common::kStateTerminated || i.State == cent_common::kStateTerminating)
      return std::optional<Instance>();
    if (i.State == cent_common::kStateError && !IsVMStateError(i.Message)) return std::optional<Instance>();
    i.State = std::string(cent_common::kStatePushing);
    i.Ts = Now();
    if (i.VMInfo) i.VMInfo->VncConnectionString.clear();
    return std::optional<Instance>(std::move(i));
  });
  if (!r) return std::unexpected(r.error());
  if (!*r) return platform::fail("the instance " + report.InstanceID + " changed during the write");
  return platform::ok();
}

Status Controller::saveImageInstanceUpdate(const cent_common::SaveImageResponse& reply) {
  // One transaction on the current record, so that nothing changed since (a terminate, a
  // virtual machine's report) is lost. An instance already ended or ending stays so: a reply
  // that comes after a terminate (or a second reply) neither brings it back nor renews it.
  bool found = false;
  auto r = dao->EditInstance(reply.InstanceId, [&](std::optional<Instance>& cur, cent_common::InstanceTxn& txn)
                                                   -> Result<bool> {
    found = cur.has_value();
    if (!cur) return false;
    if (cur->State == cent_common::kStateTerminating || cur->State == cent_common::kStateTerminated) return false;
    Instance inst = *cur;
    if (reply.RequestStatus == cent_common::kRequestFailure) {
      inst.State = std::string(cent_common::kStateError);
      inst.Message = reply.Err ? reply.Err->Error() : std::string("Node returned an error");
    } else {
      inst.State = std::string(cent_common::kStateTerminated);
    }
    if (auto s = putInstance(txn, inst); !s) return std::unexpected(s.error());
    return true;
  });
  if (!r) {
    sevlog::Error("Error updating instance: ", r.error());
    return std::unexpected(r.error());
  }
  if (!found) sevlog::Error("processSaveImageResponse instance: " + reply.InstanceId + " not found");
  return platform::ok();
}

Status Controller::processSaveImageResponse(const cent_common::SaveImageResponse& reply) {
  std::string line = "SaveImageResponse: " + reply.RequestId + ", Status: " + std::to_string(reply.RequestStatus);
  sevlog::Info(line);
  auto status = GetSaveImageStatus(reply.RequestId);
  if (!status) {
    sevlog::Error("processSaveImageResponse RequestId: " + reply.RequestId + " not found");
    return platform::ok();
  }
  // The instance update runs beside the status write (they touch different keys); it
  // completes on its own when the status write fails.
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> updated = done->get_future();
  Go([this, reply, done] { done->set_value(saveImageInstanceUpdate(reply)); });
  sevlog::Info(line);
  if (reply.RequestStatus != cent_common::kRequestSuccess) {
    status->Status = std::string(kSaveError);
    status->Error = reply.Err;
  } else {
    status->Status = std::string(kSaveDone);
  }
  if (reply.ScriptResponse) status->ScriptResult = reply.ScriptResponse;
  if (auto s = setSaveImageStatus(*status, kSaveImageStatusLease); !s) return s;
  try {
    return updated.get();
  } catch (const std::future_error&) {
    // The work pool stopped before it ran the update (the controller is stopping).
    return saveImageInstanceUpdate(reply);
  }
}

}  // namespace controller
