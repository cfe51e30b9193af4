#!/usr/bin/env bash
# HTTP/2 figures, each against a reference measured in the same run with h2load, in alternating
# rounds: small JSON answers over TLS with 100 streams over 10 connections against nginx with
# http2 on the same certificate and suites; and, on our server, the same route over HTTP/2 against
# HTTP/1.1 keep-alive with as many connections as HTTP/2 has streams.
# Everything runs on 127.0.0.1 with free ports; every process started here is stopped.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SERVER="$BUILD_DIR/bench/tls/kova_bench_tls_server"
DUR=${DUR:-3}
ROUNDS=${ROUNDS:-5}
ulimit -n 65536 || true
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
printf '{"status":"OK","message":"running"}\n' > "$tmp/json"

# Our server with SetTLS's default settings (TLS 1.2 and 1.3, HTTP/2 offered).
"$SERVER" "$tmp/cert.pem" "$tmp/key.pem" > "$tmp/port" 2>"$tmp/ours.err" & pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/port" ] && tail -1 "$tmp/port" | grep -qE '^[0-9]+$' && break; sleep 0.1; done
port=$(tail -1 "$tmp/port")

nport=$(freeport)
mkdir -p "$tmp/nginx"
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
    listen 127.0.0.1:$nport ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    http2_max_concurrent_streams 250;
    keepalive_requests 100000000;
    # The same answer as ours, from memory.
    location = /json { return 200 '{"status":"OK","message":"running"}\n'; }
  }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" & pids+=($!)
for _ in $(seq 50); do curl -sk -o /dev/null "https://127.0.0.1:$nport/json" && break; sleep 0.1; done

# Both answer the same bytes, over HTTP/2.
for p in "$port" "$nport"; do
  curl -sk --http2 -o "$tmp/got" "https://127.0.0.1:$p/json"
  cmp -s "$tmp/got" "$tmp/json" || { echo "port $p answers $(cat "$tmp/got") instead of $(cat "$tmp/json")" >&2; exit 1; }
done

# And they negotiate the same protocol version and suite.
suite() { h2load -n1 "https://127.0.0.1:$1/json" 2>&1 | grep -E '^(TLS Protocol|Cipher|Application protocol):' | tr '\n' ' '; }
ours_suite=$(suite "$port"); nginx_suite=$(suite "$nport")
[ "$ours_suite" = "$nginx_suite" ] || { echo "suites differ: ours $ours_suite, nginx $nginx_suite" >&2; exit 1; }
echo "both: $ours_suite" >&2

# Requests per second of one h2load run: h2load-args... url
rps() {
  local out
  out=$(h2load -D "$DUR" --warm-up-time=500ms "$@" 2>&1)
  if ! grep -q '^requests: .* [1-9][0-9]* succeeded' <<<"$out"; then echo "h2load failed: $out" >&2; echo 0; return; fi
  awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i=="req/s,") print $(i-1)}' <<<"$out"
}

# A round's ratio is the first figure over the mean of the reference runs just before and after
# it, so a change in the machine's load during the run affects both sides alike; the median of
# the rounds' ratios is reported.
rounds() {  # label "ours-args" "reference-args"
  local label=$1 ours_args=$2 ref_args=$3 prev cur ours ratios=()
  # shellcheck disable=SC2086
  prev=$(rps $ref_args)
  for _ in $(seq "$ROUNDS"); do
    # shellcheck disable=SC2086
    ours=$(rps $ours_args)
    # shellcheck disable=SC2086
    cur=$(rps $ref_args)
    ratios+=("$(python3 -c "print(round($ours*2/max($prev+$cur,1e-9),2))")")
    echo "  $label: $ours against $prev / $cur" >&2
    prev=$cur
  done
  echo "$label: ratios ${ratios[*]}, median ratio $(python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "${ratios[@]}")"
}

rounds "h2 json requests/s, kova over nginx (10 connections x 10 streams)" \
  "-c10 -m10 -t4 https://127.0.0.1:$port/json" "-c10 -m10 -t4 https://127.0.0.1:$nport/json"
rounds "kova json requests/s, h2 (10 x 10 streams) over HTTP/1.1 keep-alive (100 connections)" \
  "-c10 -m10 -t4 https://127.0.0.1:$port/json" "--h1 -c100 -t4 https://127.0.0.1:$port/json"
