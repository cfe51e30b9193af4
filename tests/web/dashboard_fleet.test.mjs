// The dashboard's pages in headless Chromium against the real standalone controller with
// simulated Go node agents and templates in the built-in registry, logged in as root: the
// overview's figures against the API, nodes (sorting, capacity reaching the agent, group
// filter), node groups, instances started with a group and terminated, templates with their
// versions, a distribution followed to the end, settings, custom columns across a reload,
// central logs, and texts from the network shown as text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { gunzipSync } from "node:zlib";
import { axeProblems, browser, call, cleanup, rootPage, pushTemplateTo, startAgents, startController, tempDir, until, ROOT_TOKEN } from "./harness.mjs";

let dir, ctx, b, agents, groupAgents, context, page;
const basic = Buffer.from(":" + ROOT_TOKEN).toString("base64");
// The agents log in to the registry (which asks for it with authentication on) for their pulls.
const agentAuth = ["-registry-authorization=Basic " + basic];
const xss = `<img src=x onerror="window.__xss=1">`;

async function api(method, path, body) {
  const r = await call(ctx, method, path, body === undefined ? {} : { body });
  return r.json && r.json.status === "OK" ? r.json.body : Promise.reject(new Error(`${method} ${path}: ${r.status} ${r.text}`));
}

const pushTemplate = (id, tag, description) => pushTemplateTo(ctx, id, tag, description);

// The fleet as the API sees it, for the message of a wait that timed out.
async function fleet() {
  const nodes = (await api("GET", "/api/v1/node")).map((n) => `${n.node_id} ${n.state} ${n.vm_count}/${n.capacity} ${n.timestamp || ""}`);
  const vms = (await api("GET", "/api/v1/vm")).map((i) => `${i.instance_id.slice(0, 8)} ${i.vm.instance_state} ${i.vm.node_id || "-"}`);
  return `nodes: ${nodes.join("; ")}; instances: ${vms.join("; ")}; now ${new Date().toISOString()}`;
}

before(async () => {
  dir = tempDir();
  ctx = await startController({ dir });
  agents = startAgents(ctx, { node: "node", nodes: 2, extra: agentAuth });
  await pushTemplate("base", "v1", "first");
  await pushTemplate("base", "v2", "second");
  await until("two active nodes", async () => (await api("GET", "/api/v1/node")).filter((n) => n.state === "Active").length === 2);
  b = await browser();
  ({ context, page } = await rootPage(b, ctx, "fleet"));
});

after(async () => {
  await context?.close();
  await b?.close();
  await agents?.stop();
  await groupAgents?.stop();
  await ctx?.stop();
  cleanup(dir);
});

const poll = () => page.clock.fastForward("00:15");

