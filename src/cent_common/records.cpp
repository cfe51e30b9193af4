// Field tables of the package's records: Go field names, JSON keys and omit rules.
#include "cent_common/cent_common.hpp"

using platform::reflect::NoJSON;
using platform::reflect::OmitEmpty;

// ---- stored and descriptive records

KOVA_DEFINE_RECORD(cent_common::PortForwardingRule, "PortForwardingRule",
                   KOVA_FIELD(VmPort, "guest_port"),
                   KOVA_FIELD(NodePort, "host_port"),
                   KOVA_FIELD(Protocol, "protocol"),
                   KOVA_FIELD(Name, "rule_name"));

// OmitEmpty drops a key whose value is empty, while uuid, cpu_cores, status, ip and vnc_port have
// no such rule and are written even then. A VM with no address yet therefore yields "ip":"", not a
// missing key. Several keys differ from the member names, such as Id to uuid and VmIp to ip.
// IsStopped compares Status with the exact text "stopped", so the spelling and case of that value
// matter.
KOVA_DEFINE_RECORD(cent_common::VmInfo, "VmInfo",
                   KOVA_FIELD(Id, "uuid"),
                   KOVA_FIELD(Name, "name", OmitEmpty),
                   KOVA_FIELD(Cpu, "cpu_cores"),
                   KOVA_FIELD(Ram, "ram", OmitEmpty),
                   KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(NodeId, "node_id", OmitEmpty),
                   KOVA_FIELD(HostIp, "host_ip", OmitEmpty),
                   KOVA_FIELD(VmIp, "ip"),
                   KOVA_FIELD(ImageId, "image_id", OmitEmpty),
                   KOVA_FIELD(Tag, "tag", OmitEmpty),
                   KOVA_FIELD(VncPort, "vnc_port"),
                   KOVA_FIELD(VncConnectionString, "vnc_connection_string", OmitEmpty),
                   KOVA_FIELD(VncPassword, "vnc_password", OmitEmpty),
                   KOVA_FIELD(PortForwardingRules, "port_forwarding", OmitEmpty));

// InFlightQueueKey is marked NoJSON, so it stays in the reflected field list but out of the JSON;
// a record rebuilt from JSON has lost it and it must be set again. InFlightReqID next to it does
// travel, when not empty. Progress has no omit rule, so a progress of 0 is still written. Keys
// such as kova_registry and vmid cannot be derived from RegistryAddr and SourceVMID, so take them
// from this table.
KOVA_DEFINE_RECORD(cent_common::Instance, "Instance",
                   KOVA_FIELD(InstanceID, "instance_id"),
                   KOVA_FIELD(State, "instance_state"),
                   KOVA_FIELD(Message, "message", OmitEmpty),
                   KOVA_FIELD(RegistryAddr, "kova_registry"),
                   KOVA_FIELD(SourceVMID, "vmid"),
                   KOVA_FIELD(Tag, "tag", OmitEmpty),
                   KOVA_FIELD(Version, "version", OmitEmpty),
                   KOVA_FIELD(VMInfo, "vminfo", OmitEmpty),
                   KOVA_FIELD(NodeId, "node_id", OmitEmpty),
                   KOVA_FIELD(InFlightReqID, "inflight_reqid", OmitEmpty),
                   KOVA_FIELD(InFlightQueueKey, "", NoJSON),
                   KOVA_FIELD(Ts, "ts"),
                   KOVA_FIELD(CrTime, "cr_time"),
                   KOVA_FIELD(Progress, "progress"),
                   KOVA_FIELD(GroupId, "group_id", OmitEmpty),
                   KOVA_FIELD(Name, "name", OmitEmpty),
                   KOVA_FIELD(ExternalID, "external_id", OmitEmpty),
                   KOVA_FIELD(Metadata, "metadata", OmitEmpty),
                   KOVA_FIELD(MacAddress, "mac_address", OmitEmpty));

