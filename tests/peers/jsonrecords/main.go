// Reference peer: writes the shared records with Go's encoding/json.
//
//	jsonrecords cases        one line per case: name, JSON, and the error Go's decoder gives
//	                         when reading that JSON back into a fresh record ("" for none),
//	                         separated by tabs
//	jsonrecords floats       reads lines "32 <hex bits>" or "64 <hex bits>" and writes the
//	                         JSON of each number ("error" when Go refuses it)
//	jsonrecords strings      reads lines of hex-encoded bytes and writes the JSON string of each
//	jsonrecords rest         reads lines "<kind>\t<REST answer>" and writes each answer decoded
//	                         into the REST envelope with that kind's body and encoded again
//	                         (rest.go)
//	jsonrecords decode       reads lines of JSON, decodes each into a fresh Instance and writes
//	                         the decoder's error ("" for none), a tab, and the Instance's JSON
//	jsonrecords stored       reads lines "<kind> <base64 record>..." of stored records and
//	                         writes the JSON view of each (stored.go)
//	jsonrecords bench N R    writes N Instance records R times; prints the best round in ns
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"os"
	"reflect"
	"strconv"
	"strings"
	"time"

	"kova/peers/records"
)

func sp(s string) *string { return &s }
func bp(b bool) *bool { return &b }
func up(u uint64) *uint64 { return &u }
func uip(u uint) *uint    { return &u }
func ip(i int) *int       { return &i }

var (
	t1 = time.Date(2024, 3, 5, 7, 8, 9, 123456000, time.UTC)
	t2 = time.Date(2023, 12, 31, 23, 59, 59, 0, time.FixedZone("", 2*3600))
	t3 = time.Date(2020, 2, 29, 1, 2, 3, 1, time.FixedZone("", -(7*3600+30*60)))
)

func fullVmInfo() *records.VmInfo {
	rules := []records.PortForwardingRule{{VmPort: 22, NodePort: 2222, Protocol: "tcp", Name: "ssh"}, {VmPort: 5900, NodePort: 15900, Protocol: "tcp", Name: "vnc"}}
	return &records.VmInfo{Id: "vm-1", Name: "mac-1", Cpu: 4, Ram: "8G", Status: "running", NodeId: "n1", HostIp: "10.1.2.3",
		VmIp: "192.168.64.2", ImageId: "tmpl", Tag: "latest", VncPort: 5901, VncConnectionString: "vnc://10.1.2.3:5901",
		VncPassword: "pw<&>", PortForwardingRules: &rules}
}

func header() records.HasRequestId {
	return records.HasRequestId{RequestId: "req-1", Priority: 5, Timestamp: 1700000000, ReserveExpiryTimestamp: 1700000015}
}

func group(id string, fb *string) records.NodeGroup {
	return records.NodeGroup{GroupId: id, GroupName: "name " + id, Description: "desc", FallbackGroupId: fb}
}

type namedCase struct {
	name  string
	value interface{}
}

