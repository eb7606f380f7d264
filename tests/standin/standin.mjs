// The stand-in backend: one HTTP server on loopback that composes the area modules
// (auth, rest, functions, realtime, google, control) through a small router.
//
// A module is a function `register(app)` that adds routes with app.route(), WebSocket
// endpoints with app.upgrade(), and reset hooks with app.onReset(). Later areas (the AI
// session socket, the realtime speech API, updates) add one file and one line in MODULES.
import http from 'node:http';
import { EventEmitter } from 'node:events';
import { WebSocketServer } from 'ws';
import { Router, Context, readBody, preflightHeaders } from './router.mjs';
import { signJwt, verifyJwt } from './jwt.mjs';
import { Db } from './db.mjs';
import { applyFaults, defaultFaults } from './faults.mjs';
export { isBackendPath, BACKEND_PREFIXES, defaultFaults } from './faults.mjs';
import registerControl from './control.mjs';
import registerAuth from './auth.mjs';
import registerRest from './rest.mjs';
import registerFunctions from './functions.mjs';
import registerRealtime from './realtime.mjs';
import registerGoogle from './google.mjs';
import registerAiWs from './ai_ws.mjs';
import registerRealtimeSpeech from './realtime_speech.mjs';
import registerDownloads from './downloads.mjs';
import registerIvra from './ivra.mjs';

const MODULES = [registerControl, registerGoogle, registerAuth, registerRest, registerFunctions, registerIvra, registerRealtime, registerRealtimeSpeech, registerAiWs, registerDownloads];

export const DEFAULT_JWT_SECRET = 'talvenor-standin-jwt-secret-for-local-tests-only';


export class Standin extends EventEmitter {
  // localAnswers: answer the voice turns no test scripts (the run command's stand-in; see ai_ws.mjs).
  constructor({ jwtSecret = DEFAULT_JWT_SECRET, projectRef = null, localAnswers = false, log = (line) => process.stderr.write(line + '\n') } = {}) {
    super();
    this.jwtSecret = jwtSecret;
    this.projectRef = projectRef;
    this.localAnswers = localAnswers;
    this.log = log;
    this.router = new Router();
    this.upgrades = [];
    this.resetHooks = [];
    this.db = new Db();
    this.requests = [];
    this.requestSeq = 0;
    this.faults = defaultFaults();
    this.scripts = [];
    this.scriptSeq = 0;
    // Fixed issue time so the public keys are the same on every run with the same secret.
    const keyClaims = (role) => ({ iss: 'supabase', ref: 'standin', role, iat: 1700000000, exp: 2000000000 });
    this.anonKey = signJwt(keyClaims('anon'), jwtSecret);
    this.serviceKey = signJwt(keyClaims('service_role'), jwtSecret);
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.sockets = new Set();
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.wss = new WebSocketServer({ noServer: true });
    this.server.on('upgrade', (req, socket, head) => this.handleUpgrade(req, socket, head));
    for (const register of MODULES) register(this);
  }

  route(method, pattern, handler) {
    this.router.add(method, pattern, handler);
  }

  // WebSocket endpoint: handler(ws, req, url) after the upgrade; `accept(req, url, socket)` may
  // return { status, body, headers? } to refuse the upgrade, or { hold: true } to leave it unanswered.
  upgrade(path, handler, accept = null) {
    this.upgrades.push({ path, handler, accept });
  }

  onReset(fn) {
    this.resetHooks.push(fn);
  }

  reset() {
    this.db.reset();
    this.requests = [];
    this.faults = defaultFaults();
    this.scripts = [];
    for (const fn of this.resetHooks) fn();
  }

  // The issuer written into access tokens. The front end accepts a token of this backend
  // only when `iss` contains "supabase" and the first label of the backend host name, so it
  // is derived from the host the caller used (or a fixed project ref when one is given).
  issuer(hostname) {
    const label = this.projectRef || String(hostname || 'localhost').split('.')[0] || 'localhost';
    return `https://${label}.supabase.standin/auth/v1`;
  }

