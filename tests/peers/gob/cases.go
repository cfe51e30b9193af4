package main

// The table of cases, the same in the controller's tests (tests/kovaqueue/cases.cpp): names,
// values and, where a value arrives changed (optional texts set to "" arrive absent), what
// the receiver must see.

import (
	"time"

	"kova/peers/records"
)

type Case struct {
	Name       string
	Task       records.Task // a task case: travels as a Task interface value
	WantTask   records.Task // when it arrives different from Task
	Record     interface{}  // a record case (pointer): travels as the record itself
	WantRecord interface{}
}

func (c Case) want() interface{} {
	if c.Task != nil {
		if c.WantTask != nil {
			return c.WantTask
		}
		return c.Task
	}
	if c.WantRecord != nil {
		return c.WantRecord
	}
	return c.Record
}

func str(s string) *string { return &s }
func u64(u uint64) *uint64 { return &u }
func uptr(u uint) *uint    { return &u }
func num(i int) *int       { return &i }

func startVmRequest() *records.StartVmRequest {
	return &records.StartVmRequest{
		HasRequestId:       records.HasRequestId{RequestId: "0f8fad5b-d9cb-469f-a165-70867728950e", Priority: 5, Timestamp: 1700000000, ReserveExpiryTimestamp: 1700000015},
		InstanceId:         "7c9e6679-7425-40de-944b-e07fc1f90ae7",
		RegistryAddr:       "https://registry.example:8089",
		SourceVmId:         "macos-14",
		Tag:                str("latest"),
		Version:            u64(3),
		NodeId:             str("node-a"),
		NameTemplate:       str("ci-{{.ID}}"),
		Script:             str("#!/bin/sh\necho hi\n"),
		ScriptRunCondition: num(-1),
		USBDevice:          str("yubikey"),
		GroupID:            str("g-1"),
		VCPU:               num(4),
		VRAM:               num(8192),
		MacAddress:         str("aa:bb:cc:dd:ee:ff"),
	}
}

func vmInfo(i int) records.VmInfo {
	n := string(rune('0' + i))
	return records.VmInfo{
		Id: "vm-" + n, Name: "ci-" + n, Cpu: 4, Ram: "8G", Status: "running", NodeId: "node-a",
		VmIp: "192.168.64.1" + n, VncPort: 5900 + i,
		PortForwardingRules: &[]records.PortForwardingRule{{VmPort: 22, NodePort: 2200 + i, Protocol: "tcp", Name: "ssh"}},
	}
}

func nodeStatusUpdate() *records.NodeStatusUpdate {
	return &records.NodeStatusUpdate{
		HasRequestId:    records.HasRequestId{RequestId: "r10", Timestamp: 1700000400},
		NodeId:          "node-a",
		ProtocolVersion: 3,
		NodeName:        "mini-a",
		CpuCount:        12,
		Ram:             64,
		VmCount:         4,
		VcpuCount:       16,
		Vram:            32768,
		CpuUtilization:  0.42,
		RamUtilization:  0.5,
		IpAddress:       "10.0.0.2",
		VmUUID:          []string{"vm-1", "vm-2", "vm-3", "vm-4"},
		VmLimit:         4,
		ConfigVersion:   -3,
		KovaVersion:     records.KovaVersion{ProductName: "Kova", Version: "4.1.0", Build: "4100"},
		AgentVersion:    "2.0.1",
		Membership:      []records.NodeGroup{{GroupId: "g-1", GroupName: "ci", Description: "CI pool"}},
		USBDevices:      []records.USBDevice{{Name: "yubikey", IsBusy: true}, {Name: "token"}},
		CapacityMode:    "default",
		VMs:             []records.VmInfo{vmInfo(1), vmInfo(2), vmInfo(3), vmInfo(4)},
		FreeDiskSpace:   500000000000,
		TotalDiskSize:   1000000000000,
		KovaDiskUsage:   123456789,
	}
}