// Moves the focus with Tab alone until the element matching selector has it.
async function tabTo(selector) {
  for (let i = 0; i < 60; i++) {
    if (await page.evaluate((sel) => document.activeElement && document.activeElement.matches(sel), selector)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error("Tab never reached " + selector);
}

async function accessible() {
  assert.deepEqual(await axeProblems(page), []);
}
const cells = (table, col) => table.locator(`tbody tr td:nth-child(${col})`).allTextContents();

test("overview figures match the API", async () => {
  await page.goto("/");
  await page.waitForURL(/#\/dashboard$/);
  const fig = (k) => page.locator(`[data-figure="${k}"] .figure`);
  await until("the figures", async () => (await fig("active-nodes").textContent()) === "2");
  // The registry's free disk space is the machine's, which other programs change at any time:
  // the figure shown lies between the API's answers just before and just after it was read.
  const freeGB = async () => Math.round(((await api("GET", "/api/v1/registry/disk")).free / 1024 ** 3) * 10) / 10;
  await until("the free disk figure", async () => {
    await poll();
    const before = await freeGB();
    const shown = await fig("disk").textContent();
    const after = await freeGB();
    if (!/^\d+(\.\d)?$/.test(shown)) throw new Error("shown: " + shown);
    return Number(shown) >= Math.min(before, after) && Number(shown) <= Math.max(before, after);
  });
  // Capacities settle as the nodes take their configuration: the page follows the API.
  await until("the available count", async () => {
    await poll();
    const now = (await api("GET", "/api/v1/node")).filter((n) => n.state === "Active").reduce((a, n) => a + n.capacity - n.vm_count, 0);
    return (await fig("available").textContent()) === String(now);
  });
  assert.equal(await fig("running").textContent(), "0");
  await page.getByRole("heading", { name: "Template Usage" }).waitFor();
  assert.match(await page.locator("canvas[aria-label^='Instance States']").getAttribute("aria-label"), /Scheduling: 0, Started: 0/);
  await page.getByText(/Controller Version: .* Registry is \S+ at https:\/\/127\.0\.0\.1:/).waitFor();
  await accessible();
  await page.shot("overview");
});

test("nodes: sorting by keyboard, capacity reaching the agent, group filter", async () => {
  await page.goto("/#/nodes");
  const table = page.getByRole("table", { name: "Nodes" });
  await until("two rows", async () => (await table.locator("tbody tr").count()) === 2);
  const name = table.getByRole("button", { name: "Name", exact: true });
  const nameHead = table.locator("th").filter({ has: page.getByRole("button", { name: "Name", exact: true }) });
  await name.focus();
  await page.keyboard.press("Enter");
  assert.equal(await nameHead.getAttribute("aria-sort"), "ascending");
  assert.deepEqual(await cells(table, 2), ["node-0", "node-1"]);
  await page.keyboard.press("Enter");
  assert.equal(await nameHead.getAttribute("aria-sort"), "descending");
  assert.deepEqual(await cells(table, 2), ["node-1", "node-0"]);
  await page.keyboard.press("Enter");
  assert.equal(await nameHead.getAttribute("aria-sort"), "none");

  await table.getByLabel("Select node-1").check();
  await page.getByRole("button", { name: "Change VM capacity" }).click();
  const dlg = page.getByRole("dialog", { name: "Change VM Capacity" });
  const before = (await api("GET", "/api/v1/node")).find((n) => n.node_id === "node-1");
  assert.equal(await dlg.getByLabel("VM Capacity").inputValue(), String(before.capacity));
  await dlg.getByLabel("VM Capacity").fill("5");
  await dlg.getByRole("button", { name: "Update" }).click();
  await page.getByText("Updated!").waitFor();
  await until("the agent's configuration", async () =>
    agents.output().split("\n").some((l) => l.includes('"event":"config"') && l.includes('"node":"node-1"') && l.includes('"max_vm_count":5')),
  );
  await until("the capacity in the API", async () => (await api("GET", "/api/v1/node")).find((n) => n.node_id === "node-1").capacity === 5);
  await accessible();
  await page.shot("nodes");
});

test("node groups: created, fallback set, nodes added and removed, deletion refused while not empty", async () => {
  for (const name of ["fleet", "spare"]) {
    await page.goto("/#/node-groups");
    await page.goto("/#/node-groups/new-group");
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByText("Must enter group name").waitFor();
    await page.getByLabel("Group Name").fill(name);
    await page.getByLabel("Description").fill(`the ${name} nodes`);
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByText(`Node Group ${name} created!`).waitFor();
  }
  const groups = await api("GET", "/api/v1/group");
  const fleet = groups.find((g) => g.name === "fleet");
  const spare = groups.find((g) => g.name === "spare");
  await page.goto("/#/node-groups");
  const card = page.getByRole("region", { name: "Group fleet" });
  await card.getByLabel("Fallback:").selectOption(spare.id);
  await until("the fallback", async () => (await api("GET", "/api/v1/group")).find((g) => g.id === fleet.id).fallback_group_id === spare.id);
  await card.getByLabel("Node to add to fleet").selectOption("node-0");
  await card.getByRole("button", { name: "Add the node to fleet" }).click();
  await until("node-0 in fleet", async () => ((await api("GET", "/api/v1/node")).find((n) => n.node_id === "node-0").groups || []).some((g) => g.id === fleet.id));
  await page.clock.fastForward("00:06");
  await card.getByText("node-0").waitFor();
  await card.getByRole("button", { name: "Delete" }).click();
  await page.getByText("Group must be empty in order to delete it").waitFor();
  await accessible();
  await page.shot("groups");
  // The filter of the nodes page shows the group's members only.
  await page.goto("/#/nodes");
  await page.getByLabel("Group").selectOption(fleet.id);
  assert.deepEqual(await cells(page.getByRole("table", { name: "Nodes" }), 2), ["node-0"]);
  await page.goto("/#/node-groups");
  await card.getByRole("button", { name: "Remove node-0 from fleet" }).click();
  await until("node-0 out of fleet", async () => !((await api("GET", "/api/v1/node")).find((n) => n.node_id === "node-0").groups || []).some((g) => g.id === fleet.id));
});

test("instances: two started with a group (no node sent), seen Started, terminated; custom columns kept; texts stay text", async () => {
  const fleet = (await api("GET", "/api/v1/group")).find((g) => g.name === "fleet");
  // A node of the group that asks for starts of that group.
  groupAgents = startAgents(ctx, { node: "gnode", nodes: 1, extra: [`-groups=${fleet.id}`, ...agentAuth] });
  await until("gnode", async () => (await api("GET", "/api/v1/node")).some((n) => n.node_id === "gnode-0" && n.state === "Active"));
  await api("POST", "/api/v1/node/group", { group_ids: [fleet.id], node_ids: ["gnode-0"] });

  // The form by keyboard alone: a node picked, then a group, which wins.
  await page.goto("/#/new-instance");
  await until("the preselected tag", async () => (await page.getByLabel("Version Tag").inputValue()) === "v2");
  await accessible();
  await tabTo("#niCount");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("2");
  await tabTo("#niNode");
  while ((await page.getByLabel("Node").inputValue()) !== "node-1") await page.keyboard.press("ArrowDown");
  await tabTo("#niGroup");
  while ((await page.getByLabel("Group").inputValue()) !== fleet.id) await page.keyboard.press("ArrowDown");
  await tabTo("button[type=submit]");
  // "Created:" shows for 500 ms before the page moves to the list: the clock stands still
  // until the test has seen it (with the clock running, a slow poll of the test missed it).
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/v1/vm")),
    page.keyboard.press("Enter"),
  ]);
  const sent = req.postDataJSON();
  assert.equal(sent.node_id, undefined);
  assert.equal(sent.group_id, fleet.id);
  assert.equal(sent.count, 2);
  assert.equal(req.headers().authorization, "Basic " + basic);
  await page.getByText("Created:").waitFor();
  const created = await page.getByRole("status").locator("li").allTextContents();
  assert.equal(created.length, 2);
  assert.equal(page.url().endsWith("#/new-instance"), true);
  await page.clock.fastForward(600);
  await page.waitForURL(/#\/instances$/);
  await page.clock.resume();
  const table = page.getByRole("table", { name: "Instances" });
  await until("two Started instances", async () => {
    await poll();
    const states = await table.locator("tbody td:last-child").allTextContents();
    if (states.filter((s) => s === "Started").length === 2) return true;
    throw new Error(`shown: ${states}; ${await fleet()}`);
  }, 120000);
  const list = await api("GET", "/api/v1/vm");
  assert.ok(list.every((i) => i.vm.node_id === "gnode-0"));

  // Texts from the network are text: a name, metadata and an external id that try markup.
  const id = list[0].instance_id;
  await call(ctx, "PUT", "/api/v1/vm?id=" + id, { body: { name: xss, external_id: "javascript:window.__xss=2", metadata: { note: xss } } });
  await page.getByRole("button", { name: "Add Column" }).click(); // Name
  await page.getByLabel("Metadata key").fill("note");
  await page.getByRole("button", { name: "Add Custom Column" }).click();
  await poll();
  await table.getByText(xss).first().waitFor();
  const heads = (await table.locator("thead th").allTextContents()).map((h) => h.trim());
  assert.deepEqual(heads.slice(1, 3), ["(metadata)note", "Name"]);
  await page.reload();
  await page.getByRole("table", { name: "Instances" }).getByText(xss).first().waitFor();
  assert.deepEqual((await page.getByRole("table", { name: "Instances" }).locator("thead th").allTextContents()).map((h) => h.trim()).slice(1, 3), ["(metadata)note", "Name"]);
  await page.getByRole("button", { name: "Remove column Name" }).click();
  const saved = JSON.parse(decodeURIComponent((await context.cookies()).find((c) => c.name === "customColumns").value));
  assert.deepEqual(saved.map((c) => c.key), ["vm.metadata.note"]);

  await page.goto("/#/instances/" + id);
  await page.getByText("External ID:").waitFor();
  assert.equal(await page.getByRole("link", { name: "javascript:window.__xss=2" }).count(), 0);
  await page.getByText("javascript:window.__xss=2").waitFor();
  await page.getByRole("link", { name: /^vnc:\/\// }).first().waitFor();
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await accessible();
  await page.shot("instance");

  await page.goto("/#/instances");
  await page.getByRole("table", { name: "Instances" }).getByLabel("Select all").check();
  await page.getByRole("button", { name: "Delete Selected" }).click();
  await until("terminated", async () => (await api("GET", "/api/v1/vm")).every((i) => ["Terminating", "Terminated"].includes(i.vm.instance_state)));
});

test("templates: versions newest first, the delete dialog by keyboard", async () => {
  await pushTemplate("doomed", "t1", "to delete");
  await page.goto("/#/templates");
  await page.getByRole("button", { name: "base" }).click();
  const versions = page.getByRole("region", { name: "Template base" });
  await versions.locator("tbody tr").nth(1).waitFor();
  assert.deepEqual(await versions.locator("tbody td:first-child").allTextContents(), ["v2", "v1"]);

  await page.getByRole("button", { name: "Delete Selected" }).click();
  await page.getByText("Please pick templates to delete").waitFor();
  // The delete dialog by keyboard alone: it takes the focus, Escape closes it and gives the
  // focus back, Enter on its first button deletes.
  await tabTo('input[aria-label="Select doomed"]');
  await page.keyboard.press("Space");
  await tabTo("button.danger");
  await page.keyboard.press("Enter");
  const dlg = page.getByRole("dialog", { name: "Are you sure?" });
  await dlg.getByText("The template will be permanently deleted from the registry.").waitFor();
  await accessible();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "OK");
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Delete Selected");
  await page.keyboard.press("Enter");
  await dlg.waitFor();
  await until("the focus on OK", async () => (await page.evaluate(() => document.activeElement.textContent)) === "OK");
  await page.keyboard.press("Enter");
  await until("doomed gone", async () => !(await api("GET", "/api/v1/registry/vm")).some((t) => t.id === "doomed"));

});

test("a distribution followed until every node is done", async () => {
  await page.goto("/#/templates");
  await page.getByRole("link", { name: "Distribute To Nodes" }).click();
  await until("the preselected tag", async () => (await page.getByLabel("Tag").inputValue()) === "v2");
  await page.getByLabel("node-0", { exact: true }).check();
  await page.getByLabel("node-1", { exact: true }).check();
  await page.getByRole("button", { name: "Distribute" }).click();
  await page.waitForURL(/#\/templates$/);
  await page.getByRole("button", { name: "See Latest Distribution Requests" }).click();
  const dist = page.getByRole("region", { name: "Distribution requests" });
  await until("every node done", async () => {
    await poll();
    const lines = await dist.locator("li").allTextContents();
    if (lines.length === 2 && lines.every((l) => l.endsWith("Done"))) return true;
    throw new Error(`shown: ${JSON.stringify(lines)}; ${await fleet()}`);
  }, 120000);
  assert.deepEqual(
    (await dist.locator("li").allTextContents()).map((l) => l.replace(/^.*\((node-\d)\): /, "$1: ")).sort(),
    ["node-0: Done", "node-1: Done"],
  );
  // Each node downloaded the version itself.
  const pulled = agents.output().split("\n").filter((l) => l.includes('"event":"pulled"'));
  assert.equal(pulled.length, 2, agents.output().slice(-2000));
  await accessible();
  await page.shot("distribution");
});

test("settings: saved with the confirmation text", async () => {
  await page.goto("/#/config");
  await page.getByLabel("Event Log Server URL (requests are sent via POST)").fill("http://127.0.0.1:9/events");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Coniguration set successfuly").waitFor();
  await accessible();
  assert.equal((await api("GET", "/api/v1/config")).EventLogUrl, "http://127.0.0.1:9/events");
});

async function postLog(service, content) {
  const r = await call(ctx, "POST", `https://127.0.0.1:${ctx.registryPort}/log`, {
    body: { machine_name: "web", service, host: "h", content },
  });
  assert.equal(r.status, 200, r.text);
}

async function readDownload(d) {
  const chunks = [];
  for await (const c of await d.createReadStream()) chunks.push(c);
  return Buffer.concat(chunks);
}

// The names of the files in a tar archive (ustar headers, 512-byte blocks) with their contents.
function untar(buf) {
  const files = {};
  for (let off = 0; off + 512 <= buf.length; ) {
    const name = buf.toString("utf8", off, off + 100).replace(/\0.*$/s, "");
    if (!name) break;
    const size = parseInt(buf.toString("utf8", off + 124, off + 136).replace(/\0.*$/s, "").trim() || "0", 8);
    const type = buf.toString("utf8", off + 156, off + 157);
    if (type === "0" || type === "\0") files[name] = buf.toString("utf8", off + 512, off + 512 + size);
    off += 512 + Math.ceil(size / 512) * 512;
  }
  return files;
}

test("central logs: the services, the live viewer showing lines posted after it opened, an archive and a file downloaded", async () => {
  await postLog("websvc", "written before the pages opened");
  await page.goto("/#/centralized-logs");
  const card = page.getByRole("region", { name: "Service websvc" });
  await until("the service", async () => {
    if (await card.count()) return true;
    await page.goto("/#/centralized-logs");
    return false;
  });
  await accessible();
  await page.shot("central-logs");

  // The live viewer opens in a new window, through the controller, with the page's cookies.
  const [viewer] = await Promise.all([context.waitForEvent("page"), card.getByRole("link", { name: "live view of websvc" }).click()]);
  await viewer.waitForLoadState();
  assert.match(viewer.url(), /\/api\/v1\/registry\/log\/streamer\?service=websvc$/);
  const shownLines = () => viewer.locator("p").allTextContents();
  await until("the line written before", async () => (await shownLines()).some((t) => t.includes("written before the pages opened")));
  await postLog("websvc", "posted after the viewer opened");
  await postLog("websvc", xss);
  await until("the lines posted after", async () => {
    const lines = await shownLines();
    return lines.some((t) => t.includes("posted after the viewer opened")) && lines.some((t) => t.includes(xss));
  });
  assert.equal(await viewer.locator("#lines img").count(), 0);
  assert.equal(await viewer.evaluate(() => window.__xss), undefined);
  await viewer.screenshot({ path: `${process.env.KOVA_BINARY_DIR}/web-screenshots/fleet/live-viewer.png` });
  await viewer.close();

  // The archive: a tar.gz holding the service's lines.
  const [archive] = await Promise.all([page.waitForEvent("download"), card.getByRole("link", { name: "websvc.tar.gz" }).click()]);
  assert.equal(archive.suggestedFilename(), "websvc.tar.gz");
  assert.equal(await archive.failure(), null);
  const files = untar(gunzipSync(await readDownload(archive)));
  const archived = Object.values(files).join("\n");
  assert.ok(Object.keys(files).length > 0, "an empty archive");
  for (const line of ["written before the pages opened", "posted after the viewer opened", xss]) assert.ok(archived.includes(line), `${line} not in the archive`);

  // The service's files in the browser of the file area, one of them downloaded.
  await card.getByRole("link", { name: "websvc", exact: true }).click();
  await page.waitForURL(/#\/central-log-viewer\/websvc$/);
  const table = page.getByRole("table", { name: "Files" });
  await table.locator("tbody tr").first().waitFor();
  const link = table.locator("tbody a[download]").first();
  const name = (await link.textContent()).trim();
  assert.equal(await link.getAttribute("href"), "/api/v1/registry/files/central-logs/websvc/" + encodeURIComponent(name));
  const [file] = await Promise.all([page.waitForEvent("download"), link.click()]);
  assert.equal(file.suggestedFilename(), name);
  const text = (await readDownload(file)).toString("utf8");
  // The same file as in the archive (nothing was posted since).
  const inArchive = Object.keys(files).find((k) => k === name || k.endsWith("/" + name));
  assert.ok(inArchive, `${name} not among ${Object.keys(files)}`);
  assert.equal(text, files[inArchive]);
  assert.ok(text.includes("written before the pages opened"), text.slice(0, 500));
  await accessible();
  await page.shot("central-log-files");
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(page.problems, []);
});
