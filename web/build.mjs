// Builds the dashboard and the permission-administration application into OUT/<app>/:
// minified bundles named by content hash, index.html, favicon.ico, a licence notice file of
// the bundled packages (and the admin web manifest), plus OUT/<app>.entries, the list of
// table rows that the embedding step reads. Same sources give the same bytes.
//   node build.mjs OUT
import { build } from "esbuild";
import { mkdirSync, rmSync, writeFileSync, readFileSync, existsSync, readdirSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { favicon } from "./favicon.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, "dist"));

// Fixed modification times of the tables (Unix seconds): directories, then files.
const apps = [
  { name: "dashboard", base: "/", title: "Kova Cloud", dirTime: 1632342625, fileTime: 1632341846 },
  { name: "admin", base: "/admin/ui/", title: "Kova Cloud Admin", dirTime: 1632342627, fileTime: 1632341898 },
];

const adminManifest = {
  short_name: "Kova Admin",
  name: "Kova Cloud Admin",
  icons: [{ src: "favicon.ico", sizes: "64x64 32x32 24x24 16x16", type: "image/x-icon" }],
  start_url: ".",
  display: "standalone",
  theme_color: "#000000",
  background_color: "#ffffff",
};

// The licence texts of the npm packages whose code ended up in a bundle.
function licences(metafile) {
  const pkgs = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const m = input.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
    if (m) pkgs.add(m[1]);
  }
  let text = "Third-party software bundled into this application:\n";
  for (const p of [...pkgs].sort()) {
    const dir = join(here, "node_modules", p);
    const meta = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
    const file = readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
    text += `\n${"=".repeat(72)}\n${p} ${meta.version} (${meta.license})\n${"=".repeat(72)}\n`;
    text += file ? readFileSync(join(dir, file), "utf8").trim() + "\n" : `Licence: ${meta.license}\n`;
  }
  return text;
}

function page(app, js, css) {
  const esc = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<base href="${esc(app.base)}">
<title>${app.title}</title>
<link rel="icon" href="${app.base}favicon.ico">
${app.name === "admin" ? `<link rel="manifest" href="${app.base}manifest.json">\n` : ""}<link rel="stylesheet" href="${app.base}${css}">
<script defer src="${app.base}${js}"></script>
</head>
<body>
<noscript>This application needs JavaScript.</noscript>
<div id="root"></div>
</body>
</html>
`;
}

async function buildApp(app) {
  const dir = join(out, app.name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const result = await build({
    entryPoints: { app: join(here, app.name, "main.jsx") },
    bundle: true,
    minify: true,
    format: "iife",
    target: ["es2020"],
    jsx: "automatic",
    jsxImportSource: "preact",
    entryNames: "[name].[hash]",
    outdir: dir,
    metafile: true,
    legalComments: "none",
    sourcemap: false,
    logLevel: "warning",
    absWorkingDir: here,
  });
  const outputs = Object.keys(result.metafile.outputs).map((p) => relative(dir, resolve(here, p)));
  const js = outputs.find((p) => p.endsWith(".js"));
  const css = outputs.find((p) => p.endsWith(".css"));
  writeFileSync(join(dir, "index.html"), page(app, js, css));
  writeFileSync(join(dir, "favicon.ico"), favicon());
  writeFileSync(join(dir, "licenses.txt"), licences(result.metafile));
  if (app.name === "admin") writeFileSync(join(dir, "manifest.json"), JSON.stringify(adminManifest, null, 2) + "\n");

  const files = readdirSync(dir).sort();
  const rows = [`D|/|${app.dirTime}|0`];
  let gz = 0;
  for (const f of files) {
    rows.push(`F|/${f}|${app.fileTime}|0|${join(dir, f)}`);
    if (f === js || f === css) gz += gzipSync(readFileSync(join(dir, f)), { level: 6 }).length;
  }
  writeFileSync(join(out, `${app.name}.entries`), rows.join("\n") + "\n");
  console.log(`web: ${app.name}: ${js} and ${css}, ${(gz / 1024).toFixed(1)} KB gzip`);
}

for (const app of apps) await buildApp(app);
if (!existsSync(out)) process.exit(1);
