// A template registry for tests: the registry's template API (status, both lists, the
// template record, deletion, disk, API version, pull, the pre-upload check, the multipart
// push and downloads with byte ranges) over a directory, and POST /log/event, which records
// the events it receives. Faults are switched on and off at run time through a second,
// control listener.
//
//	registry -dir DIR [-heartbeat 5s] [-version TEXT] [-api-version v2]
//
// It prints "PORT CONTROLPORT" (both on 127.0.0.1) and serves until its standard input
// closes. The control listener speaks JSON:
//
//	POST   /faults    add a fault (the fault record below); faults are tried in the order added
//	DELETE /faults    remove every fault and release hanging requests
//	GET    /events    the events received, as a JSON array, in the order received
//	DELETE /events
//	GET    /requests  the requests received: [{"method","uri","authorization":[...]}]
//	DELETE /requests
//	POST   /refuse    stop accepting connections and close the open ones
//	POST   /accept    accept connections again, on the same port
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/httptest"
	"os"
	"strconv"
	"sync"
	"time"
)

// fault changes the replies to matching requests.
type fault struct {
	Path      string  `json:"path"`       // path prefix; "" matches every path
	Method    string  `json:"method"`     // "" matches every method
	Times     int     `json:"times"`      // how many requests it applies to; 0 for all
	Status    string  `json:"status"`     // reply with this envelope status (and Message, body null)
	Message   string  `json:"message"`    //
	Code      int     `json:"code"`       // HTTP status code of the reply (else the handler's)
	Raw       *string `json:"raw"`        // reply with this body instead (Code, or 200)
	Hang      bool    `json:"hang"`       // answer nothing until the client leaves or faults are cleared
	DropAfter *int    `json:"drop_after"` // send the headers and this many body bytes, then cut the connection
	DelayMs   int     `json:"delay_ms"`   // wait before answering
}

type requestRecord struct {
	Method        string   `json:"method"`
	URI           string   `json:"uri"`
	Authorization []string `json:"authorization"`
}

type registry struct {
	store      *store
	heartbeat  time.Duration
	version    string
	apiVersion string

	mu       sync.Mutex
	faults   []*fault
	release  chan struct{}
	events   []json.RawMessage
	requests []requestRecord

	addr  string
	srv   *http.Server
	ln    net.Listener
	conns map[net.Conn]bool
}

func (reg *registry) matchFault(r *http.Request) (*fault, chan struct{}) {
	reg.mu.Lock()
	defer reg.mu.Unlock()
	reg.requests = append(reg.requests, requestRecord{Method: r.Method, URI: r.RequestURI,
		Authorization: append([]string{}, r.Header.Values("Authorization")...)})
	for _, f := range reg.faults {
		if (f.Path == "" || len(r.URL.Path) >= len(f.Path) && r.URL.Path[:len(f.Path)] == f.Path) &&
			(f.Method == "" || f.Method == r.Method) && f.Times >= 0 {
			if f.Times > 0 {
				f.Times--
				if f.Times == 0 {
					f.Times = -1 // used up
				}
			}
			return f, reg.release
		}
	}
	return nil, reg.release
}

func (reg *registry) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	f, release := reg.matchFault(r)
	w.Header().Set("Content-Type", "application/json")
	if f == nil {
		reg.route(w, r)
		return
	}
	if f.DelayMs > 0 {
		time.Sleep(time.Duration(f.DelayMs) * time.Millisecond)
	}
	if f.Hang {
		select {
		case <-r.Context().Done():
		case <-release:
		}
		return
	}
	if f.Raw != nil {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		if f.Code != 0 {
			w.WriteHeader(f.Code)
		}
		io.WriteString(w, *f.Raw)
		return
	}
	if f.Status != "" {
		if f.Code != 0 {
			w.WriteHeader(f.Code)
		}
		w.Write(encodeEnvelope(f.Status, nil, f.Message))
		return
	}
	// The handler's own reply, with its code replaced or its body cut.
	rec := httptest.NewRecorder()
	rec.Header().Set("Content-Type", "application/json")
	reg.route(rec, r)
	for k, v := range rec.Header() {
		w.Header()[k] = v
	}
	body := rec.Body.Bytes()
	code := rec.Code
	if f.Code != 0 {
		code = f.Code
	}
	if f.DropAfter != nil {
		n := *f.DropAfter
		if n > len(body) {
			n = len(body)
		}
		w.Header().Set("Content-Length", strconv.Itoa(len(body)))
		w.WriteHeader(code)
		w.Write(body[:n])
		w.(http.Flusher).Flush()
		panic(http.ErrAbortHandler) // the server closes the connection without finishing
	}
	w.WriteHeader(code)
	w.Write(body)
}

