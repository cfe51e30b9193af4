// Stored and descriptive records: instances, what nodes report of virtual machines, node
// groups and configuration, USB devices, product versions, template configuration files and
// template listings. Each record has one field table (records.cpp) that the JSON writer and
// reader and the record encoding share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace cent_common {

// The state of an instance: a text.
using InstanceState = std::string;
inline constexpr std::string_view kStateScheduling = "Scheduling";
inline constexpr std::string_view kStatePulling = "Pulling";
inline constexpr std::string_view kStateStarted = "Started";
inline constexpr std::string_view kStatePushing = "Pushing";
inline constexpr std::string_view kStateError = "Error";
inline constexpr std::string_view kStateTerminating = "Terminating";
inline constexpr std::string_view kStateTerminated = "Terminated";

// A map of text, number (double) or boolean values attached to an instance.
struct InstanceMetadata : std::map<std::string, platform::Any> {
  using std::map<std::string, platform::Any>::map;
  // The first entry (in key order) whose value is not a text, number or boolean gives
  // "Invalid metadata value %v for key %s. Only strings, booleans and numbers allowed".
  platform::Status Validate() const;
  // Entries of incoming with an empty text remove the key; others set it.
  void Merge(const InstanceMetadata& incoming);
};

struct PortForwardingRule {
  int64_t VmPort = 0;
  int64_t NodePort = 0;
  std::string Protocol;
  std::string Name;
};

struct VmInfo {
  std::string Id;
  std::string Name;
  int64_t Cpu = 0;
  std::string Ram;
  std::string Status;
  std::string NodeId;
  std::string HostIp;
  std::string VmIp;
  std::string ImageId;
  std::string Tag;
  int64_t VncPort = 0;
  std::string VncConnectionString;
  std::string VncPassword;
  std::optional<std::vector<PortForwardingRule>> PortForwardingRules;
};

// True exactly when the description is present and its status is "stopped".
bool IsStopped(const std::optional<VmInfo>& info);
inline bool IsStopped(const VmInfo& info) { return info.Status == "stopped"; }

struct Instance {
  std::string InstanceID;
  InstanceState State;
  std::string Message;
  std::string RegistryAddr;
  std::string SourceVMID;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<VmInfo> VMInfo;
  std::string NodeId;
  std::optional<std::string> InFlightReqID;
  std::optional<std::string> InFlightQueueKey;  // never written as JSON
  platform::Time Ts;
  platform::Time CrTime;
  float Progress = 0;
  std::string GroupId;
  std::optional<std::string> Name;
  std::optional<std::string> ExternalID;
  InstanceMetadata Metadata;
  std::optional<std::string> MacAddress;

  bool IsScheduling() const { return State == kStateScheduling; }
  bool IsInGroup(std::string_view groupId) const { return GroupId == groupId; }
};

struct NodeGroup {
  std::string GroupId;
  std::string GroupName;
  std::string Description;
  std::optional<std::string> FallbackGroupId;  // written as null when absent
};

struct NodeConfig {
  int64_t Version = 0;
  uint64_t MaxVMCount = 0;
  std::optional<std::string> Name;
  std::vector<NodeGroup> Membership;
  std::optional<std::string> HostName;
  std::string CapacityMode;
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  std::string LogServerAddr;
  bool UseLogServer = false;
};

struct ConfigNodeRequest {
  std::string NodeID;
  uint64_t MaxVMCount = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  std::string CapacityMode;
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  // Absent: central logging stays as it is.
  std::optional<bool> DisableCentralLogging;
};

struct USBDevice {
  std::string Name;
  bool IsBusy = false;
};

struct KovaVersion {
  std::string ProductName;
  std::string Version;
  std::string Build;
};

// A free-form map (one per hard drive of a template).
using Dict = std::map<std::string, platform::Any>;

struct Firmware {
  std::string Type;
};
struct USB {
  int64_t Host = 0;
  int64_t PCISlot = 0;
  int64_t Tablet = 0;
};
struct Display {
  std::map<std::string, platform::Any> FramBuffer;
};
struct CPU {
  int64_t Cores = 0;
};
struct NetworkCard {
  std::string MacAddress;
  std::string Mode;
  int64_t PCISlot = 0;
  std::vector<PortForwardingRule> PortForwardingRules;
};

// The configuration file of a template.
struct VMConfig {
  std::string UUID;
  std::string Description;
  std::string Name;
  int64_t Version = 0;
  cent_common::Firmware Firmware;
  cent_common::USB USB;
  std::string RAM;
  cent_common::Display Display;
  bool NVRAM = false;
  std::vector<Dict> HardDrives;
  std::vector<NetworkCard> NetworkCards;
  std::string StateFile;
  cent_common::CPU CPU;

  // RAM converted by utils::SpaceStringToGigaBytes.
  int64_t GetRAMInGB() const;
};

struct VMListItem {
  std::string Id;
  std::string Name;
  int64_t Size = 0;
};

}  // namespace cent_common

// InstanceMetadata is described as the map it is.
template <>
struct platform::reflect::TypeOf<cent_common::InstanceMetadata> {
  static const TypeInfo& get() { return type_of<std::map<std::string, platform::Any>>(); }
};

KOVA_DECLARE_TYPE(cent_common::PortForwardingRule);
KOVA_DECLARE_TYPE(cent_common::VmInfo);
KOVA_DECLARE_TYPE(cent_common::Instance);
KOVA_DECLARE_TYPE(cent_common::NodeGroup);
KOVA_DECLARE_TYPE(cent_common::NodeConfig);
KOVA_DECLARE_TYPE(cent_common::ConfigNodeRequest);
KOVA_DECLARE_TYPE(cent_common::USBDevice);
KOVA_DECLARE_TYPE(cent_common::KovaVersion);
KOVA_DECLARE_TYPE(cent_common::Firmware);
KOVA_DECLARE_TYPE(cent_common::USB);
KOVA_DECLARE_TYPE(cent_common::Display);
KOVA_DECLARE_TYPE(cent_common::CPU);
KOVA_DECLARE_TYPE(cent_common::NetworkCard);
KOVA_DECLARE_TYPE(cent_common::VMConfig);
KOVA_DECLARE_TYPE(cent_common::VMListItem);
