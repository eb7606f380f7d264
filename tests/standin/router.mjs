// A small router and the request context the stand-in's modules share.
//
// A route is (method, pattern, handler). Patterns are paths whose segments may be ":name"
// (one segment, captured into ctx.params) and whose last segment may be "*" (any rest,
// captured as ctx.params.rest). Method "*" matches every method.

export class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler) {
    const segs = pattern.split('/').filter(Boolean);
    this.routes.push({ method: method.toUpperCase(), segs, handler, pattern });
  }

  match(method, path) {
    const parts = path.split('/').filter(Boolean);
    for (const r of this.routes) {
      if (r.method !== '*' && r.method !== method) continue;
      const params = matchSegs(r.segs, parts);
      if (params) return { handler: r.handler, params };
    }
    return null;
  }

  // Whether some route (any method) handles this path: tells 405 from 404.
  knows(path) {
    const parts = path.split('/').filter(Boolean);
    return this.routes.some((r) => matchSegs(r.segs, parts));
  }
}

function matchSegs(segs, parts) {
  const params = {};
  for (let i = 0; i < segs.length; i++) {
    const s = segs[i];
    if (s === '*' && i === segs.length - 1) {
      params.rest = parts.slice(i).map(decodeURIComponent).join('/');
      return params;
    }
    if (i >= parts.length) return null;
    if (s.startsWith(':')) params[s.slice(1)] = decodeURIComponent(parts[i]);
    else if (s !== parts[i]) return null;
  }
  return segs.length === parts.length ? params : null;
}

// Headers the page must be able to read on cross-origin replies.
export const EXPOSED_HEADERS = [
  'x-talvenor-server-down',
  'x-talvenor-upgrade-required',
  'x-supabase-api-version',
  'content-range',
  'content-profile',
  'retry-after',
].join(', ');

export function corsHeaders(req) {
  const origin = req.headers.origin;
  return {
    'access-control-allow-origin': origin || '*',
    'access-control-expose-headers': EXPOSED_HEADERS,
    vary: 'Origin',
  };
}

export function preflightHeaders(req) {
  return {
    ...corsHeaders(req),
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS',
    'access-control-allow-headers':
      req.headers['access-control-request-headers'] ||
      'authorization, apikey, content-type, x-client-info, x-supabase-api-version, prefer, accept, accept-profile, content-profile, range, x-talvenor-app-version, x-talvenor-pre-update-flush',
    'access-control-allow-private-network': 'true',
    'access-control-max-age': '600',
  };
}

export function readBody(req, limit = 8 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Parses a request body by its content type: JSON, form fields, or text.
export function parseBody(raw, contentType = '') {
  if (!raw || raw.length === 0) return undefined;
  const text = raw.toString('utf8');
  const ct = contentType.toLowerCase();
  if (ct.includes('application/x-www-form-urlencoded')) {
    return Object.fromEntries(new URLSearchParams(text));
  }
  if (ct.includes('json') || /^\s*[[{"]/.test(text)) {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

export class Context {
  constructor(req, res, url, rawBody) {
    this.req = req;
    this.res = res;
    this.method = req.method.toUpperCase();
    this.url = url;
    this.path = url.pathname;
    this.query = url.searchParams;
    this.headers = req.headers;
    this.rawBody = rawBody;
    this.body = parseBody(rawBody, req.headers['content-type']);
    this.params = {};
    this.done = false;
  }

  // The address the caller used to reach us (scheme://host:port), from the Host header.
  get origin() {
    return `http://${this.headers.host || '127.0.0.1'}`;
  }

  get hostname() {
    try {
      return new URL(this.origin).hostname;
    } catch {
      return '127.0.0.1';
    }
  }

  bearer() {
    const h = this.headers.authorization || '';
    const m = /^Bearer\s+(.+)$/i.exec(h);
    return m ? m[1].trim() : null;
  }

  send(status, body, headers = {}) {
    if (this.done) return;
    this.done = true;
    const all = { ...corsHeaders(this.req), ...headers };
    let payload = body;
    if (body !== undefined && body !== null && typeof body !== 'string' && !Buffer.isBuffer(body)) {
      payload = JSON.stringify(body);
      if (!Object.keys(all).some((k) => k.toLowerCase() === 'content-type')) {
        all['content-type'] = 'application/json; charset=utf-8';
      }
    }
    if (payload === undefined || payload === null) payload = '';
    all['content-length'] = Buffer.byteLength(payload);
    this.res.writeHead(status, all);
    this.res.end(this.method === 'HEAD' ? undefined : payload);
  }

  json(status, value, headers = {}) {
    this.send(status, JSON.stringify(value === undefined ? null : value), {
      'content-type': 'application/json; charset=utf-8',
      ...headers,
    });
  }

  html(status, text, headers = {}) {
    this.send(status, text, { 'content-type': 'text/html; charset=utf-8', ...headers });
  }

  empty(status = 204, headers = {}) {
    this.send(status, '', headers);
  }

  redirect(location, status = 302) {
    this.send(status, '', { location });
  }

  // Closes the connection without any reply, as a failing network would.
  drop() {
    if (this.done) return;
    this.done = true;
    this.req.socket.destroy();
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
