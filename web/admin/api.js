// Clients of the permission-administration API: one on the controller (same origin) and one
// on the registry (cross-origin: no cookies, only the Authorization header set here).
import { getCookie } from "../common/cookies.js";

// The controller's base address: empty, so requests go to the serving controller.
export const controllerBase = "";

export function authorization() {
  const id = getCookie("id_token");
  if (id) return "Bearer " + id;
  const basic = getCookie("basic");
  if (basic) return "Basic " + basic;
  return null;
}

export class RequestError extends Error {
  constructor(message, body) {
    super(message);
    this.body = body;
  }
}

// A 401 leaves the application for the controller's own page (the dashboard's login).
function leave() {
  window.location.assign(controllerBase || "/");
}

export async function request(url, method = "GET", body, crossOrigin = false) {
  const headers = { "Content-Type": "application/json" };
  const auth = authorization();
  if (auth) headers.Authorization = auth;
  let res;
  try {
    res = await fetch(url, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: crossOrigin ? "omit" : "same-origin",
      cache: "no-store",
    });
  } catch (e) {
    throw new RequestError(`Could not reach ${url}: ${e.message}`);
  }
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    if (res.status === 401) leave();
    const msg = data && typeof data.message === "string" && data.message ? data.message : `${method} ${url}: HTTP ${res.status}`;
    throw new RequestError(msg, data);
  }
  if (!data || data.status !== "OK") {
    throw new RequestError((data && data.message) || `${method} ${url}: unexpected reply`, data);
  }
  return data.body;
}

export function client(base, crossOrigin) {
  const api = base + "/admin/v1/api";
  return {
    permissions: () => request(api + "/permission", "GET", undefined, crossOrigin),
    groups: () => request(api + "/permission/group", "GET", undefined, crossOrigin),
    save: (group) => request(api + "/permission/group", "POST", group, crossOrigin),
    remove: (name) => request(api + "/permission/group?id=" + encodeURIComponent(name), "DELETE", undefined, crossOrigin),
  };
}
