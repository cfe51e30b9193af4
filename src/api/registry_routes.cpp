// Registry, distribution and save-image routes. The registry is the one at the controller's
// local registry address; the caller's Authorization header goes along, so the registry
// applies its own checks to the same credentials.
#include "api/controller_api.hpp"
#include "api/handler_util.hpp"
#include "controller/controller.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry_client/registry_client.hpp"
#include "sevlog/sevlog.hpp"

namespace api {

// An id selects a single record and no id the whole list. The caller's headers are passed by
// pointer to the registry client in both cases.
void ControllerApiV1::handleRegistryList(ResponseWriter& w, Request& r) {
  sevlog::V(1).Info("handleRegistryListVm");
  detail::NoStore(w);
  std::string address = controller->LocalRegAddr();
  std::string id = detail::Query(r, "id");
  if (!id.empty()) {
    auto vm = registry_client::GetRegistryVm(address, id, {&r.header});
    if (!vm) {
      sevlog::Errorf("Failed to find vmid %s", sevlog::Untrusted(id));
      // The client gets this fixed text whatever the lookup's error was.
      WriteFail(w, 0, "Not found");
      return;
    }
    detail::WriteOKBody(w, *vm);
    return;
  }
  auto list = registry_client::GetRegistryVmList(address, &r.header);
  if (!list) {
    WriteFail(w, 0, "");
    return;
  }
  // The level is tested before the call because formatting the whole list costs work even when the
  // line would not be logged.
  if (sevlog::V(1)) sevlog::Info("handleRegistryListVm: vms ", sevlog::Untrusted(platform::Sprintf("%v", *list)));
  detail::WriteOKBody(w, *list, true);
}

void ControllerApiV1::handleRegistryDelete(ResponseWriter& w, Request& r) {
  detail::NoStore(w);
  std::string id = detail::Query(r, "id");
  if (id.empty()) {
    sevlog::Error("no vm id in request");
    WriteFail(w, 0, "Bad request");
    return;
  }
  auto deleted = registry_client::DeleteRegistryVm(controller->LocalRegAddr(), id, &r.header);
  // Two layers are checked: the call itself may fail, or it may succeed and report false. Only the
  // first has an error text, so the second is logged as "<nil>"; the client sees the same message
  // for both.
  if (!deleted || !*deleted) {
    sevlog::Error("VM delete failed: ", deleted ? std::string("<nil>") : sevlog::Untrusted(deleted.error().text()));
    WriteFail(w, 0, "Failed to delete vm");
    return;
  }
  WriteOK(w);
}

void ControllerApiV1::handleRegistryDiskInfo(ResponseWriter& w, Request& r) {
  detail::NoStore(w);
  auto disk = registry_client::RegistryDiskInfo(controller->LocalRegAddr(), &r.header);
  // The outer check is for a failed call and the inner one for a call that brought no disk record.
  // Both must pass before the double dereference in the answer below.
  if (!disk || !*disk) {
    std::string why = disk ? std::string("registry status not OK") : disk.error().text();
    sevlog::Error("Registry Disk got error: ", sevlog::Untrusted(why));
    WriteFail(w, 0, "Failed to get disk info");
    return;
  }
  detail::WriteOKBody(w, **disk);
}

// Sends a template out to nodes and answers with the id of that distribution. Only type errors and
// oversized bodies are refused straight after reading; a body that is no JSON leaves TemplateID
// empty and is caught by the check for that.
void ControllerApiV1::handleRegistryDistribute(ResponseWriter& w, Request& r) {
  detail::NoStore(w);
  PullTemplateRequest req;
  auto st = detail::ReadBody(r, req);
  if (detail::AnsweredTooLarge(w, st)) return;
  // A wrongly typed member ("node_ids" above all) must not send the template to every node.
  if (detail::IsTypeError(st)) {
    WriteFail(w, 400, st.error().text());
    return;
  }
  // The answer here is written by hand: an empty line, then {"status":"FAIL","message":"Must
  // specify template id"} with no body member, since the envelope's body is nullopt.
  if (req.TemplateID.empty()) {
    // Go's http.Error followed by the envelope: a plain-text answer with an empty line first.
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    // The headers are set before this call, since the status line and headers go out ahead of the
    // body.
    w.WriteHeader(400);
    (void)w.Write("\n");
    (void)w.Write(EncodeStandardResponse(StandardResponse{"FAIL", "Must specify template id", std::nullopt}));
    return;
  }
  auto id = controller->DistributeTemplateToNodes(req.TemplateID, req.Tag, req.Version, req.GroupID, req.NodeIDs);
  if (!id) {
    sevlog::Error("Pull template failed: ", sevlog::Untrusted(id.error().text()));
    WriteFail(w, 0, "Failed distribute template");
    return;
  }
  detail::WriteOKBody(w, DistributeResponse{*id});
}

// Reports one distribution by id, or all of them without one.
void ControllerApiV1::handleRegistryDistributeStatus(ResponseWriter& w, Request& r) {
  std::string id = detail::Query(r, "id");
  if (!id.empty()) {
    auto status = controller->GetDistributeStatus(id);
    // An id without a status is still answered as OK, with "body":null. The string is JSON text
    // that goes into the envelope as it stands, so it must not be quoted.
    WriteOK(w, {}, status ? BodyJSON(*status) : std::string("null"));
    return;
  }
  auto all = controller->GetAllDistributeStatuses();
  if (!all) {
    WriteFail(w, 500, all.error().text());
    return;
  }
  detail::WriteOKBody(w, *all, true);
}

void ControllerApiV1::HandleSaveImage(ResponseWriter& w, Request& r) {
  controller::SaveImageRequest req;
  auto st = detail::ReadBody(r, req);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (!st) {
    WriteFail(w, 400, st.error().text());
    return;
  }
  auto id = controller->SaveImage(req);
  if (!id) {
    // The error's kind picks the code, so a client can tell a missing instance or record (404)
    // from one in the wrong state (412); any other error becomes 500.
    int code = id.error().is(controller::kNotFoundError)         ? 404
               : id.error().is(controller::kUnexpectedStateError) ? 412
                                                                  : 500;
    WriteFail(w, code, id.error().text());
    return;
  }
  detail::WriteOKBody(w, controller::SaveImageResponse{*id});
}

// Follows handleRegistryDistributeStatus: an id with no status gives OK with a null body, and the
// list without an id is written as [] when empty.
void ControllerApiV1::GetSaveImageStatus(ResponseWriter& w, Request& r) {
  std::string id = detail::Query(r, "id");
  if (!id.empty()) {
    auto status = controller->GetSaveImageStatus(id);
    WriteOK(w, {}, status ? BodyJSON(*status) : std::string("null"));
    return;
  }
  auto all = controller->ListSaveImageStatus();
  if (!all) {
    WriteFail(w, 500, all.error().text());
    return;
  }
  detail::WriteOKBody(w, *all, true);
}

}  // namespace api
