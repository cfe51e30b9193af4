package main

import "time"

// The shared records, transcribed with their JSON keys, as the reference for our writer.

type HasRequestId struct {
	RequestId              string
	Priority               uint64
	Timestamp              int64
	ReserveExpiryTimestamp int64
}

type Task interface{ GetRequestId() string }

func (h *HasRequestId) GetRequestId() string { return h.RequestId }

type RequestStatus int

type RunScriptResponse struct {
	Stdout     string  `json:"stdout"`
	Stderr     string  `json:"stderr"`
	Errors     []error `json:"errors"`
	ReturnCode int     `json:"return_code"`
}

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

type InstanceState string

type InstanceMetadata map[string]interface{}

type Instance struct {
	InstanceID       string           `json:"instance_id"`
	State            InstanceState    `json:"instance_state"`
	Message          string           `json:"message,omitempty"`
	RegistryAddr     string           `json:"kova_registry"`
	SourceVMID       string           `json:"vmid"`
	Tag              *string          `json:"tag,omitempty"`
	Version          *uint            `json:"version,omitempty"`
	VMInfo           *VmInfo          `json:"vminfo,omitempty"`
	NodeId           string           `json:"node_id,omitempty"`
	InFlightReqID    *string          `json:"inflight_reqid,omitempty"`
	InFlightQueueKey *string          `json:"-"`
	Ts               time.Time        `json:"ts"`
	CrTime           time.Time        `json:"cr_time"`
	Progress         float32          `json:"progress"`
	GroupId          string           `json:"group_id,omitempty"`
	Name             *string          `json:"name,omitempty"`
	ExternalID       *string          `json:"external_id,omitempty"`
	Metadata         InstanceMetadata `json:"metadata,omitempty"`
	MacAddress       *string          `json:"mac_address,omitempty"`
}

type PortForwardingRule struct {
	VmPort   int    `json:"guest_port"`
	NodePort int    `json:"host_port"`
	Protocol string `json:"protocol"`
	Name     string `json:"rule_name"`
}

type VmInfo struct {
	Id                  string                `json:"uuid"`
	Name                string                `json:"name,omitempty"`
	Cpu                 int                   `json:"cpu_cores"`
	Ram                 string                `json:"ram,omitempty"`
	Status              string                `json:"status"`
	NodeId              string                `json:"node_id,omitempty"`
	HostIp              string                `json:"host_ip,omitempty"`
	VmIp                string                `json:"ip"`
	ImageId             string                `json:"image_id,omitempty"`
	Tag                 string                `json:"tag,omitempty"`
	VncPort             int                   `json:"vnc_port"`
	VncConnectionString string                `json:"vnc_connection_string,omitempty"`
	VncPassword         string                `json:"vnc_password,omitempty"`
	PortForwardingRules *[]PortForwardingRule `json:"port_forwarding,omitempty"`
}

type NodeGroup struct {
	GroupId         string  `json:"id"`
	GroupName       string  `json:"name"`
	Description     string  `json:"description"`
	FallbackGroupId *string `json:"fallback_group_id"`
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

type ConfigNodeRequest struct {
	NodeID                string  `json:"node_id"`
	MaxVMCount            uint64  `json:"max_vm_count"`
	Name                  *string `json:"name"`
	Host                  *string `json:"host"`
	CapacityMode          string  `json:"capacity_mode"`
	VCPUOverride          uint64  `json:"vcpu_override"`
	RAMOverride           uint64  `json:"ram_override"`
	DisableCentralLogging bool    `json:"disable_central_logging"`
}

type USBDevice struct {
	Name   string `json:"name"`
	IsBusy bool   `json:"is_busy"`
}

type KovaVersion struct {
	ProductName string `json:"product"`
	Version     string `json:"version"`
	Build       string `json:"build"`
}

type Dict map[string]interface{}

type Firmware struct {
	Type string `json:"type"`
}
type USB struct {
	Host    int `json:"host"`
	PCISlot int `json:"pci_slot"`
	Tablet  int `json:"tablet"`
}
type Display struct {
	FramBuffer map[string]interface{} `json:"frame_buffer"`
}
type CPU struct {
	Cores int `json:"cores"`
}
type NetworkCard struct {
	MacAddress          string               `json:"mac_address"`
	Mode                string               `json:"mode"`
	PCISlot             int                  `json:"pci_slot"`
	PortForwardingRules []PortForwardingRule `json:"port_forwarding_rules"`
}

type VMConfig struct {
	UUID         string        `json:"uuid"`
	Description  string        `json:"description"`
	Name         string        `json:"name"`
	Version      int           `json:"version"`
	Firmware     Firmware      `json:"firmware"`
	USB          USB           `json:"usb"`
	RAM          string        `json:"ram"`
	Display      Display       `json:"display"`
	NVRAM        bool          `json:"nvram"`
	HardDrives   []Dict        `json:"hard_drives"`
	NetworkCards []NetworkCard `json:"network_cards"`
	StateFile    string        `json:"state_file"`
	CPU          CPU           `json:"cpu"`
}

type VMListItem struct {
	Id   string `json:"id"`
	Name string `json:"name"`
	Size int64  `json:"size"`
}

// ---- interfaces' records

type PostRequest struct {
	Task Task          `json:"task"`
	TTL  time.Duration `json:"ttl"`
}

type ReserveRequest struct {
	Timeout time.Duration `json:"timeout"`
}

type QueueQuery struct {
	Groups         []string      `json:"groups"`
	Prefer         []string      `json:"prefer"`
	USBDevices     []string      `json:"usb_devices"`
	NodeID         string        `json:"node_id"`
	ReserveTimeout time.Duration `json:"reserve_timeout"`
}

type TimoutExtensionRequst struct {
	ID      string        `json:"id"`
	Timeout time.Duration `json:"timeout"`
}

type DBEvent struct {
	Type  string
	Key   string
	Value interface{}
}

type KVPair struct {
	Key   string
	Value string
}

type HandReqPayload struct {
	Id string `json:"id"`
}

type ShakeReqPayload struct {
	Id     string `json:"id"`
	Secret string `json:"secret"`
}

type ShakeResp struct {
	Id   string      `json:"id"`
	Data interface{} `json:"data"`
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

type ConfigurationError struct {
	Message string
}

func (e *ConfigurationError) Error() string { return e.Message }

type TemplateMissingError struct {
	TemplateRequested string
}

func (e *TemplateMissingError) Error() string {
	return "template " + e.TemplateRequested + " was not found"
}
