// The permission-administration application in headless Chromium against the real standalone
// controller: groups viewed, created with the picker, edited, deleted; the error card for a
// refused name; "Controller offline"; a 401 leaving the application; /admin/ui closed to
// callers without the right.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { axeProblems, browser, call, cleanup, newPage, startController, tempDir, until, ROOT_TOKEN } from "./harness.mjs";

let dir, ctx, b;
const basic = Buffer.from(":" + ROOT_TOKEN).toString("base64");

before(async () => {
  dir = tempDir();
  ctx = await startController({ dir });
  b = await browser();
});

after(async () => {
  await b?.close();
  await ctx?.stop();
  cleanup(dir);
});

// The cookies a root login of the dashboard leaves.
async function rootCookies(context) {
  await context.addCookies([
    { name: "basic", value: encodeURIComponent(basic), url: ctx.base, sameSite: "Strict", secure: true },
    { name: "superUser", value: "1", url: ctx.base, sameSite: "Strict", secure: true },
  ]);
}

async function groupsOnServer() {
  const r = await call(ctx, "GET", "/admin/v1/api/permission/group");
  assert.equal(r.status, 200, r.text);
  return Object.fromEntries((r.json.body || []).map((g) => [g.name, g.permissions]));
}

const sorted = (l) => [...l].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));

test("/admin/ui is refused without credentials and served to the super user", async () => {
  const none = await call(ctx, "GET", "/admin/ui/", { auth: null });
  assert.equal(none.status, 401);
  assert.equal(none.text.trim(), "Unauthorized");
  const root = await call(ctx, "GET", "/admin/ui/");
  assert.equal(root.status, 200);
  assert.match(root.text, /<title>Kova Cloud Admin<\/title>/);
  const js = root.text.match(/src="(\/admin\/ui\/app\.[A-Z0-9]+\.js)"/);
  assert.ok(js, root.text);
  const bundle = await call(ctx, "GET", js[1], { headers: { "Accept-Encoding": "gzip" } });
  assert.equal(bundle.headers["content-encoding"], "gzip");
  assert.equal(bundle.headers.vary, "Accept-Encoding");
  const manifest = await call(ctx, "GET", "/admin/ui/manifest.json");
  assert.equal(manifest.json.name, "Kova Cloud Admin");
});

