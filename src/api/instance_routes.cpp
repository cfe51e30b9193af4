// Instance routes: start (with the pause between starts as a timer and a deferred answer),
// list and read, edit, terminate.
#include <cmath>
#include <thread>

#include "api/controller_api.hpp"
#include "api/handler_util.hpp"
#include "controller/controller.hpp"
#include "controller/start_request.hpp"
#include "kovaqueue/runtime.hpp"
#include "platform/workpool/workpool.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace api {

using platform::httpserver::DeferredAnswer;

namespace {

std::string OrNil(const std::optional<std::string>& v) { return v ? *v : std::string("<nil>"); }
std::string OrNil(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("<nil>"); }

// An instance's progress can come from a node as NaN or infinity; it is written as 0.
void FiniteFigures(cent_common::Instance& i) {
  if (!std::isfinite(i.Progress)) i.Progress = 0;
}

}  // namespace

// One POST /v1/vm: the request, the ids started so far, and (once deferred) the answer.
struct ControllerApiV1::StartRun {
  std::shared_ptr<controller::Controller> controller;
  // Held weakly: the timers' runtime belongs to the handler set, and the last reference to it
  // must never be dropped on one of its own threads.
  std::weak_ptr<kovaqueue::Runtime> timers;
  platform::Duration pause;
  controller::StartVMRequest request;
  uint64_t count = 1;
  std::vector<std::string> ids;
  std::shared_ptr<DeferredAnswer> later;

  // One start; on failure answers 500 into w and returns false.
  bool Pass(ResponseWriter& w) {
    auto id = controller->StartVM(request);
    if (!id) {
      sevlog::Errorf("HTTPStartVM: StartVm() %s failed", sevlog::Untrusted(request.VmID));
      WriteFail(w, 500, id.error().text());
      return false;
    }
    sevlog::Infof("HTTPStartVM: vmid %s, tag: %v, version %v, node %v, groupId %v, instanceId %v",
                  sevlog::Untrusted(request.VmID), sevlog::Untrusted(OrNil(request.Tag)), OrNil(request.Version),
                  sevlog::Untrusted(OrNil(request.NodeID)), sevlog::Untrusted(OrNil(request.GroupId)), *id);
    ids.push_back(*id);
    return true;
  }
  void AnswerIds(ResponseWriter& w) { detail::WriteOKBody(w, ids); }
};

void ControllerApiV1::StartVM(ResponseWriter& w, Request& r) {
  w.header().Set("Content-Type", "application/json");
  detail::NoStore(w);
  auto run = std::make_shared<StartRun>();
  auto st = detail::ReadBody(r, run->request);
  if (detail::AnsweredTooLarge(w, st)) return;
  // A member of the wrong type must not start instances elsewhere or another number of times:
  // such a body is refused. A body that is no JSON at all leaves the template id empty.
  if (detail::IsTypeError(st)) {
    sevlog::Errorf("HTTPStartVM: failed to parse request: %s", sevlog::Untrusted(st.error().text()));
    WriteFail(w, 400, st.error().text());
    return;
  }
  auto& req = run->request;
  if (req.Priority && *req.Priority < 1) req.Priority = 1;
  run->count = req.Count ? *req.Count : 1;
  sevlog::Infof("StartVM: %s", sevlog::Untrusted(req.VmID));
  if (req.VmID.empty()) {
    sevlog::Error("HTTPStartVM: vmid is not valid");
    WriteFail(w, 400, "Bad request");
    return;
  }
  if (auto v = req.Metadata.Validate(); !v) {
    sevlog::Error(sevlog::Untrusted(v.error().text()));
    WriteFail(w, 400, v.error().text());
    return;
  }
  if (req.MacAddress) {
    auto mac = utils::ValidateAndNormalizeMacAddress(*req.MacAddress);
    // The parser also takes the 8- and 20-octet forms, which no network card of a VM has.
    if (mac && mac->size() != 17)
      mac = platform::fail(utils::kAddrError, "address " + *req.MacAddress + ": invalid MAC address");
    if (!mac) {
      sevlog::Error("HTTPStartVM: MAC address is not valid");
      WriteFail(w, 400, mac.error().text());
      return;
    }
    req.MacAddress = *mac;
  }
  if (run->count == 0) {
    WriteOK(w);
    return;
  }
  run->controller = controller;
  run->timers = timers_;
  run->pause = startPause;
  if (!run->Pass(w)) return;
  run->later = w.Defer();
  if (!run->later) {
    // A writer that answers in place (no connection to hand back): the pauses on this task.
    while (true) {
      std::this_thread::sleep_for(run->pause.chrono());
      if (run->ids.size() == run->count) break;
      if (!run->Pass(w)) return;
    }
    run->AnswerIds(w);
    return;
  }
  startPass(run);
}