// The group's own key is plain id here, while Instance refers to a group through group_id. Without
// an omit rule, fallback_group_id is present even for a group that has no fallback.
KOVA_DEFINE_RECORD(cent_common::NodeGroup, "NodeGroup",
                   KOVA_FIELD(GroupId, "id"),
                   KOVA_FIELD(GroupName, "name"),
                   KOVA_FIELD(Description, "description"),
                   KOVA_FIELD(FallbackGroupId, "fallback_group_id"));

// CapacityMode, VCPUOverride, RAMOverride, LogServerAddr, UseLogServer and Membership recur under
// the same names in NodeStatusUpdate. The tables are independent, so a setting added here does not
// appear there until that table gets its own entry.
KOVA_DEFINE_RECORD(cent_common::NodeConfig, "NodeConfig",
                   KOVA_FIELD(Version, ""),
                   KOVA_FIELD(MaxVMCount, ""),
                   KOVA_FIELD(Name, ""),
                   KOVA_FIELD(Membership, ""),
                   KOVA_FIELD(HostName, ""),
                   KOVA_FIELD(CapacityMode, ""),
                   KOVA_FIELD(VCPUOverride, ""),
                   KOVA_FIELD(RAMOverride, ""),
                   KOVA_FIELD(LogServerAddr, ""),
                   KOVA_FIELD(UseLogServer, ""));

// Unlike NodeConfigRequest, this record does not embed the task header, so it has no RequestId,
// Timestamp or reserve expiry of its own. Without omit rules an unset override is written as its
// zero value, so the JSON does not tell "not given" from "zero".
KOVA_DEFINE_RECORD(cent_common::ConfigNodeRequest, "ConfigNodeRequest",
                   KOVA_FIELD(NodeID, "node_id"),
                   KOVA_FIELD(MaxVMCount, "max_vm_count"),
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Host, "host"),
                   KOVA_FIELD(CapacityMode, "capacity_mode"),
                   KOVA_FIELD(VCPUOverride, "vcpu_override"),
                   KOVA_FIELD(RAMOverride, "ram_override"),
                   KOVA_FIELD(DisableCentralLogging, "disable_central_logging"));

// is_busy is written even when false, so a free device is stated explicitly and not implied by a
// missing key.
KOVA_DEFINE_RECORD(cent_common::USBDevice, "USBDevice",
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(IsBusy, "is_busy"));

KOVA_DEFINE_RECORD(cent_common::KovaVersion, "KovaVersion",
                   KOVA_FIELD(ProductName, "product"),
                   KOVA_FIELD(Version, "version"),
                   KOVA_FIELD(Build, "build"));

KOVA_DEFINE_RECORD(cent_common::Firmware, "Firmware", KOVA_FIELD(Type, "type"));
KOVA_DEFINE_RECORD(cent_common::USB, "USB",
                   KOVA_FIELD(Host, "host"),
                   KOVA_FIELD(PCISlot, "pci_slot"),
                   KOVA_FIELD(Tablet, "tablet"));
// The member name and the JSON key are given separately: renaming FramBuffer would change the
// reflected field name but leave the frame_buffer key as it is.
KOVA_DEFINE_RECORD(cent_common::Display, "Display", KOVA_FIELD(FramBuffer, "frame_buffer"));
KOVA_DEFINE_RECORD(cent_common::CPU, "CPU", KOVA_FIELD(Cores, "cores"));
// The key here is port_forwarding_rules, but VmInfo writes its member of the same name as
// port_forwarding; the two JSON forms are not interchangeable.
KOVA_DEFINE_RECORD(cent_common::NetworkCard, "NetworkCard",
                   KOVA_FIELD(MacAddress, "mac_address"),
                   KOVA_FIELD(Mode, "mode"),
                   KOVA_FIELD(PCISlot, "pci_slot"),
                   KOVA_FIELD(PortForwardingRules, "port_forwarding_rules"));

