package records

import "time"

// The controller's distribution and save-image records (stored in the record encoding and
// shown by the REST API as JSON).

type DistributeTemplateNodeStatus struct {
	NodeID   string  `json:"-"`
	Status   bool    `json:"status"`
	Error    string  `json:"error,omitempty"`
	Progress float32 `json:"progress"`
}

type DistributeRequestStatus struct {
	ID         string                         `json:"request_id"`
	NodeStatus []DistributeTemplateNodeStatus `json:"-"`
	TemplateID string                         `json:"template_id"`
	Tag        *string                        `json:"tag,omitempty"`
	Version    *uint64                        `json:"version,omitempty"`
	Time       time.Time                      `json:"time_requested"`
}

type TemplateDistributionStatus struct {
	Request              DistributeRequestStatus                 `json:"request"`
	DistributeNodeStatus map[string]DistributeTemplateNodeStatus `json:"distribute_status"`
}

type SaveStatus string

type SaveImageStatus struct {
	ID           string             `json:"id"`
	Request      SaveImageRequest   `json:"request"`
	Status       SaveStatus         `json:"status"`
	Error        error              `json:"error"`
	ScriptResult *RunScriptResponse `json:"script_result"`
}
