package main

import (
	"fmt"
	"time"

	"kova/peers/records"
)

// machine is one simulated virtual machine.
type machine struct {
	info     records.VmInfo
	instance string
	changed  bool // status changed since the last report
}

func init() {
	handlers["TerminateVmRequest"] = func(a *agent, t records.Task) bool {
		a.terminate(t.(*records.TerminateVmRequest))
		return true
	}
}

// start runs one start request: progress, a new machine, the response.
func (a *agent) start(req *records.StartVmRequest) {
	for i := 1; i <= a.opts.pullSteps; i++ {
		a.post("controller", &records.RequestProgressUpdate{HasRequestId: header(), OrigRequestID: req.RequestId,
			Status: "pulling", NodeID: a.node, Progress: float32(i) / float32(a.opts.pullSteps+1)})
	}
	if a.opts.startDelay > 0 {
		time.Sleep(a.opts.startDelay)
	}
	resp := &records.StartVmResponse{HasRequestId: header(), InstanceId: req.InstanceId, NodeID: a.node}
	resp.RequestId = req.RequestId
	if a.opts.failStart {
		resp.RequestStatus = 1
		if a.opts.failText != "" {
			resp.Err = &records.AgentError{Message: a.opts.failText, Code: 1}
		}
		a.emit(map[string]interface{}{"event": "failed", "instance": req.InstanceId, "request": req.RequestId})
	} else {
		vm := records.VmInfo{Id: newID(), Cpu: 2, Ram: "4G", Status: "running", NodeId: a.node,
			HostIp: "127.0.0.1", VmIp: "10.0.0.2", ImageId: req.SourceVmId, VncPort: 5900,
			VncPassword: "vnc-" + newID()[:8]}
		vm.Name = "vm-" + vm.Id[:8]
		if req.Tag != nil {
			vm.Tag = *req.Tag
		}
		vm.VncConnectionString = fmt.Sprintf("vnc://:%s@127.0.0.1:5900", vm.VncPassword)
		a.mu.Lock()
		a.vms[vm.Id] = &machine{info: vm, instance: req.InstanceId}
		a.mu.Unlock()
		if !a.opts.noVMInfo {
			v := vm
			resp.VmInfo = &v
		}
		mac := ""
		if req.MacAddress != nil {
			mac = *req.MacAddress
		}
		a.emit(map[string]interface{}{"event": "started", "vm": vm.Id, "instance": req.InstanceId,
			"request": req.RequestId, "node": a.node, "vnc_password": vm.VncPassword, "mac": mac,
			"group": deref(req.GroupID), "usb": deref(req.USBDevice)})
	}
	a.mu.Lock()
	if a.opts.hold {
		a.held = append(a.held, resp)
		a.mu.Unlock()
		return
	}
	a.sent = append(a.sent, resp)
	a.mu.Unlock()
	a.post("controller", resp)
	if a.opts.duplicate {
		a.post("controller", resp)
	}
}

func deref(s *string) string {
	if s == nil {
		return ""
	}
	return *s
}

func (a *agent) releaseHeld() {
	a.mu.Lock()
	held := a.held
	a.held = nil
	a.opts.hold = false
	a.sent = append(a.sent, held...)
	a.mu.Unlock()
	for _, r := range held {
		a.post("controller", r)
	}
	a.emit(map[string]interface{}{"event": "released", "count": len(held)})
}

func (a *agent) resend() {
	a.mu.Lock()
	sent := append([]records.Task(nil), a.sent...)
	a.mu.Unlock()
	for _, r := range sent {
		a.post("controller", r)
	}
	a.emit(map[string]interface{}{"event": "resent", "count": len(sent)})
}

// terminate ends a machine (one this node does not know is answered all the same).
func (a *agent) terminate(req *records.TerminateVmRequest) {
	a.mu.Lock()
	m, ok := a.vms[req.TargetVmId]
	delete(a.vms, req.TargetVmId)
	a.mu.Unlock()
	resp := &records.TerminateVmResponse{HasRequestId: header(), InstanceId: req.InstanceId}
	resp.RequestId = req.RequestId
	if !ok {
		resp.RequestStatus = 1
		resp.Err = &records.AgentError{Message: "no such VM " + req.TargetVmId, Code: 2}
	}
	a.post("controller", resp)
	inst := req.InstanceId
	if ok && inst == "" {
		inst = m.instance
	}
	a.emit(map[string]interface{}{"event": "ended", "vm": req.TargetVmId, "instance": inst, "known": ok})
}

// stopVM makes a machine report "stopped".
func (a *agent) stopVM(id string) {
	a.mu.Lock()
	m, ok := a.vms[id]
	if ok {
		m.info.Status = "stopped"
		m.changed = true
	}
	a.mu.Unlock()
	if ok {
		a.reportVM(m)
		a.emit(map[string]interface{}{"event": "stopped", "vm": id})
	}
}
