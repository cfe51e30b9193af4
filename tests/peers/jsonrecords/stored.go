package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
	"strings"

	"kova/peers/records"
)

func gobDecode(b64 string, v interface{}) error {
	data, err := base64.StdEncoding.DecodeString(b64)
	if err != nil {
		return err
	}
	return gob.NewDecoder(bytes.NewReader(data)).Decode(v)
}

// storedView turns one input line into the JSON the REST API shows for stored records:
//
//	dist <request> <entry>...   the distribution view built from the request record and the
//	                            node entries (entries without node are left out)
//	save <status>               a save-image status record
//
// Each record is the base64 text of a value as the controller stores it.
func storedView(line string) (interface{}, error) {
	f := strings.Fields(line)
	if len(f) < 2 {
		return nil, fmt.Errorf("short line")
	}
	switch f[0] {
	case "dist":
		var v records.TemplateDistributionStatus
		if err := gobDecode(f[1], &v.Request); err != nil {
			return nil, err
		}
		v.DistributeNodeStatus = map[string]records.DistributeTemplateNodeStatus{}
		for _, e := range f[2:] {
			var n records.DistributeTemplateNodeStatus
			if err := gobDecode(e, &n); err != nil {
				return nil, err
			}
			if n.NodeID != "" {
				v.DistributeNodeStatus[n.NodeID] = n
			}
		}
		return v, nil
	case "save":
		var v records.SaveImageStatus
		if err := gobDecode(f[1], &v); err != nil {
			return nil, err
		}
		return v, nil
	}
	return nil, fmt.Errorf("unknown kind %q", f[0])
}

// runStored answers each input line with the JSON of its view, or "error: " and the decoder's
// error.
func runStored() {
	records.RegisterGobNames()
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 16<<20)
	for in.Scan() {
		v, err := storedView(in.Text())
		if err == nil {
			var b []byte
			b, err = json.Marshal(v)
			if err == nil {
				fmt.Println(string(b))
				continue
			}
		}
		fmt.Println("error: " + err.Error())
	}
}
