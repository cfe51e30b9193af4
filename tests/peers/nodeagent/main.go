// Command nodeagent is a simulated node agent: it speaks to the controller only through the
// task queue over HTTP, as a node's agent does. It asks "cmd" for start requests with its
// query, takes the requests addressed to its own queue, posts its replies, progress and
// reports to "controller" and its unregistering to "node-unregister".
//
// Standard input takes commands, one per line: "stop <vm>" (the machine stops), "release"
// (send the held start responses), "resend" (send every start response again), "resume"
// (go on with a paused transfer), "exit" (unregister and end), "crash" (end at once). Standard output gets one JSON line per
// machine started or ended and per fault switched.
//
// -queue takes several controllers' queue APIs, comma-separated: the process speaks to the
// first and moves on to the next when a call cannot reach it (as nodes behind a balancer
// move to a controller that is up).
//
// Each feature lives in a file of its own: instances.go (start and terminate), reports.go
// (status reports); handlers of further request types register in handlers from their own
// file's init.
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"encoding/base64"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"kova/peers/records"
)

// handlers maps a request's type name (as %T prints it, without package) to its handler on
// the node's own queue. The handler answers whether the request is done (else released).
var handlers = map[string]func(a *agent, t records.Task) bool{}

// resumed gets one value per "resume" command, for the transfers paused by a switch.
var resumed = make(chan struct{}, 16)

// hung is set once a switch made the agent hang: it takes no further request.
var hung atomic.Bool

// queueBases are the controllers' queue APIs of -queue, shared by every node of the process;
// cur indexes the one in use.
type queueBases struct {
	list []string
	cur  atomic.Int32
}

func (q *queueBases) get() (int32, string) {
	i := q.cur.Load()
	return i, q.list[int(i)%len(q.list)]
}

// failed moves on from the base at index i, once however many calls failed on it.
func (q *queueBases) failed(i int32) {
	if len(q.list) > 1 {
		q.cur.CompareAndSwap(i, i+1)
	}
}

type agent struct {
	base     *queueBases // the queue APIs, e.g. http://127.0.0.1:8080/queue
	web      string      // the controller's root, where PKGPath is downloaded from
	node     string
	groups   []string
	usb      []string
	prefer   []string
	client   *http.Client
	interval time.Duration
	opts     options

	mu    sync.Mutex
	vms   map[string]*machine // by VM id
	held  []records.Task      // start responses held back
	sent  []records.Task      // start responses sent (for "resend")
	taken int                 // start requests taken
	quit  chan struct{}

	// The node's side of its configuration (under mu).
	config       records.NodeConfig
	agentVersion string
	reply        string // "ok", "fail" or "silent"
	muted        bool
	seq          uint64 // node reports sent (under sendMu)
	// sendMu orders a report against a reply that changes what reports carry: a report taken
	// before the change is posted before the reply.
	sendMu sync.Mutex
}

var outMu sync.Mutex

type options struct {
	pullSteps     int
	startDelay    time.Duration
	duplicate     bool
	hold          bool
	failStart     bool
	failText      string
	exitAfter     int  // end the process after taking this many start requests, before answering
	noStatus      bool // send no periodic reports
	reserveFor    time.Duration
	noVMInfo      bool
	verboseEvents bool
	noStarts      bool // do not ask "cmd" for start requests
}

