// Records of template distribution: the request, each node's state on it, and the view the
// REST API shows. The stored records keep every field in the record encoding whatever their
// JSON keys, so their field names are part of the stored format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace controller {

// dist_request/<request id> holds the request, dist_request/<request id>/<node id> each
// node's state; both live 10 hours from their latest write.
inline constexpr std::string_view kDistributionPrefix = "dist_request/";
inline constexpr platform::Duration kDistributeLease{10 * 3600 * platform::Duration::Second};

struct DistributeTemplateNodeStatus {
  std::string NodeID;
  bool Status = false;  // true once the node reported success
  std::string Error;    // the node's error text after a failure
  float Progress = 0;   // 0 at the start, the node's reports meanwhile, 1 after success

  // A reply has been recorded (success, or failure with its text).
  bool HasOutcome() const { return Status || !Error.empty(); }
};

struct DistributeRequestStatus {
  std::string ID;
  // One empty entry per candidate node, written once; the nodes' states live under their own
  // keys.
  std::vector<DistributeTemplateNodeStatus> NodeStatus;
  std::string TemplateID;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  platform::Time Time;
};

struct TemplateDistributionStatus {
  DistributeRequestStatus Request;
  std::map<std::string, DistributeTemplateNodeStatus> DistributeNodeStatus;
};

}  // namespace controller

KOVA_DECLARE_TYPE(controller::DistributeTemplateNodeStatus);
KOVA_DECLARE_TYPE(controller::DistributeRequestStatus);
KOVA_DECLARE_TYPE(controller::TemplateDistributionStatus);
