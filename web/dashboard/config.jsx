// The controller's runtime settings: the registry address given to nodes and the event URL.
import { useEffect, useRef, useState } from "preact/hooks";
import { Msg, useTimedText } from "../common/ui.jsx";
import { api, get } from "./api.js";

export function Config() {
  const [settings, setSettings] = useState(null);
  const [error, setError] = useState("");
  const [saved, setSaved] = useTimedText(15000);
  const timer = useRef(null);
  const load = () => get("/api/v1/config").then((s) => (setSettings(s || {}), setError("")), (e) => setError(e.message));
  useEffect(() => {
    load();
    return () => clearTimeout(timer.current);
  }, []);
  const set = (k) => (e) => setSettings({ ...settings, [k]: e.currentTarget.value });
  const save = async (e) => {
    e.preventDefault();
    try {
      await api("POST", "/api/v1/config", settings);
      setError("");
      setSaved("Coniguration set successfuly");
      timer.current = setTimeout(load, 200);
    } catch (err) {
      setSaved("");
      setError(err.message);
    }
  };
  return (
    <form onSubmit={save}>
      <h1>Controller Configuration</h1>
      <Msg error>{error}</Msg>
      {settings && (
        <>
          <label for="cfgRegistry">Registry Address</label>
          <input id="cfgRegistry" type="text" value={settings.RemoteRegistryAddress || ""} onInput={set("RemoteRegistryAddress")} aria-describedby="cfgNote" />
          <div class="card note" id="cfgNote">
            <strong>Please Note!</strong>
            <p>This configuration value changes the registry address.</p>
            <p>
              It overrides the option "--kova-registry" the server was started with; it does not override "--local-kova-registry". Without
              "--local-kova-registry" the controller uses "--kova-registry" or the value given here.
            </p>
          </div>
          <label for="cfgEvents">Event Log Server URL (requests are sent via POST)</label>
          <input id="cfgEvents" type="text" value={settings.EventLogUrl || ""} onInput={set("EventLogUrl")} />
          <div class="actions">
            <button type="submit">Save</button>
          </div>
        </>
      )}
      <Msg>{saved}</Msg>
    </form>
  );
}
