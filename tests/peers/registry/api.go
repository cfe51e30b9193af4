package main

// The template API, the downloads and the event receiver.

import (
	"bytes"
	"encoding/json"
	"errors"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"

	"kova/peers/records"
)

func encodeEnvelope(status string, body interface{}, message string) []byte {
	var b bytes.Buffer
	enc := json.NewEncoder(&b) // compact, with "<", ">" and "&" escaped, and a newline
	if err := enc.Encode(records.RegistryStandardResponse{Status: status, Body: body, Message: message}); err != nil {
		return nil
	}
	return b.Bytes()
}

func writeOK(w http.ResponseWriter, body interface{}) {
	w.Write(encodeEnvelope("OK", body, ""))
}

// writeFail: a failure the handler reports itself.
func writeFail(w http.ResponseWriter, err error, code int) {
	w.WriteHeader(code)
	w.Write(encodeEnvelope("FAIL", nil, err.Error()))
}

// outputJSONError: the "ERROR" envelope as a plain-text error reply.
func outputJSONError(w http.ResponseWriter, err error, code int) {
	msg := ""
	if err != nil {
		msg = err.Error()
	}
	http.Error(w, strings.TrimSuffix(string(encodeEnvelope("ERROR", nil, msg)), "\n"), code)
}

// firstParam: the first value of a query parameter ("" when absent or empty).
func firstParam(r *http.Request, name string) string {
	if vs := r.URL.Query()[name]; len(vs) > 0 {
		return vs[0]
	}
	return ""
}

// versionParam: the "version" parameter, -1 when absent.
func versionParam(w http.ResponseWriter, r *http.Request) (int, bool) {
	v := firstParam(r, "version")
	if v == "" {
		return -1, true
	}
	n, err := strconv.Atoi(v)
	if err != nil {
		outputJSONError(w, err, 400)
		return 0, false
	}
	return n, true
}

func (reg *registry) route(w http.ResponseWriter, r *http.Request) {
	p := r.URL.Path
	switch {
	case strings.HasPrefix(p, "/download/") && (r.Method == "GET" || r.Method == "HEAD"):
		reg.handleDownload(w, r)
	case p == "/registry/status" && r.Method == "GET":
		writeOK(w, records.StatusResponse{Status: "Running", Version: reg.version})
	case p == "/registry/vm/head" && r.Method == "POST":
		reg.handleHead(w, r)
	case p == "/registry/vm" && r.Method == "GET":
		if r.URL.RawQuery != "" {
			reg.handleVMInfo(w, r)
		} else if l, err := reg.store.listFirst(); err != nil {
			writeFail(w, err, 500)
		} else {
			writeOK(w, l)
		}
	case p == "/registry/v2/vm" && r.Method == "GET":
		if r.URL.RawQuery != "" {
			reg.handleVMInfo(w, r)
		} else if l, err := reg.store.listSecond(); err != nil {
			writeFail(w, err, 500)
		} else {
			writeOK(w, l)
		}
	case p == "/registry/vm" && r.Method == "POST":
		reg.handlePush(w, r)
	case p == "/registry/vm" && r.Method == "DELETE":
		reg.handleDelete(w, r)
	case p == "/registry/pull" && r.Method == "GET":
		reg.handlePull(w, r)
	case p == "/registry/disk" && r.Method == "GET":
		total, free := reg.store.disk()
		writeOK(w, records.DiskResponse{Total: total, Free: free})
	case p == "/registry/apiVersion" && r.Method == "GET":
		writeOK(w, map[string]string{"version": reg.apiVersion})
	case p == "/log/event" && r.Method == "POST":
		reg.handleEvent(w, r)
	default:
		http.NotFound(w, r)
	}
}

func (reg *registry) handleVMInfo(w http.ResponseWriter, r *http.Request) {
	id := firstParam(r, "id")
	if id == "" {
		outputJSONError(w, errors.New("must specify vm id in push request"), 400)
		return
	}
	vm, err := reg.store.vm(id)
	if errors.Is(err, errNotFound) {
		outputJSONError(w, errors.New("vm "+id+" not found"), 404)
		return
	}
	if err != nil {
		writeFail(w, err, 500)
		return
	}
	writeOK(w, vm)
}

func (reg *registry) handleDelete(w http.ResponseWriter, r *http.Request) {
	id := firstParam(r, "id")
	if id == "" {
		outputJSONError(w, errors.New("must specify vm id in request"), 400)
		return
	}
	ids := []string{id}
	if id == "all" {
		l, err := reg.store.listFirst()
		if err != nil {
			outputJSONError(w, err, 500)
			return
		}
		ids = ids[:0]
		for _, m := range l {
			for k := range m {
				ids = append(ids, k)
			}
		}
	}
	for _, id := range ids {
		if err := reg.store.remove(id); err != nil {
			outputJSONError(w, err, 500)
			return
		}
	}
	writeOK(w, nil)
}

func (reg *registry) handlePull(w http.ResponseWriter, r *http.Request) {
	id := firstParam(r, "id")
	if id == "" {
		outputJSONError(w, errors.New("must specify vm id in push request"), 400)
		return
	}
	number, ok := versionParam(w, r)
	if !ok {
		return
	}
	v, err := reg.store.version(id, firstParam(r, "tag_name"), number)
	if err != nil {
		outputJSONError(w, err, 404)
		return
	}
	if v.NvRamFile == "" {
		outputJSONError(w, nil, 500)
		return
	}
	prefix := "/download/" + vmDir + "/" + id + "/" + strconv.Itoa(v.Number) + "/"
	resp := records.VersionResponse{
		Number: v.Number, Tag: v.Tag, ConfigFile: prefix + v.ConfigFile, NvRamFile: prefix + v.NvRamFile,
		Images: map[string]string{}, StateFiles: map[string]string{},
	}
	for _, n := range v.Images {
		resp.Images[n] = "/download/" + imageDir + "/" + n
	}
	for _, n := range v.StateFiles {
		resp.StateFiles[n] = "/download/" + stateDir + "/" + n
	}
	writeOK(w, resp)
}

func (reg *registry) handleDownload(w http.ResponseWriter, r *http.Request) {
	path, err := reg.store.downloadFile(strings.TrimPrefix(r.URL.Path, "/download/"))
	if err != nil {
		outputJSONError(w, err, 404)
		return
	}
	f, err := os.Open(path)
	if err != nil {
		outputJSONError(w, err, 404)
		return
	}
	defer f.Close()
	st, err := f.Stat()
	if err != nil || st.IsDir() {
		outputJSONError(w, errors.New("no such file"), 400)
		return
	}
	w.Header().Set("Content-Type", "application/octet-stream")
	if r.Method == "HEAD" {
		w.Header().Set("Content-Length", strconv.FormatInt(st.Size(), 10))
		return
	}
	// A zero modification time: no Last-Modified, so If-Range always gets the whole file.
	http.ServeContent(w, r, "", time.Time{}, f)
}

func (reg *registry) handleEvent(w http.ResponseWriter, r *http.Request) {
	body, err := io.ReadAll(r.Body)
	var ev map[string]interface{}
	if err == nil {
		err = json.Unmarshal(body, &ev)
	}
	if err != nil {
		writeFail(w, err, 400)
		return
	}
	reg.mu.Lock()
	reg.events = append(reg.events, json.RawMessage(body))
	reg.mu.Unlock()
	writeOK(w, nil)
}
