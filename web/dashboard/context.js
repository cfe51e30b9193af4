// What the shell hands every page: the permission test, the caller's permissions and the
// controller's last status.
import { createContext } from "preact";
import { useContext } from "preact/hooks";

export const POLL_MS = 15000;
export const Ctx = createContext({ can: () => true, perms: [], status: null });
export const useApp = () => useContext(Ctx);
