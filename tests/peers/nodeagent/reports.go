package main

import (
	"time"

	"kova/peers/records"
)

// reportLoop sends the node's status with its machines at start and each interval, and a
// StatusUpdate per machine each interval (and at once on a change, see stopVM).
func (a *agent) reportLoop() {
	t := time.NewTicker(a.interval)
	defer t.Stop()
	for {
		a.reportNode()
		a.mu.Lock()
		ms := make([]*machine, 0, len(a.vms))
		for _, m := range a.vms {
			ms = append(ms, m)
		}
		a.mu.Unlock()
		for _, m := range ms {
			a.reportVM(m)
		}
		select {
		case <-a.quit:
			return
		case <-t.C:
		}
	}
}

func (a *agent) reportVM(m *machine) {
	a.mu.Lock()
	info := m.info
	m.changed = false
	a.mu.Unlock()
	a.post("controller", &records.StatusUpdate{HasRequestId: header(), Info: &info})
}

func (a *agent) reportNode() {
	a.mu.Lock()
	vms := make([]records.VmInfo, 0, len(a.vms))
	ids := make([]string, 0, len(a.vms))
	for id, m := range a.vms {
		vms = append(vms, m.info)
		ids = append(ids, id)
	}
	a.mu.Unlock()
	groups := make([]records.NodeGroup, 0, len(a.groups))
	for _, g := range a.groups {
		groups = append(groups, records.NodeGroup{GroupId: g})
	}
	usb := make([]records.USBDevice, 0, len(a.usb))
	for _, u := range a.usb {
		usb = append(usb, records.USBDevice{Name: u})
	}
	a.post("controller", &records.NodeStatusUpdate{HasRequestId: header(), NodeId: a.node, NodeName: a.node,
		CpuCount: 8, Ram: 32, VmCount: uint64(len(vms)), VmUUID: ids, VmLimit: 2, Membership: groups,
		USBDevices: usb, VMs: vms, IpAddress: "127.0.0.1"})
}
