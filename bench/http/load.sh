#!/usr/bin/env bash
# Whole-process HTTP figures, each against a reference measured in the same run:
#   1. small JSON answers through router and chain vs nginx serving the same bytes (wrk);
#   2. resident memory per idle keep-alive connection (10,000 connections);
#   3. p99 latency of short requests while 2,000 requests are blocked in a handler;
#   4. thread switches and CPU per deferred answer against a plain answer (deferred_switches.sh).
# Everything runs on 127.0.0.1 with free ports; every process started here is stopped.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SERVER="$BUILD_DIR/bench/http/kova_bench_http_server"
DUR=${DUR:-5}
ulimit -n 65536 || true
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$SERVER" > "$tmp/port" & pids+=($!); spid=$!
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(cat "$tmp/port")

# nginx with the same body as a static file.
nport=$(freeport)
mkdir -p "$tmp/www" "$tmp/nginx"
printf '{"status":"OK","message":"running"}\n' > "$tmp/www/json"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx; proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  default_type application/json;
  server { listen 127.0.0.1:$nport; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" & pids+=($!)
sleep 0.5

rps() { wrk -t4 -c64 -d"${DUR}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rps "http://127.0.0.1:$port/json")
theirs=$(rps "http://127.0.0.1:$nport/json")
echo "json requests/s: kova $ours, nginx $theirs, ratio $(python3 -c "print(round($ours/$theirs,2))")"

rss() { awk '/VmRSS/ {print $2}' /proc/$spid/status; }
before=$(rss)
python3 - "$port" 10000 > "$tmp/idle.out" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /json HTTP/1.1\r\nHost: a\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(4096)
print("ready", flush=True)
time.sleep(8)
PY
ipid=$!; pids+=($ipid)
for _ in $(seq 200); do grep -q ready "$tmp/idle.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
after=$(rss)
echo "idle keep-alive: 10000 connections, RSS ${before} kB -> ${after} kB, $(python3 -c "print(round(($after-$before)*1024/10000))") bytes per connection, handler threads $(ls /proc/$spid/task | wc -l) tasks in process"
wait $ipid || true

base_p99=$(wrk -t2 -c16 -d"${DUR}s" --latency "http://127.0.0.1:$port/json" | awk '/ 99%/ {print $2}')
python3 - "$port" 2000 > "$tmp/block.out" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /block?s=10 HTTP/1.1\r\nHost: a\r\n\r\n")
    conns.append(s)
print("sent", flush=True)
time.sleep(11)
PY
bpid=$!; pids+=($bpid)
for _ in $(seq 100); do grep -q sent "$tmp/block.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
blocked_p99=$(wrk -t2 -c16 -d"${DUR}s" --latency "http://127.0.0.1:$port/json" | awk '/ 99%/ {print $2}')
echo "short-request p99: ${base_p99} alone, ${blocked_p99} with 2000 requests blocked in handlers ($(ls /proc/$spid/task | wc -l) threads)"
wait $bpid || true

DUR=$DUR bench/http/deferred_switches.sh
