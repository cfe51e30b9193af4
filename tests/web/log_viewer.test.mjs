// The live log viewer in headless Chromium against a log server process: lines posted after
// the page opened appear in order, also across a rotation of the service's file, and closing
// the page ends the stream and its follower on the server.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { browser, until, within } from "./harness.mjs";

const serverBin = process.env.KOVA_LOG_SERVER_BIN;

function startServer(base) {
  return new Promise((resolve, reject) => {
    // Rotation at 1 MB, so a few large lines move the service to a new file.
    const child = spawn(serverBin, [base, "127.0.0.1:0", "1"], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (\d+)/);
      if (m) resolve({ child, url: `http://127.0.0.1:${m[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`log server ended with ${code}`)));
  });
}

async function post(url, service, content) {
  const r = await fetch(`${url}/log`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ machine_name: "web", service, host: "h", content }),
  });
  assert.equal(r.status, 200);
}

async function counters(url) {
  return (await fetch(`${url}/test/counters`)).json();
}

test("viewer streams new lines in order across a rotation and its stream ends with the page", async () => {
  const base = mkdtempSync(join(tmpdir(), "kova-web-"));
  const { child, url } = await within("the log server's start", startServer(base));
  const b = await browser();
  try {
    await post(url, "svc", "before the page");
    await fetch(`${url}/test/flush`, { method: "POST" });
    const page = await b.newPage();
    await page.goto(`${url}/log/streamer?service=svc`);
    await until("the stream", async () => (await counters(url)).streams === 1);
    await until("the first line", async () => (await page.locator("p").allTextContents()).some((t) => t.includes("before the page")));

    // Large lines (about 300 kB): every third or fourth starts a new file.
    const pad = "x".repeat(300000);
    const want = [];
    for (let i = 0; i < 12; i++) {
      const text = `line ${i} `;
      want.push(`${text}${pad} `);
      await post(url, "svc", text + pad);
      if (i % 3 === 2) await fetch(`${url}/test/flush`, { method: "POST" });
    }
    await fetch(`${url}/test/flush`, { method: "POST" });
    const shown = await until("all posted lines", async () => {
      const all = await page.locator("p").allTextContents();
      // The server records the address each line came from: "127.0.0.1:PORT (web) line N ...".
      const got = all.filter((t) => /^127\.0\.0\.1:\d+ \(web\) line /.test(t)).map((t) => t.slice(t.indexOf(") ") + 2));
      return got.length >= want.length ? got : null;
    });
    assert.deepEqual(shown.map((t) => t.slice(0, 20)), want.map((t) => t.slice(0, 20)));
    assert.deepEqual(shown, want);
    // The header lines of the new files came through the stream too: the rotation was followed.
    const headers = (await page.locator("p").allTextContents()).filter((t) => t.startsWith("Log file created at: "));
    assert.ok(headers.length >= 3, `expected the headers of the rotated files, got ${headers.length}`);

    await page.close();
    await until("the stream and its follower to end", async () => {
      const c = await counters(url);
      return c.streams === 0 && c.followers === 0;
    });
  } finally {
    await b.close();
    child.kill("SIGKILL");
    rmSync(base, { recursive: true, force: true });
  }
});
