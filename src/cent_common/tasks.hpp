// The task header, the Task interface and the task records that travel through the queue
// between the controller and its nodes. Record and field names are part of the node protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/errors.hpp"
#include "cent_common/records.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace cent_common {

// A new random version-4 UUID text. Fails (never hands out a non-random identifier) when the
// secure random source fails; the error reads "can't create uuids, error: ...".
platform::Result<std::string> CreateRequestID();

// The common header of every task record.
struct HasRequestId {
  std::string RequestId;
  uint64_t Priority = 0;
  int64_t Timestamp = 0;
  int64_t ReserveExpiryTimestamp = 0;

  const std::string& GetRequestId() const { return RequestId; }
  uint64_t GetPriority() const { return Priority; }
  int64_t GetTimestamp() const { return Timestamp; }
  int64_t GetReserveExpiry() const { return ReserveExpiryTimestamp; }
  // Sets Timestamp to the current Unix second when it is 0.
  void CreateTimestamp();
  // Sets RequestId to a new identifier when it is empty, then CreateTimestamp. Fails, changing
  // nothing, when a new identifier cannot be made.
  platform::Status CreateTimestampAndID();
  // ReserveExpiryTimestamp = Unix second (fraction dropped) of now + timeout.
  void SetReserveExpiry(platform::Duration timeout);
  // The same with an explicit current time.
  void SetReserveExpiryFrom(platform::Time now, platform::Duration timeout);
};

// The interface of every queue payload.
class Task : public platform::reflect::Dynamic {
 public:
  static constexpr std::string_view kInterfaceName = "Task";
  virtual void CreateTimestamp() = 0;
  virtual uint64_t GetPriority() const = 0;
  virtual std::string GetRequestId() const = 0;
  virtual int64_t GetReserveExpiry() const = 0;
  virtual int64_t GetTimestamp() const = 0;
  virtual void SetReserveExpiry(platform::Duration timeout) = 0;
};

// Base of the task records: implements Task through the embedded header.
class TaskRecord : public Task, public HasRequestId {
 public:
  void CreateTimestamp() override { HasRequestId::CreateTimestamp(); }
  uint64_t GetPriority() const override { return Priority; }
  std::string GetRequestId() const override { return RequestId; }
  int64_t GetReserveExpiry() const override { return ReserveExpiryTimestamp; }
  int64_t GetTimestamp() const override { return Timestamp; }
  void SetReserveExpiry(platform::Duration timeout) override { HasRequestId::SetReserveExpiry(timeout); }
  HasRequestId& Header() { return *this; }
  const HasRequestId& Header() const { return *this; }
};

// Result code of a node's answer.
using RequestStatus = int64_t;
inline constexpr RequestStatus kRequestSuccess = 0;
inline constexpr RequestStatus kRequestFailure = 1;

struct RunScriptResponse {
  std::string Stdout;
  std::string Stderr;
  std::vector<std::shared_ptr<GoError>> Errors;
  int64_t ReturnCode = 0;
};

// ---- controller to node

struct StartVmRequest : TaskRecord {
  KOVA_DYNAMIC(StartVmRequest)
  std::string InstanceId;
  std::string RegistryAddr;
  std::string SourceVmId;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> NodeId;
  std::optional<std::string> NameTemplate;
  std::optional<std::string> Script;
  std::optional<int64_t> ScriptRunCondition;
  std::optional<std::string> USBDevice;
  std::optional<std::string> GroupID;
  std::optional<int64_t> VCPU;
  std::optional<int64_t> VRAM;
  std::optional<std::string> MacAddress;
};

struct TerminateVmRequest : TaskRecord {
  KOVA_DYNAMIC(TerminateVmRequest)
  std::string InstanceId;
  std::string TargetVmId;
  std::string NodeId;
};

struct PullTemplateRequest : TaskRecord {
  KOVA_DYNAMIC(PullTemplateRequest)
  std::string RegistryAddr;
  std::string TemplateId;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> NodeId;
};

struct SaveImageRequest : TaskRecord {
  KOVA_DYNAMIC(SaveImageRequest)
  std::string RegistryAddr;
  std::string VMID;
  std::string InstanceID;
  std::string NodeID;
  std::string TemplateID;
  std::string NewTemplateName;
  std::string Tag;
  std::string Description;
  bool Suspend = false;
  std::string Script;
  bool DoSuspendTest = false;
  bool RevertBeforePush = false;
  std::string RevertTag;
  bool CancelOnScriptFailure = false;
};

struct NodeConfigRequest : TaskRecord {
  KOVA_DYNAMIC(NodeConfigRequest)
  NodeConfig Config;
};

struct PKGInstallRequest : TaskRecord {
  KOVA_DYNAMIC(PKGInstallRequest)
  std::string Host;
  std::string PKGPath;
  std::string ControllerVersion;
  bool Force = false;
  bool StopAgent = false;
};

// A request with a new RequestId, Timestamp now, Force false and StopAgent true. Fails when no
// identifier can be made.
platform::Result<PKGInstallRequest> NewPKGInstallRequest(std::string pkgPath, std::string controllerVersion);

// ---- node to controller

