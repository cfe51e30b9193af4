// The permission-administration application: edits the permission groups of the controller
// and of the registry. It starts by reading the controller's status, which names the registry.
import { render } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import "./style.css";
import { useRoute } from "../common/route.js";
import { client, controllerBase, request } from "./api.js";
import { GroupsPage } from "./groups.jsx";

function Header({ online, route }) {
  const nav = (href, text) => (
    <a href={"#" + href} aria-current={route === href ? "page" : undefined}>
      {text}
    </a>
  );
  return (
    <header class="top">
      <a class="brand" href="#/">
        Kova Cloud Admin
      </a>
      <a href={controllerBase || "/"}>Back To Kova Cloud Dashboard</a>
      {online && (
        <nav aria-label="Permission groups">
          {nav("/controllerGroups", "Controller Permissions")}
          {nav("/registryGroups", "Registry Permissions")}
        </nav>
      )}
    </header>
  );
}

function App() {
  const route = useRoute() || "/";
  const [status, setStatus] = useState(undefined); // undefined: asking, null: offline
  useEffect(() => {
    request(controllerBase + "/api/v1/status").then(setStatus, () => setStatus(null));
  }, []);
  useEffect(() => {
    if (route === "/") window.location.replace("#/controllerGroups");
  }, [route]);
  const controller = useMemo(() => client(controllerBase, false), []);
  const registry = useMemo(() => (status ? client(status.registry_address || "", true) : null), [status]);
  if (status === undefined) return <Header online={false} route={route} />;
  if (status === null)
    return (
      <>
        <Header online={false} route={route} />
        <main>
          <p role="alert">Controller offline</p>
        </main>
      </>
    );
  return (
    <>
      <Header online route={route} />
      {route === "/registryGroups" ? (
        <GroupsPage key="registry" api={registry} heading="Registry Permission Groups" />
      ) : route === "/controllerGroups" ? (
        <GroupsPage key="controller" api={controller} heading="Controller Permission Groups" />
      ) : null}
    </>
  );
}

render(<App />, document.getElementById("root"));
