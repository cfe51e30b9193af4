// What the browser tests start, each on loopback with free ports and its files in a directory
// of its own: the real standalone controller over HTTPS (built-in registry, root token,
// OpenID Connect), the OpenID provider (oauth2-mock-server, which serves only the code flow:
// its authorize redirect is sent to a small endpoint here that mints the ID token with the
// provider's keys and returns it in the fragment), simulated Go node agents, and headless
// Chromium. Everything is stopped by stop().
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync, mkdirSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { request as httpsRequest } from "node:https";
import { createServer as netServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { OAuth2Server } from "oauth2-mock-server";

export const SRC = process.env.KOVA_SOURCE_DIR;
export const BUILD = process.env.KOVA_BINARY_DIR;
export const ROOT_TOKEN = "web-root-token-0123456789";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = netServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Playwright's own waits (locators, navigations, waitForResponse, launch) fail after 30 s,
// but several of its calls wait without any limit: closing a page, context or browser, the
// cookie jar, the clock, evaluate, opening a page or context. A browser that never answers one
// of them (Chromium drops a page close that arrives while a navigation is committing) would
// hold the test until ctest kills it, with no word of what was awaited. Every such call made
// through the objects below fails instead after DRIVER_LIMIT_MS, naming the call.
export const DRIVER_LIMIT_MS = 30000;

// The promise's value, or an error naming `what` once ms have passed without one.
export async function within(what, promise, ms = DRIVER_LIMIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms / 1000} s`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// Playwright's calls without a limit of their own, by the class (prototype) that has them.
const unlimitedCalls = {
  Browser: ["close", "newContext", "newPage"],
  BrowserContext: ["close", "newPage", "cookies", "addCookies", "clearCookies", "storageState"],
  Page: ["close", "evaluate", "evaluateHandle", "title", "content", "bringToFront"],
  Clock: ["install", "fastForward", "runFor", "pauseAt", "resume", "setFixedTime", "setSystemTime"],
};
const limited = Symbol("kova.limited");

// Puts the deadline on the calls above for every object of obj's class (once per class).
function limitCalls(obj, kind) {
  const proto = Object.getPrototypeOf(obj);
  if (Object.prototype.hasOwnProperty.call(proto, limited)) return;
  proto[limited] = true;
  for (const name of unlimitedCalls[kind]) {
    const call = proto[name];
    if (typeof call !== "function") throw new Error(`playwright-core has no ${kind}.${name}: update the harness`);
    proto[name] = function (...args) {
      return within(`${kind}.${name}()`, call.apply(this, args));
    };
  }
}

export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// One HTTPS request trusting the test certificate: {status, headers, text, json}. The path
// is taken under the controller's address unless it is a whole address.
export function call(ctx, method, path, { body, headers = {}, auth = "root" } = {}) {
  const h = { ...headers };
  if (auth === "root") h.Authorization = "Basic " + Buffer.from(":" + ROOT_TOKEN).toString("base64");
  else if (auth) h.Authorization = auth;
  if (body !== undefined && !h["Content-Type"]) h["Content-Type"] = "application/json";
  return new Promise((resolve, reject) => {
    const req = httpsRequest(/^https:/.test(path) ? path : ctx.base + path, { method, headers: h, ca: ctx.cert }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let json = null;
        try {
          json = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on("error", reject);
    req.setTimeout(DRIVER_LIMIT_MS, () => req.destroy(new Error(`${method} ${path}: no answer within ${DRIVER_LIMIT_MS / 1000} s`)));
    if (body !== undefined) req.write(typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body));
    req.end();
  });
}

function certs(dir) {
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem"),
    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
  ], { stdio: "ignore" });
  return { cert: join(dir, "cert.pem"), key: join(dir, "key.pem") };
}

// The OpenID provider and its minting endpoint. claimsFor(query) gives the claims of the next
// token (the test changes them per login); tokenTtl its lifetime in seconds.
export async function startProvider(state) {
  const server = new OAuth2Server();
  await server.issuer.keys.generate("RS256");
  await server.start(0, "localhost");
  const issuer = server.issuer.url;
  state.mints = 0;
  const mint = createServer(async (req, res) => {
    const q = new URL(req.url, "http://localhost").searchParams;
    const claims = { sub: "user-1", aud: q.get("client_id"), nonce: q.get("nonce"), ...state.claims };
    const token = await server.issuer.buildToken({
      expiresIn: state.tokenTtl || 3600,
      scopesOrTransform: (header, payload) => {
        Object.assign(payload, claims);
        for (const k of state.removeClaims || []) delete payload[k];
      },
    });
    state.mints++;
    if (q.get("prompt") === "none") state.silentMints = (state.silentMints || 0) + 1;
    const frag = new URLSearchParams({ id_token: token, access_token: "at-" + state.mints, token_type: "Bearer", state: q.get("state") || "", expires_in: String(state.tokenTtl || 3600) });
    res.writeHead(302, { Location: q.get("redirect_uri") + "#" + frag.toString() });
    res.end();
  });
  await new Promise((r) => mint.listen(0, "localhost", r));
  const mintBase = `http://localhost:${mint.address().port}/mint`;
  // The provider redirects to the very URL object it hands the hook: change it in place.
  server.service.on("beforeAuthorizeRedirect", (redirect, req) => {
    const u = new URL(mintBase);
    for (const k of ["client_id", "redirect_uri", "state", "nonce", "prompt", "scope"]) if (req.query[k] !== undefined) u.searchParams.set(k, req.query[k]);
    redirect.url.href = u.href;
  });
  return {
    issuer,
    server,
    stop: async () => {
      mint.close();
      await within("the OpenID provider's stop", server.stop());
    },
  };
}