// RAM is kept in its text form, not as a count: GetRAMInGB passes it to
// utils::SpaceStringToGigaBytes when a number is needed. Code that changes the format of the ram
// value must keep it readable by that parser. No entry has an omit rule, so empty parts still
// appear under their keys.
KOVA_DEFINE_RECORD(cent_common::VMConfig, "VMConfig",
                   KOVA_FIELD(UUID, "uuid"),
                   KOVA_FIELD(Description, "description"),
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Version, "version"),
                   KOVA_FIELD(Firmware, "firmware"),
                   KOVA_FIELD(USB, "usb"),
                   KOVA_FIELD(RAM, "ram"),
                   KOVA_FIELD(Display, "display"),
                   KOVA_FIELD(NVRAM, "nvram"),
                   KOVA_FIELD(HardDrives, "hard_drives"),
                   KOVA_FIELD(NetworkCards, "network_cards"),
                   KOVA_FIELD(StateFile, "state_file"),
                   KOVA_FIELD(CPU, "cpu"));

// Id maps to id here but to uuid in VmInfo, so JSON of one record does not fill the identifier of
// the other.
KOVA_DEFINE_RECORD(cent_common::VMListItem, "VMListItem",
                   KOVA_FIELD(Id, "id"),
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Size, "size"));

// ---- error records

KOVA_DEFINE_RECORD(cent_common::AgentError, "AgentError",
                   KOVA_FIELD(Message, ""),
                   KOVA_FIELD(Code, ""));
// Message and Code come from the embedded AgentError, so a field added there also shows up here.
// With no data of its own, this record is told from AgentError by its kind, which is_record_kind
// lists separately.
KOVA_DEFINE_RECORD(cent_common::ScriptError, "ScriptError", KOVA_EMBED(cent_common::AgentError));
KOVA_DEFINE_RECORD(cent_common::WrapperError, "WrapperError",
                   KOVA_FIELD(Message, ""),
                   KOVA_FIELD(Type, ""));
// WrongStateError embeds this table, so a change to its fields affects both records.
KOVA_DEFINE_RECORD(cent_common::BaseError, "BaseError", KOVA_FIELD(Message, ""));
// Adds no field to BaseError; the kind alone marks the difference. ErrorRecord finds it by
// comparing the address of the kind object, not its text.
KOVA_DEFINE_RECORD(cent_common::WrongStateError, "WrongStateError", KOVA_EMBED(cent_common::BaseError));
// Declares its own Message and does not embed BaseError, so changes to BaseError do not reach it.
KOVA_DEFINE_RECORD(cent_common::ConfigurationError, "ConfigurationError", KOVA_FIELD(Message, ""));
// There is no Message entry: the readable text comes from Error(), which ToError copies into the
// platform error, while the requested template stays reachable through the attached record.
KOVA_DEFINE_RECORD(cent_common::TemplateMissingError, "TemplateMissingError",
                   KOVA_FIELD(TemplateRequested, ""));

// A text-only error has no public fields.
const platform::reflect::TypeInfo& platform::reflect::TypeOf<cent_common::TextError>::get() {
  // Written by hand to give the type the name errorString, which is what Go's errors.New produces,
  // in place of the C++ name. With an empty field list, code that walks the fields never sees the
  // text; it has to call Error(). FromError creates this type for errors that carry no record. The
  // static is built once, on the first call, and its initialization is thread-safe, so the
  // returned reference stays valid while the program runs.
  static const TypeInfo ti{.kind = Kind::Struct,
                           .name = "errorString",
                           .size = sizeof(cent_common::TextError),
                           .fields = {},
                           .make_dynamic = make_dynamic_ptr<cent_common::TextError>()};
  return ti;
}

// ---- task header and task records

KOVA_DEFINE_RECORD(cent_common::HasRequestId, "HasRequestId",
                   KOVA_FIELD(RequestId, ""),
                   KOVA_FIELD(Priority, ""),
                   KOVA_FIELD(Timestamp, ""),
                   KOVA_FIELD(ReserveExpiryTimestamp, ""));

// return_code has no omit rule, so a result of 0 is written out and can be told from a reply that
// lacks the code.
KOVA_DEFINE_RECORD(cent_common::RunScriptResponse, "RunScriptResponse",
                   KOVA_FIELD(Stdout, "stdout"),
                   KOVA_FIELD(Stderr, "stderr"),
                   KOVA_FIELD(Errors, "errors"),
                   KOVA_FIELD(ReturnCode, "return_code"));

#define KOVA_TASK_HEADER KOVA_EMBED(cent_common::HasRequestId)

