// OpenID Connect provider for the authentication tests: oauth2-mock-server on a free port of
// localhost (issuer http://localhost:PORT), driven by one JSON command per line on standard
// input, each answered by one JSON line on standard output.
//   {"op":"token","claims":{...},"remove":["exp"],"expiresIn":3600,"kid":"..."}  -> {"token":...}
//   {"op":"key","alg":"RS256"|"ES256"}   adds a signing key               -> {"kid":..., "jwk":{public}}
//   {"op":"privatekey"}                 the first key's public JWK in PEM  -> {"pem":...}
//   {"op":"hidekey","kid":...,"hidden":true|false}  leaves the key out of /jwks (tokens are
//                                       still signed with it, as with a revoked key) -> {"ok":true}
//   {"op":"stop"}                       stops listening                     -> {"stopped":true}
'use strict';
const { OAuth2Server } = require('oauth2-mock-server');
const crypto = require('node:crypto');
const readline = require('node:readline');

function out(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

// With OIDC_TLS_KEY and OIDC_TLS_CERT set it serves HTTPS (issuer https://localhost:PORT).
const server = process.env.OIDC_TLS_KEY ? new OAuth2Server(process.env.OIDC_TLS_KEY, process.env.OIDC_TLS_CERT)
                                        : new OAuth2Server();
// Keys left out of the published key set.
const hidden = new Set();
const publish = server.issuer.keys.toJSON.bind(server.issuer.keys);
server.issuer.keys.toJSON = (priv) => publish(priv).filter((k) => !hidden.has(k.kid));
let ready;
const started = new Promise((resolve) => { ready = resolve; });
(async () => {
  const first = await server.issuer.keys.generate('RS256');
  await server.start(0, 'localhost');
  out({ ready: true, port: server.address().port, issuer: server.issuer.url, kid: first.kid });
  ready();
})().catch((e) => { out({ error: String(e) }); process.exit(1); });

// Commands are answered one at a time, in order, once the server listens.
let queue = started;
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => { queue = queue.then(() => handle(line)); });
rl.on('close', () => { queue.then(async () => { try { await server.stop(); } catch (e) {} process.exit(0); }); });

async function handle(line) {
    try {
      const cmd = JSON.parse(line);
      if (cmd.op === 'token') {
        const token = await server.issuer.buildToken({
          kid: cmd.kid,
          expiresIn: cmd.expiresIn,
          scopesOrTransform: (header, payload) => {
            Object.assign(payload, cmd.claims || {});
            for (const k of cmd.remove || []) delete payload[k];
          },
        });
        out({ token });
      } else if (cmd.op === 'key') {
        const k = await server.issuer.keys.generate(cmd.alg || 'RS256');
        out({ kid: k.kid });
      } else if (cmd.op === 'publicpem') {
        const jwk = server.issuer.keys.toJSON()[0];
        const pem = crypto.createPublicKey({ key: jwk, format: 'jwk' }).export({ type: 'spki', format: 'pem' });
        out({ pem, kid: jwk.kid });
      } else if (cmd.op === 'hidekey') {
        if (cmd.hidden === false) hidden.delete(cmd.kid); else hidden.add(cmd.kid);
        out({ ok: true });
      } else if (cmd.op === 'stop') {
        await server.stop();
        out({ stopped: true });
      } else {
        out({ error: 'unknown op' });
      }
    } catch (e) {
      out({ error: String(e) });
    }
}
