// Templates: the registry's templates with their versions, deletion, distribution to nodes
// and the distribution requests' progress.
import { useState } from "preact/hooks";
import { Dialog, Msg, Select, SortTable, usePoll } from "../common/ui.jsx";
import { api, get } from "./api.js";
import { POLL_MS, useApp } from "./context.js";
import { groupItems, templateItems, useChoiceLists } from "./lists.js";
import { gb } from "./nodes.jsx";

// Distribution requests started in this page session.
const sessionRequests = [];

// A template's versions, newest first.
export const newestFirst = (versions) => [...(versions || [])].sort((a, b) => (b.number || 0) - (a.number || 0));

export function Templates() {
  const { can } = useApp();
  const [list, setList] = useState([]);
  const [error, setError] = useState("");
  const [open, setOpen] = useState(null);
  const [selected, setSelected] = useState(new Set());
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const [showDist, setShowDist] = useState(false);
  const load = () => get("/api/v1/registry/vm").then((l) => (setList(l || []), setError("")), (e) => setError(e.message));
  usePoll(load, POLL_MS);
  const openTemplate = (t) =>
    get("/api/v1/registry/vm?id=" + encodeURIComponent(t.id)).then(setOpen, (e) => setError(`${t.name}: ${e.message}`));
  const del = async () => {
    setBusy(true);
    const errs = [];
    for (const id of selected) await api("DELETE", "/api/v1/registry/vm?id=" + encodeURIComponent(id)).catch((e) => errs.push(e.message));
    setBusy(false);
    setConfirm(false);
    setSelected(new Set());
    setError(errs.length ? "Could not delete: " + errs.join("; ") : "");
    load();
  };
  const columns = [
    {
      key: "name",
      label: "Name",
      value: (t) => t.name,
      render: (t) => (
        <button type="button" class="link" onClick={() => openTemplate(t)}>
          {t.name}
        </button>
      ),
    },
    { key: "id", label: "Id", value: (t) => t.id },
    { key: "size", label: "Total Size", value: (t) => t.size, render: (t) => gb(t.size) },
  ];
  const many = selected.size > 1;
  return (
    <>
      <h1>Templates</h1>
      <Msg error>{error}</Msg>
      <div class="actions">
        {can("registry_delete") && (
          <button type="button" class="danger" onClick={() => (selected.size ? setConfirm(true) : setError("Please pick templates to delete"))}>
            Delete Selected
          </button>
        )}
        {can("registry_distribute") && (
          <a class="button secondary" href="#/distribute-templates">
            Distribute To Nodes
          </a>
        )}
        {can("registry_distribute_status") && (
          <button type="button" class="secondary" aria-expanded={showDist} onClick={() => setShowDist(!showDist)}>
            See Latest Distribution Requests
          </button>
        )}
      </div>
      <div class="scroll">
        <SortTable label="Templates" columns={columns} rows={list} rowKey={(t) => t.id} selected={selected} onSelect={setSelected} empty="No templates" />
      </div>
      {open && (
        <section class="card" aria-label={"Template " + open.name}>
          <h2>{open.name}</h2>
          <h3>Versions:</h3>
          <table class="table">
            <thead>
              <tr>
                <th scope="col">Tag</th>
                <th scope="col">Description</th>
                <th scope="col">Size</th>
              </tr>
            </thead>
            <tbody>
              {newestFirst(open.versions).map((v) => (
                <tr key={v.number}>
                  <td>{v.tag}</td>
                  <td>{v.description}</td>
                  <td>{gb(v.size)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      )}
      {showDist && <Distributions templates={list} />}
      {confirm && (
        <Dialog title="Are you sure?" onClose={() => !busy && setConfirm(false)}>
          <p>{many ? "The templates will be permanently deleted from the registry." : "The template will be permanently deleted from the registry."}</p>
          {busy && <p role="status">Please wait</p>}
          <div class="actions">
            <button type="button" class="danger" disabled={busy} onClick={del}>
              OK
            </button>
            <button type="button" class="secondary" disabled={busy} onClick={() => setConfirm(false)}>
              Cancel
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}

function Distributions({ templates }) {
  const [all, setAll] = useState([]);
  const [mine, setMine] = useState([]);
  const [nodes, setNodes] = useState([]);
  const [error, setError] = useState("");
  usePoll(async () => {
    try {
      setAll((await get("/api/v1/registry/vm/distribute")) || []);
      setMine((await Promise.all(sessionRequests.map((id) => get("/api/v1/registry/vm/distribute?id=" + encodeURIComponent(id))))).filter(Boolean));
      setNodes((await get("/api/v1/node").catch(() => [])) || []);
      setError("");
    } catch (e) {
      setError(e.message);
    }
  }, POLL_MS);
  const seen = new Set();
  const shown = [...mine, ...all].filter((d) => d && d.request && !seen.has(d.request.request_id) && seen.add(d.request.request_id));
  const tname = (id) => templates.find((t) => t.id === id)?.name || id;
  const nname = (id) => nodes.find((n) => n.node_id === id)?.node_name || "";
  return (
    <section class="card" aria-label="Distribution requests">
      <h2>Distribution Requests</h2>
      <Msg error>{error}</Msg>
      {shown.length === 0 && <p>No distribution requests</p>}
      {shown.map((d) => (
        <div class="dist" key={d.request.request_id} data-request={d.request.request_id}>
          <p>
            Template: {tname(d.request.template_id)} · Tag: {d.request.tag || ""} · Time: {d.request.time_requested}
          </p>
          <ul>
            {Object.entries(d.distribute_status || {}).map(([id, s]) => (
              <li key={id} data-node={id}>
                {nname(id)} ({id}):{" "}
                {s.error ? `This Node had an Error (${s.error})` : s.status ? "Done" : `${Math.round((s.progress || 0) * 100) / 100} %`}
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}

export function Distribute() {
  const [form, setForm] = useState({ template: "", tag: "", group: "", nodes: new Set() });
  const [error, setError] = useState("");
  const [{ templates, groups, nodes }, pickTemplate] = useChoiceLists(
    (id, tag) => setForm((f) => (tag === null ? { ...f, template: id } : f.template === id ? { ...f, tag } : f)),
    setError,
  );
  const submit = async (e) => {
    e.preventDefault();
    const body = { template_id: form.template, tag: form.tag };
    // A group, or the chosen nodes; neither means every node.
    if (form.group) body.group_id = form.group;
    else if (form.nodes.size) body.node_ids = [...form.nodes];
    try {
      const r = await api("POST", "/api/v1/registry/vm/distribute", body);
      if (r && r.request_id) sessionRequests.push(r.request_id);
      history.back();
    } catch (err) {
      setError(err.message);
    }
  };
  const flip = (id) => {
    const n = new Set(form.nodes);
    n.has(id) ? n.delete(id) : n.add(id);
    setForm({ ...form, nodes: n });
  };
  return (
    <form onSubmit={submit}>
      <h1>Distribute Templates To Nodes</h1>
      <label for="distTemplate">Template</label>
      <Select id="distTemplate" value={form.template} onChange={pickTemplate} items={templateItems(templates)} />
      <label for="distTag">Tag</label>
      <input id="distTag" type="text" value={form.tag} onInput={(e) => setForm({ ...form, tag: e.currentTarget.value })} />
      <label for="distGroup">Group</label>
      <Select id="distGroup" value={form.group} onChange={(group) => setForm({ ...form, group })} empty="All" items={groupItems(groups)} />
      {!form.group && (
        <fieldset>
          <legend>Nodes</legend>
          {nodes.map((n) => (
            <label class="inline" key={n.node_id}>
              <input type="checkbox" checked={form.nodes.has(n.node_id)} onChange={() => flip(n.node_id)} />
              {n.node_name || n.node_id}
            </label>
          ))}
        </fieldset>
      )}
      <Msg error>{error}</Msg>
      <div class="actions">
        <button type="submit" disabled={!form.template}>
          Distribute
        </button>
      </div>
    </form>
  );
}
