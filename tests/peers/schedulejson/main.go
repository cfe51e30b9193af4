// Reference peer: writes the scheduler's records with Go's json.Encoder, as stored.
//
// Reads tab-separated lines and writes each record's encoding (one line each):
//
//	job  <function> <run_every ns> <last_run> <success 0|1> <error> <result time>
//	run  <function> <last_updated>
//
// where a time is "zero" or "<unix ns>@<zone offset in seconds>" ("utc" for UTC).
package main

import (
	"bufio"
	"encoding/json"
	"os"
	"strconv"
	"strings"
	"time"

	"kova/peers/records"
)

func parseTime(s string) time.Time {
	if s == "zero" {
		return time.Time{}
	}
	parts := strings.SplitN(s, "@", 2)
	ns, _ := strconv.ParseInt(parts[0], 10, 64)
	t := time.Unix(0, ns)
	if parts[1] == "utc" {
		return t.UTC()
	}
	off, _ := strconv.Atoi(parts[1])
	return t.In(time.FixedZone("", off))
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	enc := json.NewEncoder(os.Stdout)
	for in.Scan() {
		f := strings.Split(in.Text(), "\t")
		switch f[0] {
		case "job":
			every, _ := strconv.ParseInt(f[2], 10, 64)
			enc.Encode(records.Job{Function: f[1], RunEvery: time.Duration(every), LastRun: parseTime(f[3]),
				LastResult: records.RunResult{Success: f[4] == "1", Error: f[5], Time: parseTime(f[6])}})
		case "run":
			enc.Encode(records.Run{Function: f[1], LastUpdated: parseTime(f[2])})
		}
	}
}
