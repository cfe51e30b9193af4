// A fake of the Data Lake Storage Gen2 REST endpoint (service version 2019-12-12), for tests
// of the Data Lake client and store. It serves HTTPS on a free loopback port with a
// certificate of its own test CA (written to <dir>/ca.pem) for the host names of the public
// cloud ("<account>.dfs.core.windows.net", "login.microsoftonline.com") and of a test suffix
// ("<account>.dfs.fake.test"), so a client reaches it with its real host names through a
// connect-to override. Requests are checked as the service checks them: "x-ms-version" and
// "x-ms-date" are required, a Shared Key signature is recomputed from the request as it
// arrived and a wrong one answered 403, and a bearer token must have been issued by the fake
// token endpoint beside it for the storage audience.
//
// A second, plain-HTTP loopback port is the control interface:
//
//	POST /faults  a JSON list of fault rules (below), appended to the active ones
//	POST /caps    {"latencyMs":N,"bytesPerSec":N}: every request waits N ms first, and
//	              request and answer bodies move at most bytesPerSec per connection
//	POST /reset   no faults, no caps, empty request log
//	GET  /log     the requests served so far: method, operation, path, range, status
//	GET  /stat?fs=F&path=P  {"exists","committed","uncommitted"} of one path
//
// A fault rule {"op","path","kind","status","retryAfter","delayMs","count","skip","pageSize"}
// matches requests of one operation ("createfs", "create", "rename", "list", "props", "read",
// "delete", "append", "flush", "setprops"; "" for any) whose path contains "path"; it lets
// "skip" matching requests pass and then fires "count" times (-1: always). Kinds: "status"
// (answer that status, with "Retry-After" when retryAfter > 0), "slow" (wait delayMs, then
// serve), "drop" (close the connection without an answer, after reading the request; a read
// sends its headers and half its body first), "short" (a read answers with half the asked
// range, stating that shorter length), "page" (a listing answers pageSize entries a page).
//
// The token endpoint accepts the service principal's client secret or, as the identity
// platform's certificate credentials, a client assertion: a JWT signed (RS256) with the key of
// the principal's certificate, whose "x5t" header is that certificate's SHA-1 thumbprint and
// whose claims name the client ("iss", "sub"), the token endpoint ("aud"), a validity ("nbf",
// "exp") and an identifier ("jti") used once. With a client id the fake makes that certificate
// (RSA 2048, self-signed) and writes it and its PKCS #1 key to <dir>/sp-cert.pem and
// <dir>/sp-key.pem.
//
// Usage: adlfake -account A -key BASE64 -dir D [-client-id I -client-secret S -tenant T].
// Prints "<https port> <control port>" and serves until standard input closes.
package main

