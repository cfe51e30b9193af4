// Node groups: each group with its fallback and member nodes, editing and deleting, and the
// form that creates a group.
import { useEffect, useRef, useState } from "preact/hooks";
import { Dialog, Msg, Select, usePoll, useTimedText, IconMinus, IconPlus } from "../common/ui.jsx";
import { api, get } from "./api.js";
import { POLL_MS, useApp } from "./context.js";
import { groupItems, nodeItems } from "./lists.js";

export function NodeGroups() {
  const { can } = useApp();
  const [groups, setGroups] = useState([]);
  const [nodes, setNodes] = useState([]);
  const [error, setError] = useTimedText(10000);
  const [editing, setEditing] = useState(null);
  const timers = useRef([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const load = async () => {
    try {
      setGroups((await get("/api/v1/group")) || []);
      if (can("list_nodes")) setNodes((await get("/api/v1/node")) || []);
    } catch (e) {
      setError(e.message);
    }
  };
  usePoll(load, POLL_MS);
  // The store settles membership changes through the nodes' records: read again twice.
  const reread = () => {
    load();
    timers.current.push(setTimeout(load, 5000), setTimeout(load, 8000));
  };
  const run = (p) => p.then(reread, (e) => setError(e.message));
  const members = (g) => nodes.filter((n) => (n.groups || []).some((x) => x.id === g.id));
  const remove = (g) => {
    if (members(g).length) return setError("Group must be empty in order to delete it");
    run(api("DELETE", "/api/v1/group?id=" + encodeURIComponent(g.id)));
  };
  const name = (id) => groups.find((g) => g.id === id)?.name;
  return (
    <>
      <h1>Node Groups</h1>
      <Msg error>{error}</Msg>
      {can("create_group") && (
        <p>
          <a class="button" href="#/node-groups/new-group">
            Create A New Group
          </a>
        </p>
      )}
      {groups.map((g) => (
        <Group
          key={g.id}
          group={g}
          groups={groups}
          members={members(g)}
          nodes={nodes}
          fallbackName={name(g.fallback_group_id)}
          onFallback={(id) => run(api("PUT", "/api/v1/group?id=" + encodeURIComponent(g.id), { ...g, fallback_group_id: id || null }))}
          onAdd={(nodeId) => run(api("POST", "/api/v1/node/group", { group_ids: [g.id], node_ids: [nodeId] }))}
          onRemoveNode={(nodeId) => run(api("DELETE", "/api/v1/node/group", { group_ids: [g.id], node_ids: [nodeId] }))}
          onEdit={() => setEditing(g)}
          onDelete={() => remove(g)}
        />
      ))}
      {editing && (
        <EditGroup
          group={editing}
          onClose={(changed) => {
            setEditing(null);
            if (changed) run(api("PUT", "/api/v1/group?id=" + encodeURIComponent(changed.id), changed));
          }}
        />
      )}
    </>
  );
}

function Group({ group, groups, members, nodes, onFallback, onAdd, onRemoveNode, onEdit, onDelete }) {
  const { can } = useApp();
  const [pick, setPick] = useState("");
  const others = nodes.filter((n) => !members.includes(n));
  const fid = "fb-" + group.id;
  const aid = "add-" + group.id;
  return (
    <section class="card group" aria-label={"Group " + group.name}>
      <h2>{group.name}</h2>
      <p>{group.description}</p>
      <label class="inline" for={fid}>
        Fallback:
      </label>
      <Select
        id={fid}
        value={group.fallback_group_id || ""}
        disabled={!can("update_group")}
        onChange={onFallback}
        empty="None"
        items={groupItems(groups.filter((g) => g.id !== group.id))}
      />
      <h3>Nodes:</h3>
      <ul>
        {members.map((n) => (
          <li key={n.node_id}>
            {n.node_name || n.node_id}{" "}
            {can("remove_group_from_node") && (
              <button type="button" class="secondary" aria-label={`Remove ${n.node_name || n.node_id} from ${group.name}`} onClick={() => onRemoveNode(n.node_id)}>
                <IconMinus />
              </button>
            )}
          </li>
        ))}
      </ul>
      {can("add_node_to_group") && others.length > 0 && (
        <div class="actions">
          <label class="visually-hidden" for={aid}>
            Node to add to {group.name}
          </label>
          <Select id={aid} value={pick} onChange={setPick} empty="Choose a node" items={nodeItems(others)} />
          <button type="button" class="secondary" aria-label={`Add the node to ${group.name}`} disabled={!pick} onClick={() => (onAdd(pick), setPick(""))}>
            <IconPlus />
          </button>
        </div>
      )}
      <div class="actions">
        {can("update_group") && (
          <button type="button" class="secondary" onClick={onEdit}>
            Edit
          </button>
        )}
        {can("delete_group") && (
          <button type="button" class="danger" onClick={onDelete}>
            Delete
          </button>
        )}
      </div>
    </section>
  );
}

function EditGroup({ group, onClose }) {
  const [g, setG] = useState(group);
  return (
    <Dialog title={"Edit " + group.name} onClose={() => onClose(null)}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onClose(g);
        }}
      >
        <label for="editName">Group Name</label>
        <input id="editName" type="text" value={g.name} onInput={(e) => setG({ ...g, name: e.currentTarget.value })} />
        <label for="editDesc">Description</label>
        <input id="editDesc" type="text" value={g.description} onInput={(e) => setG({ ...g, description: e.currentTarget.value })} />
        <div class="actions">
          <button type="submit">Save</button>
          <button type="button" class="secondary" onClick={() => onClose(null)}>
            Cancel
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function NewGroup() {
  const [groups, setGroups] = useState([]);
  const [form, setForm] = useState({ name: "", description: "", fallback: "" });
  const [error, setError] = useTimedText(20000);
  const [done, setDone] = useState("");
  usePoll(() => get("/api/v1/group").then((g) => setGroups(g || []), (e) => setError(e.message)), 0);
  const create = async (e) => {
    e.preventDefault();
    if (!form.name) return setError("Must enter group name");
    const body = { name: form.name, description: form.description };
    if (form.fallback) body.fallback_group_id = form.fallback;
    try {
      await api("POST", "/api/v1/group", body);
      setError("");
      setDone("Node Group " + form.name + " created!");
    } catch (err) {
      setDone("");
      setError(err.message);
    }
  };
  return (
    <form onSubmit={create}>
      <h1>Create New NodeGroup</h1>
      <label for="groupName">Group Name</label>
      <input id="groupName" type="text" value={form.name} onInput={(e) => setForm({ ...form, name: e.currentTarget.value })} />
      <label for="groupDesc">Description</label>
      <input id="groupDesc" type="text" value={form.description} onInput={(e) => setForm({ ...form, description: e.currentTarget.value })} />
      <label for="groupFallback">Fallback Reserve Group</label>
      <Select id="groupFallback" value={form.fallback} onChange={(fallback) => setForm({ ...form, fallback })} empty="None" items={groupItems(groups)} />
      <div class="actions">
        <button type="submit">Create</button>
      </div>
      <Msg error>{error}</Msg>
      <Msg>{done}</Msg>
    </form>
  );
}
