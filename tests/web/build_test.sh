#!/usr/bin/env bash
# The web applications' build: two builds of the same sources give the same files and the same
# embedded table (rows and blobs); index.html loads the hashed bundles that exist; the admin
# application refers to everything under /admin/ui/; the licence notice names the bundled
# packages; the admin web manifest says what it must.
#   build_test.sh SOURCE_DIR EMBEDGEN
set -euo pipefail
src=$1
embedgen=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for run in a b; do
  node "$src/web/build.mjs" "$tmp/$run" > "$tmp/$run.log"
  for app in dashboard admin; do
    # Same rows whatever the output directory: compare them with the directory cut out.
    sed "s|$tmp/$run/||" "$tmp/$run/$app.entries" > "$tmp/$run.$app.rows"
    "$embedgen" table "$tmp/$run.$app" ns Fn "@$tmp/$run/$app.entries"
  done
done
diff -r -x "*.entries" "$tmp/a" "$tmp/b" > /dev/null || fail "two builds of the same sources differ: $(diff -rq -x "*.entries" "$tmp/a" "$tmp/b" | head -3)"
for app in dashboard admin; do
  cmp -s "$tmp/a.$app.rows" "$tmp/b.$app.rows" || fail "$app: table rows differ"
  diff -r "$tmp/a.$app.blobs" "$tmp/b.$app.blobs" > /dev/null || fail "$app: table blobs differ"
  # The generated tables differ only in the directory they read from.
  diff <(sed "s|$tmp/a|DIR|g" "$tmp/a.$app.cpp") <(sed "s|$tmp/b|DIR|g" "$tmp/b.$app.cpp") > /dev/null ||
    fail "$app: generated tables differ"
done

grep -q "^web: dashboard: .* KB gzip$" "$tmp/a.log" || fail "no gzip size printed for the dashboard"
grep -q "^web: admin: .* KB gzip$" "$tmp/a.log" || fail "no gzip size printed for the admin application"
# The dashboard's script and style sheet stay under 300 KB gzipped.
kb=$(sed -n 's/^web: dashboard: .*, \([0-9.]*\) KB gzip$/\1/p' "$tmp/a.log")
awk -v kb="$kb" 'BEGIN { exit !(kb > 0 && kb < 300) }' || fail "dashboard is $kb KB gzipped (limit 300)"

for app in dashboard admin; do
  d=$tmp/a/$app
  base=/; [ "$app" = admin ] && base=/admin/ui/
  js=$(ls "$d" | grep -E '^app\.[A-Z0-9]{8}\.js$') || fail "$app: no hashed script"
  css=$(ls "$d" | grep -E '^app\.[A-Z0-9]{8}\.css$') || fail "$app: no hashed style sheet"
  grep -q "src=\"$base$js\"" "$d/index.html" || fail "$app: index.html does not load $base$js"
  grep -q "href=\"$base$css\"" "$d/index.html" || fail "$app: index.html does not load $base$css"
  grep -q "href=\"${base}favicon.ico\"" "$d/index.html" || fail "$app: no favicon link"
  head -c 4 "$d/favicon.ico" | od -An -tx1 | grep -q "00 00 01 00" || fail "$app: favicon.ico is no icon file"
  grep -q "^preact " "$d/licenses.txt" || fail "$app: licence notice lacks preact"
  grep -q "serviceWorker" "$d/$js" && fail "$app: registers a service worker"
  grep -E -o '(src|href)="[^"]*"' "$d/index.html" | grep -v "=\"$base" | grep -v 'href="/"' &&
    fail "$app: a reference outside $base"
  [ "$(grep -c '^F|' "$d/../$app.entries")" -eq "$(ls "$d" | wc -l)" ] || fail "$app: table rows do not match the files"
done
grep -q "^chart.js " "$tmp/a/dashboard/licenses.txt" || fail "dashboard: licence notice lacks chart.js"
node -e '
const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
const want = { name: "Kova Cloud Admin", short_name: "Kova Admin", start_url: ".", display: "standalone",
  theme_color: "#000000", background_color: "#ffffff" };
for (const [k, v] of Object.entries(want)) if (m[k] !== v) { console.error("manifest " + k + " is " + m[k]); process.exit(1); }
const icon = m.icons.find((i) => i.src === "favicon.ico");
if (!icon || icon.sizes !== "64x64 32x32 24x24 16x16") { console.error("manifest icon"); process.exit(1); }
' "$tmp/a/admin/manifest.json" || fail "admin manifest"
echo "web build: reproducible, references and notices as expected"
