// The dashboard's first load in headless Chromium, fresh profile each time, against the real
// standalone controller over HTTPS with 100 simulated nodes and 1,000 instances: the load
// event, and the moment the overview is interactive (its figures and charts drawn with every
// node and instance), over HTTP/2 and HTTP/1.1; the reference is nginx serving the same built
// files over HTTP/2 with the same certificate and gzip_static (load event). Then server push
// against no push, timed with nghttp until every dashboard file has arrived. Rounds alternate;
// each ratio is the median of the rounds' ratios. Started with bench/web/load.sh.
import { spawn, execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { call, cleanup, freePort, pushTemplateTo, startAgents, startController, tempDir, until, ROOT_TOKEN } from "./harness.mjs";

const ROUNDS = Number(process.env.ROUNDS || 7);
const NODES = 100;
const INSTANCES = 1000;
const basic = Buffer.from(":" + ROOT_TOKEN).toString("base64");
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const r2 = (x) => Math.round(x * 100) / 100;

async function body(ctx, method, path, b) {
  const r = await call(ctx, method, path, b === undefined ? {} : { body: b });
  if (!r.json || r.json.status !== "OK") throw new Error(`${method} ${path}: ${r.status} ${r.text.slice(0, 300)}`);
  return r.json.body;
}

// nginx on a free port serving a copy of the dashboard's files, each beside its .gz.
async function startNginx(dir, ctx) {
  const root = join(dir, "nginx-root");
  cpSync(process.env.KOVA_WEB_DIST, root, { recursive: true });
  for (const f of readdirSync(root)) execFileSync("gzip", ["-9", "-n", "-k", join(root, f)]);
  const port = await freePort();
  const conf = join(dir, "nginx.conf");
  writeFileSync(
    conf,
    `worker_processes 2;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/nginx-error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path ${dir}; proxy_temp_path ${dir}; fastcgi_temp_path ${dir};
  uwsgi_temp_path ${dir}; scgi_temp_path ${dir};
  server {
    listen 127.0.0.1:${port} ssl http2;
    ssl_certificate ${ctx.certFile};
    ssl_certificate_key ${join(dir, "key.pem")};
    root ${root};
    gzip_static on;
  }
}
`,
  );
  const child = spawn("nginx", ["-c", conf, "-p", dir], { stdio: "ignore" });
  const base = `https://127.0.0.1:${port}`;
  await until("nginx", async () => (await call({ base, cert: ctx.cert }, "GET", "/", { auth: null })).status === 200, 20000);
  return { base, stop: () => child.kill("SIGTERM") };
}

// One first load in a fresh context: {load, interactive} in ms from the navigation's start.
async function firstLoad(browser, base, { interactive }) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    await context.addCookies([
      { name: "basic", value: encodeURIComponent(basic), url: base, sameSite: "Strict", secure: true },
      { name: "superUser", value: "1", url: base, sameSite: "Strict", secure: true },
    ]);
    const page = await context.newPage();
    await page.goto(base + "/", { waitUntil: "load" });
    let ready = null;
    if (interactive) {
      await page.waitForFunction(
        ({ nodes, instances }) => {
          const fig = document.querySelector('[data-figure="active-nodes"] .figure');
          const states = document.querySelector("canvas[aria-label^='Instance States']");
          if (!fig || fig.textContent !== String(nodes) || !states || states.width === 0) return false;
          const counted = (states.dataset.summary || "").split(", ").reduce((a, p) => a + (Number(p.split(": ")[1]) || 0), 0);
          return counted === instances;
        },
        { nodes: NODES, instances: INSTANCES },
        { polling: "raf", timeout: 120000 },
      );
      ready = await page.evaluate(() => performance.now());
    }
    const load = await page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd);
    const protocol = await page.evaluate(() => performance.getEntriesByType("navigation")[0].nextHopProtocol);
    return { load, interactive: ready, protocol };
  } finally {
    await context.close();
  }
}

// One nghttp run: the time from the connection's set-up to the last byte of the last answer
// (its statistics), the process's wall time, and its output.
function nghttp(args) {
  const t = process.hrtime.bigint();
  const r = spawnSync("nghttp", ["-n", "-s", ...args], { encoding: "utf8" });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  if (r.status !== 0) throw new Error(`nghttp ${args.join(" ")}: ${r.status} ${r.stderr}`);
  const unit = { us: 1e-3, ms: 1, s: 1000 };
  const ends = [...r.stdout.matchAll(/^\s*\d+\s+\+([\d.]+)(us|ms|s)\b/gm)].map((m) => Number(m[1]) * unit[m[2]]);
  if (!ends.length) throw new Error("no statistics from nghttp: " + r.stdout);
  return { ms, last: Math.max(...ends), out: r.stdout };
}