// Reflected names are exact, and their spelling varies between records: this one has InstanceId
// and GroupID, while Instance has InstanceID and GroupId. Code that looks fields up by name must
// use the spelling of the record at hand.
KOVA_DEFINE_RECORD(cent_common::StartVmRequest, "StartVmRequest", KOVA_TASK_HEADER,
                   KOVA_FIELD(InstanceId, ""),
                   KOVA_FIELD(RegistryAddr, ""),
                   KOVA_FIELD(SourceVmId, ""),
                   KOVA_FIELD(Tag, ""),
                   KOVA_FIELD(Version, ""),
                   KOVA_FIELD(NodeId, ""),
                   KOVA_FIELD(NameTemplate, ""),
                   KOVA_FIELD(Script, ""),
                   KOVA_FIELD(ScriptRunCondition, ""),
                   KOVA_FIELD(USBDevice, ""),
                   KOVA_FIELD(GroupID, ""),
                   KOVA_FIELD(VCPU, ""),
                   KOVA_FIELD(VRAM, ""),
                   KOVA_FIELD(MacAddress, ""));

KOVA_DEFINE_RECORD(cent_common::TerminateVmRequest, "TerminateVmRequest", KOVA_TASK_HEADER,
                   KOVA_FIELD(InstanceId, ""),
                   KOVA_FIELD(TargetVmId, ""),
                   KOVA_FIELD(NodeId, ""));

// PullTemplateResponse repeats neither the template nor its tag or version, so only its header can
// link a reply to this request.
KOVA_DEFINE_RECORD(cent_common::PullTemplateRequest, "PullTemplateRequest", KOVA_TASK_HEADER,
                   KOVA_FIELD(RegistryAddr, ""),
                   KOVA_FIELD(TemplateId, ""),
                   KOVA_FIELD(Tag, ""),
                   KOVA_FIELD(Version, ""),
                   KOVA_FIELD(NodeId, ""));

// The table enforces no relation between entries: a RevertTag is carried even when
// RevertBeforePush is false, and CancelOnScriptFailure even when Script is empty. Such
// combinations have to be handled by the code that reads the request.
KOVA_DEFINE_RECORD(cent_common::SaveImageRequest, "SaveImageRequest", KOVA_TASK_HEADER,
                   KOVA_FIELD(RegistryAddr, ""),
                   KOVA_FIELD(VMID, ""),
                   KOVA_FIELD(InstanceID, ""),
                   KOVA_FIELD(NodeID, ""),
                   KOVA_FIELD(TemplateID, ""),
                   KOVA_FIELD(NewTemplateName, ""),
                   KOVA_FIELD(Tag, ""),
                   KOVA_FIELD(Description, ""),
                   KOVA_FIELD(Suspend, ""),
                   KOVA_FIELD(Script, ""),
                   KOVA_FIELD(DoSuspendTest, ""),
                   KOVA_FIELD(RevertBeforePush, ""),
                   KOVA_FIELD(RevertTag, ""),
                   KOVA_FIELD(CancelOnScriptFailure, ""));

// Config is a named field, not an embedded one, so its contents stay one level down and cannot
// collide with the header fields.
KOVA_DEFINE_RECORD(cent_common::NodeConfigRequest, "NodeConfigRequest", KOVA_TASK_HEADER,
                   KOVA_FIELD(Config, ""));

// NewPKGInstallRequest fills the id, timestamp, path and version, and sets Force to false and
// StopAgent to true. It leaves Host, Priority and the reserve expiry alone, so the caller has to
// set those it needs. If no id can be made it returns the error and no request.
KOVA_DEFINE_RECORD(cent_common::PKGInstallRequest, "PKGInstallRequest", KOVA_TASK_HEADER,
                   KOVA_FIELD(Host, ""),
                   KOVA_FIELD(PKGPath, ""),
                   KOVA_FIELD(ControllerVersion, ""),
                   KOVA_FIELD(Force, ""),
                   KOVA_FIELD(StopAgent, ""));

