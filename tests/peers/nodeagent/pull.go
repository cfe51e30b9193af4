package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strconv"

	"kova/peers/records"
)

// Pull requests: the version's download paths from GET /registry/pull, then every file from
// /download/, with a progress report by bytes after each file, and the reply.
//
// Switches: -pull-exit-after N ends the process after N files of a pull (before its reply),
// as a node that dies mid-download; -pull-pause-after N stops each pull after N files (and
// their progress report) until the command "resume", so that a test can change the world
// mid-download.
var pullExitAfter = flag.Int("pull-exit-after", 0, "exit after downloading this many files of a pull (0: never)")
var pullPauseAfter = flag.Int("pull-pause-after", 0, "wait for \"resume\" after this many files of a pull (0: never)")

// -registry-authorization is the Authorization header of the requests to the registry (pulls
// and pushes), for a registry that asks its callers to log in.
var registryAuthorization = flag.String("registry-authorization", "", "Authorization header of requests to the registry (empty: none)")

// registryRequest sends one request to the registry.
func (a *agent) registryRequest(method, url, contentType string, body io.Reader) (*http.Response, error) {
	req, err := http.NewRequest(method, url, body)
	if err != nil {
		return nil, err
	}
	if contentType != "" {
		req.Header.Set("Content-Type", contentType)
	}
	if *registryAuthorization != "" {
		req.Header.Set("Authorization", *registryAuthorization)
	}
	return a.client.Do(req)
}

func init() {
	handlers["PullTemplateRequest"] = func(a *agent, t records.Task) bool {
		a.pull(t.(*records.PullTemplateRequest))
		return true
	}
}

type registryEnvelope struct {
	Status  string          `json:"status"`
	Message string          `json:"message"`
	Body    json.RawMessage `json:"body"`
}

func (a *agent) pull(req *records.PullTemplateRequest) {
	reply := &records.PullTemplateResponse{HasRequestId: header(), NodeId: a.node}
	reply.RequestId = req.RequestId
	files, err := a.pullFiles(req)
	if err != nil {
		reply.RequestStatus = 1
		reply.Err = &records.AgentError{Message: err.Error(), Code: 1}
		a.emit(map[string]interface{}{"event": "pull-failed", "request": req.RequestId, "error": err.Error()})
	} else {
		a.emit(map[string]interface{}{"event": "pulled", "request": req.RequestId, "files": files})
	}
	a.post("controller", reply)
}

// pullFiles downloads the version and yields the number of files fetched.
func (a *agent) pullFiles(req *records.PullTemplateRequest) (int, error) {
	q := url.Values{"id": {req.TemplateId}}
	if req.Tag != nil {
		q.Set("tag_name", *req.Tag)
	}
	if req.Version != nil {
		q.Set("version", strconv.FormatUint(uint64(*req.Version), 10))
	}
	resp, err := a.registryRequest(http.MethodGet, req.RegistryAddr+"/registry/pull?"+q.Encode(), "", nil)
	if err != nil {
		return 0, err
	}
	var env registryEnvelope
	err = json.NewDecoder(resp.Body).Decode(&env)
	resp.Body.Close()
	if err != nil {
		return 0, fmt.Errorf("pull reply: %v", err)
	}
	if env.Status != "OK" {
		return 0, fmt.Errorf("pull of %s refused: %s", req.TemplateId, env.Message)
	}
	var v records.VersionResponse
	if err := json.Unmarshal(env.Body, &v); err != nil {
		return 0, err
	}
	paths := []string{v.ConfigFile, v.NvRamFile}
	for _, m := range []map[string]string{v.Images, v.StateFiles} {
		names := make([]string, 0, len(m))
		for n := range m {
			names = append(names, n)
		}
		sort.Strings(names)
		for _, n := range names {
			paths = append(paths, m[n])
		}
	}
	// Sizes first, so progress counts bytes.
	sizes := make([]int64, len(paths))
	var total int64
	for i, p := range paths {
		r, err := a.registryRequest(http.MethodHead, req.RegistryAddr+p, "", nil)
		if err != nil {
			return 0, err
		}
		r.Body.Close()
		if r.StatusCode != http.StatusOK {
			return 0, fmt.Errorf("HEAD %s: %s", p, r.Status)
		}
		sizes[i] = r.ContentLength
		total += r.ContentLength
	}
	var done int64
	for i, p := range paths {
		r, err := a.registryRequest(http.MethodGet, req.RegistryAddr+p, "", nil)
		if err != nil {
			return i, err
		}
		n, err := io.Copy(io.Discard, r.Body)
		r.Body.Close()
		if err != nil {
			return i, fmt.Errorf("download %s: %v", p, err)
		}
		if r.StatusCode != http.StatusOK || n != sizes[i] {
			return i, fmt.Errorf("download %s: %s, %d of %d bytes", p, r.Status, n, sizes[i])
		}
		done += n
		if *pullExitAfter > 0 && i+1 >= *pullExitAfter {
			a.emit(map[string]interface{}{"event": "pull-exit", "request": req.RequestId})
			os.Exit(4)
		}
		if i+1 < len(paths) && total > 0 {
			a.post("controller", &records.RequestProgressUpdate{HasRequestId: header(), OrigRequestID: req.RequestId,
				Status: "pulling", NodeID: a.node, Progress: float32(done) / float32(total)})
		}
		if *pullPauseAfter > 0 && i+1 == *pullPauseAfter {
			a.emit(map[string]interface{}{"event": "pull-paused", "request": req.RequestId, "files": i + 1})
			<-resumed
		}
	}
	return len(paths), nil
}
