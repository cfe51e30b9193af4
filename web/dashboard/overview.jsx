// The overview: fleet figures and three charts, refreshed every 15 s.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  ArcElement, BarController, BarElement, CategoryScale, Chart, DoughnutController, Legend,
  LinearScale, PieController, Tooltip,
} from "chart.js";
import { Msg, usePoll } from "../common/ui.jsx";
import { get, isForbidden } from "./api.js";
import { POLL_MS, useApp } from "./context.js";

Chart.register(ArcElement, BarController, BarElement, CategoryScale, DoughnutController, Legend, LinearScale, PieController, Tooltip);

const palette = ["#2563eb", "#16a34a", "#f59e0b", "#dc2626", "#7c3aed", "#0891b2", "#db2777", "#65a30d", "#ea580c", "#475569"];
const knownStates = ["Scheduling", "Started", "Terminating", "Terminated", "Error"];

// A chart on a canvas, with its figures also given as text for screen readers.
function ChartBox({ type, labels, data, label, options }) {
  const canvas = useRef(null);
  const chart = useRef(null);
  useEffect(() => {
    chart.current = new Chart(canvas.current, {
      type,
      data: { labels: [], datasets: [{ label, data: [], backgroundColor: palette }] },
      options: { animation: false, responsive: true, maintainAspectRatio: false, ...options },
    });
    return () => chart.current.destroy();
  }, []);
  useEffect(() => {
    const c = chart.current;
    c.data.labels = labels;
    c.data.datasets[0].data = data;
    c.update();
  }, [JSON.stringify(labels), JSON.stringify(data)]);
  const summary = labels.map((l, i) => `${l}: ${data[i]}`).join(", ") || "no data";
  return (
    <div class="chart">
      <canvas ref={canvas} role="img" aria-label={`${label}: ${summary}`} data-summary={summary} />
    </div>
  );
}

export function overviewFigures(nodes, instances, templates, disk) {
  const active = nodes.filter((n) => n.state === "Active");
  const running = instances.filter((i) => i.vm && i.vm.instance_state === "Started" && i.vm.vminfo && i.vm.vminfo.status === "running");
  const names = new Map(templates.map((t) => [t.id, t.name]));
  const usage = new Map();
  for (const i of instances) {
    const name = names.get(i.vm?.vmid) || i.vm?.vmid || "";
    usage.set(name, (usage.get(name) || 0) + 1);
  }
  const states = new Map(knownStates.map((s) => [s, 0]));
  for (const i of instances) {
    const s = i.vm?.instance_state || "";
    states.set(s, (states.get(s) || 0) + 1);
  }
  const mean = (f) => (active.length ? Math.round(active.reduce((a, n) => a + (Number(n[f]) || 0), 0) / active.length) : 0);
  return {
    activeNodes: active.length,
    running: running.length,
    freeDisk: disk ? String(Math.round((disk.free / 1024 ** 3) * 10) / 10) : null,
    available: active.reduce((a, n) => a + (n.capacity || 0) - (n.vm_count || 0), 0),
    usage: [...usage.entries()],
    states: [...states.entries()],
    cpu: mean("cpu_util"),
    ram: mean("ram_util"),
  };
}

export function Overview() {
  const { can } = useApp();
  const [data, setData] = useState({ nodes: [], instances: [], templates: [], disk: null });
  const [errors, setErrors] = useState([]);
  usePoll(async () => {
    const reqs = [
      ["nodes", "list_nodes", "/api/v1/node", []],
      ["instances", "list_vms", "/api/v1/vm", []],
      ["templates", "registry_list", "/api/v1/registry/vm", []],
      ["disk", "get_registry_disk_info", "/api/v1/registry/disk", null],
    ];
    const next = {};
    const errs = [];
    await Promise.all(
      reqs.map(async ([k, perm, url, empty]) => {
        if (!can(perm) || isForbidden("GET", url)) {
          next[k] = empty;
          return;
        }
        try {
          next[k] = (await get(url)) ?? empty;
        } catch (e) {
          next[k] = empty;
          errs.push(e.message);
        }
      }),
    );
    setData(next);
    setErrors(errs);
  }, POLL_MS);
  const f = overviewFigures(data.nodes || [], data.instances || [], data.templates || [], data.disk);
  return (
    <>
      <h1>Overview</h1>
      {errors.map((e) => (
        <Msg error key={e}>
          {e}
        </Msg>
      ))}
      <div class="cards">
        <div class="card" data-figure="active-nodes">
          <div class="figure">{f.activeNodes}</div>Active Nodes
        </div>
        <div class="card" data-figure="running">
          <div class="figure">{f.running}</div>Running Instances
        </div>
        <div class="card" data-figure="disk">
          <div class="figure">{f.freeDisk ?? "–"}</div>G Free Registry Disk Space
        </div>
        <div class="card" data-figure="available">
          <div class="figure">{f.available}</div>More Instances Available
        </div>
      </div>
      <div class="cards charts">
        <section class="card" aria-labelledby="chUsage">
          <h2 id="chUsage">Template Usage</h2>
          <ChartBox type="doughnut" label="Template Usage" labels={f.usage.map((u) => u[0])} data={f.usage.map((u) => u[1])} />
        </section>
        <section class="card" aria-labelledby="chStates">
          <h2 id="chStates">Instance States</h2>
          <ChartBox type="pie" label="Instance States" labels={f.states.map((s) => s[0])} data={f.states.map((s) => s[1])} />
        </section>
        <section class="card" aria-labelledby="chRes">
          <h2 id="chRes">Average resource usage across all active nodes</h2>
          <ChartBox
            type="bar"
            label="Percent"
            labels={["CPU", "RAM"]}
            data={[f.cpu, f.ram]}
            options={{ scales: { y: { min: 0, max: 100 } }, plugins: { legend: { display: false } } }}
          />
        </section>
      </div>
    </>
  );
}