// After the pause: the answer when every start is done, else the next start (on the shared
// pool: a start is store and registry calls) and the next pause.
void ControllerApiV1::startPass(std::shared_ptr<StartRun> run) {
  auto timers = run->timers.lock();
  if (!timers) return;  // the handler set is gone: dropping the answer sends a 500
  timers->After(run->pause, [run]() mutable {
    platform::workpool::Submit([run]() mutable {
      auto& w = run->later->Writer();
      if (run->ids.size() == run->count) {
        run->AnswerIds(w);
        run->later->Finish();
        return;
      }
      if (!run->Pass(w)) {
        run->later->Finish();
        return;
      }
      ControllerApiV1::startPass(std::move(run));
    });
  });
}

void ControllerApiV1::updateVM(ResponseWriter& w, Request& r) {
  std::string id = detail::Query(r, "id");
  if (id.empty()) {
    WriteFail(w, 400, "no 'id' (instance id) in query parameters");
    return;
  }
  sevlog::Info("Update instance id ", sevlog::Untrusted(id));
  w.header().Set("Content-Type", "application/json");
  cent_common::Instance input;
  auto st = detail::ReadBody(r, input);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (st) st = input.Metadata.Validate();
  if (st) {
    input.InstanceID = id;
    st = controller->UpdateInstance(input);
  }
  if (!st) {
    sevlog::Error("Error while updating ", sevlog::Untrusted(id), " ", sevlog::Untrusted(st.error().text()));
    WriteFail(w, 400, st.error().text());
    return;
  }
  WriteOK(w);
}

void ControllerApiV1::terminateVM(ResponseWriter& w, Request& r) {
  if (r.content_length == 0) {
    sevlog::Error("HTTPTerminateVM: no input given");
    WriteFail(w, 400, "No input");
    return;
  }
  TerminateVMRequest req;
  auto st = detail::ReadBody(r, req);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (!st) {
    sevlog::Error("HTTPTerminateVM: failed to parse request:", sevlog::Untrusted(st.error().text()));
    WriteFail(w, 400, st.error().text());
    return;
  }
  if (req.InstanceID.empty()) {
    sevlog::Error("HTTPTerminateVM: instance_id is not specified");
    WriteFail(w, 400, "Must specify instance ID to terminate VM");
    return;
  }
  auto t = controller->TerminateVM(req.InstanceID);
  if (t) {
    sevlog::Infof("HTTPTerminateVM: instance_id %s", sevlog::Untrusted(req.InstanceID));
    WriteOK(w);
    return;
  }
  if (t.error().is(controller::kNotFoundError)) {
    sevlog::Info("TerminateVM ", sevlog::Untrusted(req.InstanceID), " not found");
    if (r.url.Query().Get("fail") == "true") {
      WriteFail(w, 404, "");
    } else {
      WriteOK(w, "Instance was not found");
    }
    return;
  }
  sevlog::Error("TerminateVM ", sevlog::Untrusted(req.InstanceID), " failed with error: ",
                sevlog::Untrusted(t.error().text()));
  WriteFail(w, 500, "");
}

void ControllerApiV1::listVMs(ResponseWriter& w, Request& r) {
  std::string id = detail::Query(r, "id");
  if (!id.empty()) {
    auto inst = controller->GetVMInstance(id);
    detail::NoStore(w);
    if (!inst) {
      sevlog::Errorf("HTTPGetVMStatus: GetVmStatus() %s failed", sevlog::Untrusted(id));
      WriteFail(w, 0, inst.error().text());
      return;
    }
    FiniteFigures(*inst);
    detail::WriteOKBody(w, *inst);
    return;
  }
  auto vms = controller->StreamVMs();
  if (!vms) {
    WriteFail(w, 500, vms.error().text());
    return;
  }
  auto stream = vms->stream;
  // Written piece by piece as the store's pages arrive: the whole list can be far more than
  // one answer should hold in memory.
  detail::NoStore(w);
  std::string out = "{\"status\":\"OK\",\"message\":\"\",\"body\":[";
  bool first = true;
  constexpr size_t kPiece = 64 << 10;
  while (auto inst = stream->Recv()) {
    FiniteFigures(*inst);
    InstanceListElement e{inst->ExternalID, inst->InstanceID, inst->Name, std::move(*inst)};
    if (!first) out += ',';
    first = false;
    if (auto js = platform::json::AppendJSON(out, e); !js) {
      sevlog::Error("Failed to encode instance ", sevlog::Untrusted(e.InstanceID), ": ", js.error().text());
      stream->Close();
      throw platform::httpserver::AbortHandler();
    }
    if (out.size() >= kPiece) {
      if (!w.Write(out)) {  // the client went
        stream->Close();
        return;
      }
      out.clear();
    }
  }
  if (auto err = stream->Err(); !err) {
    // A list cut short must not reach the client as a whole one.
    sevlog::Error("Listing instances failed: ", err.error().text());
    throw platform::httpserver::AbortHandler();
  }
  out += "]}\n";
  (void)w.Write(out);
}

}  // namespace api
