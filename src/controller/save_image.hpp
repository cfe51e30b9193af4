// Records of saving an instance as a template: the caller's request, the answer, and the status
// record kept for users while the node suspends, scripts and pushes the virtual machine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cent_common/errors.hpp"
#include "cent_common/tasks.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace controller {

// /saveImageReqs/<request id>: no lease while pending, 2 hours from the node's reply on.
inline constexpr std::string_view kSaveImagePrefix = "/saveImageReqs/";
inline constexpr platform::Duration kSaveImageStatusLease{2 * 3600 * platform::Duration::Second};

// What the caller asks (the REST body).
struct SaveImageRequest {
  std::string InstanceID;
  std::string TargetVMID;  // existing template that receives the new version; empty: a new one
  std::string NewTemplateName;
  std::string Tag;
  std::string Description;
  std::optional<bool> Suspend;  // absent: true
  std::optional<std::string> Script;
  std::optional<bool> RevertBeforePush;
  std::optional<std::string> RevertTag;
  std::optional<bool> DoSuspendTest;
  std::optional<bool> CancelOnScriptFailure;
};

// The REST route's answer.
struct SaveImageResponse {
  std::string RequestID;
};

// "pending" until the node replies, then "done" or "error".
using SaveStatus = std::string;
inline constexpr std::string_view kSavePending = "pending";
inline constexpr std::string_view kSaveDone = "done";
inline constexpr std::string_view kSaveError = "error";

struct SaveImageStatus {
  std::string ID;
  cent_common::SaveImageRequest Request;  // as sent to the node
  SaveStatus Status;
  std::shared_ptr<cent_common::GoError> Error;  // the node's error after a failure
  std::optional<cent_common::RunScriptResponse> ScriptResult;
};

}  // namespace controller

KOVA_DECLARE_TYPE(controller::SaveImageRequest);
KOVA_DECLARE_TYPE(controller::SaveImageResponse);
KOVA_DECLARE_TYPE(controller::SaveImageStatus);