struct StartVmResponse : TaskRecord {
  KOVA_DYNAMIC(StartVmResponse)
  std::string InstanceId;
  cent_common::RequestStatus RequestStatus = 0;
  std::optional<cent_common::VmInfo> VmInfo;
  std::string NodeID;
  std::shared_ptr<GoError> Err;
};

struct TerminateVmResponse : TaskRecord {
  KOVA_DYNAMIC(TerminateVmResponse)
  std::string InstanceId;
  cent_common::RequestStatus RequestStatus = 0;
  std::shared_ptr<GoError> Err;
};

struct PullTemplateResponse : TaskRecord {
  KOVA_DYNAMIC(PullTemplateResponse)
  cent_common::RequestStatus RequestStatus = 0;
  std::shared_ptr<GoError> Err;
  std::string NodeId;
};

struct SaveImageResponse : TaskRecord {
  KOVA_DYNAMIC(SaveImageResponse)
  std::string InstanceId;
  cent_common::RequestStatus RequestStatus = 0;
  std::string NewTemplateID;
  std::shared_ptr<GoError> Err;
  std::optional<RunScriptResponse> ScriptResponse;
};

struct SaveImageProgress : TaskRecord {
  KOVA_DYNAMIC(SaveImageProgress)
  std::string InstanceID;
  std::string Status;
  float Progress = 0;
  std::string NodeID;
};

struct PKGInstallResponse : TaskRecord {
  KOVA_DYNAMIC(PKGInstallResponse)
  cent_common::RequestStatus RequestStatus = 0;
  std::shared_ptr<GoError> Err;
  std::string NodeID;
};

struct NodeConfigResponse : TaskRecord {
  KOVA_DYNAMIC(NodeConfigResponse)
  std::string NodeId;
  cent_common::RequestStatus RequestStatus = 0;
  std::shared_ptr<GoError> Err;
};

struct RequestProgressUpdate : TaskRecord {
  KOVA_DYNAMIC(RequestProgressUpdate)
  std::string OrigRequestID;
  std::string Status;
  std::string NodeID;
  float Progress = 0;
};

struct StatusUpdate : TaskRecord {
  KOVA_DYNAMIC(StatusUpdate)
  std::optional<VmInfo> Info;
};

struct NodeStatusUpdate : TaskRecord {
  KOVA_DYNAMIC(NodeStatusUpdate)
  std::string NodeId;
  int64_t ProtocolVersion = 0;
  std::string NodeName;
  uint64_t CpuCount = 0;
  uint64_t Ram = 0;
  uint64_t VmCount = 0;
  uint64_t VcpuCount = 0;
  uint64_t Vram = 0;
  float CpuUtilization = 0;
  float RamUtilization = 0;
  std::string IpAddress;
  std::vector<std::string> VmUUID;
  uint64_t VmLimit = 0;
  int64_t ConfigVersion = 0;
  cent_common::KovaVersion KovaVersion;
  std::string AgentVersion;
  std::vector<NodeGroup> Membership;
  std::vector<USBDevice> USBDevices;
  std::string CapacityMode;
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  std::string LogServerAddr;
  bool UseLogServer = false;
  std::vector<VmInfo> VMs;
  uint64_t FreeDiskSpace = 0;
  uint64_t TotalDiskSize = 0;
  uint64_t KovaDiskUsage = 0;
};

struct NodeRegister : TaskRecord {
  KOVA_DYNAMIC(NodeRegister)
  std::string NodeId;
};

struct NodeUnregister : TaskRecord {
  KOVA_DYNAMIC(NodeUnregister)
  std::string NodeId;
};

}  // namespace cent_common

KOVA_DECLARE_TYPE(cent_common::HasRequestId);
KOVA_DECLARE_TYPE(cent_common::RunScriptResponse);
KOVA_DECLARE_TYPE(cent_common::StartVmRequest);
KOVA_DECLARE_TYPE(cent_common::TerminateVmRequest);
KOVA_DECLARE_TYPE(cent_common::PullTemplateRequest);
KOVA_DECLARE_TYPE(cent_common::SaveImageRequest);
KOVA_DECLARE_TYPE(cent_common::NodeConfigRequest);
KOVA_DECLARE_TYPE(cent_common::PKGInstallRequest);
KOVA_DECLARE_TYPE(cent_common::StartVmResponse);
KOVA_DECLARE_TYPE(cent_common::TerminateVmResponse);
KOVA_DECLARE_TYPE(cent_common::PullTemplateResponse);
KOVA_DECLARE_TYPE(cent_common::SaveImageResponse);
KOVA_DECLARE_TYPE(cent_common::SaveImageProgress);
KOVA_DECLARE_TYPE(cent_common::PKGInstallResponse);
KOVA_DECLARE_TYPE(cent_common::NodeConfigResponse);
KOVA_DECLARE_TYPE(cent_common::RequestProgressUpdate);
KOVA_DECLARE_TYPE(cent_common::StatusUpdate);
KOVA_DECLARE_TYPE(cent_common::NodeStatusUpdate);
KOVA_DECLARE_TYPE(cent_common::NodeRegister);
KOVA_DECLARE_TYPE(cent_common::NodeUnregister);
