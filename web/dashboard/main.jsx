// The dashboard: the controller's web user interface. The shell reads the login settings and
// the caller's permissions, polls the controller's status every 15 s, shows the offline
// notice, the login page or the application, and routes the part of the address after "#".
import { render } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import "./style.css";
import { useRoute } from "../common/route.js";
import { getCookie } from "../common/cookies.js";
import { Msg, usePoll } from "../common/ui.jsx";
import { api, get, setUnauthorizedHandler } from "./api.js";
import { clearLogin, isSilentCallback, OidcClient, rootLogin } from "./auth.js";
import { Ctx, POLL_MS } from "./context.js";
import { Overview } from "./overview.jsx";
import { Nodes, AttachGroups } from "./nodes.jsx";
import { NodeGroups, NewGroup } from "./groups.jsx";
import { Templates, Distribute } from "./templates.jsx";
import { Instances, Instance, NewInstance } from "./instances.jsx";
import { Config } from "./config.jsx";
import { CentralLogs, FileBrowser } from "./logs.jsx";

// Permission test: "a,b" means any of them, "and:a,b" all of them.
function makeCan(oidcOn, perms) {
  return (need) => {
    if (!oidcOn || !need) return true;
    if (need.startsWith("and:")) return need.slice(4).split(",").every((p) => perms.includes(p));
    return need.split(",").some((p) => perms.includes(p));
  };
}

function Page({ route }) {
  const seg = route.split("/").filter(Boolean);
  const arg = (i) => (seg[i] === undefined ? undefined : decodeURIComponent(seg[i]));
  switch (seg[0]) {
    case "dashboard":
      return <Overview />;
    case "nodes":
      return <Nodes />;
    case "node-groups":
      if (seg[1] === "new-group") return <NewGroup />;
      if (seg[1] === "attach") return <AttachGroups />;
      return <NodeGroups />;
    case "templates":
      return <Templates />;
    case "distribute-templates":
      return <Distribute />;
    case "instances":
      return seg[1] ? <Instance id={arg(1)} /> : <Instances />;
    case "new-instance":
      return <NewInstance />;
    case "config":
      return <Config />;
    case "centralized-logs":
      return <CentralLogs />;
    case "log-viewer":
      return <FileBrowser area="logs" route="log-viewer" path={arg(1)} vm={arg(2)} />;
    case "central-log-viewer":
      return <FileBrowser area="central-logs" route="central-log-viewer" path={arg(1)} />;
    default:
      return <p role="alert">There is no page at this address.</p>;
  }
}

function Login({ settings, oidc, error }) {
  const [asRoot, setAsRoot] = useState(false);
  const [token, setToken] = useState("");
  const [msg, setMsg] = useState("");
  const submit = async (e) => {
    e.preventDefault();
    const failure = await rootLogin(token);
    if (failure) setMsg(failure);
    else window.location.assign("/");
  };
  return (
    <main class="login">
      <h1>Welcome to Kova Controller</h1>
      <Msg error>{error}</Msg>
      {!asRoot && (
        <div class="actions">
          {settings.oidc && (
            <button type="button" disabled={!oidc} onClick={() => oidc.login()}>
              Login with {settings.oidc.display_name}
            </button>
          )}
          {settings.superuser && settings.superuser.enabled && (
            <button type="button" class="secondary" onClick={() => setAsRoot(true)}>
              Login as superuser
            </button>
          )}
        </div>
      )}
      {asRoot && (
        <form onSubmit={submit}>
          <label for="rootToken">Root token</label>
          <input id="rootToken" type="password" autocomplete="current-password" value={token} onInput={(e) => setToken(e.currentTarget.value)} />
          <Msg error>{msg}</Msg>
          <div class="actions">
            <button type="button" class="secondary" onClick={() => setAsRoot(false)}>
              Back
            </button>
            <button type="submit">Log in</button>
          </div>
        </form>
      )}
    </main>
  );
}

function RegistryPrompt() {
  const [addr, setAddr] = useState("");
  const [msg, setMsg] = useState({});
  const save = (e) => {
    e.preventDefault();
    api("POST", "/api/v1/config", { RemoteRegistryAddress: addr }).then(
      () => setMsg({ ok: "Saved" }),
      (err) => setMsg({ error: err.message }),
    );
  };
  return (
    <form class="card prompt" onSubmit={save}>
      <label for="registryUrl">Please set your Kova Registry URL</label>
      <input id="registryUrl" type="text" value={addr} onInput={(e) => setAddr(e.currentTarget.value)} />
      <button type="submit">Save</button>
      <Msg error>{msg.error}</Msg>
      <Msg>{msg.ok}</Msg>
    </form>
  );
}

