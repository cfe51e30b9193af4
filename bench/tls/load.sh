#!/usr/bin/env bash
# TLS figures against nginx with the same certificate, versions and suites, measured in the
# same run with wrk, in alternating rounds: new TLS handshakes per second (one request per connection) and
# requests per second over TLS keep-alive connections. Two settings: TLS 1.2 with
# ECDHE-RSA-AES128-GCM-SHA256, and TLS 1.3 with the library's suites.
# Everything runs on 127.0.0.1 with free ports; every process started here is stopped.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SERVER="$BUILD_DIR/bench/tls/kova_bench_tls_server"
DUR=${DUR:-3}
ulimit -n 65536 || true
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
printf '{"status":"OK","message":"running"}\n' > "$tmp/json"

start_ours() {  # max-version suites
  "$SERVER" "$tmp/cert.pem" "$tmp/key.pem" "$@" > "$tmp/port" 2>"$tmp/ours.err" & pids+=($!)
  ourpid=$!
  for _ in $(seq 50); do [ -s "$tmp/port" ] && tail -1 "$tmp/port" | grep -qE '^[0-9]+$' && break; sleep 0.1; done
  port=$(tail -1 "$tmp/port")
}
start_nginx() {  # protocols ciphers
  nport=$(freeport)
  mkdir -p "$tmp/nginx" "$tmp/www"
  cp "$tmp/json" "$tmp/www/json"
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
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols $1;
    ssl_ciphers $2;
    ssl_prefer_server_ciphers on;
    root $tmp/www;
  }
}
CONF
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" & pids+=($!)
  ngpid=$!
  sleep 0.5
}
rps() { wrk "$@" | awk '/Requests\/sec/ {print $2}'; }

# Each figure is taken in ROUNDS alternating rounds (nginx, ours, nginx, ours, ..., nginx); a
# round's ratio is our figure over the mean of the nginx runs just before and after it, so a
# change in the machine's load during the run affects both sides alike. The median of the
# rounds' ratios is reported.
ROUNDS=${ROUNDS:-5}
rounds() {  # label wrk-args...
  local label=$1; shift
  local prev cur ours ratios=()
  prev=$(rps "$@" "https://127.0.0.1:$nport/json")
  for _ in $(seq "$ROUNDS"); do
    ours=$(rps "$@" "https://127.0.0.1:$port/json")
    cur=$(rps "$@" "https://127.0.0.1:$nport/json")
    ratios+=("$(python3 -c "print(round($ours*2/($prev+$cur),2))")")
    echo "  $label: kova $ours, nginx $prev / $cur" >&2
    prev=$cur
  done
  echo "$label: ratios ${ratios[*]}, median ratio $(python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "${ratios[@]}")"
}

measure() {  # label
  rounds "$1 handshakes/s" -t4 -c32 -d"${DUR}s" -H 'Connection: close'
  rounds "$1 keep-alive requests/s" -t4 -c64 -d"${DUR}s"
}

start_ours tls_1.2 tls_ecdhe_rsa_with_aes_128_gcm_sha256
start_nginx TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256
measure "TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256"
kill "$ourpid" "$ngpid" 2>/dev/null || true; wait "$ourpid" "$ngpid" 2>/dev/null || true

start_ours
start_nginx "TLSv1.2 TLSv1.3" DEFAULT
measure "TLS 1.3"
