// Reference peer for Go's text forms: reads one JSON request per line on standard input and
// writes one answer line per request: "ok:" or "err:" followed by the hex of the bytes that
// Go's fmt, strconv, path and time packages produce.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"path"
	"strconv"
	"time"
)

type arg struct {
	T    string   `json:"t"`
	V    string   `json:"v"`
	List []arg    `json:"list"`
	Keys []string `json:"keys"`
}

// Rec mirrors the record of the C++ test (fields in the same order).
type Inner struct {
	A bool
	N float64
}

type Rec struct {
	Name  string
	Size  int64
	Tags  []string
	Meta  map[string]string
	Inner Inner
	Ptr   *Inner
	D     time.Duration
}

type request struct {
	Op     string `json:"op"`
	Format string `json:"format"` // hex
	Args   []arg  `json:"args"`
	S      string `json:"s"` // hex
	N      int64  `json:"n"`
	Off    int    `json:"off"`
	UTC    bool   `json:"utc"`
	Nsec   int64  `json:"nsec"`
	Base   int    `json:"base"` // parseint, parseuint: 0 when absent
	Bits   int    `json:"bits"` // parseint, parseuint: 0 (64) when absent
}

func unhex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func value(a arg) interface{} {
	v := unhex(a.V)
	switch a.T {
	case "nil":
		return nil
	case "int":
		n, _ := strconv.ParseInt(v, 10, 64)
		return int(n)
	case "int8":
		n, _ := strconv.ParseInt(v, 10, 8)
		return int8(n)
	case "int64":
		n, _ := strconv.ParseInt(v, 10, 64)
		return n
	case "int32":
		n, _ := strconv.ParseInt(v, 10, 32)
		return int32(n)
	case "uint8":
		n, _ := strconv.ParseUint(v, 10, 8)
		return uint8(n)
	case "uint32":
		n, _ := strconv.ParseUint(v, 10, 32)
		return uint32(n)
	case "uint64":
		n, _ := strconv.ParseUint(v, 10, 64)
		return n
	case "float64":
		f, _ := strconv.ParseFloat(v, 64)
		return f
	case "float32":
		f, _ := strconv.ParseFloat(v, 32)
		return float32(f)
	case "bool":
		return v == "true"
	case "string":
		return v
	case "bytes":
		return []byte(v)
	case "duration":
		n, _ := strconv.ParseInt(v, 10, 64)
		return time.Duration(n)
	case "error":
		return errors.New(v)
	case "time":
		t, err := time.Parse(time.RFC3339Nano, v)
		if err != nil {
			panic(err)
		}
		return t
	case "rec":
		var r Rec
		if err := json.Unmarshal([]byte(v), &r); err != nil {
			panic(err)
		}
		return r
	case "[]int":
		out := []int{}
		for _, e := range a.List {
			out = append(out, value(e).(int))
		}
		return out
	case "[]string":
		out := []string{}
		for _, e := range a.List {
			out = append(out, value(e).(string))
		}
		return out
	case "[]float64":
		out := []float64{}
		for _, e := range a.List {
			out = append(out, value(e).(float64))
		}
		return out
	case "[]interface {}":
		out := []interface{}{}
		for _, e := range a.List {
			out = append(out, value(e))
		}
		return out
	case "map[string]int":
		out := map[string]int{}
		for i, e := range a.List {
			out[unhex(a.Keys[i])] = value(e).(int)
		}
		return out
	case "map[string]interface {}":
		out := map[string]interface{}{}
		for i, e := range a.List {
			out[unhex(a.Keys[i])] = value(e)
		}
		return out
	}
	panic("unknown type " + a.T)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		var r request
		if err := json.Unmarshal(in.Bytes(), &r); err != nil {
			panic(err)
		}
		var res string
		var err error
		s := unhex(r.S)
		switch r.Op {
		case "sprintf":
			args := make([]interface{}, len(r.Args))
			for i, a := range r.Args {
				args[i] = value(a)
			}
			res = fmt.Sprintf(unhex(r.Format), args...)
		case "sprint":
			args := make([]interface{}, len(r.Args))
			for i, a := range r.Args {
				args[i] = value(a)
			}
			res = fmt.Sprint(args...)
		case "sprintln":
			args := make([]interface{}, len(r.Args))
			for i, a := range r.Args {
				args[i] = value(a)
			}
			res = fmt.Sprintln(args...)
		case "durstring":
			res = time.Duration(r.N).String()
		case "parsedur":
			var d time.Duration
			d, err = time.ParseDuration(s)
			res = strconv.FormatInt(int64(d), 10)
		case "parseint":
			var n int64
			n, err = strconv.ParseInt(s, r.Base, r.Bits)
			res = strconv.FormatInt(n, 10)
		case "atoi":
			var n int
			n, err = strconv.Atoi(s)
			res = strconv.Itoa(n)
		case "parseuint":
			var n uint64
			n, err = strconv.ParseUint(s, r.Base, r.Bits)
			res = strconv.FormatUint(n, 10)
		case "parsefloat":
			var f float64
			f, err = strconv.ParseFloat(s, 64)
			res = strconv.FormatFloat(f, 'g', -1, 64)
		case "parsebool":
			var b bool
			b, err = strconv.ParseBool(s)
			res = strconv.FormatBool(b)
		case "pathclean":
			res = path.Clean(s)
		case "quote":
			res = strconv.Quote(s)
		case "parsetime":
			var t time.Time
			t, err = time.Parse(time.RFC3339, s)
			res = t.Format(time.RFC3339Nano) + " " + strconv.FormatInt(t.Unix(), 10)
		case "formattime":
			t := time.Unix(r.N, r.Nsec)
			if r.UTC {
				t = t.UTC()
			} else {
				t = t.In(time.FixedZone("", r.Off))
			}
			res = t.Format(time.RFC3339Nano)
		default:
			panic("unknown op " + r.Op)
		}
		if err != nil {
			fmt.Fprintf(out, "err:%s\n", hex.EncodeToString([]byte(err.Error())))
		} else {
			fmt.Fprintf(out, "ok:%s\n", hex.EncodeToString([]byte(res)))
		}
	}
}
