package records

// The template registry's API records.

// RegistryStandardResponse is the registry's reply envelope: all three keys always written.
type RegistryStandardResponse struct {
	Status  string      `json:"status"`
	Body    interface{} `json:"body"`
	Message string      `json:"message"`
}

// VM is one template as the registry's API shows it.
type VM struct {
	Id       string       `json:"id"`
	Name     string       `json:"name"`
	Versions []*VmVersion `json:"versions"`
	Size     int64        `json:"size"`
}

// VmVersion is one committed version of a template.
type VmVersion struct {
	Number      int      `json:"number"`
	Tag         string   `json:"tag"`
	ConfigFile  string   `json:"config_file"`
	NvRamFile   string   `json:"nvram"`
	Images      []string `json:"images"`
	StateFiles  []string `json:"state_files"`
	Description string   `json:"description"`
	StateFile   string   `json:"state_file"`
	Size        int64    `json:"size"`
}

// VersionResponse is the pull description of a version: download paths of its files.
type VersionResponse struct {
	Number     int               `json:"number"`
	Tag        string            `json:"tag"`
	ConfigFile string            `json:"config_file"`
	NvRamFile  string            `json:"nvram"`
	Images     map[string]string `json:"images"`
	StateFiles map[string]string `json:"state_files"`
}

// VersionCreationResponse answers the pre-upload check: which files the registry holds.
type VersionCreationResponse struct {
	Images     map[string]bool `json:"images"`
	StateFiles map[string]bool `json:"state_files"`
}

// StatusResponse is the body of the registry's status reply.
type StatusResponse struct {
	Status  string `json:"status"`
	Version string `json:"version"`
}

// DiskResponse is the body of the registry's disk reply.
type DiskResponse struct {
	Total int64 `json:"total"`
	Free  int64 `json:"free"`
}
