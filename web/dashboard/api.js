// The dashboard's client of the controller's REST API (same origin). Every request carries
// its Authorization header itself: the server counts cookies only on page loads. A path
// answered 403 is remembered and not requested again while the page lives; a 401 marks the
// user logged out.
import { getCookie } from "../common/cookies.js";

const forbidden = new Set();
let onUnauthorized = () => {};

export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn;
}

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// "basic" wins when both cookies exist.
export function authHeaders() {
  const h = { "Content-Type": "application/json; charset=utf-8", Accept: "application/json" };
  const basic = getCookie("basic");
  const id = getCookie("id_token");
  if (basic) h.Authorization = "Basic " + basic;
  else if (id) h.Authorization = "Bearer " + id;
  return h;
}

function pathOf(url) {
  const q = url.indexOf("?");
  return q < 0 ? url : url.slice(0, q);
}

export function isForbidden(method, url) {
  return forbidden.has(method + " " + pathOf(url));
}

// A read that has no answer after this long is given up and reported (the controller's own
// store requests give up after 20 s); changes wait for their answer however long it takes.
export const READ_TIMEOUT_MS = 30000;

// Resolves to the envelope's body when its status is "OK"; every other outcome rejects with
// a message fit to show. opts.keep401: the caller handles a 401 itself.
export async function api(method, url, body, opts = {}) {
  const key = method + " " + pathOf(url);
  if (forbidden.has(key)) throw new ApiError(`Not allowed: ${method} ${pathOf(url)}`, 403);
  const abort = new AbortController();
  let timedOut = false;
  const timer =
    method === "GET"
      ? setTimeout(() => {
          timedOut = true;
          abort.abort();
        }, READ_TIMEOUT_MS)
      : null;
  let res, text;
  try {
    res = await fetch(url, {
      method,
      headers: opts.headers || authHeaders(),
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
      signal: abort.signal,
    });
    text = await res.text();
  } catch (e) {
    if (timedOut) throw new ApiError(`The controller did not answer in time (${method} ${pathOf(url)})`, 0);
    if (!res) throw new ApiError(`Could not reach the controller (${method} ${pathOf(url)})`, 0);
    text = "";
  } finally {
    clearTimeout(timer);
  }
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    data = null;
  }
  const message = data && typeof data.message === "string" && data.message ? data.message : "";
  if (res.status === 401) {
    if (!opts.keep401) onUnauthorized();
    throw new ApiError(message || "Authentication Required", 401);
  }
  if (res.status === 403) {
    forbidden.add(key);
    throw new ApiError(message || "Unauthorized", 403);
  }
  if (opts.raw) {
    if (!res.ok) throw new ApiError(message || `${method} ${pathOf(url)}: HTTP ${res.status}`, res.status);
    return data;
  }
  if (!data || typeof data !== "object" || data.status !== "OK") {
    throw new ApiError(message || `${method} ${pathOf(url)} failed (HTTP ${res.status})`, res.status);
  }
  return data.body;
}

export const get = (url, opts) => api("GET", url, undefined, opts);