func main() {
	t := &agent{}
	var groups, usb, prefer, queues string
	var nodes, configVersion int
	flag.StringVar(&queues, "queue", "", "base URL of the queue API (…/queue); several comma-separated, used in turn")
	flag.StringVar(&t.web, "controller", "", "the controller's root URL for downloads (default: -queue without /queue)")
	flag.StringVar(&t.node, "node", "node-1", "node identifier (the prefix of the identifiers with -nodes)")
	flag.IntVar(&nodes, "nodes", 0, "run this many nodes, <node>-0 to <node>-N-1")
	flag.StringVar(&groups, "groups", "", "comma-separated node group identifiers")
	flag.StringVar(&usb, "usb", "", "comma-separated USB device names")
	flag.StringVar(&prefer, "prefer", "", "comma-separated preferred templates")
	flag.DurationVar(&t.interval, "interval", 2*time.Second, "status report interval")
	flag.IntVar(&configVersion, "config-version", 0, "configuration version reported until a request changes it")
	flag.StringVar(&t.agentVersion, "agent-version", "", "agent version reported until an upgrade changes it")
	flag.StringVar(&t.reply, "reply", "ok", "answer configuration and upgrade requests: ok, fail or silent")
	flag.IntVar(&t.opts.pullSteps, "pull-steps", 1, "progress reports per start")
	flag.DurationVar(&t.opts.startDelay, "start-delay", 0, "time a start takes")
	flag.BoolVar(&t.opts.duplicate, "duplicate", false, "send every start response twice")
	flag.BoolVar(&t.opts.hold, "hold", false, "hold start responses until \"release\"")
	flag.BoolVar(&t.opts.failStart, "fail-start", false, "answer every start with a failure")
	flag.StringVar(&t.opts.failText, "fail-text", "simulated start failure", "error text of a failed start (empty: none)")
	flag.IntVar(&t.opts.exitAfter, "exit-after", 0, "exit after taking this many start requests, before answering")
	flag.BoolVar(&t.opts.noStatus, "no-status", false, "send no periodic reports")
	flag.BoolVar(&t.opts.noStarts, "no-starts", false, "do not ask for start requests")
	flag.DurationVar(&t.opts.reserveFor, "reserve", 60*time.Second, "reservation of a taken request")
	flag.BoolVar(&t.opts.noVMInfo, "no-vminfo", false, "send successful start responses without VM description")
	flag.Parse()
	if queues == "" {
		fmt.Fprintln(os.Stderr, "nodeagent: -queue is required")
		os.Exit(2)
	}
	t.base = &queueBases{list: split(queues)}
	if t.web == "" {
		t.web = strings.TrimSuffix(t.base.list[0], "/queue")
	}
	if t.reply != "ok" && t.reply != "fail" && t.reply != "silent" {
		fmt.Fprintln(os.Stderr, "nodeagent: -reply is ok, fail or silent")
		os.Exit(2)
	}
	t.config.Version = configVersion
	t.groups = split(groups)
	t.usb = split(usb)
	t.prefer = split(prefer)
	records.RegisterGobNames()
	// One client for every node of the process, keeping a connection per waiting call.
	client := &http.Client{Timeout: 60 * time.Second,
		Transport: &http.Transport{MaxIdleConns: 0, MaxIdleConnsPerHost: 4 * (nodes + 1), IdleConnTimeout: time.Minute}}

	ids := []string{t.node}
	if nodes > 0 {
		ids = ids[:0]
		for i := 0; i < nodes; i++ {
			ids = append(ids, fmt.Sprintf("%s-%d", t.node, i))
		}
	}
	var agents []*agent
	for _, id := range ids {
		a := &agent{base: t.base, web: t.web, node: id, groups: t.groups, usb: t.usb, prefer: t.prefer,
			client: client, interval: t.interval, opts: t.opts, vms: map[string]*machine{},
			quit: make(chan struct{}), config: t.config, agentVersion: t.agentVersion, reply: t.reply}
		agents = append(agents, a)
		if !a.opts.noStarts {
			go a.pollStarts()
		}
		go a.pollOwnQueue()
		if !a.opts.noStatus {
			// Many nodes of one process spread their reports over the interval.
			var offset time.Duration
			if len(ids) > 1 {
				offset = a.interval * time.Duration(len(agents)-1) / time.Duration(len(ids))
			}
			go a.reportLoop(offset)
		}
		a.emit(map[string]interface{}{"event": "ready", "node": a.node})
	}
	fanOut(os.Stdin, agents)
}

func split(s string) []string {
	if s == "" {
		return []string{}
	}
	return strings.Split(s, ",")
}