// The controller as scripts/run starts it, over HTTPS, with the options given.
export async function startController({ dir, auth = true, oidc = null, extra = [] }) {
  const port = await freePort();
  const registryPort = await freePort();
  const client = await freePort();
  const peer = await freePort();
  // The simulated agents speak plain HTTP: the queue gets a plain listener of its own.
  const queuePort = await freePort();
  const c = `http://127.0.0.1:${client}`;
  const p = `http://127.0.0.1:${peer}`;
  const tls = certs(dir);
  mkdirSync(join(dir, "logs"), { recursive: true });
  const args = [
    "-standalone", `-data-dir=${join(dir, "etcd")}`, `-listen-client-urls=${c}`, `-advertise-client-urls=${c}`,
    `-listen-peer-urls=${p}`, `-initial-advertise-peer-urls=${p}`, `-initial-cluster=kova-etcd=${p}`,
    `-etcd-endpoints=127.0.0.1:${client}`, "-run-registry", `-registry-listen-address=127.0.0.1:${registryPort}`,
    `-registry-base-path=${join(dir, "registry")}`, `-log_dir=${join(dir, "logs")}`,
    `-listen_addr=127.0.0.1:${port}`, "-use-https", `-server-cert=${tls.cert}`, `-server-key=${tls.key}`,
    "-node-active-timeout=30s", `-queue-addr=127.0.0.1:${queuePort}`,
    // The address given to nodes and pages (the default names the host's address, which a
    // network namespace with loopback alone does not have).
    `-kova-registry=https://127.0.0.1:${registryPort}`,
  ];
  if (auth) args.push("-enable-auth", `-root-token=${ROOT_TOKEN}`, "-enable-controller-authorization");
  if (oidc) args.push(`-oidc-provider-url=${oidc.issuer}`, "-oidc-client-id=kova", "-oidc-display-name=Test provider");
  args.push(...extra);
  const child = spawn(join(BUILD, "src/controllermain/kova-controller"), args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => {
    log += d;
    if (log.length > 2e6) log = log.slice(-1e6);
  });
  let exited = null;
  child.on("exit", (code) => (exited = code));
  const ctx = { base: `https://127.0.0.1:${port}`, queue: `http://127.0.0.1:${queuePort}/queue`, port, registryPort, cert: readFileSync(tls.cert), certFile: tls.cert, child, log: () => log };
  await until("the controller", async () => {
    if (exited !== null) throw new Error(`controller ended with ${exited}: ${log.slice(-2000)}`);
    const r = await call(ctx, "GET", "/config/v1/auth", { auth: null });
    return r.status === 200;
  }, 90000);
  // The version the agents report: an older one is asked to upgrade, and the node is
  // "Updating" (not "Active", so skipped by schedules and distributions) until it answers.
  ctx.version = (await call(ctx, "GET", "/api/v1/status", { auth: auth ? "root" : null })).json?.body?.version;
  ctx.stop = () =>
    new Promise((resolve) => {
      if (exited !== null) return resolve();
      child.once("exit", resolve);
      child.kill("SIGTERM");
      setTimeout(() => exited === null && child.kill("SIGKILL"), 15000);
    });
  return ctx;
}