func (reg *registry) trackConn(c net.Conn, st http.ConnState) {
	reg.mu.Lock()
	defer reg.mu.Unlock()
	switch st {
	case http.StateNew:
		reg.conns[c] = true
	case http.StateClosed, http.StateHijacked:
		delete(reg.conns, c)
	}
}

func (reg *registry) refuse() {
	reg.mu.Lock()
	defer reg.mu.Unlock()
	if reg.ln != nil {
		reg.ln.Close()
		reg.ln = nil
	}
	for c := range reg.conns {
		c.Close()
	}
}

func (reg *registry) accept() error {
	reg.mu.Lock()
	defer reg.mu.Unlock()
	if reg.ln != nil {
		return nil
	}
	ln, err := net.Listen("tcp", reg.addr)
	if err != nil {
		return err
	}
	reg.ln = ln
	go reg.srv.Serve(ln)
	return nil
}

func (reg *registry) control(w http.ResponseWriter, r *http.Request) {
	w.Header().Set("Content-Type", "application/json")
	reply := func(v interface{}) { json.NewEncoder(w).Encode(v) }
	switch r.Method + " " + r.URL.Path {
	case "POST /faults":
		var f fault
		if err := json.NewDecoder(r.Body).Decode(&f); err != nil {
			http.Error(w, err.Error(), 400)
			return
		}
		reg.mu.Lock()
		reg.faults = append(reg.faults, &f)
		reg.mu.Unlock()
		reply("ok")
	case "DELETE /faults":
		reg.mu.Lock()
		reg.faults = nil
		close(reg.release)
		reg.release = make(chan struct{})
		reg.mu.Unlock()
		reply("ok")
	case "GET /events":
		reg.mu.Lock()
		ev := append([]json.RawMessage{}, reg.events...)
		reg.mu.Unlock()
		reply(ev)
	case "DELETE /events":
		reg.mu.Lock()
		reg.events = nil
		reg.mu.Unlock()
		reply("ok")
	case "GET /requests":
		reg.mu.Lock()
		rq := append([]requestRecord{}, reg.requests...)
		reg.mu.Unlock()
		reply(rq)
	case "DELETE /requests":
		reg.mu.Lock()
		reg.requests = nil
		reg.mu.Unlock()
		reply("ok")
	case "POST /refuse":
		reg.refuse()
		reply("ok")
	case "POST /accept":
		if err := reg.accept(); err != nil {
			http.Error(w, err.Error(), 500)
			return
		}
		reply("ok")
	default:
		http.NotFound(w, r)
	}
}

func main() {
	dir := flag.String("dir", "", "the registry's base directory")
	hb := flag.Duration("heartbeat", 5*time.Second, "the upload heartbeat interval")
	version := flag.String("version", "test-registry", "the version text of the status reply")
	apiVersion := flag.String("api-version", "v2", "the text of the apiVersion reply")
	flag.Parse()
	if *dir == "" {
		fmt.Fprintln(os.Stderr, "usage: registry -dir DIR")
		os.Exit(2)
	}
	reg := &registry{store: &store{base: *dir}, heartbeat: *hb, version: *version, apiVersion: *apiVersion,
		release: make(chan struct{}), conns: map[net.Conn]bool{}}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	cln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	reg.addr = ln.Addr().String()
	reg.ln = ln
	reg.srv = &http.Server{Handler: reg, ConnState: reg.trackConn}
	go reg.srv.Serve(ln)
	go http.Serve(cln, http.HandlerFunc(reg.control))
	fmt.Printf("%d %d\n", ln.Addr().(*net.TCPAddr).Port, cln.Addr().(*net.TCPAddr).Port)
	io.Copy(io.Discard, os.Stdin)
}
