package main

import (
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"io"

	"kova/peers/records"
)

// The node's configuration and agent upgrade requests. With reply "ok" a configuration is
// applied and answered, then reported at once with its version; an upgrade downloads PKGPath
// from the controller, answers, then reports the controller's version as the agent's. With
// "fail" both are answered with a failure and change nothing; with "silent" they are taken
// and never answered. Standard input's "reply ok|fail|silent" switches this, "mute" and
// "unmute" stop and resume the status reports; with -nodes N one process runs N nodes, every
// command going to each.

func init() {
	handlers["NodeConfigRequest"] = func(a *agent, t records.Task) bool {
		a.configure(t.(*records.NodeConfigRequest))
		return true
	}
	handlers["PKGInstallRequest"] = func(a *agent, t records.Task) bool {
		a.upgrade(t.(*records.PKGInstallRequest))
		return true
	}
}

func (a *agent) replyMode() string {
	a.mu.Lock()
	defer a.mu.Unlock()
	return a.reply
}

func (a *agent) configure(req *records.NodeConfigRequest) {
	mode := a.replyMode()
	a.emit(map[string]interface{}{"event": "config", "node": a.node, "request": req.RequestId,
		"version": req.Config.Version, "max_vm_count": req.Config.MaxVMCount, "reply": mode})
	if mode == "silent" {
		return
	}
	resp := &records.NodeConfigResponse{HasRequestId: header(), NodeId: a.node}
	resp.RequestId = req.RequestId
	if mode == "fail" {
		resp.RequestStatus = 1
		resp.Err = &records.AgentError{Message: "simulated configuration failure", Code: 1}
		a.post("controller", resp)
		return
	}
	a.sendMu.Lock()
	a.mu.Lock()
	a.config = req.Config
	muted := a.muted
	a.mu.Unlock()
	a.post("controller", resp)
	a.sendMu.Unlock()
	if !muted && !a.opts.noStatus {
		a.reportNode()
	}
}

func (a *agent) upgrade(req *records.PKGInstallRequest) {
	mode := a.replyMode()
	if mode == "silent" {
		a.emit(map[string]interface{}{"event": "upgrade", "node": a.node, "request": req.RequestId, "reply": mode})
		return
	}
	resp := &records.PKGInstallResponse{HasRequestId: header(), NodeID: a.node}
	resp.RequestId = req.RequestId
	sum, size, err := a.download(req.PKGPath)
	a.emit(map[string]interface{}{"event": "upgrade", "node": a.node, "request": req.RequestId, "reply": mode,
		"path": req.PKGPath, "version": req.ControllerVersion, "force": req.Force, "stop_agent": req.StopAgent,
		"sha256": sum, "size": size, "error": errText(err)})
	if mode == "fail" || err != nil {
		resp.RequestStatus = 1
		text := "simulated upgrade failure"
		if err != nil {
			text = err.Error()
		}
		resp.Err = &records.AgentError{Message: text, Code: 1}
		a.post("controller", resp)
		return
	}
	a.sendMu.Lock()
	a.mu.Lock()
	a.agentVersion = req.ControllerVersion
	muted := a.muted
	a.mu.Unlock()
	a.post("controller", resp)
	a.sendMu.Unlock()
	if !muted && !a.opts.noStatus {
		a.reportNode()
	}
}

// download fetches the package from the controller: its SHA-256 and size.
func (a *agent) download(path string) (string, int64, error) {
	resp, err := a.client.Get(a.web + path)
	if err != nil {
		return "", 0, err
	}
	defer resp.Body.Close()
	if resp.StatusCode != 200 {
		return "", 0, fmt.Errorf("download of %s: status %d", path, resp.StatusCode)
	}
	h := sha256.New()
	n, err := io.Copy(h, resp.Body)
	if err != nil {
		return "", n, err
	}
	return hex.EncodeToString(h.Sum(nil)), n, nil
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}