const dir = tempDir();
let ctx, agents, nginx, h2, h1;
try {
  ctx = await startController({ dir });
  agents = startAgents(ctx, { node: "bench", nodes: NODES, interval: "5s" });
  await pushTemplateTo(ctx, "base", "v1", "bench");
  await until("the nodes", async () => (await body(ctx, "GET", "/api/v1/node")).filter((n) => n.state === "Active").length === NODES, 120000);
  for (let made = 0; made < INSTANCES; made += 100) await body(ctx, "POST", "/api/v1/vm", { vmid: "base", tag: "v1", count: 100 });
  await until("the instances", async () => (await body(ctx, "GET", "/api/v1/vm")).length === INSTANCES, 120000);
  // Let the nodes take what they can, so the rounds meet a fleet at rest.
  let last = "";
  await until("a fleet at rest", async () => {
    const now = JSON.stringify((await body(ctx, "GET", "/api/v1/vm")).map((i) => i.vm?.instance_state).sort());
    const same = now === last;
    last = now;
    await new Promise((r) => setTimeout(r, 2000));
    return same;
  }, 180000);
  nginx = await startNginx(dir, ctx);

  const opts = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage"];
  h2 = await chromium.launch({ executablePath: "/usr/bin/chromium", args: opts });
  h1 = await chromium.launch({ executablePath: "/usr/bin/chromium", args: [...opts, "--disable-http2"] });
  // One load of each unmeasured, then alternating rounds.
  await firstLoad(h2, ctx.base, { interactive: true });
  await firstLoad(h2, nginx.base, { interactive: false });
  const rows = { oursH2: [], oursH1: [], nginx: [] };
  for (let i = 0; i < ROUNDS; i++) {
    rows.nginx.push(await firstLoad(h2, nginx.base, { interactive: false }));
    rows.oursH2.push(await firstLoad(h2, ctx.base, { interactive: true }));
    rows.oursH1.push(await firstLoad(h1, ctx.base, { interactive: true }));
  }
  for (const [k, want] of [["oursH2", "h2"], ["oursH1", "http/1.1"], ["nginx", "h2"]])
    if (rows[k].some((r) => r.protocol !== want)) throw new Error(`${k} loaded over ${rows[k].map((r) => r.protocol)}`);
  const ratio = (a, b) => median(rows[a].map((r, i) => r.load / rows[b][i].load));
  console.log(`load average ${loadavg().map(r2).join(" ")}; ${ROUNDS} rounds; ${NODES} nodes, ${INSTANCES} instances`);
  for (const k of Object.keys(rows))
    console.log(
      `  ${k}: load event median ${r2(median(rows[k].map((r) => r.load)))} ms` +
        (k === "nginx" ? "" : `, interactive median ${r2(median(rows[k].map((r) => r.interactive)))} ms`),
    );
  console.log(`first load, load event, kova h2 over nginx h2 gzip_static: median ratio ${r2(ratio("oursH2", "nginx"))} (goal at most 1.2)`);
  console.log(`first load, load event, kova HTTP/1.1 over nginx h2 gzip_static: median ratio ${r2(ratio("oursH1", "nginx"))}`);
  console.log(`first load, interactive, kova HTTP/1.1 over kova h2: median ratio ${r2(median(rows.oursH1.map((r, i) => r.interactive / rows.oursH2[i].interactive)))}`);

  // Push against no push: the root with every file pushed, against the root and every file
  // asked for at once on one connection; both accept gzip.
  const files = readFileSync(join(process.env.KOVA_WEB_DIST, "..", "dashboard.entries"), "utf8")
    .split("\n")
    .filter((l) => l.startsWith("F|"))
    .map((l) => l.split("|")[1]);
  const gzip = ["-H", "accept-encoding: gzip"];
  const pushed = nghttp([...gzip, ctx.base + "/"]);
  for (const f of files) if (!pushed.out.includes(f)) throw new Error(`${f} was not pushed: ${pushed.out}`);
  const push = [];
  const noPush = [];
  for (let i = 0; i < ROUNDS * 3; i++) {
    push.push(nghttp([...gzip, ctx.base + "/"]));
    noPush.push(nghttp([...gzip, "--no-push", ctx.base + "/", ...files.map((f) => ctx.base + f)]));
  }
  const med = (rows, k) => r2(median(rows.map((r) => r[k])));
  console.log(`  last file arrived: push median ${med(push, "last")} ms, no push median ${med(noPush, "last")} ms after the connection (${files.length} files and the root)`);
  console.log(`  nghttp wall time: push median ${med(push, "ms")} ms, no push median ${med(noPush, "ms")} ms`);
  console.log(`every dashboard file over h2, push over no push (nghttp, last byte): median ratio ${r2(median(push.map((p, i) => p.last / noPush[i].last)))} (goal at most 1)`);
  console.log(`every dashboard file over h2, push over no push (nghttp, wall time): median ratio ${r2(median(push.map((p, i) => p.ms / noPush[i].ms)))}`);
  console.log(`load average at the end ${loadavg().map(r2).join(" ")}`);
} finally {
  await h1?.close();
  await h2?.close();
  nginx?.stop();
  await agents?.stop();
  await ctx?.stop();
  cleanup(dir);
}
