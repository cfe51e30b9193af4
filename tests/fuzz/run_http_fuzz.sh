#!/usr/bin/env bash
# Builds the request-framing libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, any finding fatal): the request parser and the HTTP server it
# drives over loopback connections. Seeds it with ordinary and hostile requests and runs it for
# a bounded time. Usage: run_http_fuzz.sh SOURCE_DIR OUT_DIR [SECONDS]
# A finding fails the test; the input that caused it is kept in OUT_DIR/artifacts.
set -euo pipefail
src=$1
out=$2
seconds=${3:-20}
cxx=${KOVA_FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "$cxx not found (scripts/install-deps installs clang)"; exit 1; }

sources=(
  src/platform/httpserver/header.cpp src/platform/httpserver/url.cpp src/platform/httpserver/request.cpp
  src/platform/httpserver/util.cpp src/platform/httpserver/pool.cpp src/platform/httpserver/server.cpp
  src/platform/httpserver/conn.cpp src/platform/httpserver/h2_tls.cpp src/platform/httpserver/h2_conn.cpp
  src/platform/httpserver/h2_stream.cpp src/platform/paths/paths.cpp
  tests/fuzz/http_fuzz.cpp
)
# NDEBUG as in the shipped build: Beast 1.74's chunk-header parser asserts n >= 5 when a final
# chunk's CRLFs arrive one byte per read, a case its release code handles correctly.
# Line tables only: a finding's report still names file and line in every frame, and the build,
# most of this test's time, takes a quarter less CPU than with full debug information.
flags=(-std=c++2b -O1 -gline-tables-only -DNDEBUG -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -I"$src/tests/fuzz/compat" -I"$src/src")
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

mkdir -p "$out/obj" "$out/artifacts"
objs=()
pids=()
for s in "${sources[@]}"; do
  o="$out/obj/$(echo "$s" | tr / _).o"
  objs+=("$o")
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$src/$s" -o "$o" &
  pids+=($!)
  if [ "${#pids[@]}" -ge 2 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
"$cxx" -fsanitize=fuzzer,address,undefined "${objs[@]}" -lnghttp2 -lssl -lcrypto -lpthread -o "$out/http_fuzz"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
seed() { printf '%b' "$2" > "$corpus/$1"; }
seed get 'GET /x HTTP/1.1\r\nHost: a\r\n\r\n'
seed get10 'GET /x HTTP/1.0\r\n\r\n'
seed pipelined 'GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n'
seed post 'POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello'
seed chunked 'POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\n'
seed small-over 'POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n'"$(printf 'x%.0s' $(seq 128))"'\r\n0\r\n\r\n'
seed continue 'POST /later HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc'
seed te-gzip 'POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n'
seed te-fold 'POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n'
seed cl-te 'POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'
seed deferred 'GET /later HTTP/1.1\r\nHost: a\r\n\r\nGET /later HTTP/1.1\r\nHost: a\r\n\r\n'
# Inputs that once failed a run, kept as they were found.
cp "$src"/tests/fuzz/http_seeds/* "$corpus/"
"$out/http_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -detect_leaks=0 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$corpus"
