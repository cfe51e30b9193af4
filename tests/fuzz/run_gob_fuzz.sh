#!/usr/bin/env bash
# Builds the gob decoder's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, any finding fatal), seeds it with the Go-made golden payloads
# and runs it for a bounded time. Usage: run_gob_fuzz.sh SOURCE_DIR OUT_DIR [SECONDS]
# A finding fails the test; the input that caused it is kept in OUT_DIR/artifacts.
set -euo pipefail
src=$1
out=$2
seconds=${3:-20}
cxx=${KOVA_FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "$cxx not found (scripts/install-deps installs clang)"; exit 1; }

# The decoder and everything the records' tables link against.
sources=(
  src/platform/gob/decoder.cpp src/platform/gob/decoder_types.cpp src/platform/gob/decoder_values.cpp
  src/platform/gob/decoder_skip.cpp src/platform/gob/decoder_prefix.cpp
  src/platform/gob/encoder.cpp src/platform/gob/registry.cpp
  src/platform/reflect/reflect.cpp src/platform/gotime/gotime.cpp src/platform/gofmt/gofmt.cpp
  src/platform/gofmt/gofmt_text.cpp src/platform/gofmt/gofmt_print.cpp
  src/cent_common/ops.cpp src/cent_common/records.cpp
  src/kovaqueue/encoding.cpp src/kovaqueue/records.cpp
  src/utils/utils.cpp src/platform/flag/flag.cpp src/platform/strconv/strconv.cpp
  src/sevlog/sevlog.cpp src/sevlog/files.cpp src/sevlog/stderr.cpp src/sevlog/traces.cpp
  tests/fuzz/gob_fuzz.cpp
)
# Line tables only: a finding's report still names file and line in every frame, and the build,
# most of this test's time, takes a quarter less CPU than with full debug information.
flags=(-std=c++2b -O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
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
  if [ "${#pids[@]}" -ge 3 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
"$cxx" -fsanitize=fuzzer,address,undefined "${objs[@]}" -lcrypto -lpthread -o "$out/gob_fuzz"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for f in "$src"/tests/kovaqueue/golden/*.b64; do
  base64 -d < "$f" > "$corpus/$(basename "$f" .b64)"
done
"$out/gob_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" "$corpus"
