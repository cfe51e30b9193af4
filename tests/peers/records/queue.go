package records

import "time"

// The task queue's request and answer records.

type PostRequest struct {
	Task Task          `json:"task"`
	TTL  time.Duration `json:"ttl"`
}

type ReserveRequest struct {
	Timeout time.Duration `json:"timeout"`
}

type QueueQuery struct {
	Groups         []string      `json:"groups"`
	Prefer         []string      `json:"prefer"`
	USBDevices     []string      `json:"usb_devices"`
	NodeID         string        `json:"node_id"`
	ReserveTimeout time.Duration `json:"reserve_timeout"`
}

type TimoutExtensionRequst struct {
	ID      string        `json:"id"`
	Timeout time.Duration `json:"timeout"`
}

// StandardResponse is the queue API's reply envelope.
type StandardResponse struct {
	Status  string
	Message string
	Body    interface{}
}

type DoneRequest struct{ ID string }
type ReleaseRequest struct{ ID string }
type TaskResponse struct {
	Task string
	ID   string
}
type PostResponse struct{ ID string }
