// The controller's record of one node, stored at "nodes/" + the node's identifier in the
// record encoding (so its field names are part of the stored format), and what the node
// queries hand out of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/records.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace controller {

inline constexpr std::string_view kNodesPrefix = "nodes/";

// The state of a node. Stored: "Active", "Unhealthy", "Updating" or "" (never ran its current
// configuration). The queries show "Offline" for a node not heard from within the
// node-active-timeout; that value is never stored by them.
using NodeState = std::string;
inline constexpr std::string_view kNodeActive = "Active";
inline constexpr std::string_view kNodeUnhealthy = "Unhealthy";
inline constexpr std::string_view kNodeUpdating = "Updating";
inline constexpr std::string_view kNodeOffline = "Offline";

struct Node {
  std::string NodeID;
  std::string NodeName;
  uint64_t CPUCount = 0;
  uint64_t RAM = 0;  // gigabytes
  uint64_t VMCount = 0;
  uint64_t VCPUCount = 0;
  uint64_t VRAM = 0;  // megabytes given to running virtual machines
  float CPUUtilization = 0;
  float RAMUtilization = 0;
  std::string IPAddress;
  platform::Time Timestamp;  // the controller's clock at the last accepted report
  NodeState State;
  cent_common::NodeConfig Config;
  int64_t ProtocolVersion = 0;
  cent_common::KovaVersion KovaVersion;
  std::vector<cent_common::USBDevice> USBDevices;
  uint64_t DiskSize = 0;
  uint64_t FreeDiskSpace = 0;
  uint64_t KovaDiskUsage = 0;
  // When the report last accepted was made (its Timestamp: Unix second of its sender, or of
  // the queue that took it in); 0 when unknown. Reports of one node handled out of order (two
  // workers, a late retry) are told apart by it.
  int64_t ReportTimestamp = 0;

  // True when one of Config.Membership has exactly that GroupId.
  bool IsInGroup(std::string_view groupId) const;
  uint64_t GetCapacty() const { return Config.MaxVMCount; }
  // (threshold + VRAM) / (RAM * 1024) in 32-bit floats; above 1 gives 1, not a number gives 0.
  float VRAMUsage(double threshold) const;
};

// The Offline view: a node whose last report is more than `timeout` before `now` is shown
// "Offline" with its running figures zeroed. True when it applied.
bool ApplyOfflineView(Node& node, platform::Time now, platform::Duration timeout);

// Busy and free devices of one name over all nodes.
struct AggregatedUSBDevice {
  uint64_t Busy = 0;
  uint64_t Available = 0;
};

}  // namespace controller

KOVA_DECLARE_TYPE(controller::Node);
KOVA_DECLARE_TYPE(controller::AggregatedUSBDevice);
