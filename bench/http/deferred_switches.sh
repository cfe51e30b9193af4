#!/usr/bin/env bash
# Thread wake-ups and CPU per request of deferred answers: context switches of the server's
# threads (voluntary and involuntary, summed over /proc/<pid>/task/*) and the server's CPU time
# per request under wrk, for GET /deferred (answer finished by one completion thread) against
# GET /json (answered in the handler) of the same server in the same run. SERVER= picks
# another build of the server.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SERVER=${SERVER:-"$BUILD_DIR/bench/http/kova_bench_http_server"}
DUR=${DUR:-5}
CONNS=${CONNS:-8}
tmp=$(mktemp -d)
spid=
cleanup() { [ -n "$spid" ] && kill "$spid" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

"$SERVER" > "$tmp/port" & spid=$!
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(cat "$tmp/port")

switches() {
  cat /proc/$spid/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'
}
# The process's user and system time in clock ticks.
cputicks() { awk '{print $14 + $15}' /proc/$spid/stat; }
measure() {
  curl -s "http://127.0.0.1:$port/$1" > /dev/null  # warm
  local before after cpu0 cpu1 out reqs rps
  before=$(switches)
  cpu0=$(cputicks)
  out=$(wrk -t"$(( CONNS < 2 ? 1 : 2 ))" -c"$CONNS" -d"${DUR}s" "http://127.0.0.1:$port/$1")
  after=$(switches)
  cpu1=$(cputicks)
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  echo "$reqs $((after - before)) $((cpu1 - cpu0)) $rps"
}
read -r jr js jc jrps < <(measure json)
read -r dr ds dc drps < <(measure deferred)
python3 - "$(getconf CLK_TCK)" "$jr" "$js" "$jc" "$jrps" "$dr" "$ds" "$dc" "$drps" <<'PY'
import sys
tck, jr, js, jc, jrps, dr, ds, dc, drps = map(float, sys.argv[1:])
us = lambda c, r: c / tck * 1e6 / r
print(f"per request: json {js/jr:.3f} switches, {us(jc, jr):.1f} us CPU ({jrps:.0f} req/s); "
      f"deferred {ds/dr:.3f} switches, {us(dc, dr):.1f} us CPU ({drps:.0f} req/s); "
      f"ratio deferred/json: switches {(ds/dr)/(js/jr):.2f}, CPU {us(dc, dr)/us(jc, jr):.2f}")
PY
