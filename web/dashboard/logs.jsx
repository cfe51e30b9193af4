// Central logs: the services with logs (files, live viewer, archive), and a browser of the
// registry's file areas "logs" and "central-logs".
import { useState } from "preact/hooks";
import { encodePath } from "../common/links.js";
import { Msg, usePoll, IconBack, IconFile, IconFolder } from "../common/ui.jsx";
import { get } from "./api.js";

export function CentralLogs() {
  const [services, setServices] = useState(null);
  const [error, setError] = useState("");
  usePoll(() => get("/api/v1/registry/log").then((s) => (setServices(s || []), setError("")), (e) => setError(e.message)), 0);
  return (
    <>
      <h1>Centralized Logs</h1>
      <Msg error>{error}</Msg>
      {services && services.length === 0 && <p>No service has logs yet</p>}
      {(services || []).map((s) => {
        const q = "?service=" + encodeURIComponent(s);
        return (
          <section class="card service" key={s} aria-label={"Service " + s}>
            <dl class="info">
              <dt>Service Name:</dt>
              <dd>{s}</dd>
              <dt>View Files:</dt>
              <dd>
                <a href={"#/central-log-viewer/" + encodeURIComponent(s)}>{s}</a>
              </dd>
              <dt>Stream:</dt>
              <dd>
                <a href={"/api/v1/registry/log/streamer" + q} target="_blank" rel="noopener">
                  live view of {s}
                </a>
              </dd>
              <dt>Archive(tar.gz):</dt>
              <dd>
                <a href={"/api/v1/registry/log/archive" + q} download={s + ".tar.gz"}>
                  {s}.tar.gz
                </a>
              </dd>
            </dl>
          </section>
        );
      })}
    </>
  );
}

const join = (dir, name) => (dir.endsWith("/") ? dir : dir + "/") + name;
const parentOf = (p) => {
  const cut = p.replace(/\/+$/, "");
  const i = cut.lastIndexOf("/");
  return i <= 0 ? "/" : cut.slice(0, i);
};

export function FileBrowser({ area, route, path, vm }) {
  let dir = path ? (path.startsWith("/") ? path : "/" + path) : "/";
  if (vm) dir = join(dir, vm);
  const [entries, setEntries] = useState(null);
  const [error, setError] = useState("");
  const base = "/api/v1/registry/files/" + area;
  usePoll(
    () => get(base + encodePath(dir), { raw: true }).then((l) => (setEntries(Array.isArray(l) ? l : []), setError("")), (e) => setError(e.message)),
    0,
    [dir],
  );
  const go = (p) => (window.location.hash = "#/" + route + "/" + encodeURIComponent(p));
  return (
    <>
      <h1>{area === "logs" ? "Logs" : "Central Logs"}: {dir}</h1>
      <Msg error>{error}</Msg>
      {dir !== "/" && (
        <button type="button" class="secondary" onClick={() => go(parentOf(dir))}>
          <IconBack /> {parentOf(dir)}
        </button>
      )}
      {entries && entries.length === 0 && <p>This log directory is empty</p>}
      {entries && entries.length > 0 && (
        <table class="table" aria-label="Files">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Kind</th>
              <th scope="col">Time</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.name}>
                <td>
                  {e.dir ? (
                    <button type="button" class="link" onClick={() => go(join(dir, e.name))}>
                      <IconFolder /> {e.name}
                    </button>
                  ) : (
                    <a href={base + encodePath(join(dir, e.name))} download={e.name}>
                      <IconFile /> {e.name}
                    </a>
                  )}
                </td>
                <td>{e.dir ? "directory" : "file"}</td>
                <td>{e.time}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}
