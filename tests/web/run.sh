#!/usr/bin/env bash
# Runs the browser tests under node's test runner: the tests are copied into the build tree
# beside a link to web/node_modules (playwright-core, the OpenID Connect provider, axe-core:
# one package.json and lock for the applications and their tests).
#   run.sh SOURCE_DIR BUILD_DIR TEST_FILE...
set -euo pipefail
src=$1
work=$2/web-tests
shift 2
mkdir -p "$work"
"$src/web/npm-ci.sh"
ln -sfn "$src/web/node_modules" "$work/node_modules"
files=()
for t in "$@"; do
  cp "$src/tests/web/$t" "$work/"
  files+=("$work/$t")
done
cp "$src"/tests/web/*.mjs "$work/"
# Whatever the tests and their children leave under the temporary directory (the log
# server's log files, browser profiles) goes with this one.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Each case has a deadline well inside ctest's: a case that waits for something that never
# comes fails by name and the file's clean-up (browser, controller, provider) still runs.
TMPDIR=$tmp node --test --test-timeout=240000 "${files[@]}"