function Shell() {
  const route = useRoute();
  const [boot, setBoot] = useState(null); // {settings, oidc, perms, user, error}
  const [online, setOnline] = useState(null);
  const [status, setStatus] = useState(null);
  const [notice, setNotice] = useState("");
  const prev = useRef(null);
  const runs = useRef(0);

  const start = async () => {
    const run = ++runs.current;
    // A failed read of the login settings means no login at all, and of the permissions an
    // empty list; both failures are said (a 401 before login is no failure).
    const warnings = [];
    const settings = await get("/config/v1/auth", { keep401: true }).catch((e) => {
      warnings.push("Could not read the login settings: " + e.message);
      return null;
    });
    const perms = await get("/api/v1/userinfo", { keep401: true }).catch((e) => {
      if (e.status !== 401) warnings.push("Could not read your permissions: " + e.message);
      return [];
    });
    const b = { settings: settings || {}, oidc: null, perms: Array.isArray(perms) ? perms : [], user: null, error: "" };
    const rootCookies = getCookie("superUser") === "1" && getCookie("basic");
    if (rootCookies) b.user = "root";
    else if (b.settings.oidc) {
      try {
        const disc = await get("/config/v1/oidc/discovery", { raw: true, keep401: true });
        const client = new OidcClient(b.settings.oidc, disc);
        client.onRenewError = setNotice;
        b.oidc = client;
        const done = await client.complete();
        if (done && done.error) b.error = done.error;
        const claims = done && done.claims ? done.claims : client.resume();
        if (claims) {
          b.user = String(claims[client.userField] ?? "");
          if (done && done.claims)
            b.perms = await get("/api/v1/userinfo").catch((e) => {
              warnings.push("Could not read your permissions: " + e.message);
              return [];
            });
        }
      } catch (e) {
        b.error = "Error: the login provider's settings could not be read (" + e.message + ")";
      }
    }
    if (run !== runs.current) return;
    setBoot(b);
    setNotice(warnings.join(" "));
    // The status as the user now sees it (the poll before the login may have had a 401).
    if (b.user) get("/api/v1/status").then(setStatus, () => {});
  };

  useEffect(() => {
    setUnauthorizedHandler(() => {
      clearLogin();
      setBoot((b) => (b ? { ...b, user: null } : b));
      if (window.location.hash !== "#/dashboard") window.location.hash = "#/dashboard";
    });
    start();
  }, []);

  usePoll(async () => {
    try {
      const s = await get("/api/v1/status", { keep401: true });
      if (!prev.current || prev.current !== s.status) {
        const wasOffline = online === false;
        setOnline(s.status === "Running");
        if (wasOffline && s.status === "Running") start();
      }
      prev.current = s.status;
      setStatus(s);
    } catch (e) {
      if (e.status === 401) {
        // Authentication is on and the caller has none (or a stale one): the controller is
        // there, so the login page is what to show.
        if (online === false) start();
        setOnline(true);
        setStatus(null);
        setBoot((b) => (b && b.user ? { ...b, user: null } : b));
        prev.current = null;
        return;
      }
      setOnline(false);
      prev.current = null;
    }
  }, POLL_MS, [online]);

  useEffect(() => {
    if (route === "" || route === "/") window.location.replace("#/dashboard");
  }, [route]);

  if (online === false)
    return (
      <main>
        <p role="alert">Controller is offline, the page will be automatically refreshed when it's back online</p>
      </main>
    );
  if (online === null || !boot)
    return (
      <main>
        <p role="status">Connecting to the controller...</p>
      </main>
    );
  const loginOn = !!(boot.settings.oidc || (boot.settings.superuser && boot.settings.superuser.enabled));
  if (loginOn && !boot.user) return <Login settings={boot.settings} oidc={boot.oidc} error={boot.error} />;

  const can = makeCan(!!boot.settings.oidc, boot.perms);
  const nav = [
    ["/dashboard", "Dashboard", "list_nodes,list_vms,registry_list,get_registry_disk_info"],
    ["/nodes", "Nodes", "list_nodes"],
    ["/templates", "Templates", "registry_list"],
    ["/instances", "Instances", "list_vms"],
    ["/config", "Config", "get_config"],
    ["/centralized-logs", "Logs", "view_logs"],
  ];
  const top = "/" + (route.split("/").filter(Boolean)[0] || "");
  const logout = () => {
    if (boot.oidc && getCookie("id_token")) boot.oidc.logout();
    else {
      clearLogin();
      window.location.assign("/");
    }
  };
  return (
    <Ctx.Provider value={{ can, perms: boot.perms, status }}>
      <header class="top">
        <a class="brand" href="#/dashboard">
          Kova Cloud
        </a>
        <nav aria-label="Main">
          {nav.slice(0, 5).filter((n) => can(n[2])).map((n) => (
            <a key={n[0]} href={"#" + n[0]} aria-current={top === n[0] ? "page" : undefined}>
              {n[1]}
            </a>
          ))}
          {can("view_prmission_groups") && <a href="/admin/ui/">Admin</a>}
          {can(nav[5][2]) && (
            <a href="#/centralized-logs" aria-current={top === "/centralized-logs" ? "page" : undefined}>
              Logs
            </a>
          )}
        </nav>
        <span class="right">
          {boot.user && <span class="user">{boot.user}</span>}
          {loginOn && (
            <button type="button" class="secondary" onClick={logout}>
              Log out
            </button>
          )}
        </span>
      </header>
      <main>
        <section class="card status" aria-label="Controller status">
          {status ? (
            <p>
              Controller Version: {status.version} · Registry is {status.registry_status} at {status.registry_address}
            </p>
          ) : (
            <p>Controller Not Connected</p>
          )}
        </section>
        {status && !status.registry_address && <RegistryPrompt />}
        <Msg error>{notice}</Msg>
        <Page route={route} />
      </main>
    </Ctx.Provider>
  );
}

if (!isSilentCallback()) render(<Shell />, document.getElementById("root"));
