package main

import (
	"time"

	"kova/peers/records"
)

// reportLoop sends the node's status with its machines after the offset and each interval,
// and a StatusUpdate per machine each interval (and at once on a change, see stopVM); nothing
// while muted.
func (a *agent) reportLoop(offset time.Duration) {
	if offset > 0 {
		select {
		case <-a.quit:
			return
		case <-time.After(offset):
		}
	}
	t := time.NewTicker(a.interval)
	defer t.Stop()
	for {
		a.mu.Lock()
		muted := a.muted
		a.mu.Unlock()
		if muted {
			select {
			case <-a.quit:
				return
			case <-t.C:
			}
			continue
		}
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

// reportNode posts the node's status. Each report carries its sequence number (1, 2, ...) in
// FreeDiskSpace and the time of its post in Unix milliseconds in KovaDiskUsage, figures the
// controller stores as they come: a test tells from the stored status which report it is.
func (a *agent) reportNode() {
	a.sendMu.Lock()
	defer a.sendMu.Unlock()
	a.mu.Lock()
	if a.muted {
		a.mu.Unlock()
		return
	}
	a.seq++
	vms := make([]records.VmInfo, 0, len(a.vms))
	ids := make([]string, 0, len(a.vms))
	for id, m := range a.vms {
		vms = append(vms, m.info)
		ids = append(ids, id)
	}
	cfg := a.config
	agentVersion := a.agentVersion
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
		USBDevices: usb, VMs: vms, IpAddress: "127.0.0.1", ConfigVersion: cfg.Version, AgentVersion: agentVersion,
		UseLogServer: cfg.UseLogServer, LogServerAddr: cfg.LogServerAddr, CapacityMode: cfg.CapacityMode,
		VCPUOverride: cfg.VCPUOverride, RAMOverride: cfg.RAMOverride, FreeDiskSpace: a.seq,
		KovaDiskUsage: uint64(time.Now().UnixMilli())})
}
