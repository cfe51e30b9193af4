// Login: the root token, or OpenID Connect's implicit flow done here by hand. The provider's
// addresses and keys come from the controller (GET /config/v1/oidc/discovery); state and
// nonce are checked and the ID token verified (RS256 with Web Crypto, issuer, audience,
// expiry, nonce) before it is stored; tokens are cleared from the address once read; a
// hidden frame renews the token silently (prompt=none) before it expires.
import { deleteCookie, getCookie, setCookie } from "../common/cookies.js";
import { api } from "./api.js";

const standardClaims = new Set([
  "name", "family_name", "given_name", "middle_name", "nickname", "preferred_username", "profile",
  "picture", "website", "gender", "birthdate", "zoneinfo", "locale", "updated_at",
]);

export function rootBasic(token) {
  const bytes = new TextEncoder().encode(":" + token);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

// Tests a root token: "OK" sets "superUser"; anything else removes "basic". Returns the
// failure text, or "" on success.
export async function rootLogin(token) {
  deleteCookie("id_token");
  const basic = rootBasic(token);
  setCookie("basic", basic);
  try {
    await api("GET", "/api/v1/status", undefined, {
      keep401: true,
      headers: { Accept: "application/json", Authorization: "Basic " + basic },
    });
    setCookie("superUser", "1");
    return "";
  } catch {
    deleteCookie("basic");
    return "Wrong auth token";
  }
}

export function clearLogin() {
  deleteCookie("id_token");
  deleteCookie("superUser");
  deleteCookie("basic");
}

function b64url(s) {
  s = s.replace(/-/g, "+").replace(/_/g, "/");
  while (s.length % 4) s += "=";
  const bin = atob(s);
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
}

function randomText() {
  const a = new Uint8Array(24);
  crypto.getRandomValues(a);
  return [...a].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export class OidcClient {
  constructor(settings, discovery) {
    this.settings = settings;
    const doc = discovery.doc || {};
    this.issuer = doc.issuer;
    this.authorize = doc.authorization_endpoint;
    this.endSession = doc.end_session_endpoint || null;
    this.token = doc.token_endpoint;
    this.userinfo = doc.userinfo_endpoint;
    this.checkSession = doc.check_session_iframe;
    this.keys = (discovery.jwks && discovery.jwks.keys) || [];
    this.userField = settings.user_name_field || "name";
    this.groupsField = settings.groups_field || "groups";
    const scope = ["openid", "profile"];
    if (settings.user_name_field && !standardClaims.has(settings.user_name_field)) scope.push(settings.user_name_field);
    if (settings.groups_field) scope.push(settings.groups_field);
    this.scope = scope.join(" ");
    this.redirect = window.location.origin + "/";
    this.timer = null;
  }

  url(state, nonce, silent) {
    const q = new URLSearchParams({
      response_type: "id_token token",
      client_id: this.settings.client_id,
      redirect_uri: this.redirect,
      scope: this.scope,
      state,
      nonce,
    });
    if (silent) q.set("prompt", "none");
    return this.authorize + (this.authorize.includes("?") ? "&" : "?") + q.toString();
  }

  login() {
    const state = randomText();
    const nonce = randomText();
    sessionStorage.setItem("kova.oidc", JSON.stringify({ state, nonce }));
    window.location.assign(this.url(state, nonce, false));
  }

  logout() {
    // A renewal still in flight must not store its token once the login is cleared: the
    // page after the provider's logout would find the user logged in again.
    this.loggedOut = true;
    clearTimeout(this.timer);
    this.renewFrame?.remove();
    const hint = getCookie("id_token");
    clearLogin();
    if (this.endSession) {
      const q = new URLSearchParams({ post_logout_redirect_uri: this.redirect });
      if (hint) q.set("id_token_hint", hint);
      window.location.assign(this.endSession + (this.endSession.includes("?") ? "&" : "?") + q.toString());
    } else {
      window.location.assign("/");
    }
  }

  // Verifies an ID token; resolves to its claims or rejects with the reason.
  async verify(idToken, nonce) {
    const parts = idToken.split(".");
    if (parts.length !== 3) throw new Error("malformed ID token");
    const header = JSON.parse(new TextDecoder().decode(b64url(parts[0])));
    const claims = JSON.parse(new TextDecoder().decode(b64url(parts[1])));
    if (header.alg !== "RS256") throw new Error("ID token algorithm " + header.alg + " is not accepted");
    if (!crypto.subtle) throw new Error("the ID token cannot be verified on a page that is not secure");
    const jwk = this.keys.find((k) => k.kty === "RSA" && (!header.kid || k.kid === header.kid));
    if (!jwk) throw new Error("no key of the provider signed the ID token");
    const key = await crypto.subtle.importKey(
      "jwk",
      { kty: "RSA", n: jwk.n, e: jwk.e, alg: "RS256", ext: true },
      { name: "RSASSA-PKCS1-v1_5", hash: "SHA-256" },
      false,
      ["verify"],
    );
    const ok = await crypto.subtle.verify(
      "RSASSA-PKCS1-v1_5",
      key,
      b64url(parts[2]),
      new TextEncoder().encode(parts[0] + "." + parts[1]),
    );
    if (!ok) throw new Error("the ID token's signature is not valid");
    if (claims.iss !== this.issuer) throw new Error("the ID token comes from another issuer");
    const aud = Array.isArray(claims.aud) ? claims.aud : [claims.aud];
    if (!aud.includes(this.settings.client_id)) throw new Error("the ID token is for another client");
    if (typeof claims.exp !== "number" || claims.exp * 1000 <= Date.now()) throw new Error("the ID token has expired");
    if (claims.nonce !== nonce) throw new Error("the ID token's nonce does not match");
    return claims;
  }

  // Completes a login from the address's fragment. Resolves to null when the address holds
  // no answer, {claims} on success, or {error} with the text to show.
  async complete() {
    // The answer comes in the fragment; a provider may put an error in the query instead.
    let frag = window.location.hash.replace(/^#/, "");
    const query = window.location.search.replace(/^\?/, "");
    if (!/(^|&)(id_token|error|access_token)=/.test(frag) && /(^|&)error=/.test(query)) frag = query;
    if (!/(^|&)(id_token|error|access_token)=/.test(frag)) return null;
    const p = new URLSearchParams(frag);
    // The tokens leave the address at once.
    history.replaceState(null, "", window.location.pathname + "#/dashboard");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    const saved = JSON.parse(sessionStorage.getItem("kova.oidc") || "null");
    sessionStorage.removeItem("kova.oidc");
    if (p.get("error")) return { error: "Error: " + p.get("error") + " " + (p.get("error_description") || "") };
    if (!saved || p.get("state") !== saved.state) return { error: "Error: the login answer does not match the login request" };
    try {
      const claims = await this.verify(p.get("id_token") || "", saved.nonce);
      return this.accept(p, claims);
    } catch (e) {
      return { error: "Error: " + e.message };
    }
  }

  accept(p, claims) {
    if (!claims || Object.keys(claims).length === 0) return { error: "Openid server did not return any claims" };
    for (const f of [this.userField, this.groupsField]) {
      if (!(f in claims)) {
        return {
          error: `Openid server did not return '${f}' in user claims, please check configuration or contact your server administrator`,
        };
      }
    }
    deleteCookie("basic");
    deleteCookie("superUser");
    setCookie("id_token", p.get("id_token"));
    this.schedule(claims.exp);
    return { claims };
  }

  // The user's name and the silent renewal from a stored token (its claims are not trusted
  // for anything but the name and the renewal time: the server checks the token itself).
  resume() {
    const t = getCookie("id_token");
    if (!t) return null;
    try {
      const claims = JSON.parse(new TextDecoder().decode(b64url(t.split(".")[1])));
      if (typeof claims.exp === "number" && claims.exp * 1000 <= Date.now()) return null;
      this.schedule(claims.exp);
      return claims;
    } catch {
      return null;
    }
  }

  schedule(exp) {
    clearTimeout(this.timer);
    if (typeof exp !== "number") return;
    const left = exp * 1000 - Date.now();
    // Renew a minute before expiry, or at three quarters of a short lifetime.
    const wait = Math.max(1000, Math.min(left - 60000, left * 0.75));
    this.timer = setTimeout(() => this.renew(), wait);
  }

  // Silent renewal: the provider answers a hidden frame, which hands its fragment back here.
  renew() {
    if (this.loggedOut) return;
    const state = randomText();
    const nonce = randomText();
    const frame = document.createElement("iframe");
    frame.title = "Login renewal";
    frame.setAttribute("aria-hidden", "true");
    frame.style.display = "none";
    const done = async (e) => {
      if (e.origin !== window.location.origin || e.source !== frame.contentWindow) return;
      window.removeEventListener("message", done);
      frame.remove();
      const p = new URLSearchParams(String(e.data).replace(/^#/, ""));
      if (p.get("state") !== state || !p.get("id_token")) {
        this.onRenewError && this.onRenewError("The login could not be renewed: " + (p.get("error") || "no token"));
        return;
      }
      try {
        const claims = await this.verify(p.get("id_token"), nonce);
        if (this.loggedOut) return;  // logged out while the token was checked
        setCookie("id_token", p.get("id_token"));
        this.schedule(claims.exp);
        this.onRenewed && this.onRenewed(claims);
      } catch (err) {
        this.onRenewError && this.onRenewError("The login could not be renewed: " + err.message);
      }
    };
    window.addEventListener("message", done);
    this.renewFrame = frame;
    frame.src = this.url(state, nonce, true);
    document.body.appendChild(frame);
  }
}

// Inside the renewal frame: hand the provider's answer to the page that opened the frame.
export function isSilentCallback() {
  if (window.parent === window) return false;
  const frag = window.location.hash;
  if (!/(^#|&)(id_token|error)=/.test(frag)) return false;
  window.parent.postMessage(frag, window.location.origin);
  return true;
}
