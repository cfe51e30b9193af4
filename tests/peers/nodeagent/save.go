package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"net/url"

	"kova/peers/records"
)

// Save requests: the pre-upload check, the new version pushed as one multipart stream, a
// progress report before the push, and the reply.
//
// Switches: -save-cut-after N breaks the upload off after N bytes of its body (the node loses
// its connection mid-part) and replies with the failure; -save-stall-after N stops sending
// after N bytes of the body and waits for ever, the connection held open (a node that hangs
// mid-push and takes nothing more, to be killed by the test).
var saveCutAfter = flag.Int64("save-cut-after", 0, "break each upload off after this many body bytes (0: never)")
var saveStallAfter = flag.Int64("save-stall-after", 0, "stop each upload after this many body bytes and hang (0: never)")

// -save-pause waits for the command "resume" between the progress report and the push;
// -save-status N answers a successful push with status N (2: the node's "cancelled").
var savePause = flag.Bool("save-pause", false, "wait for \"resume\" before each push")
var saveStatus = flag.Int("save-status", 0, "request status of the reply to a successful push")

// The simulated machine's disk image: the same bytes for every save, so a second save finds
// it held by the registry.
var saveImage = bytes.Repeat([]byte("kova-disk-block-"), 16384)

func init() {
	handlers["SaveImageRequest"] = func(a *agent, t records.Task) bool {
		a.save(t.(*records.SaveImageRequest))
		return true
	}
}

func (a *agent) save(req *records.SaveImageRequest) {
	reply := &records.SaveImageResponse{HasRequestId: header(), InstanceId: req.InstanceID}
	reply.RequestId = req.RequestId
	id := req.TemplateID
	if id == "" {
		id = "tmpl-" + newID()[:8]
	}
	err := a.push(req, id)
	if err != nil {
		reply.RequestStatus = 1
		reply.Err = &records.AgentError{Message: err.Error(), Code: 1}
		a.emit(map[string]interface{}{"event": "save-failed", "request": req.RequestId, "error": err.Error()})
	} else {
		reply.RequestStatus = records.RequestStatus(*saveStatus)
		reply.NewTemplateID = id
		a.emit(map[string]interface{}{"event": "saved", "request": req.RequestId, "template": id})
	}
	// A script runs on the machine before the push: its result travels with the reply.
	if req.Script != "" {
		reply.ScriptResponse = &records.RunScriptResponse{Stdout: "ran " + req.Script, ReturnCode: 0}
	}
	a.post("controller", reply)
}

func (a *agent) push(req *records.SaveImageRequest, id string) error {
	name := req.NewTemplateName
	if name == "" {
		name = id
	}
	q := url.Values{"id": {id}, "tag": {req.Tag}}
	// Pre-upload check: which images the registry holds already.
	var head bytes.Buffer
	hw := multipart.NewWriter(&head)
	tw, _ := hw.CreateFormFile("tag", "tag")
	tw.Write([]byte(req.Tag))
	hw.CreateFormFile("image_files", "disk.img")
	hw.Close()
	env, err := a.registryCall(req.RegistryAddr+"/registry/vm/head?"+q.Encode(), hw.FormDataContentType(), &head)
	if err != nil {
		return err
	}
	var held records.VersionCreationResponse
	if err := json.Unmarshal(env.Body, &held); err != nil {
		return err
	}
	a.post("controller", &records.SaveImageProgress{HasRequestId: header(), InstanceID: req.InstanceID,
		Status: "pushing", Progress: 0.5, NodeID: a.node})
	if *savePause {
		a.emit(map[string]interface{}{"event": "save-paused", "request": req.RequestId})
		<-resumed
	}

	pr, pw := io.Pipe()
	var body io.Writer = pw
	if *saveCutAfter > 0 {
		body = &cutWriter{w: pw, left: *saveCutAfter}
	} else if *saveStallAfter > 0 {
		body = &cutWriter{w: pw, left: *saveStallAfter, stall: func() {
			hung.Store(true)
			a.emit(map[string]interface{}{"event": "save-stalled", "request": req.RequestId})
			select {}
		}}
	}
	mw := multipart.NewWriter(body)
	boundary := mw.Boundary()
	go func() {
		err := func() error {
			for _, f := range []struct {
				form, file string
				data       []byte
			}{
				{"vm_files", "config.yaml", []byte("name: " + name + "\ndescription: " + req.Description + "\n")},
				{"vm_files", "nvram.bin", []byte("nvram of " + req.VMID)},
				{"image_files", "disk.img", saveImage},
			} {
				if f.form == "image_files" && held.Images[f.file] {
					continue
				}
				w, err := mw.CreateFormFile(f.form, f.file)
				if err != nil {
					return err
				}
				if _, err := w.Write(f.data); err != nil {
					return err
				}
			}
			return mw.Close()
		}()
		pw.CloseWithError(err)
	}()
	_, err = a.registryCall(req.RegistryAddr+"/registry/vm?"+q.Encode(), "multipart/form-data; boundary="+boundary, pr)
	return err
}

// registryCall posts a body and decodes the registry's envelope; anything but "OK" is an error.
func (a *agent) registryCall(u, contentType string, body io.Reader) (*registryEnvelope, error) {
	resp, err := a.registryRequest(http.MethodPost, u, contentType, body)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	var env registryEnvelope
	if err := json.NewDecoder(resp.Body).Decode(&env); err != nil {
		return nil, fmt.Errorf("registry reply (%s): %v", resp.Status, err)
	}
	if env.Status != "OK" {
		return nil, fmt.Errorf("registry refused (%d): %s", resp.StatusCode, env.Message)
	}
	return &env, nil
}

// cutWriter fails once its budget of bytes is spent (or, with stall set, calls it instead).
type cutWriter struct {
	w     io.Writer
	left  int64
	stall func()
}

func (c *cutWriter) Write(p []byte) (int, error) {
	if int64(len(p)) > c.left {
		n, _ := c.w.Write(p[:c.left])
		c.left = 0
		if c.stall != nil {
			c.stall()
		}
		return n, errors.New("upload cut")
	}
	c.left -= int64(len(p))
	return c.w.Write(p)
}
