// One page of permission groups (the controller's or the registry's): list, view, create,
// edit and delete, each through the page's own API client.
import { useEffect, useState } from "preact/hooks";
import { Dialog, Msg, IconClose } from "../common/ui.jsx";
import { Picker } from "./picker.jsx";

const capital = (s) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);

export function GroupsPage({ api, heading }) {
  const [groups, setGroups] = useState(null);
  const [loadError, setLoadError] = useState("");
  const [mode, setMode] = useState(null); // {kind: view|edit|new|delete|error, group, back}
  const load = () => {
    setGroups(null);
    setLoadError("");
    api
      .groups()
      .then((g) => setGroups(g || []))
      .catch((e) => {
        setGroups([]);
        setLoadError(e.message);
      });
  };
  useEffect(load, [api]);
  // Closing a create, edit or delete view reloads the groups; closing a view does not.
  const close = (reload) => {
    setMode(null);
    if (reload) load();
  };
  const fail = (e, back) => {
    const msg = e.body && typeof e.body.message === "string" && e.body.message ? e.body.message : e.message;
    setMode({ kind: "error", message: msg, back });
  };
  const save = (group, back) => api.save(group).then(() => close(true), (e) => fail(e, back));

  return (
    <main>
      <h1>{heading}</h1>
      <Msg error>{loadError && "Could not load the groups: " + loadError}</Msg>
      {groups === null ? (
        <p role="status">Please wait...</p>
      ) : (
        <ul class="groups">
          {groups.map((g) => (
            <li key={g.name} class="card group">
              <span class="name">{capital(g.name)}</span>
              <span class="actions">
                <button type="button" class="secondary" onClick={() => setMode({ kind: "view", group: g })}>
                  View
                </button>
                <button type="button" class="secondary" onClick={() => setMode({ kind: "edit", group: { ...g, permissions: [...(g.permissions || [])] } })}>
                  Edit
                </button>
                <button type="button" class="danger" onClick={() => setMode({ kind: "delete", group: g })}>
                  Delete
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      <button type="button" onClick={() => setMode({ kind: "new", group: { name: "", permissions: [] } })}>
        New Group
      </button>

      {mode && mode.kind === "view" && (
        <Dialog title={mode.group.name} onClose={() => close(false)}>
          <h3>Permissions:</h3>
          <ul>
            {(mode.group.permissions || []).map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
          <button type="button" class="secondary" aria-label="Close" onClick={() => close(false)}>
            <IconClose /> X
          </button>
        </Dialog>
      )}
      {mode && (mode.kind === "edit" || mode.kind === "new") && (
        <GroupForm api={api} mode={mode} onClose={() => close(true)} onSave={(g) => save(g, { ...mode, group: g })} />
      )}
      {mode && mode.kind === "delete" && (
        <Dialog title="Delete Group" onClose={() => close(true)}>
          <p>Are you sure you want to delete group {mode.group.name}</p>
          <div class="actions">
            <button
              type="button"
              class="danger"
              onClick={() => {
                if (!mode.group.name) return close(true);
                api.remove(mode.group.name).then(() => close(true), (e) => fail(e, mode));
              }}
            >
              Yes
            </button>
            <button type="button" class="secondary" onClick={() => close(true)}>
              Cancel
            </button>
          </div>
        </Dialog>
      )}
      {mode && mode.kind === "error" && (
        <Dialog title="New Group" onClose={() => setMode(mode.back)}>
          <p role="alert">{"Error: " + mode.message}</p>
          <button type="button" onClick={() => setMode(mode.back)}>
            OK
          </button>
        </Dialog>
      )}
    </main>
  );
}

function GroupForm({ api, mode, onClose, onSave }) {
  const [group, setGroup] = useState(mode.group);
  const isNew = mode.kind === "new";
  const saveButton = (
    <button type="button" onClick={() => onSave(isNew ? { name: group.name, permissions: group.permissions } : group)}>
      Save
    </button>
  );
  return (
    <Dialog title={isNew ? "New Group" : "Edit " + group.name} onClose={onClose}>
      {isNew && (
        <>
          <label for="groupName">Group Name:</label>
          <input id="groupName" type="text" value={group.name} onInput={(e) => setGroup({ ...group, name: e.currentTarget.value })} />
        </>
      )}
      <div class="actions">{saveButton}</div>
      <Picker api={api} value={group.permissions} onChange={(p) => setGroup({ ...group, permissions: p })} />
      <div class="actions">
        {saveButton}
        <button type="button" class="secondary" onClick={onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
