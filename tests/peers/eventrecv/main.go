// Reference peer: an event receiver on a free loopback port. Every POST outside /control/ is
// recorded with its path, its body, its content type and authorization header and the body as Go's encoding/json writes
// it again (decoded into a map, with exact numbers and with float64 numbers, then marshalled), so a test can check that
// the sender's bytes are Go's. Prints the port, then serves until its standard input closes.
//
//	POST /control/fail?text=boom  answer 500 with that text from now on
//	POST /control/ok              answer 200 again
//	GET  /control/events          the events recorded so far, as a JSON list
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"
)

type received struct {
	Path        string `json:"path"`
	ContentType string `json:"content_type"`
	Auth        string `json:"authorization"`
	Body        string `json:"body"`
	GoBody      string `json:"go_body"`
	GoError     string `json:"go_error"`
	GoFloatBody string `json:"go_float_body"`
	Failed      bool   `json:"failed"`
	UnixNano    int64  `json:"unix_nano"`
}

var (
	mu       sync.Mutex
	events   []received
	failText string
	failing  bool
)

// The body decoded into a map and marshalled again; with exact, numbers keep their literal
// text, otherwise they pass through float64 as Go's decoder makes them.
func remarshal(body []byte, exact bool) (string, string) {
	dec := json.NewDecoder(bytes.NewReader(body))
	if exact {
		dec.UseNumber()
	}
	var m map[string]interface{}
	if err := dec.Decode(&m); err != nil {
		return "", err.Error()
	}
	out, err := json.Marshal(m)
	if err != nil {
		return "", err.Error()
	}
	return string(out), ""
}

func handle(w http.ResponseWriter, r *http.Request) {
	if strings.HasPrefix(r.URL.Path, "/control/") {
		mu.Lock()
		defer mu.Unlock()
		switch r.URL.Path {
		case "/control/fail":
			failing = true
			failText = r.URL.Query().Get("text")
		case "/control/ok":
			failing = false
		case "/control/events":
			w.Header().Set("Content-Type", "application/json")
			list := events
			if list == nil {
				list = []received{}
			}
			json.NewEncoder(w).Encode(list)
		default:
			http.NotFound(w, r)
		}
		return
	}
	body, _ := io.ReadAll(r.Body)
	goBody, goErr := remarshal(body, true)
	goFloatBody, _ := remarshal(body, false)
	mu.Lock()
	rec := received{Path: r.URL.Path, ContentType: r.Header.Get("Content-Type"), Auth: r.Header.Get("Authorization"), Body: string(body),
		GoBody: goBody, GoError: goErr, GoFloatBody: goFloatBody, Failed: failing, UnixNano: time.Now().UnixNano()}
	events = append(events, rec)
	fail, text := failing, failText
	mu.Unlock()
	if fail {
		w.WriteHeader(http.StatusInternalServerError)
		io.WriteString(w, text)
		return
	}
	io.WriteString(w, `{"status":"OK"}`)
}

func main() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	http.Serve(ln, http.HandlerFunc(handle))
}
