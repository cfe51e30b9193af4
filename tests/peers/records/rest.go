package records

// The controller REST API's own records (the bodies of its answers that are not shared
// records).

// RestResponse is the REST envelope: "body" left out when the handler sets none.
type RestResponse struct {
	Status  string      `json:"status"`
	Message string      `json:"message"`
	Body    interface{} `json:"body,omitempty"`
}

type ControllerStatusResponse struct {
	Status          string `json:"status"`
	Version         string `json:"version"`
	RegistryAddress string `json:"registry_address"`
	RegistryStatus  string `json:"registry_status"`
}

type InstanceListElement struct {
	ExternalID *string  `json:"external_id"`
	InstanceID string   `json:"instance_id"`
	Name       *string  `json:"name"`
	Instance   Instance `json:"vm"`
}

type NodeInfo struct {
	NodeID        string      `json:"node_id"`
	NodeName      string      `json:"node_name"`
	CPUCount      uint        `json:"cpu_count"`
	RAM           uint        `json:"ram"`
	VMCount       uint        `json:"vm_count"`
	VCPUCount     uint        `json:"vcpu_count"`
	VRAM          uint        `json:"vram"`
	CPUUtil       float32     `json:"cpu_util"`
	RAMUtil       float32     `json:"ram_util"`
	IPAddress     string      `json:"ip_address"`
	State         string      `json:"state"`
	Capacity      uint        `json:"capacity"`
	Groups        []NodeGroup `json:"groups,omitempty"`
	KovaVersion   KovaVersion `json:"kova_version"`
	USBDevices    []USBDevice `json:"usb_devices"`
	CapacityMode  string      `json:"capacity_mode"`
	VCPUOverride  uint        `json:"vcpu_override"`
	RAMOverride   uint        `json:"ram_override"`
	DiskSize      uint64      `json:"disk_size"`
	FreeDiskSpace uint64      `json:"free_disk_space"`
	KovaDiskUsage uint64      `json:"kova_disk_usage"`
}

type AggregatedUSBDevice struct {
	Busy      int `json:"busy"`
	Available int `json:"available"`
}

type TaskStats struct {
	Type                  string `json:"type"`
	AverageQueueTime      int64  `json:"average_queue_time"`
	MinQueueTime          int64  `json:"min_queue_time"`
	MaxQueueTime          int64  `json:"max_queue_time"`
	AverageProcessingTime int64  `json:"average_processing_time"`
	MinProcessingTime     int64  `json:"min_processing_time"`
	MaxProcessingTime     int64  `json:"max_processing_time"`
	AverageTotalTime      int64  `json:"average_total_time"`
	NumSamples            int64  `json:"num_samples"`
}

// RegistryVM is one template as the controller's registry client reads it.
type RegistryVM struct {
	Id       string       `json:"id"`
	Name     string       `json:"name"`
	Versions []*VmVersion `json:"versions"`
}

type DistributeResponse struct {
	RequestID string `json:"request_id"`
}

type SaveImageRequestID struct {
	RequestID string `json:"request_id"`
}

type MacCounts struct {
	Available *int `json:"available,omitempty"`
	InUse     *int `json:"in_use,omitempty"`
}

type MacPage struct {
	Addresses []string `json:"addresses"`
}