test("controller groups: created with the picker, viewed, edited, refused name, deleted", async () => {
  const { context, page } = await newPage(b, ctx, "admin-groups", { allow: [/status of 400/] });
  await rootCookies(context);
  await page.goto("/admin/ui/");
  await page.waitForURL(/#\/controllerGroups$/);
  await page.getByRole("heading", { name: "Controller Permission Groups" }).waitFor();
  await page.getByRole("button", { name: "New Group" }).waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await page.shot("list");

  // New group: pick two permissions, drop one again; both lists stay sorted.
  await page.getByRole("button", { name: "New Group" }).click();
  const dialog = page.getByRole("dialog", { name: "New Group" });
  await dialog.getByLabel("Group Name:").fill("operators");
  const avail = dialog.locator("section", { has: page.getByRole("heading", { name: "Available Permissions:" }) }).getByRole("button");
  const inGroup = dialog.locator("section", { has: page.getByRole("heading", { name: "Group Permissions:" }) }).getByRole("button");
  await avail.first().waitFor();
  const all = await avail.allTextContents();
  assert.ok(all.length >= 3, `permissions offered: ${all}`);
  const picks = [all[all.length - 1], all[0], all[1]];
  for (const p of picks) await dialog.getByRole("button", { name: `Add ${p}`, exact: true }).click();
  assert.deepEqual(await inGroup.allTextContents(), sorted(picks));
  await dialog.getByRole("button", { name: `Remove ${picks[2]}`, exact: true }).click();
  assert.deepEqual(await inGroup.allTextContents(), sorted(picks.slice(0, 2)));
  const left = await avail.allTextContents();
  assert.deepEqual(left, sorted(left));
  assert.ok(left.includes(picks[2]));
  assert.deepEqual(await axeProblems(page), []);
  await page.shot("picker");
  await dialog.getByRole("button", { name: "Save" }).first().click();
  await page.getByText("Operators", { exact: true }).waitFor();
  assert.deepEqual(sorted((await groupsOnServer()).operators), sorted(picks.slice(0, 2)));

  // View lists the permissions; X closes.
  const row = page.locator("li.group", { hasText: "Operators" });
  await row.getByRole("button", { name: "View" }).click();
  const view = page.getByRole("dialog", { name: "operators" });
  await view.getByText("Permissions:").waitFor();
  for (const p of picks.slice(0, 2)) await view.getByText(p, { exact: true }).waitFor();
  await page.keyboard.press("Escape");
  await view.waitFor({ state: "detached" });

  // Edit: add the third permission.
  await row.getByRole("button", { name: "Edit" }).click();
  const edit = page.getByRole("dialog", { name: "Edit operators" });
  await edit.getByRole("button", { name: `Add ${picks[2]}`, exact: true }).click();
  await edit.getByRole("button", { name: "Save" }).last().click();
  await edit.waitFor({ state: "detached" });
  await until("the edited group", async () => sorted((await groupsOnServer()).operators || []).join() === sorted(picks).join());

  // A name the API refuses: the error card shows its message, OK goes back to the form.
  await page.getByRole("button", { name: "New Group" }).click();
  await page.getByRole("dialog", { name: "New Group" }).getByLabel("Group Name:").fill("   ");
  await page.getByRole("dialog", { name: "New Group" }).getByRole("button", { name: "Save" }).first().click();
  const card = page.getByRole("dialog", { name: "New Group" }).getByRole("alert");
  await card.waitFor();
  assert.equal(await card.textContent(), "Error: Can't create a group with empty name");
  await page.shot("refused");
  await page.getByRole("button", { name: "OK" }).click();
  await page.getByRole("dialog", { name: "New Group" }).getByLabel("Group Name:").waitFor();
  await page.keyboard.press("Escape");

  // Delete asks first.
  await row.getByRole("button", { name: "Delete" }).click();
  const del = page.getByRole("dialog", { name: "Delete Group" });
  await del.getByText("Are you sure you want to delete group operators").waitFor();
  await del.getByRole("button", { name: "Yes" }).click();
  await row.waitFor({ state: "detached" });
  assert.equal((await groupsOnServer()).operators, undefined);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("registry groups go to the registry's address with the Authorization header and no cookies", async () => {
  const { context, page } = await newPage(b, ctx, "admin-registry");
  await rootCookies(context);
  const status = await call(ctx, "GET", "/api/v1/status");
  const registry = status.json.body.registry_address;
  assert.ok(registry, status.text);
  const [listed] = await Promise.all([
    page.waitForRequest((r) => r.url().startsWith(registry + "/admin/v1/api/permission/group")),
    page.goto("/admin/ui/#/registryGroups"),
  ]);
  await page.getByRole("heading", { name: "Registry Permission Groups" }).waitFor();
  const headers = await listed.allHeaders();
  assert.equal(headers.authorization, "Basic " + basic);
  assert.equal(headers.cookie, undefined);
  await page.getByRole("button", { name: "New Group" }).click();
  const dialog = page.getByRole("dialog", { name: "New Group" });
  await dialog.getByLabel("Group Name:").fill("readers");
  const first = dialog.locator("section", { has: page.getByRole("heading", { name: "Available Permissions:" }) }).getByRole("button").first();
  const name = (await first.textContent()).trim();
  await first.click();
  await dialog.getByRole("button", { name: "Save" }).first().click();
  await page.getByText("Readers", { exact: true }).waitFor();
  const r = await call(ctx, "GET", registry + "/admin/v1/api/permission/group?id=readers");
  assert.deepEqual(r.json.body.permissions, [name], r.text);
  await page.locator("li.group", { hasText: "Readers" }).getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete Group" }).getByRole("button", { name: "Yes" }).click();
  await page.getByText("Readers", { exact: true }).waitFor({ state: "detached" });
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a 401 leaves the application for the controller's page", async () => {
  const { context, page } = await newPage(b, ctx, "admin-401", { allow: [/status of 401/] });
  await rootCookies(context);
  await page.goto("/admin/ui/#/controllerGroups");
  await page.getByRole("button", { name: "New Group" }).waitFor();
  await context.clearCookies();
  // The form's permission list is the next request: its 401 sends the browser to "/".
  await page.getByRole("button", { name: "New Group" }).click();
  await page.waitForURL((u) => u.pathname === "/");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("with the controller's status failing no group request is sent and 'Controller offline' shows", async () => {
  const { context, page } = await newPage(b, ctx, "admin-offline", { allow: [/ERR_FAILED|net::/] });
  await rootCookies(context);
  const asked = [];
  page.on("request", (r) => asked.push(new URL(r.url()).pathname));
  // The status request fails as a network failure would.
  await page.route("**/api/v1/status", (route) => route.abort("connectionrefused"));
  await page.goto("/admin/ui/");
  await page.getByText("Controller offline").waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await page.shot("offline");
  assert.ok(asked.includes("/api/v1/status"));
  assert.ok(!asked.some((p) => p.startsWith("/admin/v1/")), asked.join());
  await page.getByRole("link", { name: "Back To Kova Cloud Dashboard" }).waitFor();
  assert.equal(await page.getByRole("link", { name: "Back To Kova Cloud Dashboard" }).getAttribute("href"), "/");
  await context.close();
});
