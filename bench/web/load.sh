#!/usr/bin/env bash
# The dashboard's first load, each figure against a reference measured in the same run, in
# alternating rounds (medians): headless Chromium with a fresh profile each round against the
# real standalone controller over HTTPS (100 simulated nodes, 1,000 instances), over HTTP/2
# and HTTP/1.1, against nginx serving the same built files over HTTP/2 with the same
# certificate and gzip_static; and server push against no push, timed with nghttp until every
# dashboard file has arrived. It runs in a network namespace of its own (the controller binds
# its internal registry listener on a fixed port); every process started here is stopped.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${BUILD_DIR:-$src/build}" && pwd)
work=$build/web-bench
mkdir -p "$work"
"$src/web/npm-ci.sh"
ln -sfn "$src/web/node_modules" "$work/node_modules"
cp "$src/tests/web/harness.mjs" "$src/bench/web/first_load.mjs" "$work/"
tmp=$(mktemp -d)
chmod 711 "$tmp"
trap 'rm -rf "$tmp"' EXIT
export KOVA_SOURCE_DIR=$src KOVA_BINARY_DIR=$build KOVA_WEB_DIST=$build/web/dist/dashboard TMPDIR=$tmp
exec "$src/tests/support/netns-run" node "$work/first_load.mjs"