// commands reads standard input until it ends (which ends the agent like "exit").
func (a *agent) commands(in io.Reader) {
	sc := bufio.NewScanner(in)
	for sc.Scan() {
		f := strings.Fields(sc.Text())
		if len(f) == 0 {
			continue
		}
		switch f[0] {
		case "reply":
			if len(f) > 1 {
				a.mu.Lock()
				a.reply = f[1]
				a.mu.Unlock()
				a.emit(map[string]interface{}{"event": "reply", "node": a.node, "reply": f[1]})
			}
		case "mute", "unmute":
			// Under sendMu: no report is on its way once muted, and seq is the last one sent.
			a.sendMu.Lock()
			a.mu.Lock()
			a.muted = f[0] == "mute"
			a.mu.Unlock()
			seq := a.seq
			a.sendMu.Unlock()
			a.emit(map[string]interface{}{"event": f[0] + "d", "node": a.node, "seq": seq})
		case "stop":
			if len(f) > 1 {
				a.stopVM(f[1])
			}
		case "release":
			a.releaseHeld()
		case "resend":
			a.resend()
		case "resume":
			resumed <- struct{}{}
		case "crash":
			os.Exit(3)
		case "exit":
			a.leave()
			return
		}
	}
	a.leave()
}

// fanOut hands every line of standard input to each node's own command reader and, at its
// end, ends them all and waits until every node has left.
func fanOut(in io.Reader, agents []*agent) {
	if len(agents) == 1 {
		agents[0].commands(in)
		return
	}
	var wg sync.WaitGroup
	writers := make([]*io.PipeWriter, 0, len(agents))
	for _, a := range agents {
		r, w := io.Pipe()
		writers = append(writers, w)
		wg.Add(1)
		go func(a *agent) {
			defer wg.Done()
			a.commands(r)
			io.Copy(io.Discard, r)
		}(a)
	}
	sc := bufio.NewScanner(in)
	for sc.Scan() {
		line := append(sc.Bytes(), '\n')
		for _, w := range writers {
			w.Write(line)
		}
	}
	for _, w := range writers {
		w.Close()
	}
	wg.Wait()
}

func (a *agent) leave() {
	close(a.quit)
	a.post("node-unregister", &records.NodeUnregister{HasRequestId: header(), NodeId: a.node})
	a.emit(map[string]interface{}{"event": "unregistered", "node": a.node})
}

func (a *agent) stopping() bool {
	select {
	case <-a.quit:
		return true
	default:
		return false
	}
}

// emit writes one JSON line to standard output.
func (a *agent) emit(v map[string]interface{}) {
	b, _ := json.Marshal(v)
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(b, '\n'))
}

func newID() string {
	var b [16]byte
	rand.Read(b[:])
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	h := hex.EncodeToString(b[:])
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:]
}

func header() records.HasRequestId {
	return records.HasRequestId{RequestId: newID(), Timestamp: time.Now().Unix()}
}

// ---- the queue API

type envelope struct {
	Status  string          `json:"status"`
	Message string          `json:"message"`
	Body    json.RawMessage `json:"body"`
}

type taskResponse struct {
	Task string `json:"task"`
	ID   string `json:"id"`
}

func (a *agent) call(method, path string, body interface{}) (*envelope, error) {
	b, err := json.Marshal(body)
	if err != nil {
		return nil, err
	}
	i, base := a.base.get()
	req, err := http.NewRequest(method, base+path, bytes.NewReader(b))
	if err != nil {
		return nil, err
	}
	req.Header.Set("Content-Type", "application/json")
	resp, err := a.client.Do(req)
	if err != nil {
		a.base.failed(i)
		return nil, err
	}
	defer resp.Body.Close()
	data, err := io.ReadAll(resp.Body)
	if err != nil {
		return nil, err
	}
	var env envelope
	if err := json.Unmarshal(data, &env); err != nil {
		return nil, fmt.Errorf("%s %s: status %d, body %q", method, path, resp.StatusCode, data)
	}
	if resp.StatusCode != 200 || env.Status != "OK" {
		return &env, fmt.Errorf("%s %s: status %d, %s %s", method, path, resp.StatusCode, env.Status, env.Message)
	}
	return &env, nil
}

func encodeTask(t records.Task) (string, error) {
	var b bytes.Buffer
	if err := gob.NewEncoder(&b).Encode(&t); err != nil {
		return "", err
	}
	return base64.StdEncoding.EncodeToString(b.Bytes()), nil
}

