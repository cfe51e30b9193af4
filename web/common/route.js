// The part of the address after "#", kept in step with the address.
import { useEffect, useState } from "preact/hooks";

export function useRoute() {
  const read = () => window.location.hash.replace(/^#/, "");
  const [route, setRoute] = useState(read);
  useEffect(() => {
    const on = () => setRoute(read());
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return route;
}