func instanceUTC() *records.Instance {
	return &records.Instance{
		InstanceID:       "i-1",
		State:            "Started",
		RegistryAddr:     "http://reg",
		SourceVMID:       "macos-14",
		Tag:              str("latest"),
		Version:          uptr(3),
		VMInfo:           &records.VmInfo{Id: "vm-1", Status: "running"},
		NodeId:           "node-a",
		InFlightReqID:    str("r1"),
		InFlightQueueKey: str("queue/cmd/ready/1000/j1"),
		Ts:               time.Date(2024, 3, 15, 10, 20, 30, 123456789, time.UTC),
		CrTime:           time.Date(2023, 12, 31, 23, 59, 59, 0, time.UTC),
		Progress:         0.5,
		GroupId:          "g-1",
		Name:             str("build-1"),
		ExternalID:       str("ext-1"),
		Metadata:         records.InstanceMetadata{"owner": "alice", "cost": 2.5, "urgent": true, "zero": 0.0, "neg": -1.0},
		MacAddress:       str("aa:bb:cc:dd:ee:ff"),
	}
}

func cases() []Case {
	return []Case{
		{Name: "task_StartVmRequest", Task: startVmRequest()},
		{
			Name: "task_StartVmRequestEmptyOptionals",
			Task: &records.StartVmRequest{HasRequestId: records.HasRequestId{RequestId: "r2"}, SourceVmId: "macos-14",
				Tag: str(""), NodeId: str(""), Version: u64(0), VCPU: num(0)},
			WantTask: &records.StartVmRequest{HasRequestId: records.HasRequestId{RequestId: "r2"}, SourceVmId: "macos-14"},
		},
		{Name: "task_TerminateVmRequest", Task: &records.TerminateVmRequest{
			HasRequestId: records.HasRequestId{RequestId: "r3", Priority: 1000, Timestamp: 1700000100},
			InstanceId:   "i-3", TargetVmId: "vm-3", NodeId: "node-b"}},
		{Name: "task_PullTemplateRequest", Task: &records.PullTemplateRequest{
			HasRequestId: records.HasRequestId{RequestId: "r4", Priority: 9223372036854775813},
			RegistryAddr: "http://127.0.0.1:8085", TemplateId: "t-4", Tag: str("v1"),
			Version: u64(18446744073709551615), NodeId: str("node-c")}},
		{Name: "task_SaveImageRequest", Task: &records.SaveImageRequest{
			HasRequestId: records.HasRequestId{RequestId: "r5", Timestamp: 1700000200},
			RegistryAddr: "http://reg", VMID: "vm-5", InstanceID: "i-5", NodeID: "node-d",
			NewTemplateName: "golden", Tag: "t", Description: "desc \u00fc", Suspend: true,
			RevertBeforePush: true, RevertTag: "base", CancelOnScriptFailure: true}},
		{Name: "task_NodeConfigRequest", Task: &records.NodeConfigRequest{
			HasRequestId: records.HasRequestId{RequestId: "r6", Priority: 1},
			Config: records.NodeConfig{Version: 7, MaxVMCount: 2, Name: str("mini-1"),
				Membership: []records.NodeGroup{{GroupId: "g-1", GroupName: "ci", Description: "CI pool", FallbackGroupId: str("g-2")},
					{GroupId: "g-2", GroupName: "spare"}},
				HostName: str("mini-1.local"), CapacityMode: "strict", VCPUOverride: 8, RAMOverride: 16,
				LogServerAddr: "http://logs:8089", UseLogServer: true}}},
		{Name: "task_PKGInstallRequest", Task: &records.PKGInstallRequest{
			HasRequestId: records.HasRequestId{RequestId: "r7", Timestamp: 1700000300},
			PKGPath:      "/pkg/KovaAgent.pkg", ControllerVersion: "1.2.3", StopAgent: true}},
		{Name: "task_StartVmResponse", Task: &records.StartVmResponse{
			HasRequestId: records.HasRequestId{RequestId: "r1"}, InstanceId: "i-1", RequestStatus: 1,
			VmInfo: &records.VmInfo{Id: "vm-1", Name: "ci-1", Cpu: 4, Ram: "8G", Status: "running", NodeId: "node-a",
				HostIp: "10.0.0.2", VmIp: "192.168.64.5", ImageId: "macos-14", Tag: "latest", VncPort: 5901,
				VncConnectionString: "vnc://10.0.0.2:5901", VncPassword: "secret",
				PortForwardingRules: &[]records.PortForwardingRule{{VmPort: 22, NodePort: 2222, Protocol: "tcp", Name: "ssh"},
					{Protocol: "udp", Name: "zero"}}},
			NodeID: "node-a", Err: &records.AgentError{Message: "disk full", Code: -7}}},
		{Name: "task_TerminateVmResponse", Task: &records.TerminateVmResponse{
			HasRequestId: records.HasRequestId{RequestId: "r3"}, InstanceId: "i-3", RequestStatus: 1,
			Err: &records.ScriptError{records.AgentError{Message: "script failed", Code: 2}}}},
		{Name: "task_PullTemplateResponse", Task: &records.PullTemplateResponse{
			HasRequestId: records.HasRequestId{RequestId: "r4"}, RequestStatus: 1,
			Err: &records.WrapperError{Message: "disk full", Type: "io"}, NodeId: "node-c"}},
		{Name: "task_SaveImageResponse", Task: &records.SaveImageResponse{
			HasRequestId: records.HasRequestId{RequestId: "r5"}, InstanceId: "i-5", NewTemplateID: "t-new",
			ScriptResponse: &records.RunScriptResponse{Stdout: "out\n", Stderr: "err\n",
				Errors:     []error{&records.AgentError{Message: "first", Code: 1}, nil, &records.WrapperError{Message: "second"}},
				ReturnCode: -1}}},
		{Name: "task_SaveImageProgress", Task: &records.SaveImageProgress{
			HasRequestId: records.HasRequestId{RequestId: "r5"}, InstanceID: "i-5", Status: "pushing",
			Progress: 0.3, NodeID: "node-d"}},
		{Name: "task_PKGInstallResponse", Task: &records.PKGInstallResponse{
			HasRequestId: records.HasRequestId{RequestId: "r7"}, RequestStatus: 1,
			Err: &records.WrongStateError{records.BaseError{Message: "wrong state"}}, NodeID: "node-e"}},
		{Name: "task_NodeConfigResponse", Task: &records.NodeConfigResponse{
			HasRequestId: records.HasRequestId{RequestId: "r6"}, NodeId: "mini-1", RequestStatus: 1,
			Err: &records.TemplateMissingError{TemplateRequested: "t1"}}},
		{Name: "task_RequestProgressUpdate", Task: &records.RequestProgressUpdate{
			HasRequestId: records.HasRequestId{RequestId: "r8"}, OrigRequestID: "r1", Status: "pulling",
			NodeID: "node-a", Progress: 0.75}},
		{Name: "task_StatusUpdate", Task: &records.StatusUpdate{
			HasRequestId: records.HasRequestId{RequestId: "r9"}, Info: &records.VmInfo{Id: "vm-9", Status: "stopped", Cpu: -1}}},
		{Name: "task_NodeStatusUpdate", Task: nodeStatusUpdate()},
		{Name: "task_NodeRegister", Task: &records.NodeRegister{HasRequestId: records.HasRequestId{RequestId: "r11"}, NodeId: "node-z"}},
		{Name: "task_NodeUnregister", Task: &records.NodeUnregister{HasRequestId: records.HasRequestId{RequestId: "r11"}, NodeId: "node-z"}},
		{Name: "record_InstanceUTC", Record: instanceUTC()},
		{Name: "record_InstanceZoned", Record: &records.Instance{
			InstanceID: "i-2", State: "Error", Message: "boom",
			Ts:     time.Date(2024, 7, 1, 8, 0, 0, 500000000, time.FixedZone("", 19800)),
			CrTime: time.Date(2024, 6, 30, 17, 45, 1, 0, time.FixedZone("", -25200))}},
		{Name: "record_InstanceSecondsOffset", Record: &records.Instance{
			InstanceID: "i-3", State: "Pulling",
			Ts: time.Date(2024, 1, 2, 3, 4, 5, 6, time.FixedZone("", 3601))}},
		{Name: "record_PostRequest", Record: &records.PostRequest{
			Task: &records.StartVmRequest{HasRequestId: records.HasRequestId{RequestId: "r12"}, SourceVmId: "macos-14"},
			TTL:  90 * time.Second}},
		{Name: "record_NodeGroup", Record: &records.NodeGroup{GroupId: "g-1", GroupName: "ci", FallbackGroupId: str("g-2")}},
	}
}

// The benchmark's records: a start request, a node status report with 4 VMs, an instance.
func benchCases() []Case {
	return []Case{
		{Name: "StartVmRequest", Task: startVmRequest()},
		{Name: "NodeStatusUpdate", Task: nodeStatusUpdate()},
		{Name: "Instance", Record: instanceUTC()},
	}
}
