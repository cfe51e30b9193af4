// Go reference peer for the key records: the hand/shake key store's AuthKey (an RSA public key
// whose modulus is a big integer) and the APIKey, in the record encoding (gob) and in JSON
// (the registry's key files).
//
// The first line is "expect <decimal modulus>"; then lines "<kind> <text>" (authkey|apikey:
// standard base64 of a gob stream; authkeyjson|apikeyjson: a JSON text) are checked against
// the expected values, each answered "check <kind> ok" or "check <kind> FAIL: ...". Last it
// prints its own encodings of the expected values as "<kind> <text>" lines.
package main

import (
	"bufio"
	"bytes"
	"crypto/rsa"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"math/big"
	"os"
	"reflect"
	"strings"
	"time"

	"kova/peers/records"
)

var modulus = new(big.Int)

func expectedAuthKey() records.AuthKey {
	return records.AuthKey{
		Id:        "key-1",
		PublicKey: &rsa.PublicKey{N: modulus, E: 65537},
		Created:   time.Date(2026, 12, 17, 8, 30, 15, 123456789, time.FixedZone("", 2*3600)),
		Expires:   time.Date(2027, 1, 17, 8, 30, 15, 5, time.FixedZone("", 2*3600)),
	}
}

func expectedAPIKey() records.APIKey {
	return records.APIKey{
		Id:         "key-1",
		Groups:     []string{"ops", "dev"},
		Expiration: time.Date(2027, 1, 17, 8, 30, 15, 5, time.FixedZone("", -3*3600)),
		Created:    time.Date(2026, 12, 17, 8, 30, 15, 123456789, time.FixedZone("", -3*3600)),
	}
}

func sameAuthKey(a, b records.AuthKey) bool {
	return a.Id == b.Id && a.PublicKey != nil && b.PublicKey != nil && a.PublicKey.N.Cmp(b.PublicKey.N) == 0 &&
		a.PublicKey.E == b.PublicKey.E && a.Created.Equal(b.Created) && a.Expires.Equal(b.Expires)
}

func sameAPIKey(a, b records.APIKey) bool {
	return a.Id == b.Id && reflect.DeepEqual(a.Groups, b.Groups) && a.Expiration.Equal(b.Expiration) &&
		a.Created.Equal(b.Created)
}

func fromGob(text string, v any) error {
	raw, err := base64.StdEncoding.DecodeString(text)
	if err != nil {
		return err
	}
	return gob.NewDecoder(bytes.NewReader(raw)).Decode(v)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		kind, text, _ := strings.Cut(in.Text(), " ")
		var err error
		switch kind {
		case "expect":
			if _, ok := modulus.SetString(text, 10); !ok {
				panic("bad modulus " + text)
			}
			continue
		case "authkey", "authkeyjson":
			var k records.AuthKey
			if kind == "authkey" {
				err = fromGob(text, &k)
			} else {
				err = json.Unmarshal([]byte(text), &k)
			}
			if err == nil && !sameAuthKey(k, expectedAuthKey()) {
				err = fmt.Errorf("got %+v", k)
			}
		case "apikey", "apikeyjson":
			var k records.APIKey
			if kind == "apikey" {
				err = fromGob(text, &k)
			} else {
				err = json.Unmarshal([]byte(text), &k)
			}
			if err == nil && !sameAPIKey(k, expectedAPIKey()) {
				err = fmt.Errorf("got %+v", k)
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
	for _, v := range []struct {
		kind string
		val  any
	}{{"authkey", expectedAuthKey()}, {"apikey", expectedAPIKey()}} {
		var buf bytes.Buffer
		if err := gob.NewEncoder(&buf).Encode(v.val); err != nil {
			panic(err)
		}
		fmt.Printf("%s %s\n", v.kind, base64.StdEncoding.EncodeToString(buf.Bytes()))
		j, _ := json.Marshal(v.val)
		fmt.Printf("%sjson %s\n", v.kind, j)
	}
}