KOVA_DEFINE_RECORD(cent_common::StartVmResponse, "StartVmResponse", KOVA_TASK_HEADER,
                   KOVA_FIELD(InstanceId, ""),
                   KOVA_FIELD(RequestStatus, ""),
                   KOVA_FIELD(VmInfo, ""),
                   KOVA_FIELD(NodeID, ""),
                   KOVA_FIELD(Err, ""));

// Has no node entry, unlike StartVmResponse; a handler that needs the node must find it by other
// means, such as InstanceId.
KOVA_DEFINE_RECORD(cent_common::TerminateVmResponse, "TerminateVmResponse", KOVA_TASK_HEADER,
                   KOVA_FIELD(InstanceId, ""),
                   KOVA_FIELD(RequestStatus, ""),
                   KOVA_FIELD(Err, ""));

KOVA_DEFINE_RECORD(cent_common::PullTemplateResponse, "PullTemplateResponse", KOVA_TASK_HEADER,
                   KOVA_FIELD(RequestStatus, ""),
                   KOVA_FIELD(Err, ""),
                   KOVA_FIELD(NodeId, ""));

// ScriptResponse is separate from Err, so script output can be reported whether or not the save
// itself failed.
KOVA_DEFINE_RECORD(cent_common::SaveImageResponse, "SaveImageResponse", KOVA_TASK_HEADER,
                   KOVA_FIELD(InstanceId, ""),
                   KOVA_FIELD(RequestStatus, ""),
                   KOVA_FIELD(NewTemplateID, ""),
                   KOVA_FIELD(Err, ""),
                   KOVA_FIELD(ScriptResponse, ""));

// Carries no Err entry; an error of the save has its place in SaveImageResponse. The instance is
// InstanceID here but InstanceId there.
KOVA_DEFINE_RECORD(cent_common::SaveImageProgress, "SaveImageProgress", KOVA_TASK_HEADER,
                   KOVA_FIELD(InstanceID, ""),
                   KOVA_FIELD(Status, ""),
                   KOVA_FIELD(Progress, ""),
                   KOVA_FIELD(NodeID, ""));

KOVA_DEFINE_RECORD(cent_common::PKGInstallResponse, "PKGInstallResponse", KOVA_TASK_HEADER,
                   KOVA_FIELD(RequestStatus, ""),
                   KOVA_FIELD(Err, ""),
                   KOVA_FIELD(NodeID, ""));

KOVA_DEFINE_RECORD(cent_common::NodeConfigResponse, "NodeConfigResponse", KOVA_TASK_HEADER,
                   KOVA_FIELD(NodeId, ""),
                   KOVA_FIELD(RequestStatus, ""),
                   KOVA_FIELD(Err, ""));

// OrigRequestID names the request being reported on and is distinct from the RequestId in this
// message's own header. This is the one task table with omit rules: a numeric progress of 0 is
// left out, so a reader must take a missing progress as 0, whereas Instance always writes its
// progress.
KOVA_DEFINE_RECORD(cent_common::RequestProgressUpdate, "RequestProgressUpdate", KOVA_TASK_HEADER,
                   KOVA_FIELD(OrigRequestID, ""),
                   KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(NodeID, "node_id", OmitEmpty),
                   KOVA_FIELD(Progress, "progress", OmitEmpty));

KOVA_DEFINE_RECORD(cent_common::StatusUpdate, "StatusUpdate", KOVA_TASK_HEADER, KOVA_FIELD(Info, ""));

