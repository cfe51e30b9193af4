#!/usr/bin/env bash
# Whole-process figures of the built-in registry, each against a reference measured in the
# same run, in alternating rounds, median ratios:
#   1. a 1 GiB image downloaded with curl over HTTP/1.1 from /download/, one client and four
#      at once, against nginx serving the same file (plain HTTP, then TLS with the same
#      certificate on both);
#   2. a 2 GiB push with curl -F against dd bs=1M copying the same file onto the same file
#      system.
# Everything runs on 127.0.0.1 with free ports; every process started here is stopped.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SERVER="$BUILD_DIR/tests/registry/http_interface/registry_server_main"
ROUNDS=${ROUNDS:-3}
SIZE_MB=${SIZE_MB:-1024}
PUSH_MB=${PUSH_MB:-2048}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kova-registry-bench-XXXXXX")
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# Certificate shared by both servers.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null

# Starts a registry; its public port goes to the variable named first. Not run in a command
# substitution: the started process must be recorded in this shell's pids for the cleanup.
start_registry() {  # variable, base, extra options...
  local var=$1 base=$2; shift 2
  "$SERVER" "$base" 127.0.0.1:0 127.0.0.1:0 "$@" > "$base.ports" 2> "$base.log" & pids+=($!)
  for _ in $(seq 100); do [ -s "$base.ports" ] && break; sleep 0.1; done
  printf -v "$var" '%s' "$(awk '{print $2}' "$base.ports")"
}

mkdir -p "$tmp/plain/images_dir" "$tmp/tls"
head -c $((SIZE_MB << 20)) /dev/urandom > "$tmp/plain/images_dir/big.img"
chmod -R a+rX "$tmp/plain"
mkdir -p "$tmp/tls/images_dir"
ln "$tmp/plain/images_dir/big.img" "$tmp/tls/images_dir/big.img"
start_registry rport "$tmp/plain"
start_registry tport "$tmp/tls" cert="$tmp/cert.pem" key="$tmp/key.pem"

nport=$(freeport); nsport=$(freeport)
mkdir -p "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off; sendfile on;
  client_body_temp_path $tmp/nginx; proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  server { listen 127.0.0.1:$nport; location /download/images_dir/ { alias $tmp/plain/images_dir/; } }
  server { listen 127.0.0.1:$nsport ssl; ssl_certificate $tmp/cert.pem; ssl_certificate_key $tmp/key.pem;
           ssl_protocols TLSv1.2 TLSv1.3;
           location /download/images_dir/ { alias $tmp/plain/images_dir/; } }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" & pids+=($!)
sleep 0.5

# Seconds for n parallel downloads of the file (each must arrive whole); a subshell, so that
# its wait does not wait for the servers.
fetch() {
  local url=$1 n=$2
  ( start=$(date +%s.%N)
    for i in $(seq "$n"); do curl -sk --http1.1 -o /dev/null -w '%{size_download}\n' "$url" > "$tmp/size.$i" & done
    wait
    end=$(date +%s.%N)
    for i in $(seq "$n"); do [ "$(cat "$tmp/size.$i")" = $((SIZE_MB << 20)) ] || { echo "short download from $url: $(cat "$tmp/size.$i")" >&2; exit 1; }; done
    python3 -c "print($end - $start)" )
}

# MODES: the download modes to run ("plain tls" by default; empty runs only the push).
for mode in ${MODES-plain tls}; do
  if [ $mode = plain ]; then ours="http://127.0.0.1:$rport"; theirs="http://127.0.0.1:$nport"
  else ours="https://127.0.0.1:$tport"; theirs="https://127.0.0.1:$nsport"
    # The same certificate and the suite each server settles on with curl's OpenSSL.
    for p in "$tport" "$nsport"; do
      echo "  tls on $p: $(openssl s_client -connect 127.0.0.1:$p </dev/null 2>/dev/null | grep -m1 -o 'TLSv[0-9.]*, Cipher is .*')"
    done
  fi
  for n in 1 4; do
    ratios=()
    for r in $(seq "$ROUNDS"); do
      # Alternating order, so neither server always meets the other's leftovers.
      if [ $((r % 2)) = 1 ]; then
        t_ref=$(fetch "$theirs/download/images_dir/big.img" "$n")
        t_ours=$(fetch "$ours/download/images_dir/big.img" "$n")
      else
        t_ours=$(fetch "$ours/download/images_dir/big.img" "$n")
        t_ref=$(fetch "$theirs/download/images_dir/big.img" "$n")
      fi
      ratios+=("$(python3 -c "print($t_ref / $t_ours)")")
      mb=$(python3 -c "print(round($n * $SIZE_MB / $t_ours))"); nmb=$(python3 -c "print(round($n * $SIZE_MB / $t_ref))")
      echo "  round $r $mode x$n: registry $mb MB/s, nginx $nmb MB/s"
    done
    echo "download ${SIZE_MB} MiB $mode x$n clients: median ratio $(median "${ratios[@]}") vs nginx"
  done
done

# Push: curl -F into the registry against dd onto the same file system.
rm -f "$tmp/plain/images_dir/big.img" "$tmp/tls/images_dir/big.img"
head -c $((PUSH_MB << 20)) /dev/urandom > "$tmp/push.img"
printf 'name: bench\n' > "$tmp/config.yaml"
ratios=()
push_dd() {
  sync; s=$(date +%s.%N); dd if="$tmp/push.img" of="$tmp/plain/dd.img" bs=1M status=none; e=$(date +%s.%N)
  t_ref=$(python3 -c "print($e - $s)"); rm -f "$tmp/plain/dd.img"
}
push_ours() {  # round
  sync; s=$(date +%s.%N)
  code=$(curl -s -o /dev/null -w '%{http_code}' -F "vm_files=@$tmp/config.yaml" -F "image_files=@$tmp/push.img" \
    "http://127.0.0.1:$rport/registry/vm?id=bench$1")
  e=$(date +%s.%N)
  [ "$code" = 200 ] || { echo "push failed: $code" >&2; exit 1; }
  t_ours=$(python3 -c "print($e - $s)")
  curl -s -o /dev/null -X DELETE "http://127.0.0.1:$rport/registry/vm?id=bench$1"
}
# Alternating order; each measurement starts with no dirty pages left by the one before.
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then push_dd; push_ours "$r"; else push_ours "$r"; push_dd; fi
  ratios+=("$(python3 -c "print($t_ref / $t_ours)")")
  echo "  round $r push: registry $(python3 -c "print(round($PUSH_MB / $t_ours))") MB/s, dd $(python3 -c "print(round($PUSH_MB / $t_ref))") MB/s"
done
echo "push ${PUSH_MB} MiB: median ratio $(median "${ratios[@]}") vs dd bs=1M"