func cases() []namedCase {
	return []namedCase{
		{"instance_minimal", &records.Instance{InstanceID: "i-1", State: "Scheduling", RegistryAddr: "http://reg:8089", SourceVMID: "tmpl", Ts: t1}},
		{"instance_full", &records.Instance{InstanceID: "i-2", State: "Error", Message: "boom", RegistryAddr: "http://reg", SourceVMID: "tmpl",
			Tag: sp("v1"), Version: uip(7), VMInfo: fullVmInfo(), NodeId: "n1", InFlightReqID: sp("r1"), InFlightQueueKey: sp("q"),
			Ts: t2, CrTime: t3, Progress: 0.1, GroupId: "g", Name: sp("name"), ExternalID: sp("ext"),
			Metadata:   records.InstanceMetadata{"s": "x", "n": 1.5, "b": true, "big": 1e21, "small": 1e-7, "int": 123456789.0, "neg": -0.25},
			MacAddress: sp("aa:bb:cc:dd:ee:ff")}},
		{"instance_empty_optionals", &records.Instance{InstanceID: "i-3", State: "Pulling", Tag: sp(""), Version: uip(0), VMInfo: &records.VmInfo{},
			InFlightReqID: sp(""), Name: sp(""), ExternalID: sp(""), MacAddress: sp(""), Progress: 1}},
		{"instance_text", &records.Instance{InstanceID: "i-4", State: "Error",
			Message: "<b>Tom & Jerry</b>\u2028\u2029 \"q\" \\ \t\n\r\x01\x1f\x7f é ☃ 😀 \ufffd",
			Name:    sp("\xff\xfeok\xc3 \xe2\x82 \xed\xa0\x80 \xc0\x80 \xf4\x90\x80\x80 end"), Ts: t3, CrTime: t2,
			Metadata: records.InstanceMetadata{"<key>": "a&b", "": "empty key"}}},
		{"nodegroup_nofallback", &records.NodeGroup{GroupId: "g1", GroupName: "n", Description: "d"}},
		{"nodegroup_fallback_empty", &records.NodeGroup{GroupId: "g1", GroupName: "n", Description: "d", FallbackGroupId: sp("")}},
		{"nodeconfig", &records.NodeConfig{Version: 3, MaxVMCount: 2, Name: sp("n"), Membership: []records.NodeGroup{group("g1", sp("g2")), group("g2", nil)},
			CapacityMode: "strict", VCPUOverride: 8, RAMOverride: 16, LogServerAddr: "http://l", UseLogServer: true}},
		{"nodeconfig_empty", &records.NodeConfig{}},
		{"config_node_request", &records.ConfigNodeRequest{NodeID: "n1", MaxVMCount: 3, Host: sp("h"), CapacityMode: "c", VCPUOverride: 1, RAMOverride: 2, DisableCentralLogging: bp(true)}},
		{"save_image_request", &records.SaveImageRequest{HasRequestId: header(), RegistryAddr: "http://r", VMID: "vm", InstanceID: "i", NodeID: "n",
			TemplateID: "t", NewTemplateName: "new", Tag: "tag", Description: "d", Suspend: true, Script: "echo hi > /tmp/x", DoSuspendTest: true,
			RevertBeforePush: true, RevertTag: "rt", CancelOnScriptFailure: true}},
		{"request_progress_zero", &records.RequestProgressUpdate{OrigRequestID: "o", Status: "s"}},
		{"request_progress", &records.RequestProgressUpdate{HasRequestId: header(), OrigRequestID: "o", Status: "pulling", NodeID: "n", Progress: float32(1.0 / 3)}},
		{"save_image_progress", &records.SaveImageProgress{HasRequestId: header(), InstanceID: "i", Status: "s", Progress: 1e-7, NodeID: "n"}},
		{"node_status_update", &records.NodeStatusUpdate{HasRequestId: header(), NodeId: "n1", ProtocolVersion: 2, NodeName: "mac", CpuCount: 12, Ram: 64,
			VmCount: 2, VcpuCount: 8, Vram: 16384, CpuUtilization: 12.5, RamUtilization: 0.7, IpAddress: "10.0.0.5", VmUUID: []string{"a", "b"},
			VmLimit: 2, ConfigVersion: 3, KovaVersion: records.KovaVersion{"Kova", "1.2.3", "456"}, AgentVersion: "2.0.0",
			Membership: []records.NodeGroup{group("g1", nil)}, USBDevices: []records.USBDevice{{"yubikey", true}, {"phone", false}}, CapacityMode: "vcpu",
			VCPUOverride: 16, RAMOverride: 32, LogServerAddr: "http://l", UseLogServer: true, VMs: []records.VmInfo{*fullVmInfo(), {Id: "vm-2", Status: "stopped"}},
			FreeDiskSpace: math.MaxUint64, TotalDiskSize: 1 << 40, KovaDiskUsage: 123}},
		{"node_status_update_empty", &records.NodeStatusUpdate{}},
		{"start_vm_request_min", &records.StartVmRequest{HasRequestId: header(), InstanceId: "i", RegistryAddr: "r", SourceVmId: "s"}},
		{"start_vm_request_full", &records.StartVmRequest{InstanceId: "i", RegistryAddr: "r", SourceVmId: "s", Tag: sp(""), Version: up(0), NodeId: sp("n"),
			NameTemplate: sp("vm-{id}"), Script: sp("#!/bin/sh"), ScriptRunCondition: ip(-1), USBDevice: sp("u"), GroupID: sp("g"),
			VCPU: ip(4), VRAM: ip(8192), MacAddress: sp("02:00:00:00:00:01")}},
		{"start_vm_response", &records.StartVmResponse{HasRequestId: header(), InstanceId: "i", RequestStatus: 1, VmInfo: fullVmInfo(), NodeID: "n",
			Err: &records.AgentError{Message: "failed", Code: 2}}},
		{"terminate_vm_response_nil_err", &records.TerminateVmResponse{InstanceId: "i"}},
		{"save_image_response", &records.SaveImageResponse{HasRequestId: header(), InstanceId: "i", RequestStatus: 1, NewTemplateID: "t",
			Err: &records.WrapperError{"disk full", "io"},
			ScriptResponse: &records.RunScriptResponse{Stdout: "out", Stderr: "err", ReturnCode: 1, Errors: []error{
				&records.ScriptError{records.AgentError{"script", 1}}, &records.TemplateMissingError{"t1"}, &records.WrongStateError{records.BaseError{"ws"}},
				&records.ConfigurationError{"cfg"}, errors.New("plain")}}}},
		{"pull_template_response", &records.PullTemplateResponse{RequestStatus: 1, Err: &records.TemplateMissingError{"t9"}, NodeId: "n"}},
		{"pull_template_request", &records.PullTemplateRequest{HasRequestId: header(), RegistryAddr: "r", TemplateId: "t", Version: up(3)}},
		{"terminate_vm_request", &records.TerminateVmRequest{InstanceId: "i", TargetVmId: "vm", NodeId: "n"}},
		{"pkg_install_request", &records.PKGInstallRequest{HasRequestId: header(), PKGPath: "/pkg/KovaAgent.pkg", ControllerVersion: "1.0.0", StopAgent: true}},
		{"pkg_install_response", &records.PKGInstallResponse{NodeID: "n"}},
		{"node_config_request", &records.NodeConfigRequest{HasRequestId: header(), Config: records.NodeConfig{Version: 1}}},
		{"node_config_response", &records.NodeConfigResponse{NodeId: "n", RequestStatus: 1, Err: &records.BaseError{"b"}}},
		{"status_update_nil", &records.StatusUpdate{}},
		{"status_update", &records.StatusUpdate{Info: &records.VmInfo{Id: "x", Status: "failed"}}},
		{"node_register", &records.NodeRegister{NodeId: "n"}},
		{"node_unregister", &records.NodeUnregister{HasRequestId: header(), NodeId: "n"}},
		{"vmconfig", &records.VMConfig{UUID: "u", Description: "d", Name: "n", Version: 2, Firmware: records.Firmware{"efi"}, USB: records.USB{1, 2, 3}, RAM: "8G",
			Display: records.Display{FramBuffer: map[string]interface{}{"width": 1920.0, "height": 1080.0, "retina": true}}, NVRAM: true,
			HardDrives:   []records.Dict{{"size": "64G", "path": "disk.img", "opts": []interface{}{1.0, "x", nil}, "nested": map[string]interface{}{}}},
			NetworkCards: []records.NetworkCard{{MacAddress: "m", Mode: "nat", PCISlot: 3, PortForwardingRules: []records.PortForwardingRule{{1, 2, "udp", "r"}}}},
			StateFile:    "state.bin", CPU: records.CPU{8}}},
		{"vmconfig_empty", &records.VMConfig{}},
		{"vmlistitem", &records.VMListItem{Id: "t", Name: "n", Size: -1}},
		{"usbdevice", &records.USBDevice{Name: "u", IsBusy: true}},
		{"kovaversion", &records.KovaVersion{"p", "v", "b"}},
		{"post_request", &records.PostRequest{Task: &records.StartVmRequest{HasRequestId: header(), InstanceId: "i", Tag: sp("t")}, TTL: 90 * time.Second}},
		{"post_request_nil", &records.PostRequest{TTL: 1}},
		{"reserve_request", &records.ReserveRequest{Timeout: 15 * time.Second}},
		{"queue_query", &records.QueueQuery{Groups: []string{"g"}, USBDevices: []string{"u<1>"}, NodeID: "n", ReserveTimeout: -time.Millisecond}},
		{"timeout_extension", &records.TimoutExtensionRequst{ID: "state/1000/x", Timeout: time.Hour}},
		{"dbevent", &records.DBEvent{Type: "PUT", Key: "instances/i", Value: "encoded"}},
		{"dbevent_nil", &records.DBEvent{Type: "DELETE", Key: "k"}},
		{"kvpair", &records.KVPair{Key: "k", Value: "v"}},
		{"hand", &records.HandReqPayload{Id: "key"}},
		{"shake_req", &records.ShakeReqPayload{Id: "key", Secret: "s"}},
		{"shake_resp", &records.ShakeResp{Id: "key", Data: map[string]interface{}{"token": "abc", "exp": 1.7e9, "list": []interface{}{true, nil}}}},
		{"script_error", &records.ScriptError{records.AgentError{"script <failed>", 127}}},
		{"wrong_state_error", &records.WrongStateError{records.BaseError{"ws"}}},
	}
}

