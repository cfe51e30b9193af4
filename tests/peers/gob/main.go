// Go reference peer for the record encoding. It encodes and decodes the shared records (package
// records) under the 31 registered names, and:
//
//	gen DIR [CASE...]
//	           writes one payload per case of the table (or per named case) to DIR/<case>.b64
//	check DIR  decodes DIR/<case>.b64 (written by the controller) and compares each with the
//	           table; prints "ok <case>" or "FAIL <case>: ..." and exits 1 on any failure
//	bench N ROUNDS CASE
//	           times ROUNDS rounds of N fresh-stream encodes and N decodes of one benchmark
//	           record, after one untimed round, and prints "bytes <case> <base64 of one
//	           encode>" and "<encode|decode> <case> <median ns per op> <min> <max>"
//
// Go numbers the types of a process in the order it first meets them, so a payload has the
// type ids of a fresh stream's writer only when it is the process's first: gen of one case
// and bench run alone write exactly those bytes.
//
// Task cases travel as the queue's payload text (a Task interface value); record cases as
// the data-access object stores values (the record itself), both in standard base64.
package main

import (
	"bytes"
	"encoding/base64"
	"encoding/gob"
	"fmt"
	"os"
	"path/filepath"
	"reflect"
	"sort"
	"strconv"
	"syscall"
	"time"

	"kova/peers/records"
)

func encodeTask(t records.Task) ([]byte, error) {
	var b bytes.Buffer
	err := gob.NewEncoder(&b).Encode(&t)
	return b.Bytes(), err
}

func decodeTask(data []byte) (records.Task, error) {
	var t records.Task
	err := gob.NewDecoder(bytes.NewReader(data)).Decode(&t)
	return t, err
}

func encodeRecord(v interface{}) ([]byte, error) {
	var b bytes.Buffer
	err := gob.NewEncoder(&b).Encode(v)
	return b.Bytes(), err
}

func decodeRecord(data []byte, v interface{}) error {
	return gob.NewDecoder(bytes.NewReader(data)).Decode(v)
}

func payload(c Case) ([]byte, error) {
	if c.Task != nil {
		return encodeTask(c.Task)
	}
	return encodeRecord(c.Record)
}

// sameTime: the same instant, and the same zone (UTC, or the same fixed offset).
func sameTime(a, b time.Time) bool {
	_, oa := a.Zone()
	_, ob := b.Zone()
	return a.Equal(b) && oa == ob && (a.Location() == time.UTC) == (b.Location() == time.UTC)
}

func compare(c Case, got interface{}) string {
	want := c.want()
	if gi, ok := got.(*records.Instance); ok {
		wi := want.(*records.Instance)
		if !sameTime(gi.Ts, wi.Ts) || !sameTime(gi.CrTime, wi.CrTime) {
			return fmt.Sprintf("times differ: got %v %v, want %v %v", gi.Ts, gi.CrTime, wi.Ts, wi.CrTime)
		}
		g, w := *gi, *wi
		g.Ts, g.CrTime, w.Ts, w.CrTime = time.Time{}, time.Time{}, time.Time{}, time.Time{}
		got, want = &g, &w
	}
	if !reflect.DeepEqual(got, want) {
		return fmt.Sprintf("got %#v, want %#v", got, want)
	}
	return ""
}

