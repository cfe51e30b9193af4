// Logging in to the dashboard in headless Chromium against the real standalone controller
// over HTTPS: the root token (wrong and right), OpenID Connect's implicit flow with the
// token verified in the page, its silent renewal and logout; the cookies each login leaves; a
// cross-site form POST refused; an OpenID user who may only list instances sees only that,
// and a path answered 403 is not requested again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browser, call, cleanup, newPage, startController, startProvider, tempDir, until, ROOT_TOKEN } from "./harness.mjs";

let dir, ctx, b, provider;
const state = { claims: { name: "Alice Example", groups: ["viewers"] }, tokenTtl: 3600 };

before(async () => {
  dir = tempDir();
  provider = await startProvider(state);
  ctx = await startController({ dir, oidc: provider });
  b = await browser();
});

after(async () => {
  await b?.close();
  await ctx?.stop();
  await provider?.stop();
  cleanup(dir);
});

const cookieMap = async (context) => Object.fromEntries((await context.cookies()).map((c) => [c.name, c]));

function sessionStrictSecure(c, name) {
  assert.ok(c, `cookie ${name} is set`);
  assert.equal(c.expires, -1, `${name} is a session cookie`);
  assert.equal(c.sameSite, "Strict", `${name} is SameSite=Strict`);
  assert.equal(c.secure, true, `${name} is Secure on https`);
}

async function setGroup(name, permissions) {
  const r = await call(ctx, "POST", "/admin/v1/api/permission/group", { body: { name, permissions } });
  assert.equal(r.status, 200, r.text);
}