import (
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

const apiVersion = "2019-12-12"
const storageAudience = "https://storage.azure.com/"

type node struct {
	dir      bool
	data     content
	blocks   map[int64][]byte
	modified time.Time
	props    string
}

// The committed bytes of a file: the appended blocks in commit order, kept as they arrived. A
// commit only links blocks in, so that a large upload's commit costs the service no
// allocation or copying (a 64 MiB commit took it up to seconds on a loaded machine); a read
// copies its range out.
type content struct {
	segs [][]byte
	size int64
}

func (c *content) add(b []byte) {
	c.segs = append(c.segs, b)
	c.size += int64(len(b))
}

// A copy of the bytes [from, to).
func (c *content) copyRange(from, to int64) []byte {
	out := make([]byte, 0, to-from)
	off := int64(0)
	for _, s := range c.segs {
		end := off + int64(len(s))
		if end > from && off < to {
			a, b := int64(0), int64(len(s))
			if from > off {
				a = from - off
			}
			if to < end {
				b = to - off
			}
			out = append(out, s[a:b]...)
		}
		if end >= to {
			break
		}
		off = end
	}
	return out
}

type fault struct {
	Op         string `json:"op"`
	Path       string `json:"path"`
	Kind       string `json:"kind"`
	Status     int    `json:"status"`
	RetryAfter int    `json:"retryAfter"`
	DelayMs    int    `json:"delayMs"`
	Count      int    `json:"count"`
	Skip       int    `json:"skip"`
	PageSize   int    `json:"pageSize"`
}

type logEntry struct {
	Method string `json:"method"`
	Op     string `json:"op"`
	Path   string `json:"path"`
	Range  string `json:"range"`
	Query  string `json:"query"`
	Status int    `json:"status"`
}

type caps struct {
	LatencyMs   int `json:"latencyMs"`
	BytesPerSec int `json:"bytesPerSec"`
}

var (
	account, accountKey, clientID, clientSecret, tenant string

	mu      sync.Mutex
	systems = map[string]map[string]*node{}
	faults  []*fault
	reqLog  []logEntry
	limits  caps
	tokens  = map[string]string{} // token -> audience
)

func main() {
	dir := flag.String("dir", "", "directory for ca.pem")
	flag.StringVar(&account, "account", "", "")
	flag.StringVar(&accountKey, "key", "", "")
	flag.StringVar(&clientID, "client-id", "", "")
	flag.StringVar(&clientSecret, "client-secret", "", "")
	flag.StringVar(&tenant, "tenant", "", "")
	flag.Parse()
	cert, err := makeCerts(*dir)
	if err == nil && clientID != "" {
		err = makePrincipalCert(*dir)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		os.Exit(1)
	}
	cl, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		os.Exit(1)
	}
	srv := &http.Server{Handler: http.HandlerFunc(serve), TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}},
		// HTTP/1.1 only, as the client speaks it.
		TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){}}
	go srv.ServeTLS(ln, "", "")
	go http.Serve(cl, http.HandlerFunc(control))
	fmt.Printf("%d %d\n", ln.Addr().(*net.TCPAddr).Port, cl.Addr().(*net.TCPAddr).Port)
	io.Copy(io.Discard, os.Stdin)
}

// ---- control interface

func control(w http.ResponseWriter, r *http.Request) {
	mu.Lock()
	defer mu.Unlock()
	switch r.URL.Path {
	case "/faults":
		var fs []*fault
		if err := json.NewDecoder(r.Body).Decode(&fs); err != nil {
			http.Error(w, err.Error(), 400)
			return
		}
		faults = append(faults, fs...)
	case "/caps":
		json.NewDecoder(r.Body).Decode(&limits)
	case "/reset":
		faults = nil
		limits = caps{}
		reqLog = nil
	case "/log":
		json.NewEncoder(w).Encode(reqLog)
	case "/stat":
		n := systems[r.URL.Query().Get("fs")][clean(r.URL.Query().Get("path"))]
		out := map[string]interface{}{"exists": n != nil}
		if n != nil {
			out["committed"] = n.data.size
			u := 0
			for _, b := range n.blocks {
				u += len(b)
			}
			out["uncommitted"] = u
			out["dir"] = n.dir
		}
		json.NewEncoder(w).Encode(out)
	default:
		http.NotFound(w, r)
	}
}

// takeFault returns the fault that fires for this request, if any.
func takeFault(op, path string) *fault {
	for _, f := range faults {
		if (f.Op != "" && f.Op != op) || !strings.Contains(path, f.Path) || f.Count == 0 {
			continue
		}
		if f.Skip > 0 {
			f.Skip--
			continue
		}
		if f.Count > 0 {
			f.Count--
		}
		return f
	}
	return nil
}

func max(a, b int) int {
	if a > b {
		return a
	}
	return b
}

// ---- the service

type svcError struct {
	status  int
	code    string
	message string
}

func fail(w http.ResponseWriter, status int, code, message string) {
	w.Header().Set("x-ms-error-code", code)
	w.Header().Set("Content-Type", "application/json;charset=utf-8")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(map[string]interface{}{"error": map[string]string{"code": code, "message": message}})
}

