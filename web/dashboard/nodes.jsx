// Nodes: the sortable node table with its group filter, capacity changes, removal, and the
// page that adds nodes to groups or removes them.
import { useState } from "preact/hooks";
import { Dialog, Msg, Select, SortTable, usePoll, useTimedText } from "../common/ui.jsx";
import { api, get } from "./api.js";
import { POLL_MS, useApp } from "./context.js";
import { groupItems } from "./lists.js";

// The nodes chosen on the nodes page, offered again by the attach page.
let chosenNodes = new Set();

export const gb = (n) => (typeof n === "number" ? (n / 1024 ** 3).toFixed(1) + " GB" : "");
const pct = (n) => (typeof n === "number" ? Math.round(n) + " %" : "");

const columns = [
  { key: "name", label: "Name", value: (n) => n.node_name },
  { key: "vms", label: "Instances Running", value: (n) => n.vm_count },
  { key: "version", label: "Version", value: (n) => n.kova_version?.version },
  { key: "ip", label: "IP", value: (n) => n.ip_address },
  { key: "disk", label: "Disk Size", value: (n) => n.disk_size, render: (n) => gb(n.disk_size) },
  { key: "free", label: "Free Space", value: (n) => n.free_disk_space, render: (n) => gb(n.free_disk_space) },
  { key: "usage", label: "Kova Usage", value: (n) => n.kova_disk_usage, render: (n) => gb(n.kova_disk_usage) },
  { key: "cpu", label: "CPU", value: (n) => n.cpu_count },
  { key: "cpuUse", label: "CPU Usage", value: (n) => n.cpu_util, render: (n) => pct(n.cpu_util) },
  { key: "ram", label: "RAM", value: (n) => n.ram },
  { key: "ramUse", label: "RAM Usage", value: (n) => n.ram_util, render: (n) => pct(n.ram_util) },
  { key: "state", label: "State", value: (n) => n.state },
  { key: "id", label: "Id", value: (n) => n.node_id },
  { key: "capacity", label: "Capacity", value: (n) => n.capacity },
];

export function Nodes() {
  const { can } = useApp();
  const [nodes, setNodes] = useState([]);
  const [groups, setGroups] = useState([]);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState(new Set());
  const [error, setError] = useState("");
  const [dialog, setDialog] = useState(null);
  const [notice, setNotice] = useTimedText(20000);
  const load = async () => {
    const errs = [];
    try {
      setNodes((await get("/api/v1/node")) || []);
    } catch (e) {
      errs.push(e.message);
    }
    if (can("get_groups")) {
      try {
        setGroups((await get("/api/v1/group")) || []);
      } catch (e) {
        errs.push(e.message);
      }
    }
    setError(errs.join("; "));
  };
  usePoll(load, POLL_MS);
  const shown = filter ? nodes.filter((n) => (n.groups || []).some((g) => g.id === filter)) : nodes;
  const select = (s) => {
    setSelected(s);
    chosenNodes = s;
  };
  const chosen = nodes.filter((n) => selected.has(n.node_id));
  const remove = async () => {
    const errs = [];
    for (const n of chosen) await api("DELETE", "/api/v1/node", { node_id: n.node_id }).catch((e) => errs.push(`${n.node_name}: ${e.message}`));
    if (errs.length) setError("Could not remove nodes: " + errs.join("; "));
    else setNotice("Removed!");
    select(new Set());
    load();
  };
  return (
    <>
      <h1>Nodes</h1>
      <Msg error>{error}</Msg>
      <Msg>{notice}</Msg>
      <div class="actions">
        {can("get_groups") && (
          <>
            <label class="inline" for="groupFilter">
              Group
            </label>
            <Select id="groupFilter" value={filter} onChange={setFilter} empty="All" items={groupItems(groups)} />
          </>
        )}
        {can("change_node_config") && (
          <button type="button" disabled={!chosen.length} onClick={() => setDialog("capacity")}>
            Change VM capacity
          </button>
        )}
        {can("add_node_to_group,remove_group_from_node") && (
          <a class="button secondary" href="#/node-groups/attach">
            Add/Remove From Groups
          </a>
        )}
        {can("delete_node") && (
          <button type="button" class="danger" disabled={!chosen.length} onClick={remove}>
            Remove Node
          </button>
        )}
        {can("get_groups") && (
          <a class="button secondary" href="#/node-groups">
            Node Groups
          </a>
        )}
      </div>
      <div class="scroll">
        <SortTable label="Nodes" columns={columns} rows={shown} rowKey={(n) => n.node_id} selected={selected} onSelect={select} empty="No nodes" />
      </div>
      {dialog === "capacity" && (
        <Capacity
          nodes={chosen}
          onClose={(done) => {
            setDialog(null);
            if (done) {
              setNotice("Updated!");
              load();
            }
          }}
        />
      )}
    </>
  );
}

