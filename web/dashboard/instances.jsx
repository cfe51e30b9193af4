// Instances: the table with its custom columns (kept in the "customColumns" cookie), one
// instance's details, and the form that starts instances.
import { useState } from "preact/hooks";
import { getCookie, setCookie } from "../common/cookies.js";
import { safeHref } from "../common/links.js";
import { Msg, Select, SortTable, usePoll } from "../common/ui.jsx";
import { api, get } from "./api.js";
import { POLL_MS, useApp } from "./context.js";
import { groupItems, nodeItems, templateItems, useChoiceLists } from "./lists.js";

function readColumns() {
  try {
    const v = JSON.parse(getCookie("customColumns") || "[]");
    return Array.isArray(v) ? v.filter((c) => c && typeof c.key === "string" && typeof c.display === "string") : [];
  } catch {
    return [];
  }
}

function customValue(row, key) {
  if (key === "name") return row.name;
  if (key === "external_id") return row.external_id;
  if (key.startsWith("vm.metadata.")) {
    const v = row.vm?.metadata?.[key.slice(12)];
    return v === undefined || v === null ? "" : String(v);
  }
  return "";
}

// A text as a link only when it is a vnc, ftp or web address.
export function MaybeLink({ text }) {
  const href = safeHref(text);
  if (!href) return <>{text || ""}</>;
  return (
    <a href={href} target="_blank" rel="noopener noreferrer">
      {text}
    </a>
  );
}

