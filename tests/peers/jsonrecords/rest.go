package main

// The REST answers read back and written again by Go's encoding/json: each input line is a
// body kind, a tab, and an answer as the controller wrote it; each output line is the answer
// decoded into the REST envelope with that kind's record as body and encoded again (with the
// encoder's final newline taken off), or "error: " and the decoder's error.

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strings"

	"kova/peers/records"
)

func restBody(kind string) interface{} {
	switch kind {
	case "instance":
		return &records.Instance{}
	case "instances":
		return &[]records.InstanceListElement{}
	case "ids", "userinfo":
		return &[]string{}
	case "nodes":
		return &[]records.NodeInfo{}
	case "group":
		return &records.NodeGroup{}
	case "groups":
		return &[]records.NodeGroup{}
	case "usb":
		return &map[string]records.AggregatedUSBDevice{}
	case "registry_list":
		return &[]records.VMListItem{}
	case "registry_vm":
		return &records.RegistryVM{}
	case "disk":
		return &records.DiskResponse{}
	case "distribute":
		return &records.DistributeResponse{}
	case "distribution":
		return &records.TemplateDistributionStatus{}
	case "distributions":
		return &[]records.TemplateDistributionStatus{}
	case "save":
		return &records.SaveImageRequestID{}
	case "image":
		return &records.SaveImageStatus{}
	case "images":
		return &[]records.SaveImageStatus{}
	case "config":
		return &map[string]string{}
	case "stats":
		return &map[string]records.TaskStats{}
	case "mac_counts":
		return &records.MacCounts{}
	case "mac_page":
		return &records.MacPage{}
	case "status":
		return &records.ControllerStatusResponse{}
	}
	return nil
}

func runRest() {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 64<<20), 64<<20)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for sc.Scan() {
		kind, answer, _ := strings.Cut(sc.Text(), "\t")
		// Whether the answer has a body member, and whether it is null.
		var raw map[string]json.RawMessage
		if err := json.Unmarshal([]byte(answer), &raw); err != nil {
			fmt.Fprintf(w, "error: %s\n", err)
			continue
		}
		body, hasBody := raw["body"]
		env := records.RestResponse{Body: restBody(kind)}
		if !hasBody {
			env.Body = nil
		}
		if err := json.Unmarshal([]byte(answer), &env); err != nil {
			fmt.Fprintf(w, "error: %s\n", err)
			continue
		}
		if hasBody && string(body) == "null" {
			// A body that refers to no record: a nil pointer of the kind's type.
			env.Body = json.RawMessage("null")
		}
		var out bytes.Buffer
		if err := json.NewEncoder(&out).Encode(env); err != nil {
			fmt.Fprintf(w, "error: %s\n", err)
			continue
		}
		fmt.Fprintf(w, "%s\n", strings.TrimSuffix(out.String(), "\n"))
	}
}
