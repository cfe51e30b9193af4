#!/usr/bin/env bash
# Two controllers on a three-member etcd cluster on loopback, each given all three endpoints,
# with a fleet of simulated nodes (the Go node agent of tests/peers) reporting to them, half to
# each. Mid-run the member that leads is killed (SIGKILL) and, some seconds later, started
# again on its data. Printed every 10 seconds: the "controller" queue's backlog (ready and
# reserved reports) and the node records written in that window; at the end, whether every node's
# record was written again after the restart, and the controllers' error lines.
#
# Usage: bench/controller/cluster_run.sh [nodes (default 400)] [report interval (default 5s)]
#                                        [seconds (default 90)]
# Needs a build (scripts/build) and the node agent (built here into the build tree if absent).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd)
nodes=${1:-400}
interval=${2:-5s}
secs=${3:-90}
ctl=$BUILD_DIR/src/controllermain/kova-controller
agent=$BUILD_DIR/go/bin/nodeagent
if [ ! -x "$agent" ]; then
  mkdir -p "$BUILD_DIR/go/bin"
  (cd tests/peers && GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOCACHE="$BUILD_DIR/go/cache" \
    GOPATH="$BUILD_DIR/go/path" HOME="$BUILD_DIR/go" go build -o "$agent" ./nodeagent)
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

declare -a cp pp mpid
for i in 0 1 2; do cp[$i]=$(port); pp[$i]=$(port); done
cluster="m0=http://127.0.0.1:${pp[0]},m1=http://127.0.0.1:${pp[1]},m2=http://127.0.0.1:${pp[2]}"
eps="127.0.0.1:${cp[0]},127.0.0.1:${cp[1]},127.0.0.1:${cp[2]}"
member() {  # index, initial cluster state
  local i=$1
  etcd --name "m$i" --data-dir "$work/m$i" \
    --listen-client-urls "http://127.0.0.1:${cp[$i]}" --advertise-client-urls "http://127.0.0.1:${cp[$i]}" \
    --listen-peer-urls "http://127.0.0.1:${pp[$i]}" --initial-advertise-peer-urls "http://127.0.0.1:${pp[$i]}" \
    --initial-cluster "$cluster" --initial-cluster-state "$2" --initial-cluster-token kova-bench \
    >>"$work/m$i.log" 2>&1 &
  mpid[$i]=$!
  pids+=($!)
}
for i in 0 1 2; do member $i new; done
ctlq() { ETCDCTL_API=3 etcdctl --endpoints="$eps" --command-timeout=5s "$@"; }
for _ in $(seq 100); do ctlq endpoint health >/dev/null 2>&1 && break; sleep 0.2; done

declare -a hp cpid
for c in 0 1; do
  hp[$c]=$(port)
  "$ctl" -listen_addr="127.0.0.1:${hp[$c]}" -allow-empty-registry -logtostderr -etcd-endpoints="$eps" \
    >"$work/c$c.log" 2>&1 &
  cpid[$c]=$!
  pids+=($!)
done
# CPU seconds (user and system) the two controllers have used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ t += $14 + $15 } END { print t / hz }' /proc/"${cpid[0]}"/stat /proc/"${cpid[1]}"/stat; }
for c in 0 1; do
  for _ in $(seq 150); do curl -s -o /dev/null "http://127.0.0.1:${hp[$c]}/" && break; sleep 0.2; done
done
half=$((nodes / 2))
# The agents leave when their standard input ends: it stays open (a pipe this script holds).
mkfifo "$work/in"
exec 3<>"$work/in"
for c in 0 1; do
  "$agent" -queue "http://127.0.0.1:${hp[$c]}/queue" -node "n$c" -nodes "$half" -interval "$interval" -no-starts \
    <"$work/in" >"$work/a$c.log" 2>&1 &
  pids+=($!)
done

# The members' ids and which one leads, from the members themselves.
leader() {
  ctlq endpoint status -w json 2>/dev/null | python3 -c '
import json, sys
for s in json.load(sys.stdin):
    if s["Status"]["header"]["member_id"] == s["Status"]["leader"]:
        print(s["Endpoint"]); break'
}
count() { ctlq get --prefix "$1" --keys-only 2>/dev/null | grep -c . || true; }
revision() { ctlq get nodes/ -w json 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["header"]["revision"])'; }
# The node records written since the store revision given, and the store's revision now.
written() {
  ctlq get --prefix nodes/ -w json 2>/dev/null | python3 -c "
import json, sys
r = json.load(sys.stdin)
print(sum(1 for kv in r.get('kvs', []) if kv['mod_revision'] > $1), r['header']['revision'])"
}

echo "nodes $nodes, one report every $interval each, two controllers, etcd members on $eps"
start=$(date +%s)
cpu0=$(cpu)
killed_at=$((secs / 3))
restart_at=$((secs / 3 + 15))
restarted_rev=0
read -r _ last_rev < <(written 0)
total=0
down=-1
while true; do
  sleep 10
  t=$(( $(date +%s) - start ))
  if [ "$down" -lt 0 ] && [ "$t" -ge "$killed_at" ]; then
    ep=$(leader)
    for i in 0 1 2; do [ "127.0.0.1:${cp[$i]}" = "$ep" ] && down=$i; done
    if [ "$down" -ge 0 ]; then
      { kill -9 "${mpid[$down]}"; wait "${mpid[$down]}"; } 2>/dev/null || true
      echo "t=${t}s: killed the leading member m$down ($ep)"
    fi
  elif [ "$down" -ge 0 ] && [ "$restarted_rev" = 0 ] && [ "$t" -ge "$restart_at" ]; then
    member "$down" existing
    restarted_rev=$(revision)
    echo "t=${t}s: started m$down again (store revision $restarted_rev)"
  fi
  read -r n rev < <(written "$last_rev")
  now=$(date +%s.%N)
  printf 't=%3ss  backlog: %5s ready %4s reserved  nodes written in the window %4s (%5.1f/s)  leader %s\n' "$t" \
    "$(count queue/controller/ready/)" "$(count queue/controller/reserved/)" "$n" \
    "$(awk -v n="$n" -v a="$now" -v b="${last_t:-$start}" 'BEGIN { print n / (a - b) }')" "$(leader)"
  last_t=$now
  last_rev=$rev
  total=$((total + n))
  [ "$t" -ge "$secs" ] && break
done
# A node written twice in one window counts once: the CPU per write is at most this.
awk -v c="$(cpu)" -v c0="$cpu0" -v n="$total" \
  'BEGIN { printf "controllers CPU per node record written: at most %.2f ms (%d writes counted)\n", n ? 1000 * (c - c0) / n : 0, n }'
# Every node written again after the restart?
ctlq get --prefix nodes/ -w json 2>/dev/null | python3 -c "
import json, sys
kvs = json.load(sys.stdin).get('kvs', [])
after = sum(1 for kv in kvs if kv['mod_revision'] > $restarted_rev)
print('node records: %d of $nodes; written after the restart: %d' % (len(kvs), after))"
for c in 0 1; do
  echo "controller $c: $(grep -c '^E' "$work/c$c.log" || true) error lines; last ones:"
  grep '^E' "$work/c$c.log" | tail -3 | cut -c1-200 || true
done