let agentBin = null;
function buildAgent() {
  if (agentBin) return agentBin;
  const out = join(BUILD, "go", "bin");
  mkdirSync(out, { recursive: true });
  const bin = join(out, `nodeagent.web${process.pid}`);
  execFileSync("go", ["build", "-o", bin, "./nodeagent"], {
    cwd: join(SRC, "tests/peers"),
    env: { ...process.env, GOFLAGS: "-mod=mod", GOPROXY: "off", GOTOOLCHAIN: "local", GOCACHE: join(BUILD, "go/cache"), GOPATH: join(BUILD, "go/path"), HOME: join(BUILD, "go") },
    stdio: "inherit",
  });
  agentBin = bin;
  return bin;
}

// Simulated node agents (one process, n nodes) reporting to the controller's queue.
export function startAgents(ctx, { node = "node", nodes = 2, interval = "1s", extra = [] } = {}) {
  const bin = buildAgent();
  // The agents download templates from the registry over HTTPS: they trust the test
  // certificate as the system's own.
  const version = ctx.version ? [`-agent-version=${ctx.version}`] : [];
  const child = spawn(bin, [`-queue=${ctx.queue}`, `-node=${node}`, `-nodes=${nodes}`, `-interval=${interval}`, ...version, ...extra], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, SSL_CERT_FILE: ctx.certFile },
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  return {
    child,
    output: () => out,
    send: (line) => child.stdin.write(line + "\n"),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill("SIGKILL");
      }),
  };
}

export function tempDir() {
  return mkdtempSync(join(tmpdir(), "kova-web-"));
}

// Headless Chromium whose pages, contexts and clocks carry the deadlines above.
export async function browser() {
  const b = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage"],
  });
  limitCalls(b, "Browser");
  const context = await b.newContext();
  limitCalls(context, "BrowserContext");
  const page = await context.newPage();
  limitCalls(page, "Page");
  limitCalls(page.clock, "Clock");
  await context.close();
  return b;
}

// A page whose console errors and uncaught exceptions are collected (the browser's own lines
// for provoked 4xx answers can be allowed by the test); screenshots go under the build dir.
export async function newPage(b, ctx, name, { allow = [] } = {}) {
  const context = await b.newContext({ ignoreHTTPSErrors: true, baseURL: ctx.base });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push("uncaught: " + e.message));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const t = m.text();
    if (allow.some((re) => re.test(t))) return;
    page.problems.push("console: " + t);
  });
  const shots = join(BUILD, "web-screenshots", name);
  mkdirSync(shots, { recursive: true });
  let step = 0;
  page.shot = async (label) => {
    step++;
    await page.screenshot({ path: join(shots, `${String(step).padStart(2, "0")}-${label}.png`), fullPage: true });
  };
  return { context, page };
}

// A page logged in as root through the cookies a root login leaves, with Playwright's clock
// installed (the tests move it to run the pages' polls).
export async function rootPage(b, ctx, name, opts) {
  const { context, page } = await newPage(b, ctx, name, opts);
  const basic = encodeURIComponent(Buffer.from(":" + ROOT_TOKEN).toString("base64"));
  await context.addCookies([
    { name: "basic", value: basic, url: ctx.base, sameSite: "Strict", secure: true },
    { name: "superUser", value: "1", url: ctx.base, sameSite: "Strict", secure: true },
  ]);
  await page.clock.install();
  return { context, page };
}

export function cleanup(dir) {
  if (dir && existsSync(dir)) rmSync(dir, { recursive: true, force: true });
}

// axe-core on the page as it stands: the serious and critical violations, as text.
let axeSource = null;
export async function axeProblems(page) {
  if (!axeSource) axeSource = readFileSync(join(SRC, "web/node_modules/axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ content: axeSource });
  const res = await page.evaluate(async () => await window.axe.run(document, { resultTypes: ["violations"] }));
  return res.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", ")}`);
}

// Pushes a version of a template to the built-in registry as one multipart form.
export async function pushTemplateTo(ctx, id, tag, description) {
  const form = new FormData();
  form.append("vm_files", new Blob([`name: ${id}\ndescription: ${description}\n`]), "config.yaml");
  form.append("vm_files", new Blob(["n".repeat(2000)]), "nvram");
  form.append("image_files", new Blob(["d".repeat(50000)]), "disk.img");
  const encoded = new Request("http://form/", { method: "POST", body: form });
  const r = await call(ctx, "POST", `https://127.0.0.1:${ctx.registryPort}/registry/vm?id=${encodeURIComponent(id)}&tag=${encodeURIComponent(tag)}`, {
    body: Buffer.from(await encoded.arrayBuffer()),
    headers: { "Content-Type": encoded.headers.get("content-type") },
  });
  if (r.status !== 200) throw new Error(`push of ${id}:${tag}: ${r.status} ${r.text}`);
}