function Capacity({ nodes, onClose }) {
  const [count, setCount] = useState(nodes.length === 1 ? String(nodes[0].capacity ?? 2) : "2");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const update = async (e) => {
    e.preventDefault();
    setBusy(true);
    const results = await Promise.all(
      nodes.map((n) => api("POST", "/api/v1/node/config", { node_id: n.node_id, max_vm_count: Number(count) }).then(() => true, () => false)),
    );
    setBusy(false);
    if (results.every(Boolean)) onClose(true);
    else setError("Could not update nodes");
  };
  return (
    <Dialog title="Change VM Capacity" onClose={() => onClose(false)}>
      <form onSubmit={update}>
        <ul>
          {nodes.map((n) => (
            <li key={n.node_id}>{n.node_name || n.node_id}</li>
          ))}
        </ul>
        <label for="vmCapacity">VM Capacity</label>
        <input id="vmCapacity" type="number" min="0" value={count} onInput={(e) => setCount(e.currentTarget.value)} />
        <Msg error>{error}</Msg>
        <div class="actions">
          <button type="submit" disabled={busy}>
            Update
          </button>
          <button type="button" class="secondary" onClick={() => onClose(false)}>
            Cancel
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function AttachGroups() {
  const [nodes, setNodes] = useState([]);
  const [groups, setGroups] = useState([]);
  const [pickedNodes, setPickedNodes] = useState(new Set(chosenNodes));
  const [pickedGroups, setPickedGroups] = useState(new Set());
  const [msg, setMsg] = useTimedText(20000);
  const [error, setError] = useTimedText(20000);
  usePoll(async () => {
    try {
      setNodes((await get("/api/v1/node")) || []);
      setGroups((await get("/api/v1/group")) || []);
    } catch (e) {
      setError(e.message);
    }
  }, 0);
  const flip = (set, setter, k) => {
    const n = new Set(set);
    n.has(k) ? n.delete(k) : n.add(k);
    setter(n);
  };
  const act = async (method) => {
    if (!pickedNodes.size) return setError("No Nodes Selected");
    if (!pickedGroups.size) return setError("No Groups Selected");
    try {
      await api(method, "/api/v1/node/group", { group_ids: [...pickedGroups], node_ids: [...pickedNodes] });
      setError("");
      setMsg(method === "POST" ? "Node Groups Added!" : "Node Groups Removed!");
    } catch (e) {
      setMsg("");
      setError(e.message);
    }
  };
  return (
    <>
      <h1>Add/Remove From Groups</h1>
      <Msg error>{error}</Msg>
      <Msg>{msg}</Msg>
      <div class="cards">
        <fieldset class="card">
          <legend>Nodes</legend>
          {nodes.map((n) => (
            <label class="inline" key={n.node_id}>
              <input type="checkbox" checked={pickedNodes.has(n.node_id)} onChange={() => flip(pickedNodes, setPickedNodes, n.node_id)} />
              {n.node_name || n.node_id}
            </label>
          ))}
        </fieldset>
        <fieldset class="card">
          <legend>Groups</legend>
          {groups.map((g) => (
            <label class="inline" key={g.id}>
              <input type="checkbox" checked={pickedGroups.has(g.id)} onChange={() => flip(pickedGroups, setPickedGroups, g.id)} />
              {g.name}
            </label>
          ))}
        </fieldset>
      </div>
      <div class="actions">
        <button type="button" onClick={() => act("POST")}>
          Add
        </button>
        <button type="button" class="secondary" onClick={() => act("DELETE")}>
          Remove
        </button>
      </div>
    </>
  );
}
