package records

// The error records that travel inside node replies.

type AgentError struct {
	Message string
	Code    int
}

func (e *AgentError) Error() string { return e.Message }

type ScriptError struct {
	AgentError
}

type WrapperError struct {
	Message string
	Type    string
}

func (e *WrapperError) Error() string { return e.Message + " (" + e.Type + ")" }

type BaseError struct {
	Message string
}

func (e *BaseError) Error() string { return e.Message }

type WrongStateError struct {
	BaseError
}

type ConfigurationError struct {
	Message string
}

func (e *ConfigurationError) Error() string { return e.Message }

type TemplateMissingError struct {
	TemplateRequested string
}

func (e *TemplateMissingError) Error() string {
	return "template " + e.TemplateRequested + " was not found"
}