  // Claims of a bearer token signed by us, or null.
  claimsOf(token) {
    if (!token) return null;
    const { claims } = verifyJwt(token, this.jwtSecret);
    return claims || null;
  }

  // Role and user id of the caller from the Authorization header (else the apikey), as the
  // table and function gateways see it: a signed, unexpired token; sessions are not looked up.
  // Returns { role, uid, claims } or { error } for a bearer token that does not verify.
  caller(ctx) {
    const bearer = ctx.bearer();
    let claims = null;
    if (bearer) {
      const v = verifyJwt(bearer, this.jwtSecret);
      if (!v.claims) return { error: v.error };
      claims = v.claims;
    } else {
      claims = this.claimsOf(ctx.headers.apikey);
    }
    if (!claims) return { role: 'anon', uid: null, claims: null };
    const role = claims.role || 'anon';
    return { role, uid: role === 'authenticated' ? claims.sub : null, claims };
  }

  record(entry) {
    this.requests.push({ id: ++this.requestSeq, time: Date.now(), ...entry });
    if (this.requests.length > 5000) this.requests.splice(0, this.requests.length - 5000);
  }

  async handle(req, res) {
    let url;
    try {
      url = new URL(req.url, `http://${req.headers.host || '127.0.0.1'}`);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, preflightHeaders(req)).end();
      return;
    }
    let raw;
    try {
      raw = await readBody(req);
    } catch (e) {
      if (!res.headersSent) res.writeHead(e.status || 400).end();
      return;
    }
    const ctx = new Context(req, res, url, raw);
    const isControl = ctx.path.startsWith('/__control');
    if (!isControl) {
      this.record({
        kind: 'http',
        method: ctx.method,
        path: ctx.path,
        query: Object.fromEntries(ctx.query),
        headers: { ...req.headers },
        body: ctx.body,
      });
    }
    try {
      if (!isControl && (await applyFaults(this, ctx))) return;
      if (ctx.done) return;
      const m = this.router.match(ctx.method === 'HEAD' ? 'GET' : ctx.method, ctx.path);
      if (!m) {
        if (this.router.knows(ctx.path)) ctx.json(405, { message: 'Method not allowed' });
        else ctx.json(404, { code: 404, message: `No route for ${ctx.method} ${ctx.path}` });
        return;
      }
      ctx.params = m.params;
      await m.handler(ctx);
      if (!ctx.done) ctx.empty(204);
    } catch (e) {
      this.log(`[standin] ${ctx.method} ${ctx.path} failed: ${e && e.stack ? e.stack : e}`);
      if (!ctx.done) ctx.json(500, { code: 'standin_error', message: String(e && e.message ? e.message : e) });
    }
  }

  handleUpgrade(req, socket, head) {
    let url;
    try {
      url = new URL(req.url, `http://${req.headers.host || '127.0.0.1'}`);
    } catch {
      socket.destroy();
      return;
    }
    const entry = this.upgrades.find((u) => u.path === url.pathname);
    const refuse = (status, body, headers = {}) => {
      const text = JSON.stringify(body || { message: 'refused' });
      const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
      socket.end(
        `HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Error'}\r\nContent-Type: application/json\r\n${extra}` +
          `Content-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`,
      );
    };
    this.record({ kind: 'upgrade', method: 'GET', path: url.pathname, query: Object.fromEntries(url.searchParams), headers: { ...req.headers } });
    if (!entry) return refuse(404, { message: `No WebSocket endpoint at ${url.pathname}` });
    if (this.faults.serverDown) return refuse(503, { code: 'SERVER_DOWN', message: 'SERVER_DOWN' });
    if (entry.accept) {
      const verdict = entry.accept(req, url, socket);
      if (verdict && verdict.hold) return;
      if (verdict) return refuse(verdict.status, verdict.body, verdict.headers);
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => entry.handler(ws, req, url));
  }

  listen(port = 0, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        resolve(this.server.address().port);
      });
    });
  }

  close() {
    return new Promise((resolve) => {
      for (const ws of this.wss.clients) ws.terminate();
      for (const s of this.sockets) s.destroy();
      this.server.close(() => resolve());
    });
  }
}
