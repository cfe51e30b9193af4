// The dashboard when what it reads fails, against the real standalone controller: the local
// registry address set to a closed port and the store paused each give the pages feeding from
// them a visible error, and the pages recover once they are back. Also: names and
// descriptions that hold markup show as text, and axe-core finds no serious or critical
// problem on any page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { axeProblems, browser, call, cleanup, rootPage, freePort, pushTemplateTo, startAgents, startController, tempDir, until } from "./harness.mjs";

let dir, ctx, b, agents, context, page;
const xss = `<img src=x onerror="window.__xss=1">`;

before(async () => {
  dir = tempDir();
  ctx = await startController({ dir });
  agents = startAgents(ctx, { node: "node", nodes: 1 });
  await pushTemplateTo(ctx, "base", "v1", "first");
  await until("an active node", async () => {
    const r = await call(ctx, "GET", "/api/v1/node");
    return r.json?.body?.some((n) => n.state === "Active");
  });
  b = await browser();
  // The browser's own lines for the answers provoked here (5xx while a registry or the store
  // is away) are expected; every other console error fails the test.
  ({ context, page } = await rootPage(b, ctx, "faults", { allow: [/status of 5\d\d/] }));
});

after(async () => {
  await context?.close();
  await b?.close();
  await agents?.stop();
  await ctx?.stop();
  cleanup(dir);
});

const poll = () => page.clock.fastForward("00:15");
const alerts = () => page.getByRole("alert").allTextContents();

async function setLocalRegistry(address) {
  const r = await call(ctx, "POST", "/api/v1/config", { body: { LocalRegistryAddress: address } });
  assert.equal(r.status, 200, r.text);
}

test("a local registry address on a closed port: the templates page and the overview say so, and recover", async () => {
  const status = () => page.getByText(/Registry is/).textContent();
  await page.goto("/#/dashboard");
  await until("the registry's state", async () => /Registry is \S+ at/.test(await status()));
  const healthy = await status();
  const table = page.getByRole("table", { name: "Templates" });
  await page.goto("/#/templates");
  await table.getByRole("button", { name: "base" }).waitFor();
  assert.deepEqual(await alerts(), []);
  // The controller reaches its built-in registry at this address (-run-registry).
  const was = "http://127.0.0.1:8085";
  await setLocalRegistry(`http://127.0.0.1:${await freePort()}`);
  try {
    await until("the error on the templates page", async () => {
      await poll();
      return (await alerts()).length > 0;
    });
    await page.shot("registry-closed-templates");
    await page.goto("/#/dashboard");
    await until("the registry's state on the overview", async () => {
      await poll();
      return (await status()) !== healthy && (await alerts()).length > 0;
    });
    await page.shot("registry-closed-overview");
  } finally {
    await setLocalRegistry(was);
  }
  await until("the overview's recovery", async () => {
    await poll();
    return (await status()) === healthy && (await alerts()).length === 0;
  });
  await page.goto("/#/templates");
  await until("the templates page's recovery", async () => {
    await poll();
    return (await alerts()).length === 0 && (await table.getByRole("button", { name: "base" }).count()) === 1;
  });
  assert.deepEqual(page.problems, []);
});

test("a paused store: the nodes page says so and recovers", async () => {
  const table = page.getByRole("table", { name: "Nodes" });
  await page.goto("/#/nodes");
  await until("the node", async () => (await table.locator("tbody tr").count()) === 1);
  // The standalone controller's etcd is its child process.
  const etcd = Number(execFileSync("pgrep", ["-P", String(ctx.child.pid), "etcd"]).toString().trim().split("\n")[0]);
  assert.ok(etcd > 0);
  process.kill(etcd, "SIGSTOP");
  try {
    await until("the error", async () => {
      await poll();
      return (await alerts()).length > 0;
    }, 90000);
    await page.shot("store-paused");
  } finally {
    process.kill(etcd, "SIGCONT");
  }
  await until("the recovery", async () => {
    await poll();
    return (await alerts()).length === 0 && (await table.locator("tbody tr").count()) === 1;
  }, 90000);
  await page.shot("store-back");
  assert.deepEqual(page.problems, []);
});

test("a group's name and description and a template's description holding markup show as text", async () => {
  const made = await call(ctx, "POST", "/api/v1/group", { body: { name: xss, description: "about " + xss } });
  assert.equal(made.status, 200, made.text);
  await pushTemplateTo(ctx, "marked", "m1", xss);
  await page.goto("/#/node-groups");
  const card = page.getByRole("region", { name: "Group " + xss });
  await card.getByRole("heading", { name: xss }).waitFor();
  await card.getByText("about " + xss).waitFor();
  await page.goto("/#/templates");
  await page.getByRole("table", { name: "Templates" }).getByRole("button", { name: "marked" }).click();
  await page.getByRole("region", { name: "Template marked" }).getByText(xss).waitFor();
  assert.equal(await page.locator("main img").count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(page.problems, []);
});

test("axe-core: no serious or critical problem on any page", async () => {
  const instance = await call(ctx, "POST", "/api/v1/vm", { body: { vmid: "base", tag: "v1", count: 1 } });
  assert.equal(instance.status, 200, instance.text);
  const id = (await call(ctx, "GET", "/api/v1/vm")).json.body[0].instance_id;
  const pages = [
    ["/#/dashboard", "Template Usage"],
    ["/#/nodes", "Nodes"],
    ["/#/node-groups", "Node Groups"],
    ["/#/node-groups/new-group", "Create New NodeGroup"],
    ["/#/node-groups/attach", null],
    ["/#/templates", null],
    ["/#/distribute-templates", "Distribute Templates To Nodes"],
    ["/#/instances", null],
    ["/#/new-instance", null],
    ["/#/config", "Controller Configuration"],
    ["/#/centralized-logs", "Centralized Logs"],
    ["/#/log-viewer", "Logs: /"],
    ["/#/central-log-viewer", "Central Logs: /"],
  ];
  pages.push(["/#/instances/" + encodeURIComponent(id), null]);
  const found = {};
  for (const [route, heading] of pages) {
    await page.goto(route);
    if (heading) await page.getByRole("heading", { name: heading }).first().waitFor();
    else await page.locator("main h1").first().waitFor();
    // Let the first reads land, so the page is checked with its content.
    await page.waitForLoadState("networkidle");
    const problems = await axeProblems(page);
    if (problems.length) found[route] = problems;
  }
  assert.deepEqual(found, {});
  assert.deepEqual(page.problems, []);
});
