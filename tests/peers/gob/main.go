// Go reference peer for the record encoding. It encodes and decodes the shared records (package
// records) under the 31 registered names, and:
//
//	gen DIR    writes one payload per case of the table to DIR/<case>.b64
//	check DIR  decodes DIR/<case>.b64 (written by the controller) and compares each with the
//	           table; prints "ok <case>" or "FAIL <case>: ..." and exits 1 on any failure
//	bench N    times N fresh-stream encodes and decodes of the benchmark records and prints
//	           "<encode|decode> <case> <ns per op>"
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
	"strconv"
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
		fmt.Fprintln(os.Stderr, "usage: peer gen|check DIR | bench N")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "gen":
		for _, c := range cases() {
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
		n, _ := strconv.Atoi(os.Args[2])
		bench(n)
	}
}

func bench(n int) {
	for _, c := range benchCases() {
		data, err := payload(c)
		if err != nil {
			panic(err)
		}
		start := time.Now()
		for i := 0; i < n; i++ {
			if _, err := payload(c); err != nil {
				panic(err)
			}
		}
		enc := time.Since(start)
		start = time.Now()
		for i := 0; i < n; i++ {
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
		dec := time.Since(start)
		fmt.Printf("encode %s %d\n", c.Name, enc.Nanoseconds()/int64(n))
		fmt.Printf("decode %s %d\n", c.Name, dec.Nanoseconds()/int64(n))
	}
}