export function Instances() {
  const { can } = useApp();
  const [rows, setRows] = useState([]);
  const [nodes, setNodes] = useState([]);
  const [groups, setGroups] = useState([]);
  const [templates, setTemplates] = useState([]);
  const [errors, setErrors] = useState([]);
  const [selected, setSelected] = useState(new Set());
  const [custom, setCustom] = useState(readColumns);
  const [choice, setChoice] = useState("name");
  const [typed, setTyped] = useState("");
  const load = async () => {
    const errs = [];
    const fetchInto = async (perm, url, set) => {
      if (perm && !can(perm)) return;
      try {
        set((await get(url)) || []);
      } catch (e) {
        errs.push(e.message);
      }
    };
    await fetchInto(null, "/api/v1/vm", setRows);
    await fetchInto("list_nodes", "/api/v1/node", setNodes);
    await fetchInto("get_groups", "/api/v1/group", setGroups);
    await fetchInto("registry_list", "/api/v1/registry/vm", setTemplates);
    setErrors(errs);
  };
  usePoll(load, POLL_MS);
  const saveColumns = (cols) => {
    setCustom(cols);
    setCookie("customColumns", JSON.stringify(cols));
  };
  const add = (col) => {
    if (!col.key || custom.some((c) => c.key === col.key)) return;
    saveColumns([col, ...custom]);
  };
  const metaKeys = [...new Set(rows.flatMap((r) => Object.keys(r.vm?.metadata || {})))].sort();
  const pickOptions = [
    { key: "name", display: "Name" },
    { key: "external_id", display: "External ID" },
    ...metaKeys.map((k) => ({ key: "vm.metadata." + k, display: k })),
  ];
  const nodeName = (id) => nodes.find((n) => n.node_id === id)?.node_name || id || "";
  const groupName = (id) => groups.find((g) => g.id === id)?.name || id || "";
  const templateName = (id) => templates.find((t) => t.id === id)?.name || id || "";
  const columns = [
    ...custom.map((c) => ({ key: "c:" + c.key, label: c.display, value: (r) => customValue(r, c.key) })),
    ...(can("list_nodes") ? [{ key: "node", label: "Node Name", value: (r) => nodeName(r.vm?.node_id) }] : []),
    ...(can("registry_list") ? [{ key: "template", label: "Template Name", value: (r) => templateName(r.vm?.vmid) }] : []),
    { key: "tag", label: "Tag", value: (r) => r.vm?.tag },
    ...(can("get_groups") ? [{ key: "group", label: "Group", value: (r) => groupName(r.vm?.group_id) }] : []),
    {
      key: "vnc",
      label: "VNC Connection String",
      value: (r) => r.vm?.vminfo?.vnc_connection_string,
      render: (r) => <MaybeLink text={r.vm?.vminfo?.vnc_connection_string} />,
    },
    {
      key: "state",
      label: "State",
      value: (r) => r.vm?.instance_state,
      render: (r) => <a href={"#/instances/" + encodeURIComponent(r.instance_id)}>{r.vm?.instance_state || "(unknown)"}</a>,
    },
  ];
  const terminate = async () => {
    const errs = [];
    for (const id of selected) await api("DELETE", "/api/v1/vm", { id }).catch((e) => errs.push(e.message));
    setSelected(new Set());
    load().then(() => errs.length && setErrors(["Could not terminate: " + errs.join("; ")]));
  };
  return (
    <>
      <h1>Instances</h1>
      {errors.map((e) => (
        <Msg error key={e}>
          {e}
        </Msg>
      ))}
      <div class="actions">
        {can("start_vm") && (
          <a class="button" href="#/new-instance">
            Create Instance(s)
          </a>
        )}
        {can("terminate_vm") && (
          <button type="button" class="danger" disabled={!selected.size} onClick={terminate}>
            Delete Selected
          </button>
        )}
      </div>
      <div class="actions custom-columns">
        <label class="inline" for="colPick">
          Column
        </label>
        <select id="colPick" value={choice} onChange={(e) => setChoice(e.currentTarget.value)}>
          {pickOptions.map((o) => (
            <option key={o.key} value={o.key}>
              {o.display}
            </option>
          ))}
        </select>
        <button type="button" class="secondary" onClick={() => add({ ...pickOptions.find((o) => o.key === choice), custom: false })}>
          Add Column
        </button>
        <label class="inline" for="colMeta">
          Metadata key
        </label>
        <input id="colMeta" type="text" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        <button
          type="button"
          class="secondary"
          onClick={() => {
            if (typed) add({ key: "vm.metadata." + typed, display: "(metadata)" + typed, custom: true });
            setTyped("");
          }}
        >
          Add Custom Column
        </button>
      </div>
      {custom.length > 0 && (
        <ul class="chips" aria-label="Custom columns">
          {custom.map((c) => (
            <li key={c.key}>
              {c.display}{" "}
              <button type="button" class="link" aria-label={`Remove column ${c.display}`} onClick={() => saveColumns(custom.filter((x) => x.key !== c.key))}>
                remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="scroll">
        <SortTable
          label="Instances"
          columns={columns}
          rows={rows}
          rowKey={(r) => r.instance_id}
          selected={can("terminate_vm") ? selected : null}
          onSelect={setSelected}
          empty="No instances"
        />
      </div>
    </>
  );
}

function Field({ label, children }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </>
  );
}

export function Instance({ id }) {
  const [vm, setVm] = useState(null);
  const [error, setError] = useState("");
  usePoll(() => get("/api/v1/vm?id=" + encodeURIComponent(id)).then((v) => (setVm(v), setError("")), (e) => setError(e.message)), POLL_MS, [id]);
  const info = vm?.vminfo || {};
  return (
    <>
      <h1>Instance</h1>
      <Msg error>{error}</Msg>
      {vm && (
        <>
          <section class="card">
            <h2>General Info</h2>
            <dl class="info">
              <Field label="State">{vm.instance_state}</Field>
              <Field label="Kova Registry:">{vm.kova_registry}</Field>
              <Field label="Template Id">{vm.vmid}</Field>
              <Field label="Created">{vm.cr_time}</Field>
              <Field label="Name">{vm.name}</Field>
              {vm.message && <Field label="Error Message:">{vm.message}</Field>}
              <Field label="External ID:">
                <MaybeLink text={vm.external_id} />
              </Field>
              <Field label="Node Id:">{vm.node_id}</Field>
              <Field label="Host Ip:">{info.host_ip}</Field>
              <Field label="Assigned Mac Address:">{vm.mac_address}</Field>
            </dl>
          </section>
          <section class="card">
            <h2>VM Info</h2>
            <dl class="info">
              <Field label="VM Name">{info.name}</Field>
              <Field label="Status">{info.status}</Field>
              <Field label="VNC Connection String">
                <MaybeLink text={info.vnc_connection_string} />
              </Field>
              <Field label="VNC Password">{info.vnc_password}</Field>
              <Field label="VM Uuid">{info.uuid}</Field>
              <Field label="VM Ip">{info.ip}</Field>
              <Field label="RAM">{info.ram}</Field>
              <Field label="CPU Cores">{info.cpu_cores}</Field>
              <Field label="Image Id">{info.image_id}</Field>
            </dl>
          </section>
          <section class="card">
            <h2>Port Forwarding Rules</h2>
            <table class="table">
              <thead>
                <tr>
                  <th scope="col">Name</th>
                  <th scope="col">Protocol</th>
                  <th scope="col">Host Port</th>
                  <th scope="col">Guest Port</th>
                </tr>
              </thead>
              <tbody>
                {(info.port_forwarding || []).map((r, i) => (
                  <tr key={i}>
                    <td>{r.rule_name}</td>
                    <td>{r.protocol}</td>
                    <td>{r.host_port}</td>
                    <td>{r.guest_port}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
          <section class="card">
            <h2>Meta Data</h2>
            <table class="table">
              <thead>
                <tr>
                  <th scope="col">Key</th>
                  <th scope="col">Value</th>
                </tr>
              </thead>
              <tbody>
                {Object.entries(vm.metadata || {}).map(([k, v]) => (
                  <tr key={k}>
                    <td>{k}</td>
                    <td>{String(v)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
        </>
      )}
    </>
  );
}

export function NewInstance() {
  const { can } = useApp();
  const [form, setForm] = useState({ vmid: "", tag: "", count: "1", priority: "", group: "", node: "" });
  const [error, setError] = useState("");
  const [created, setCreated] = useState(null);
  const [{ templates, groups, nodes }, pick] = useChoiceLists(
    (id, tag) => setForm((f) => (tag === null ? { ...f, vmid: id } : f.vmid === id ? { ...f, tag } : f)),
    setError,
  );
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const choose = (k) => (v) => setForm({ ...form, [k]: v });
  const start = async (e) => {
    e.preventDefault();
    const body = { vmid: form.vmid, count: Number(form.count) || 1 };
    if (form.tag) body.tag = form.tag;
    const prio = Number(form.priority);
    if (form.priority !== "" && prio) body.priority = prio;
    if (form.group) body.group_id = form.group;
    else if (form.node) body.node_id = form.node;
    try {
      const ids = await api("POST", "/api/v1/vm", body);
      setError("");
      setCreated(ids || []);
      setTimeout(() => (window.location.hash = "#/instances"), 500);
    } catch (err) {
      setError(err.message);
    }
  };
  return (
    <form onSubmit={start}>
      <h1>Create New Instances</h1>
      <label for="niTemplate">Select Template</label>
      <Select id="niTemplate" value={form.vmid} onChange={pick} items={templateItems(templates)} />
      <label for="niTag">Version Tag</label>
      <input id="niTag" type="text" value={form.tag} onInput={set("tag")} />
      <label for="niCount">Count</label>
      <input id="niCount" type="number" min="0" value={form.count} onInput={set("count")} />
      <label for="niPriority">Priority</label>
      <input id="niPriority" type="number" value={form.priority} onInput={set("priority")} aria-describedby="niPrioHint" />
      <p class="hint" id="niPrioHint">
        Lower = more urgent. Empty = NULL
      </p>
      {can("get_groups") && (
        <>
          <label for="niGroup">Group</label>
          <Select id="niGroup" value={form.group} onChange={choose("group")} empty="None" items={groupItems(groups)} />
        </>
      )}
      {can("list_nodes") && (
        <>
          <label for="niNode">Node</label>
          <Select id="niNode" value={form.node} onChange={choose("node")} empty="Any" items={nodeItems(nodes)} />
        </>
      )}
      <div class="actions">
        <button type="submit" disabled={!form.vmid}>
          Start
        </button>
      </div>
      <Msg error>{error}</Msg>
      {created && (
        <div role="status">
          Created:
          <ul>
            {created.map((id) => (
              <li key={id}>{id}</li>
            ))}
          </ul>
        </div>
      )}
    </form>
  );
}