func decodeTask(text string) (records.Task, error) {
	raw, err := base64.StdEncoding.DecodeString(text)
	if err != nil {
		return nil, err
	}
	var t records.Task
	err = gob.NewDecoder(bytes.NewReader(raw)).Decode(&t)
	return t, err
}

// post puts a record on a queue, retrying while the controller does not answer (a controller
// that restarts gets it later).
func (a *agent) post(queue string, t records.Task) {
	text, err := encodeTask(t)
	if err != nil {
		fmt.Fprintln(os.Stderr, "nodeagent: encode:", err)
		return
	}
	for i := 0; ; i++ {
		_, err = a.call("POST", "/v1/"+queue+"/task", map[string]interface{}{"task": text, "ttl": 0})
		if err == nil {
			return
		}
		if i%50 == 0 {
			fmt.Fprintln(os.Stderr, "nodeagent: post:", err)
		}
		time.Sleep(200 * time.Millisecond)
	}
}

// taken decodes a task answer; nil when the queue had nothing.
func taken(env *envelope) (records.Task, string, error) {
	var tr taskResponse
	if err := json.Unmarshal(env.Body, &tr); err != nil {
		return nil, "", err
	}
	if tr.Task == "" {
		return nil, "", nil
	}
	t, err := decodeTask(tr.Task)
	return t, tr.ID, err
}

func (a *agent) done(queue, id string) {
	if _, err := a.call("DELETE", "/v1/"+queue, map[string]string{"id": id}); err != nil {
		fmt.Fprintln(os.Stderr, "nodeagent: done:", err)
	}
}

func (a *agent) release(queue, id string) {
	if _, err := a.call("DELETE", "/v1/"+queue+"/task", map[string]string{"id": id}); err != nil {
		fmt.Fprintln(os.Stderr, "nodeagent: release:", err)
	}
}

// pollStarts long-polls "cmd" with the node's query, as nodes ask for start requests.
func (a *agent) pollStarts() {
	q := records.QueueQuery{Groups: a.groups, Prefer: a.prefer, USBDevices: a.usb, NodeID: a.node,
		ReserveTimeout: a.opts.reserveFor}
	for !a.stopping() {
		env, err := a.call("GET", "/v1/cmd/task", q)
		if err != nil {
			fmt.Fprintln(os.Stderr, "nodeagent: query:", err)
			time.Sleep(200 * time.Millisecond)
			continue
		}
		t, id, err := taken(env)
		if err != nil {
			fmt.Fprintln(os.Stderr, "nodeagent: task:", err)
			continue
		}
		if t == nil {
			continue
		}
		req, ok := t.(*records.StartVmRequest)
		if !ok {
			fmt.Fprintf(os.Stderr, "nodeagent: unexpected %T on cmd\n", t)
			a.done("cmd", id)
			continue
		}
		a.mu.Lock()
		a.taken++
		n := a.taken
		a.mu.Unlock()
		if a.opts.exitAfter > 0 && n >= a.opts.exitAfter {
			a.emit(map[string]interface{}{"event": "exiting", "request": req.RequestId})
			os.Exit(4)
		}
		go func() {
			a.start(req)
			a.done("cmd", id)
		}()
	}
}

// pollOwnQueue reserves the requests addressed to this node.
func (a *agent) pollOwnQueue() {
	for !a.stopping() {
		env, err := a.call("POST", "/v1/"+a.node, map[string]interface{}{"timeout": int64(a.opts.reserveFor)})
		if err != nil {
			fmt.Fprintln(os.Stderr, "nodeagent: reserve:", err)
			time.Sleep(200 * time.Millisecond)
			continue
		}
		t, id, err := taken(env)
		if err != nil || t == nil || hung.Load() {
			continue
		}
		name := fmt.Sprintf("%T", t)
		name = name[strings.LastIndex(name, ".")+1:]
		h, ok := handlers[name]
		if !ok {
			fmt.Fprintf(os.Stderr, "nodeagent: no handler for %s, done\n", name)
			a.done(a.node, id)
			continue
		}
		go func() {
			if h(a, t) {
				a.done(a.node, id)
			} else {
				a.release(a.node, id)
			}
		}()
	}
}
