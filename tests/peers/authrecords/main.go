// Go reference peer for the stored records of the authentication: a session (time with a
// zone offset and nanoseconds, hash bytes, user) and a permission group, in the record
// encoding (gob) and in JSON (the registry's session files).
//
// It reads lines "<kind> <text>" written by the controller (kind session|group: standard
// base64 of a gob stream; sessionjson: a JSON text), checks each against the expected value
// and prints "check <kind> ok" or "check <kind> FAIL: ...", then prints its own encodings of
// the expected values as "<kind> <text>" lines.
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
	"reflect"
	"strings"
	"time"

	"kova/peers/records"
)

func expectedSession() records.Session {
	return records.Session{
		Expiration:  time.Date(2026, 12, 17, 8, 30, 15, 123456789, time.FixedZone("", 2*3600)),
		Id:          "4b2d6c2e-8f1a-4c3b-9d5e-6f7a8b9c0d1e",
		HashedToken: []byte("$2a$04$\x00\xff\x10hash-bytes"),
		User:        records.User{Name: "key-1", Groups: []string{"ops", "dev"}},
	}
}

func expectedGroup() records.Group {
	return records.Group{Name: "qa", Permissions: []string{"list_vms", "start_vm"}}
}

func sameSession(a, b records.Session) bool {
	_, ao := a.Expiration.Zone()
	_, bo := b.Expiration.Zone()
	return a.Expiration.Equal(b.Expiration) && ao == bo && a.Id == b.Id && bytes.Equal(a.HashedToken, b.HashedToken) &&
		reflect.DeepEqual(a.User.Groups, b.User.Groups) && a.User.Name == b.User.Name
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		kind, text, _ := strings.Cut(in.Text(), " ")
		var err error
		switch kind {
		case "session":
			var s records.Session
			var raw []byte
			if raw, err = base64.StdEncoding.DecodeString(text); err == nil {
				if err = gob.NewDecoder(bytes.NewReader(raw)).Decode(&s); err == nil && !sameSession(s, expectedSession()) {
					err = fmt.Errorf("got %+v", s)
				}
			}
		case "group":
			var g records.Group
			var raw []byte
			if raw, err = base64.StdEncoding.DecodeString(text); err == nil {
				if err = gob.NewDecoder(bytes.NewReader(raw)).Decode(&g); err == nil && !reflect.DeepEqual(g, expectedGroup()) {
					err = fmt.Errorf("got %+v", g)
				}
			}
		case "sessionjson":
			var s records.Session
			if err = json.Unmarshal([]byte(text), &s); err == nil && !sameSession(s, expectedSession()) {
				err = fmt.Errorf("got %+v", s)
			}
		default:
			continue
		}
		if err != nil {
			fmt.Printf("check %s FAIL: %v\n", kind, err)
		} else {
			fmt.Printf("check %s ok\n", kind)
		}
	}
	var buf bytes.Buffer
	if err := gob.NewEncoder(&buf).Encode(expectedSession()); err != nil {
		panic(err)
	}
	fmt.Printf("session %s\n", base64.StdEncoding.EncodeToString(buf.Bytes()))
	buf.Reset()
	if err := gob.NewEncoder(&buf).Encode(expectedGroup()); err != nil {
		panic(err)
	}
	fmt.Printf("group %s\n", base64.StdEncoding.EncodeToString(buf.Bytes()))
	j, _ := json.Marshal(expectedSession())
	fmt.Printf("sessionjson %s\n", j)
}
