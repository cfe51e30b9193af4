// Moves permission names between "Available Permissions" and "Group Permissions".
import { useEffect, useState } from "preact/hooks";
import { Msg } from "../common/ui.jsx";

const byName = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

export function Picker({ api, value, onChange }) {
  const [all, setAll] = useState(null);
  const [error, setError] = useState("");
  const [available, setAvailable] = useState(null);
  useEffect(() => {
    api
      .permissions()
      // A name registered by two routes is listed twice: it is one permission.
      .then((list) => setAll([...new Set((list || []).map((p) => p.name))]))
      .catch((e) => setError(e.message));
  }, [api]);
  useEffect(() => {
    if (all && available === null) setAvailable(all.filter((n) => !value.includes(n)));
  }, [all]);
  if (error) return <Msg error>{"Could not load the permissions: " + error}</Msg>;
  if (!all || !available) return <p role="status">Loading... Please Wait</p>;
  const add = (name) => {
    setAvailable(available.filter((n) => n !== name).sort(byName));
    onChange([...value, name].sort(byName));
  };
  const drop = (name) => {
    setAvailable([...available, name].sort(byName));
    onChange(value.filter((n) => n !== name).sort(byName));
  };
  return (
    <div class="picker">
      <section aria-labelledby="avail">
        <h3 id="avail">Available Permissions:</h3>
        <ul>
          {available.map((n) => (
            <li key={n}>
              <button type="button" class="perm" onClick={() => add(n)} aria-label={`Add ${n}`}>
                {n}
              </button>
            </li>
          ))}
        </ul>
      </section>
      <section aria-labelledby="inGroup">
        <h3 id="inGroup">Group Permissions:</h3>
        <ul>
          {value.map((n) => (
            <li key={n}>
              <button type="button" class="perm" onClick={() => drop(n)} aria-label={`Remove ${n}`}>
                {n}
              </button>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
