#!/usr/bin/env bash
# Installs web/node_modules from the committed lock when it does not match the lock (the
# stamp holds the lock's checksum from the last install); otherwise only refreshes the stamp.
set -euo pipefail
cd "$(dirname "$0")"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.kova-lock
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  touch "$stamp"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
