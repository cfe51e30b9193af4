package main

// The records that travel between the controller and its nodes, transcribed field by field
// with the Go types the node agents use.

import "time"

type HasRequestId struct {
	RequestId              string
	Priority               uint64
	Timestamp              int64
	ReserveExpiryTimestamp int64
}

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
	Stdout     string
	Stderr     string
	Errors     []error
	ReturnCode int
}

type PortForwardingRule struct {
	VmPort   int
	NodePort int
	Protocol string
	Name     string
}

type VmInfo struct {
	Id                  string
	Name                string
	Cpu                 int
	Ram                 string
	Status              string
	NodeId              string
	HostIp              string
	VmIp                string
	ImageId             string
	Tag                 string
	VncPort             int
	VncConnectionString string
	VncPassword         string
	PortForwardingRules *[]PortForwardingRule
}

type InstanceState string
type InstanceMetadata map[string]interface{}

type Instance struct {
	InstanceID       string
	State            InstanceState
	Message          string
	RegistryAddr     string
	SourceVMID       string
	Tag              *string
	Version          *uint64
	VMInfo           *VmInfo
	NodeId           string
	InFlightReqID    *string
	InFlightQueueKey *string
	Ts               time.Time
	CrTime           time.Time
	Progress         float32
	GroupId          string
	Name             *string
	ExternalID       *string
	Metadata         InstanceMetadata
	MacAddress       *string
}

type NodeGroup struct {
	GroupId         string
	GroupName       string
	Description     string
	FallbackGroupId *string
}

type NodeConfig struct {
	Version       int
	MaxVMCount    uint64
	Name          *string
	Membership    []NodeGroup
	HostName      *string
	CapacityMode  string
	VCPUOverride  uint64
	RAMOverride   uint64
	LogServerAddr string
	UseLogServer  bool
}

type USBDevice struct {
	Name   string
	IsBusy bool
}

type KovaVersion struct {
	ProductName string
	Version     string
	Build       string
}

// ---- task records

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

// ---- error records

type AgentError struct {
	Message string
	Code    int
}

func (e *AgentError) Error() string { return e.Message }

type ScriptError struct {
	AgentError
}

type WrapperError struct {
	Message string
	Type    string
}

func (e *WrapperError) Error() string { return e.Message + " (" + e.Type + ")" }

type BaseError struct {
	Message string
}

func (e *BaseError) Error() string { return e.Message }

type WrongStateError struct {
	BaseError
}

type TemplateMissingError struct {
	TemplateRequested string
}

func (e *TemplateMissingError) Error() string { return "template " + e.TemplateRequested + " was not found" }

// ---- queue records

type PostRequest struct {
	Task Task
	TTL  time.Duration
}

type ReserveRequest struct {
	Timeout time.Duration
}

type StandardResponse struct {
	Status  string
	Message string
	Body    interface{}
}

type DoneRequest struct{ ID string }
type ReleaseRequest struct{ ID string }
type TaskResponse struct {
	Task string
	ID   string
}
type PostResponse struct{ ID string }
