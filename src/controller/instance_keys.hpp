// Store keys of instances and the requests that act on them.
#pragma once

#include <string>
#include <string_view>

#include "platform/gotime/gotime.hpp"

namespace controller {

inline constexpr std::string_view kVMIndexPrefix = "uuid/";
inline constexpr std::string_view kRequestsPrefix = "requests/";
inline constexpr std::string_view kUnknownVMPrefix = "unknownvm/";
inline constexpr std::string_view kDistRequestPrefix = "dist_request/";

// The index of a virtual machine written for a "Terminating" or "Terminated" instance.
inline constexpr platform::Duration kTerminatedIndexLease{300 * platform::Duration::Second};
// The counter of reports of a virtual machine without instance.
inline constexpr platform::Duration kUnknownVMLease{900 * platform::Duration::Second};
// Reports of a virtual machine without instance before it is terminated.
inline constexpr int64_t kUnknownVMReports = 30;
// The message of an instance whose start response came after its VM was terminated as unknown.
inline constexpr std::string_view kStartedVMTerminated =
    "The started VM was terminated as unknown before its start response was handled";

// The messages of an instance set to "Error" by a report of its virtual machine's state.
inline constexpr std::string_view kVMStoppedMessage = "Instance stopped unexpectedly";
inline constexpr std::string_view kVMSuspendedMessage = "Instance reports unexpected state";
inline constexpr std::string_view kVMFailedMessage = "Instance is in 'failed' state";
inline bool IsVMStateError(std::string_view message) {
  return message == kVMStoppedMessage || message == kVMSuspendedMessage || message == kVMFailedMessage;
}

inline std::string InstanceKey(std::string_view id) { return "instances/" + std::string(id); }
inline std::string VMIndexKey(std::string_view vmId) { return std::string(kVMIndexPrefix) + std::string(vmId); }
inline std::string RequestKey(std::string_view reqId) { return std::string(kRequestsPrefix) + std::string(reqId); }
inline std::string UnknownVMKey(std::string_view vmId) { return std::string(kUnknownVMPrefix) + std::string(vmId); }

}  // namespace controller
