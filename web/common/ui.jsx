// Small widgets shared by both applications: messages in live regions, a modal dialog that
// takes focus and closes with Escape, a sortable table with keyboard-operable headers, a
// poll hook and the icons (drawn here as inline SVG).
import { useEffect, useRef, useState } from "preact/hooks";

// A failure or notice; failures are announced at once (role "alert"), notices politely.
export function Msg({ error, children }) {
  if (!children) return null;
  return (
    <p class={error ? "msg error" : "msg ok"} role={error ? "alert" : "status"}>
      {children}
    </p>
  );
}

// Calls fn at once and then every interval ms while the component lives.
export function usePoll(fn, interval, deps = []) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    let live = true;
    const run = () => live && saved.current();
    run();
    const id = interval ? setInterval(run, interval) : null;
    return () => {
      live = false;
      if (id) clearInterval(id);
    };
  }, deps);
}

// Sets a text that clears itself after ms.
export function useTimedText(ms) {
  const [text, setText] = useState("");
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [
    text,
    (t) => {
      setText(t);
      clearTimeout(timer.current);
      if (t && ms) timer.current = setTimeout(() => setText(""), ms);
    },
  ];
}

export function Dialog({ title, onClose, children }) {
  const box = useRef(null);
  const opener = useRef(typeof document !== "undefined" ? document.activeElement : null);
  useEffect(() => {
    const first = box.current?.querySelector("input, select, textarea, button");
    (first || box.current)?.focus();
    const back = opener.current;
    return () => back && back.focus && back.focus();
  }, []);
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== "Tab") return;
    // Focus stays inside the dialog.
    const items = [...box.current.querySelectorAll("a[href], button, input, select, textarea")].filter((el) => !el.disabled);
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  const id = "dlg-" + title.replace(/\W+/g, "-");
  return (
    <div class="backdrop">
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby={id} ref={box} tabIndex={-1} onKeyDown={onKey}>
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

function compare(a, b) {
  if (a === b) return 0;
  if (a === undefined || a === null || a === "") return 1;
  if (b === undefined || b === null || b === "") return -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(a).localeCompare(String(b), undefined, { numeric: true });
}

// columns: [{key, label, value(row) -> sortable value, render(row) -> node}]
// A header click sorts ascending, a second descending, a third restores the received order.
export function SortTable({ columns, rows, rowKey, selected, onSelect, label, empty }) {
  const [sort, setSort] = useState({ key: null, dir: 0 });
  const sorted = [...rows];
  if (sort.key && sort.dir) {
    const col = columns.find((c) => c.key === sort.key);
    if (col) sorted.sort((x, y) => sort.dir * compare(col.value(x), col.value(y)));
  }
  const cycle = (key) =>
    setSort((s) => (s.key !== key ? { key, dir: 1 } : s.dir === 1 ? { key, dir: -1 } : { key: null, dir: 0 }));
  const allSelected = selected && rows.length > 0 && rows.every((r) => selected.has(rowKey(r)));
  const toggle = (k) => {
    const next = new Set(selected);
    next.has(k) ? next.delete(k) : next.add(k);
    onSelect(next);
  };
  return (
    <table class="table" aria-label={label}>
      <thead>
        <tr>
          {selected && (
            <th scope="col">
              <input
                type="checkbox"
                aria-label="Select all"
                checked={allSelected}
                onChange={() => onSelect(allSelected ? new Set() : new Set(rows.map(rowKey)))}
              />
            </th>
          )}
          {columns.map((c) => {
            const dir = sort.key === c.key ? sort.dir : 0;
            return (
              <th scope="col" key={c.key} aria-sort={dir === 1 ? "ascending" : dir === -1 ? "descending" : "none"}>
                <button type="button" class="sort" onClick={() => cycle(c.key)}>
                  {c.label}
                  <span aria-hidden="true">{dir === 1 ? " ▲" : dir === -1 ? " ▼" : ""}</span>
                </button>
              </th>
            );
          })}
        </tr>
      </thead>
      <tbody>
        {sorted.length === 0 && (
          <tr>
            <td colSpan={columns.length + (selected ? 1 : 0)}>{empty || "Nothing to show"}</td>
          </tr>
        )}
        {sorted.map((r) => {
          const k = rowKey(r);
          return (
            <tr key={k}>
              {selected && (
                <td>
                  <input type="checkbox" aria-label={`Select ${k}`} checked={selected.has(k)} onChange={() => toggle(k)} />
                </td>
              )}
              {columns.map((c) => (
                <td key={c.key}>{c.render ? c.render(r) : fmt(c.value(r))}</td>
              ))}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function fmt(v) {
  if (v === undefined || v === null) return "";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

const svg = (path) =>
  function Icon() {
    return (
      <svg class="icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" focusable="false">
        <path d={path} fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" />
      </svg>
    );
  };

export const IconPlus = svg("M12 5v14M5 12h14");
export const IconMinus = svg("M5 12h14");
export const IconTrash = svg("M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13");
export const IconEdit = svg("M4 20h4L19 9l-4-4L4 16v4z");
export const IconClose = svg("M6 6l12 12M18 6L6 18");
export const IconFolder = svg("M3 7h6l2 2h10v10H3z");
export const IconFile = svg("M6 3h8l4 4v14H6zM14 3v4h4");
export const IconBack = svg("M15 6l-6 6 6 6");

// A select whose first option is the empty choice (its text given), then the items
// ([value, text] pairs).
export function Select({ id, value, onChange, empty, items, disabled, describedBy }) {
  return (
    <select id={id} value={value} disabled={disabled} aria-describedby={describedBy} onChange={(e) => onChange(e.currentTarget.value)}>
      {empty !== undefined && <option value="">{empty}</option>}
      {items.map(([v, text]) => (
        <option key={v} value={v}>
          {text}
        </option>
      ))}
    </select>
  );
}