type recorder struct {
	http.ResponseWriter
	status int
}

func (r *recorder) WriteHeader(s int) {
	if r.status == 0 {
		r.status = s
	}
	r.ResponseWriter.WriteHeader(s)
}
func (r *recorder) Write(p []byte) (int, error) {
	if r.status == 0 {
		r.status = 200
	}
	return r.ResponseWriter.Write(p)
}

func serve(w http.ResponseWriter, r *http.Request) {
	host := r.Host
	if h, _, err := net.SplitHostPort(host); err == nil {
		host = h
	}
	if strings.HasPrefix(host, "login.") {
		serveToken(w, r)
		return
	}
	// The raw path: "/fs" or "/fs/<path, one escaped segment>".
	raw := r.URL.EscapedPath()
	segs := strings.SplitN(strings.TrimPrefix(raw, "/"), "/", 2)
	fsName, _ := url.PathUnescape(segs[0])
	path := ""
	if len(segs) == 2 {
		p, err := url.PathUnescape(segs[1])
		if err != nil {
			fail(w, 400, "InvalidUri", "bad path")
			return
		}
		path = clean(p)
	}
	q := r.URL.Query()
	op := operation(r, path, len(segs) == 2)
	rec := &recorder{ResponseWriter: w}
	defer func() {
		mu.Lock()
		reqLog = append(reqLog, logEntry{r.Method, op, path, r.Header.Get("Range"), r.URL.RawQuery, rec.status})
		mu.Unlock()
	}()
	w = rec

	mu.Lock()
	lim := limits
	f := takeFault(op, path)
	mu.Unlock()
	if lim.LatencyMs > 0 {
		time.Sleep(time.Duration(lim.LatencyMs) * time.Millisecond)
	}
	if r.Header.Get("x-ms-version") == "" {
		fail(w, 400, "MissingRequiredHeader", "x-ms-version is required")
		return
	}
	if r.Header.Get("x-ms-date") == "" && r.Header.Get("Date") == "" {
		fail(w, 403, "AuthenticationFailed", "x-ms-date is required")
		return
	}
	if e := authorize(r); e != nil {
		fail(w, e.status, e.code, e.message)
		return
	}
	body, err := readBody(r, lim.BytesPerSec)
	if err != nil {
		return
	}
	if f != nil {
		switch f.Kind {
		case "status":
			if f.RetryAfter > 0 {
				w.Header().Set("Retry-After", strconv.Itoa(f.RetryAfter))
			}
			fail(w, f.Status, "InjectedFault", "injected fault")
			return
		case "slow":
			time.Sleep(time.Duration(f.DelayMs) * time.Millisecond)
		case "drop":
			if op != "read" {
				hijackClose(w)
				return
			}
		}
	}
	out := w
	var dst io.Writer = w
	if lim.BytesPerSec > 0 {
		dst = &slowWriter{w: w, bps: lim.BytesPerSec}
	}
	if e := handle(out, dst, r, op, fsName, path, q, body, f); e != nil {
		fail(w, e.status, e.code, e.message)
	}
}

func hijackClose(w http.ResponseWriter) {
	if rec, ok := w.(*recorder); ok {
		rec.status = -1
		w = rec.ResponseWriter
	}
	if hj, ok := w.(http.Hijacker); ok {
		if c, _, err := hj.Hijack(); err == nil {
			c.Close()
		}
	}
}

func operation(r *http.Request, path string, hasPath bool) string {
	q := r.URL.Query()
	switch r.Method {
	case "PUT":
		if !hasPath {
			return "createfs"
		}
		if r.Header.Get("x-ms-rename-source") != "" {
			return "rename"
		}
		return "create"
	case "GET":
		if !hasPath {
			return "list"
		}
		return "read"
	case "HEAD":
		return "props"
	case "DELETE":
		return "delete"
	case "PATCH":
		switch q.Get("action") {
		case "append":
			return "append"
		case "flush":
			return "flush"
		case "setProperties":
			return "setprops"
		}
	}
	return "unknown"
}