// With no omit rules, zero counts are sent too, so an idle node reports a VmCount of 0 and does
// not leave it out. ProtocolVersion, ConfigVersion, KovaVersion and AgentVersion are four separate
// values and must not stand in for each other.
KOVA_DEFINE_RECORD(cent_common::NodeStatusUpdate, "NodeStatusUpdate", KOVA_TASK_HEADER,
                   KOVA_FIELD(NodeId, ""),
                   KOVA_FIELD(ProtocolVersion, ""),
                   KOVA_FIELD(NodeName, ""),
                   KOVA_FIELD(CpuCount, ""),
                   KOVA_FIELD(Ram, ""),
                   KOVA_FIELD(VmCount, ""),
                   KOVA_FIELD(VcpuCount, ""),
                   KOVA_FIELD(Vram, ""),
                   KOVA_FIELD(CpuUtilization, ""),
                   KOVA_FIELD(RamUtilization, ""),
                   KOVA_FIELD(IpAddress, ""),
                   KOVA_FIELD(VmUUID, ""),
                   KOVA_FIELD(VmLimit, ""),
                   KOVA_FIELD(ConfigVersion, ""),
                   KOVA_FIELD(KovaVersion, ""),
                   KOVA_FIELD(AgentVersion, ""),
                   KOVA_FIELD(Membership, ""),
                   KOVA_FIELD(USBDevices, ""),
                   KOVA_FIELD(CapacityMode, ""),
                   KOVA_FIELD(VCPUOverride, ""),
                   KOVA_FIELD(RAMOverride, ""),
                   KOVA_FIELD(LogServerAddr, ""),
                   KOVA_FIELD(UseLogServer, ""),
                   KOVA_FIELD(VMs, ""),
                   KOVA_FIELD(FreeDiskSpace, ""),
                   KOVA_FIELD(TotalDiskSize, ""),
                   KOVA_FIELD(KovaDiskUsage, ""));

KOVA_DEFINE_RECORD(cent_common::NodeRegister, "NodeRegister", KOVA_TASK_HEADER, KOVA_FIELD(NodeId, ""));
// Has the same layout as NodeRegister, so the contents cannot tell the two apart; the receiver
// must know the type.
KOVA_DEFINE_RECORD(cent_common::NodeUnregister, "NodeUnregister", KOVA_TASK_HEADER, KOVA_FIELD(NodeId, ""));

// ---- interface argument records and store elements

KOVA_DEFINE_RECORD(cent_common::PostRequest, "PostRequest",
                   KOVA_FIELD(Task, "task"),
                   KOVA_FIELD(TTL, "ttl"));
// Holds a relative timeout, not a point in time. SetReserveExpiry is the step that turns a
// duration into the absolute expiry kept in a task header.
KOVA_DEFINE_RECORD(cent_common::ReserveRequest, "ReserveRequest", KOVA_FIELD(Timeout, "timeout"));
// The timeout key is reserve_timeout here, but plain timeout in ReserveRequest.
KOVA_DEFINE_RECORD(cent_common::QueueQuery, "QueueQuery",
                   KOVA_FIELD(Groups, "groups"),
                   KOVA_FIELD(Prefer, "prefer"),
                   KOVA_FIELD(USBDevices, "usb_devices"),
                   KOVA_FIELD(NodeID, "node_id"),
                   KOVA_FIELD(ReserveTimeout, "reserve_timeout"));
// The quoted name is the reflected type name and is independent of the C++ type, so the two have
// to be changed together if they are to stay equal.
KOVA_DEFINE_RECORD(cent_common::TimoutExtensionRequst, "TimoutExtensionRequst",
                   KOVA_FIELD(ID, "id"),
                   KOVA_FIELD(Timeout, "timeout"));
KOVA_DEFINE_RECORD(cent_common::DBEvent, "DBEvent",
                   KOVA_FIELD(Type, ""),
                   KOVA_FIELD(Key, ""),
                   KOVA_FIELD(Value, ""));
// Has no Type entry, so unlike DBEvent it gives a key's value without saying what happened to it.
KOVA_DEFINE_RECORD(cent_common::KVPair, "KVPair",
                   KOVA_FIELD(Key, ""),
                   KOVA_FIELD(Value, ""));
KOVA_DEFINE_RECORD(cent_common::HandReqPayload, "HandReqPayload", KOVA_FIELD(Id, "id"));
// Secret is an ordinary entry and is part of the JSON whenever this record is encoded; marking it
// NoJSON, as InFlightQueueKey is, would drop it from the message. HandReqPayload carries the id
// alone.
KOVA_DEFINE_RECORD(cent_common::ShakeReqPayload, "ShakeReqPayload",
                   KOVA_FIELD(Id, "id"),
                   KOVA_FIELD(Secret, "secret"));
KOVA_DEFINE_RECORD(cent_common::ShakeResp, "ShakeResp",
                   KOVA_FIELD(Id, "id"),
                   KOVA_FIELD(Data, "data"));