func runCases() {
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for _, c := range cases() {
		b, err := json.Marshal(c.value)
		if err != nil {
			fmt.Fprintf(os.Stderr, "%s: %v\n", c.name, err)
			os.Exit(1)
		}
		fresh := reflect.New(reflect.TypeOf(c.value).Elem()).Interface()
		derr := ""
		if err := json.Unmarshal(b, fresh); err != nil {
			derr = err.Error()
		}
		fmt.Fprintf(w, "%s\t%s\t%s\n", c.name, b, derr)
	}
}

func runFloats() {
	sc := bufio.NewScanner(os.Stdin)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for sc.Scan() {
		f := strings.Fields(sc.Text())
		bits, _ := strconv.ParseUint(f[1], 16, 64)
		var b []byte
		var err error
		if f[0] == "32" {
			b, err = json.Marshal(math.Float32frombits(uint32(bits)))
		} else {
			b, err = json.Marshal(math.Float64frombits(bits))
		}
		if err != nil {
			fmt.Fprintln(w, "error")
		} else {
			fmt.Fprintln(w, string(b))
		}
	}
}

func runStrings() {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for sc.Scan() {
		raw, err := hex.DecodeString(sc.Text())
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		b, _ := json.Marshal(string(raw))
		fmt.Fprintln(w, string(b))
	}
}