func clean(p string) string {
	return strings.Trim(p, "/")
}

func parent(p string) string {
	i := strings.LastIndex(p, "/")
	if i < 0 {
		return ""
	}
	return p[:i]
}

func httpDate(t time.Time) string { return t.UTC().Format(http.TimeFormat) }

func handle(w http.ResponseWriter, body io.Writer, r *http.Request, op, fsName, path string, q url.Values, reqBody []byte, f *fault) *svcError {
	mu.Lock()
	locked := true
	defer func() {
		if locked {
			mu.Unlock()
		}
	}()
	fs := systems[fsName]
	if op == "createfs" {
		if q.Get("resource") != "filesystem" {
			return &svcError{400, "InvalidQueryParameterValue", "resource"}
		}
		if fs != nil {
			return &svcError{409, "FilesystemAlreadyExists", "The specified filesystem already exists."}
		}
		systems[fsName] = map[string]*node{}
		w.WriteHeader(201)
		return nil
	}
	if fs == nil {
		return &svcError{404, "FilesystemNotFound", "The specified filesystem does not exist."}
	}
	now := time.Now()
	switch op {
	case "create":
		rt := q.Get("resource")
		if rt != "file" && rt != "directory" {
			return &svcError{400, "InvalidQueryParameterValue", "resource"}
		}
		if path == "" {
			return &svcError{400, "InvalidUri", "empty path"}
		}
		if n := fs[path]; n != nil && n.dir != (rt == "directory") {
			return &svcError{409, "PathConflict", "The specified path already exists with another type."}
		}
		makeParents(fs, path, now)
		if rt == "directory" {
			if fs[path] == nil {
				fs[path] = &node{dir: true, modified: now}
			}
		} else {
			fs[path] = &node{blocks: map[int64][]byte{}, modified: now}
		}
		w.WriteHeader(201)
	case "rename":
		src := r.Header.Get("x-ms-rename-source")
		s, err := url.QueryUnescape(src)
		if err != nil {
			return &svcError{400, "InvalidSourceUri", "rename source"}
		}
		parts := strings.SplitN(strings.TrimPrefix(s, "/"), "/", 2)
		if len(parts) != 2 || parts[0] != fsName {
			return &svcError{400, "InvalidSourceUri", "rename source"}
		}
		from := clean(parts[1])
		n := fs[from]
		if n == nil {
			return &svcError{404, "SourcePathNotFound", "The source path does not exist."}
		}
		if d := fs[path]; d != nil && d.dir {
			return &svcError{409, "PathConflict", "destination is a directory"}
		}
		makeParents(fs, path, now)
		for k, v := range fs {
			if k == from || strings.HasPrefix(k, from+"/") {
				delete(fs, k)
				fs[path+strings.TrimPrefix(k, from)] = v
			}
		}
		w.WriteHeader(201)
	case "list":
		if q.Get("resource") != "filesystem" {
			return &svcError{400, "InvalidQueryParameterValue", "resource"}
		}
		recursive := q.Get("recursive")
		if recursive != "true" && recursive != "false" {
			return &svcError{400, "InvalidQueryParameterValue", "recursive"}
		}
		dir := clean(q.Get("directory"))
		if dir != "" {
			if n := fs[dir]; n == nil {
				return &svcError{404, "PathNotFound", "The specified path does not exist."}
			} else if !n.dir {
				return &svcError{400, "InvalidResourceName", "not a directory"}
			}
		}
		var names []string
		for k := range fs {
			if dir != "" && !strings.HasPrefix(k, dir+"/") {
				continue
			}
			if recursive == "false" && parent(k) != dir {
				continue
			}
			names = append(names, k)
		}
		sort.Strings(names)
		page := 5000
		if m := q.Get("maxResults"); m != "" {
			page, _ = strconv.Atoi(m)
		}
		if f != nil && f.Kind == "page" && f.PageSize > 0 {
			page = f.PageSize
		}
		start := 0
		if c := q.Get("continuation"); c != "" {
			b, err := hex.DecodeString(c)
			if err != nil {
				return &svcError{400, "InvalidQueryParameterValue", "continuation"}
			}
			start = sort.SearchStrings(names, string(b))
		}
		end := start + page
		if end < len(names) {
			w.Header().Set("x-ms-continuation", hex.EncodeToString([]byte(names[end])))
		} else {
			end = len(names)
		}
		var paths []map[string]string
		for _, k := range names[start:end] {
			n := fs[k]
			e := map[string]string{"name": k, "lastModified": httpDate(n.modified), "eTag": etag(n),
				"contentLength": strconv.FormatInt(n.data.size, 10), "owner": "$superuser", "group": "$superuser",
				"permissions": "rwxr-x---"}
			if n.dir {
				e["isDirectory"] = "true"
			}
			paths = append(paths, e)
		}
		if paths == nil {
			paths = []map[string]string{}
		}
		b, _ := json.Marshal(map[string]interface{}{"paths": paths})
		w.Header().Set("Content-Type", "application/json;charset=utf-8")
		w.Header().Set("Content-Length", strconv.Itoa(len(b)))
		mu.Unlock()
		locked = false
		body.Write(b)
	case "props":
		n := fs[path]
		if n == nil {
			return &svcError{404, "PathNotFound", "The specified path does not exist."}
		}
		h := w.Header()
		h.Set("Content-Length", strconv.FormatInt(n.data.size, 10))
		h.Set("Last-Modified", httpDate(n.modified))
		h.Set("ETag", etag(n))
		if n.dir {
			h.Set("x-ms-resource-type", "directory")
		} else {
			h.Set("x-ms-resource-type", "file")
		}
		if n.props != "" {
			h.Set("x-ms-properties", n.props)
		}
		w.WriteHeader(200)
	case "read":
		n := fs[path]
		if n == nil {
			return &svcError{404, "PathNotFound", "The specified path does not exist."}
		}
		if n.dir {
			return &svcError{400, "UnsupportedHeader", "a directory cannot be read"}
		}
		size := n.data.size
		status := 200
		from, to := int64(0), size-1
		if rg := r.Header.Get("Range"); rg != "" {
			a, b, ok := parseRange(rg)
			if !ok {
				return &svcError{400, "InvalidRange", "bad range"}
			}
			if a >= size {
				w.Header().Set("Content-Range", fmt.Sprintf("bytes */%d", size))
				return &svcError{416, "InvalidRange", "The range specified is invalid for the current size of the resource."}
			}
			from = a
			if b >= 0 && b < to {
				to = b
			}
			status = 206
			w.Header().Set("Content-Range", fmt.Sprintf("bytes %d-%d/%d", from, to, size))
		}
		chunk := n.data.copyRange(from, to+1)
		mu.Unlock()
		locked = false
		if f != nil && f.Kind == "short" && len(chunk) > 1 {
			chunk = chunk[:len(chunk)/2]
		}
		w.Header().Set("Content-Type", "application/octet-stream")
		w.Header().Set("Last-Modified", httpDate(n.modified))
		w.Header().Set("x-ms-resource-type", "file")
		w.Header().Set("Content-Length", strconv.Itoa(len(chunk)))
		if f != nil && f.Kind == "drop" {
			w.WriteHeader(status)
			body.Write(chunk[:len(chunk)/2])
			if fl, ok := w.(http.Flusher); ok {
				fl.Flush()
			}
			hijackClose(w)
			return nil
		}
		w.WriteHeader(status)
		body.Write(chunk)
	case "delete":
		n := fs[path]
		if n == nil {
			return &svcError{404, "PathNotFound", "The specified path does not exist."}
		}
		recursive := q.Get("recursive") == "true"
		var under []string
		for k := range fs {
			if strings.HasPrefix(k, path+"/") {
				under = append(under, k)
			}
		}
		if n.dir && len(under) > 0 && !recursive {
			return &svcError{409, "DirectoryNotEmpty", "The recursive query parameter value must be true to delete a non-empty directory."}
		}
		for _, k := range under {
			delete(fs, k)
		}
		delete(fs, path)
		w.WriteHeader(200)
	case "append", "flush", "setprops":
		n := fs[path]
		if n == nil {
			return &svcError{404, "PathNotFound", "The specified path does not exist."}
		}
		if op == "setprops" {
			n.props = r.Header.Get("x-ms-properties")
			w.WriteHeader(200)
			return nil
		}
		if n.dir {
			return &svcError{400, "InvalidFlushOperation", "a directory"}
		}
		pos, err := strconv.ParseInt(q.Get("position"), 10, 64)
		if err != nil || pos < 0 {
			return &svcError{400, "InvalidQueryParameterValue", "position"}
		}
		if op == "append" {
			if int64(len(reqBody)) != r.ContentLength {
				return &svcError{400, "InvalidHeaderValue", "Content-Length"}
			}
			if pos < n.data.size {
				return &svcError{400, "InvalidFlushPosition", "The uploaded data is not contiguous or the position query parameter value is not equal to the length of the file after appending the uploaded data."}
			}
			if len(reqBody) > 0 {
				n.blocks[pos] = reqBody
			}
			w.WriteHeader(202)
			return nil
		}
		if len(reqBody) > 0 {
			return &svcError{400, "InvalidRequestContent", "a flush has no body"}
		}
		if pos < n.data.size {
			return &svcError{400, "InvalidFlushPosition", "The uploaded data is not contiguous or the position query parameter value is not equal to the length of the file after appending the uploaded data."}
		}
		// The appended blocks must cover [committed, pos) without a gap or an overlap.
		var used []int64
		cur := n.data.size
		for cur < pos {
			b, ok := n.blocks[cur]
			if !ok || cur+int64(len(b)) > pos {
				return &svcError{400, "InvalidFlushPosition", "The uploaded data is not contiguous or the position query parameter value is not equal to the length of the file after appending the uploaded data."}
			}
			used = append(used, cur)
			cur += int64(len(b))
		}
		for _, u := range used {
			n.data.add(n.blocks[u])
		}
		for _, u := range used {
			delete(n.blocks, u)
		}
		if q.Get("retainuncommitteddata") != "true" {
			n.blocks = map[int64][]byte{}
		} else {
			for k := range n.blocks {
				if k < pos {
					delete(n.blocks, k)
				}
			}
		}
		n.modified = now
		w.Header().Set("ETag", etag(n))
		w.WriteHeader(200)
	default:
		return &svcError{400, "UnsupportedHttpVerb", "unsupported request"}
	}
	return nil
}

func makeParents(fs map[string]*node, path string, now time.Time) {
	for p := parent(path); p != ""; p = parent(p) {
		if fs[p] == nil {
			fs[p] = &node{dir: true, modified: now}
		}
	}
}

func etag(n *node) string {
	return fmt.Sprintf("\"0x%X\"", n.modified.UnixNano()+n.data.size)
}

func parseRange(h string) (int64, int64, bool) {
	if !strings.HasPrefix(h, "bytes=") {
		return 0, 0, false
	}
	ab := strings.SplitN(strings.TrimPrefix(h, "bytes="), "-", 2)
	if len(ab) != 2 {
		return 0, 0, false
	}
	a, err := strconv.ParseInt(ab[0], 10, 64)
	if err != nil || a < 0 {
		return 0, 0, false
	}
	if ab[1] == "" {
		return a, -1, true
	}
	b, err := strconv.ParseInt(ab[1], 10, 64)
	if err != nil || b < a {
		return 0, 0, false
	}
	return a, b, true
}