test("root token: a wrong one is refused without a cookie, the right one logs in with strict session cookies", async () => {
  const { context, page } = await newPage(b, ctx, "login-root", { allow: [/status of 401/] });
  await page.goto("/");
  await page.getByRole("heading", { name: "Welcome to Kova Controller" }).waitFor();
  await page.getByRole("button", { name: "Login with Test provider" }).waitFor();
  await page.getByRole("button", { name: "Login as superuser" }).click();
  await page.getByLabel("Root token").fill("not-the-token-at-all");
  await page.getByRole("button", { name: "Log in" }).click();
  await page.getByText("Wrong auth token").waitFor();
  await page.shot("wrong-token");
  assert.equal((await cookieMap(context)).basic, undefined);

  await page.getByLabel("Root token").fill(ROOT_TOKEN);
  await page.getByRole("button", { name: "Log in" }).click();
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Nodes" }).waitFor();
  await page.getByText("root", { exact: true }).waitFor();
  await page.shot("logged-in");
  const jar = await cookieMap(context);
  sessionStrictSecure(jar.basic, "basic");
  sessionStrictSecure(jar.superUser, "superUser");
  // Written percent-encoded: the base64's "=" (and any "+") survive the server's unescaping.
  assert.equal(decodeURIComponent(jar.basic.value), Buffer.from(":" + ROOT_TOKEN).toString("base64"));
  assert.match(jar.basic.value, /%3D/);
  assert.equal(jar.access_token, undefined);
  assert.equal(jar.id_token, undefined);

  // A form posted from another site carries no credentials the server takes: 401.
  const other = await context.newPage();
  await other.setContent(
    `<form method="post" action="${ctx.base}/api/v1/config" enctype="text/plain"><input name="x" value="y"><button>go</button></form>`,
  );
  const [answer] = await Promise.all([other.waitForResponse((r) => r.url().startsWith(ctx.base)), other.click("button")]);
  assert.equal(answer.status(), 401);
  // The answer's page is loaded before the tab is closed: Chromium acknowledges a close that
  // arrives while the navigation is committing but never carries it out, and the close then
  // waits for ever (seen on a loaded machine).
  await other.waitForLoadState("load");
  await other.close();

  await page.getByRole("button", { name: "Log out" }).click();
  await page.getByRole("heading", { name: "Welcome to Kova Controller" }).waitFor();
  const after = await cookieMap(context);
  assert.equal(after.basic, undefined);
  assert.equal(after.superUser, undefined);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("OpenID login: verified token stored, address cleared, silent renewal, only permitted elements, 403 remembered, logout", async () => {
  await setGroup("viewers", ["list_vms"]);
  state.tokenTtl = 180;
  const { context, page } = await newPage(b, ctx, "login-oidc", { allow: [/status of 40[13]/] });
  await page.clock.install();
  const asked = [];
  page.on("request", (r) => asked.push(r.method() + " " + new URL(r.url()).pathname));
  await page.goto("/");
  await page.getByRole("button", { name: "Login with Test provider" }).click();
  await page.getByText("Alice Example").waitFor();
  assert.doesNotMatch(page.url(), /id_token|access_token|state=/);
  const jar = await cookieMap(context);
  sessionStrictSecure(jar.id_token, "id_token");
  assert.equal(jar.access_token, undefined);
  assert.equal(jar.basic, undefined);
  await page.shot("oidc-in");

  // Only list_vms: the overview and the instances, nothing else.
  const nav = page.getByRole("navigation", { name: "Main" });
  await nav.getByRole("link", { name: "Instances" }).waitFor();
  for (const hidden of ["Nodes", "Templates", "Config", "Admin", "Logs"]) assert.equal(await nav.getByRole("link", { name: hidden }).count(), 0, hidden);
  await nav.getByRole("link", { name: "Instances" }).click();
  await page.getByRole("table", { name: "Instances" }).waitFor();
  const heads = await page.getByRole("table", { name: "Instances" }).locator("thead th").allTextContents();
  assert.deepEqual(heads.map((h) => h.trim()), ["Tag", "VNC Connection String", "State"]);
  assert.equal(await page.getByRole("link", { name: "Create Instance(s)" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Delete Selected" }).count(), 0);
  for (const p of ["/api/v1/node", "/api/v1/group", "/api/v1/registry/vm", "/api/v1/config"]) assert.ok(!asked.includes("GET " + p), p);

  // Silent renewal a minute before expiry, in a hidden frame.
  await page.clock.fastForward("02:01");
  await until("the renewed token", async () => state.silentMints >= 1 && (await cookieMap(context)).id_token?.value !== jar.id_token.value);
  sessionStrictSecure((await cookieMap(context)).id_token, "renewed id_token");

  // The permission goes mid-session: the list answers 403, the page says so, and the path
  // is not requested again.
  await setGroup("viewers", []);
  await page.clock.fastForward("00:16");
  await page.getByRole("alert").filter({ hasText: "Unauthorized" }).waitFor();
  await page.shot("forbidden");
  const count = () => asked.filter((a) => a === "GET /api/v1/vm").length;
  const n = count();
  await page.clock.fastForward("00:16");
  await page.clock.fastForward("00:16");
  await page.waitForTimeout(300);
  assert.equal(count(), n);

  // Back again after a reload, once the permission is back.
  await setGroup("viewers", ["list_vms"]);
  await page.reload();
  await page.getByRole("table", { name: "Instances" }).waitFor();
  assert.equal(await page.getByRole("alert").filter({ hasText: "Unauthorized" }).count(), 0);

  await page.getByRole("button", { name: "Log out" }).click();
  await page.getByRole("heading", { name: "Welcome to Kova Controller" }).waitFor();
  assert.equal((await cookieMap(context)).id_token, undefined);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("OpenID login without the groups claim shows why and stores nothing", async () => {
  state.removeClaims = ["groups"];
  try {
    const { context, page } = await newPage(b, ctx, "login-claims", { allow: [/status of 401/] });
    await page.goto("/");
    await page.getByRole("button", { name: "Login with Test provider" }).click();
    await page
      .getByText("Openid server did not return 'groups' in user claims, please check configuration or contact your server administrator")
      .waitFor();
    assert.equal((await cookieMap(context)).id_token, undefined);
    assert.deepEqual(page.problems, []);
    await context.close();
  } finally {
    state.removeClaims = [];
  }
});
