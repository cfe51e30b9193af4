package records

import "time"

// The scheduler's store records.

type RunResult struct {
	Success bool      `json:"success"`
	Error   string    `json:"error"`
	Time    time.Time `json:"time"`
}

type Job struct {
	Function   string        `json:"function"`
	RunEvery   time.Duration `json:"run_every"`
	LastRun    time.Time     `json:"last_run"`
	LastResult RunResult     `json:"last_result"`
}

type Run struct {
	Function    string    `json:"function"`
	LastUpdated time.Time `json:"last_updated"`
}
