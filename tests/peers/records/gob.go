package records

import "encoding/gob"

// RegisterGobNames registers the names under which the controller's record encoding sends the
// records that stand in interface values (tasks, error records, queue answers).
func RegisterGobNames() {
	gob.RegisterName("*kovaqueue.StandardResponse", &StandardResponse{})
	gob.RegisterName("*cent_common.Task", new(Task))
	gob.RegisterName("*cent_common.StartVmRequest", &StartVmRequest{})
	gob.RegisterName("*cent_common.StartVmResponse", &StartVmResponse{})
	gob.RegisterName("*cent_common.TerminateVmRequest", &TerminateVmRequest{})
	gob.RegisterName("*cent_common.TerminateVmResponse", &TerminateVmResponse{})
	gob.RegisterName("*cent_common.StatusUpdate", &StatusUpdate{})
	gob.RegisterName("*cent_common.NodeStatusUpdate", &NodeStatusUpdate{})
	gob.RegisterName("*cent_common.NodeUnregister", &NodeUnregister{})
	gob.RegisterName("*cent_common.NodeRegister", &NodeRegister{})
	gob.RegisterName("*cent_common.PullTemplateRequest", &PullTemplateRequest{})
	gob.RegisterName("*cent_common.PullTemplateResponse", &PullTemplateResponse{})
	gob.RegisterName("*cent_common.AgentError", &AgentError{})
	gob.RegisterName("*cent_common.ScriptError", &ScriptError{})
	gob.RegisterName("*cent_common.RequestProgressUpdate", &RequestProgressUpdate{})
	gob.RegisterName("*cent_common.NodeConfigRequest", &NodeConfigRequest{})
	gob.RegisterName("*cent_common.NodeConfigResponse", &NodeConfigResponse{})
	gob.RegisterName("*cent_common.TemplateMissingError", &TemplateMissingError{})
	gob.RegisterName("*cent_common.WrongStateError", &WrongStateError{})
	gob.RegisterName("kova/kovaqueue.PostResponse", PostResponse{})
	gob.RegisterName("*cent_common.ReserveRequest", &ReserveRequest{})
	gob.RegisterName("*kovaqueue.DoneRequest", &DoneRequest{})
	gob.RegisterName("*kovaqueue.ReleaseRequest", &ReleaseRequest{})
	gob.RegisterName("*kovaqueue.TaskResponse", &TaskResponse{})
	gob.RegisterName("*cent_common.PostRequest", &PostRequest{})
	gob.RegisterName("*cent_common.PKGInstallRequest", &PKGInstallRequest{})
	gob.RegisterName("*cent_common.PKGInstallResponse", &PKGInstallResponse{})
	gob.RegisterName("*cent_common.SaveImageRequest", &SaveImageRequest{})
	gob.RegisterName("*cent_common.SaveImageResponse", &SaveImageResponse{})
	gob.RegisterName("*cent_common.SaveImageProgress", &SaveImageProgress{})
	gob.RegisterName("*cent_common.WrapperError", &WrapperError{})
}