func main() {
	records.RegisterGobNames()
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: peer gen DIR [CASE...] | check DIR | bench N ROUNDS CASE")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "gen":
		for _, c := range cases() {
			if len(os.Args) > 3 && !contains(os.Args[3:], c.Name) {
				continue
			}
			data, err := payload(c)
			if err != nil {
				fmt.Fprintf(os.Stderr, "%s: %v\n", c.Name, err)
				os.Exit(1)
			}
			text := base64.StdEncoding.EncodeToString(data)
			if err := os.WriteFile(filepath.Join(os.Args[2], c.Name+".b64"), []byte(text+"\n"), 0o644); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
		}
	case "check":
		failed := false
		for _, c := range cases() {
			text, err := os.ReadFile(filepath.Join(os.Args[2], c.Name+".b64"))
			if err != nil {
				fmt.Printf("FAIL %s: %v\n", c.Name, err)
				failed = true
				continue
			}
			data, err := base64.StdEncoding.DecodeString(string(bytes.TrimSpace(text)))
			if err != nil {
				fmt.Printf("FAIL %s: %v\n", c.Name, err)
				failed = true
				continue
			}
			var got interface{}
			if c.Task != nil {
				t, err := decodeTask(data)
				if err != nil {
					fmt.Printf("FAIL %s: %v\n", c.Name, err)
					failed = true
					continue
				}
				got = t
			} else {
				v := reflect.New(reflect.TypeOf(c.Record).Elem()).Interface()
				if err := decodeRecord(data, v); err != nil {
					fmt.Printf("FAIL %s: %v\n", c.Name, err)
					failed = true
					continue
				}
				got = v
			}
			if d := compare(c, got); d != "" {
				fmt.Printf("FAIL %s: %s\n", c.Name, d)
				failed = true
				continue
			}
			fmt.Printf("ok %s\n", c.Name)
		}
		if failed {
			os.Exit(1)
		}
	case "bench":
		if len(os.Args) != 5 {
			fmt.Fprintln(os.Stderr, "usage: peer bench N ROUNDS CASE")
			os.Exit(2)
		}
		n, _ := strconv.Atoi(os.Args[2])
		rounds, _ := strconv.Atoi(os.Args[3])
		for _, c := range benchCases() {
			if c.Name == os.Args[4] {
				bench(c, n, rounds)
				return
			}
		}
		fmt.Fprintf(os.Stderr, "no benchmark case %s\n", os.Args[4])
		os.Exit(2)
	}
}

func contains(list []string, s string) bool {
	for _, x := range list {
		if x == s {
			return true
		}
	}
	return false
}

// cpuTime is the process's user and system time: it counts the garbage collector's work on
// any thread, and not the time the process waits for a core on a shared machine.
func cpuTime() time.Duration {
	var ru syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &ru); err != nil {
		panic(err)
	}
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano())
}

// stats is the median, the least and the most of per-round figures.
func stats(v []int64) (int64, int64, int64) {
	sort.Slice(v, func(i, j int) bool { return v[i] < v[j] })
	return v[len(v)/2], v[0], v[len(v)-1]
}

func bench(c Case, n, rounds int) {
	data, err := payload(c)
	if err != nil {
		panic(err)
	}
	decode := func() {
		if c.Task != nil {
			if _, err := decodeTask(data); err != nil {
				panic(err)
			}
		} else {
			v := reflect.New(reflect.TypeOf(c.Record).Elem()).Interface()
			if err := decodeRecord(data, v); err != nil {
				panic(err)
			}
		}
	}
	var enc, dec []int64
	for r := -1; r < rounds; r++ { // round -1 warms up and is not counted
		start := cpuTime()
		for i := 0; i < n; i++ {
			if _, err := payload(c); err != nil {
				panic(err)
			}
		}
		e := cpuTime() - start
		start = cpuTime()
		for i := 0; i < n; i++ {
			decode()
		}
		d := cpuTime() - start
		if r >= 0 {
			enc = append(enc, e.Nanoseconds()/int64(n))
			dec = append(dec, d.Nanoseconds()/int64(n))
		}
	}
	fmt.Printf("bytes %s %s\n", c.Name, base64.StdEncoding.EncodeToString(data))
	m, lo, hi := stats(enc)
	fmt.Printf("encode %s %d %d %d\n", c.Name, m, lo, hi)
	m, lo, hi = stats(dec)
	fmt.Printf("decode %s %d %d %d\n", c.Name, m, lo, hi)
}
