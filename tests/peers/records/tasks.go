// Package records holds the controller's shared records transcribed into Go once, with the
// field names, Go types and JSON keys that the node agents and the registry use. Every Go peer
// (the gob and JSON references, the test registry, the simulated node agent, the event
// receiver) takes its records from here.
package records

import "time"

// HasRequestId is the task header embedded first in every record that travels through the
// task queue.
type HasRequestId struct {
	RequestId              string
	Priority               uint64
	Timestamp              int64
	ReserveExpiryTimestamp int64
}

// Task is the interface of every queue record.
type Task interface {
	CreateTimestamp()
	GetPriority() uint64
	GetRequestId() string
	GetReserveExpiry() int64
	GetTimestamp() int64
	SetReserveExpiry(timeout time.Duration)
}

func (h *HasRequestId) CreateTimestamp() {
	if h.Timestamp == 0 {
		h.Timestamp = time.Now().Unix()
	}
}
func (h *HasRequestId) GetPriority() uint64     { return h.Priority }
func (h *HasRequestId) GetRequestId() string    { return h.RequestId }
func (h *HasRequestId) GetReserveExpiry() int64 { return h.ReserveExpiryTimestamp }
func (h *HasRequestId) GetTimestamp() int64     { return h.Timestamp }
func (h *HasRequestId) SetReserveExpiry(timeout time.Duration) {
	h.ReserveExpiryTimestamp = time.Now().Add(timeout).Unix()
}

type RequestStatus int

type RunScriptResponse struct {
	Stdout     string  `json:"stdout"`
	Stderr     string  `json:"stderr"`
	Errors     []error `json:"errors"`
	ReturnCode int     `json:"return_code"`
}

// ---- the controller's requests

type StartVmRequest struct {
	HasRequestId
	InstanceId         string
	RegistryAddr       string
	SourceVmId         string
	Tag                *string
	Version            *uint64
	NodeId             *string
	NameTemplate       *string
	Script             *string
	ScriptRunCondition *int
	USBDevice          *string
	GroupID            *string
	VCPU               *int
	VRAM               *int
	MacAddress         *string
}

type TerminateVmRequest struct {
	HasRequestId
	InstanceId string
	TargetVmId string
	NodeId     string
}

type PullTemplateRequest struct {
	HasRequestId
	RegistryAddr string
	TemplateId   string
	Tag          *string
	Version      *uint64
	NodeId       *string
}

type SaveImageRequest struct {
	HasRequestId
	RegistryAddr          string
	VMID                  string
	InstanceID            string
	NodeID                string
	TemplateID            string
	NewTemplateName       string
	Tag                   string
	Description           string
	Suspend               bool
	Script                string
	DoSuspendTest         bool
	RevertBeforePush      bool
	RevertTag             string
	CancelOnScriptFailure bool
}

type NodeConfigRequest struct {
	HasRequestId
	Config NodeConfig
}

type PKGInstallRequest struct {
	HasRequestId
	Host              string
	PKGPath           string
	ControllerVersion string
	Force             bool
	StopAgent         bool
}

// ---- the nodes' answers and reports

type StartVmResponse struct {
	HasRequestId
	InstanceId    string
	RequestStatus RequestStatus
	VmInfo        *VmInfo
	NodeID        string
	Err           error
}

type TerminateVmResponse struct {
	HasRequestId
	InstanceId    string
	RequestStatus RequestStatus
	Err           error
}

type PullTemplateResponse struct {
	HasRequestId
	RequestStatus RequestStatus
	Err           error
	NodeId        string
}

type SaveImageResponse struct {
	HasRequestId
	InstanceId     string
	RequestStatus  RequestStatus
	NewTemplateID  string
	Err            error
	ScriptResponse *RunScriptResponse
}

type SaveImageProgress struct {
	HasRequestId
	InstanceID string
	Status     string
	Progress   float32
	NodeID     string
}

type PKGInstallResponse struct {
	HasRequestId
	RequestStatus RequestStatus
	Err           error
	NodeID        string
}

type NodeConfigResponse struct {
	HasRequestId
	NodeId        string
	RequestStatus RequestStatus
	Err           error
}

type RequestProgressUpdate struct {
	HasRequestId
	OrigRequestID string
	Status        string  `json:"status"`
	NodeID        string  `json:"node_id,omitempty"`
	Progress      float32 `json:"progress,omitempty"`
}

type StatusUpdate struct {
	HasRequestId
	Info *VmInfo
}

type NodeStatusUpdate struct {
	HasRequestId
	NodeId          string
	ProtocolVersion int
	NodeName        string
	CpuCount        uint64
	Ram             uint64
	VmCount         uint64
	VcpuCount       uint64
	Vram            uint64
	CpuUtilization  float32
	RamUtilization  float32
	IpAddress       string
	VmUUID          []string
	VmLimit         uint64
	ConfigVersion   int
	KovaVersion     KovaVersion
	AgentVersion    string
	Membership      []NodeGroup
	USBDevices      []USBDevice
	CapacityMode    string
	VCPUOverride    uint64
	RAMOverride     uint64
	LogServerAddr   string
	UseLogServer    bool
	VMs             []VmInfo
	FreeDiskSpace   uint64
	TotalDiskSize   uint64
	KovaDiskUsage   uint64
}

type NodeRegister struct {
	HasRequestId
	NodeId string
}

type NodeUnregister struct {
	HasRequestId
	NodeId string
}