func runDecode() {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for sc.Scan() {
		var in records.Instance
		derr := ""
		if err := json.Unmarshal(sc.Bytes(), &in); err != nil {
			derr = err.Error()
		}
		b, _ := json.Marshal(&in)
		fmt.Fprintf(w, "%s\t%s\n", derr, b)
	}
}

// The benchmark's records: the same 10,000 instances our side builds.
func benchInstances(n int) []records.Instance {
	out := make([]records.Instance, n)
	for i := range out {
		in := *cases()[1].value.(*records.Instance)
		in.InstanceID = fmt.Sprintf("instance-%06d", i)
		in.Progress = float32(i) / float32(n)
		out[i] = in
	}
	return out
}

func runBench(n, rounds int) {
	recs := benchInstances(n)
	best := int64(math.MaxInt64)
	total := 0
	for r := 0; r < rounds; r++ {
		start := time.Now()
		for i := range recs {
			b, err := json.Marshal(&recs[i])
			if err != nil {
				panic(err)
			}
			total += len(b)
		}
		if d := time.Since(start).Nanoseconds(); d < best {
			best = d
		}
	}
	fmt.Printf("%d %d\n", best, total/rounds)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: jsonrecords cases|floats|strings|bench N R")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "cases":
		runCases()
	case "floats":
		runFloats()
	case "strings":
		runStrings()
	case "rest":
		runRest()
	case "decode":
		runDecode()
	case "stored":
		runStored()
	case "bench":
		n, _ := strconv.Atoi(os.Args[2])
		r, _ := strconv.Atoi(os.Args[3])
		runBench(n, r)
	default:
		os.Exit(2)
	}
}
