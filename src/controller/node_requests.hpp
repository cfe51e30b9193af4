// Keys of the pending-request markers of node requests, shared by the node status handler
// and the request operations.
#pragma once

#include <string>
#include <string_view>

#include "cent_common/interfaces.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace controller {

inline constexpr std::string_view kNodeConfigPrefix = "/nodeConfig/";
inline constexpr std::string_view kNodeAgentUpgradePrefix = "/nodeAgentUpgrade/";

// "/nodeConfig/N/" and "/nodeAgentUpgrade/N/": the markers of node N alone (node identifiers
// never hold "/", so one node's prefix never covers another's markers).
std::string NodeConfigMarkerPrefix(const std::string& nodeId);
std::string NodeUpgradeMarkerPrefix(const std::string& nodeId);

// A marker holding the encoded request, to be written beside the node record.
platform::Result<cent_common::RecordUpdate::LeasedPut> MarkerPut(cent_common::DAO& dao, std::string key,
                                                                 platform::reflect::CRef request,
                                                                 platform::Duration ttl);

}  // namespace controller
