#!/usr/bin/env bash
# Runs the browser tests: installs playwright-core from the npm registry into the build tree
# (once), copies the tests beside it and runs them under node's test runner.
#   run.sh SOURCE_DIR BUILD_DIR TEST_FILE...
set -euo pipefail
src=$1
work=$2/web-tests
shift 2
mkdir -p "$work"
cp "$src/tests/web/package.json" "$src/tests/web/package-lock.json" "$work/"
if [ ! -d "$work/node_modules/playwright-core" ]; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
files=()
for t in "$@"; do
  cp "$src/tests/web/$t" "$work/"
  files+=("$work/$t")
done
# Whatever the tests and their children leave under the temporary directory (the log
# server's log files, browser profiles) goes with this one.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp node --test "${files[@]}"
