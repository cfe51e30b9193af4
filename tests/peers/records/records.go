package records

import "time"

// The stored and descriptive records.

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
	DisableCentralLogging *bool   `json:"disable_central_logging"`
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

// A template's configuration file.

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

// VMListItem is one element of the registry's second form of the template list.
type VMListItem struct {
	Id   string `json:"id"`
	Name string `json:"name"`
	Size int64  `json:"size"`
}

// The store's change and stream records.

type DBEvent struct {
	Type  string
	Key   string
	Value interface{}
}

type KVPair struct {
	Key   string
	Value string
}

// The hand/shake exchange.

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
