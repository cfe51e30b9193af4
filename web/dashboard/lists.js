// The lists that the start and distribution forms choose from, and their select items.
import { useEffect, useState } from "preact/hooks";
import { get } from "./api.js";
import { useApp } from "./context.js";

export const groupItems = (groups) => groups.map((g) => [g.id, g.name]);
export const nodeItems = (nodes) => nodes.map((n) => [n.node_id, n.node_name || n.node_id]);
export const templateItems = (templates) => templates.map((t) => [t.id, t.name]);

// The tag of the last version in a template's version list.
export const lastTag = (t) => {
  const v = t && t.versions;
  return v && v.length ? v[v.length - 1].tag || "" : "";
};

// Templates, groups and nodes (each as far as the user may list them). pick(id) chooses a
// template and reports its last version's tag through onTag; the first template is chosen
// once the list arrives.
export function useChoiceLists(onTemplate, onError) {
  const { can } = useApp();
  const [lists, setLists] = useState({ templates: [], groups: [], nodes: [] });
  const pick = (id) => {
    onTemplate(id, null);
    get("/api/v1/registry/vm?id=" + encodeURIComponent(id)).then((t) => onTemplate(id, lastTag(t)), (e) => onError(e.message));
  };
  useEffect(() => {
    (async () => {
      try {
        const templates = (await get("/api/v1/registry/vm")) || [];
        const groups = can("get_groups") ? (await get("/api/v1/group")) || [] : [];
        const nodes = can("list_nodes") ? (await get("/api/v1/node")) || [] : [];
        setLists({ templates, groups, nodes });
        if (templates.length) pick(templates[0].id);
      } catch (e) {
        onError(e.message);
      }
    })();
  }, []);
  return [lists, pick];
}
