// The control API under /__control: tests script replies and faults, read back what the
// stand-in received, read the mailed codes, seed users and rows, and reset everything.
// Control requests are never recorded, scripted or faulted.
import { TABLES, parseFilters, rowMatches } from './db.mjs';
import { defaultFaults } from './faults.mjs';

const FAULT_KEYS = Object.keys(defaultFaults());

export default function registerControl(app) {
  const route = (m, p, h) => app.route(m, `/__control${p}`, h);

  route('GET', '/config', (ctx) => {
    ctx.json(200, {
      url: ctx.origin,
      anonKey: app.anonKey,
      serviceKey: app.serviceKey,
      issuer: app.issuer(ctx.hostname),
      google: {
        clientId: app.google.settings.clientId,
        clientSecret: app.google.settings.clientSecret,
        authorizeUrl: `${ctx.origin}/__google/o/oauth2/v2/auth`,
        tokenUrl: `${ctx.origin}/__google/token`,
      },
    });
  });

  route('POST', '/reset', (ctx) => {
    app.reset();
    ctx.json(200, { ok: true });
  });

  // Received requests, oldest first. Filters: path (prefix; "*" not needed), method, kind.
  route('GET', '/requests', (ctx) => {
    const path = ctx.query.get('path');
    const method = ctx.query.get('method');
    const kind = ctx.query.get('kind');
    const since = Number(ctx.query.get('since') || 0);
    const list = app.requests.filter(
      (r) =>
        r.id > since &&
        (!path || r.path === path || r.path.startsWith(path.endsWith('/') ? path : path + '/') || (path.endsWith('*') && r.path.startsWith(path.slice(0, -1)))) &&
        (!method || r.method === method.toUpperCase()) &&
        (!kind || r.kind === kind),
    );
    ctx.json(200, { requests: list });
  });
  route('DELETE', '/requests', (ctx) => {
    app.requests = [];
    ctx.json(200, { ok: true });
  });

  // The mailed codes, oldest first; /mail/latest?email=&type= gives the newest one.
  const mailFor = (ctx) => {
    const email = (ctx.query.get('email') || '').trim().toLowerCase();
    const type = ctx.query.get('type');
    return app.auth.mail.filter((m) => (!email || m.email === email) && (!type || m.type === type));
  };
  route('GET', '/mail', (ctx) => ctx.json(200, { mail: mailFor(ctx) }));
  route('GET', '/mail/latest', (ctx) => {
    const list = mailFor(ctx);
    if (!list.length) return ctx.json(404, { error: 'no mail' });
    ctx.json(200, list[list.length - 1]);
  });

  // Fault switches: { serverDown, mandatoryUpdate, delayMs, delayPath, drop, dropPath }.
  route('GET', '/faults', (ctx) => ctx.json(200, app.faults));
  route('POST', '/faults', (ctx) => {
    const body = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const unknown = Object.keys(body).filter((k) => !FAULT_KEYS.includes(k));
    if (unknown.length) return ctx.json(400, { error: `unknown fault switch: ${unknown.join(', ')}` });
    const wasDown = app.faults.serverDown;
    Object.assign(app.faults, body);
    if (wasDown !== app.faults.serverDown) {
      const row = app.db.find('app_release_config', 1);
      if (row) app.db.update('app_release_config', row, { server_down: app.faults.serverDown, updated_at: new Date().toISOString() });
    }
    ctx.json(200, app.faults);
  });

  // Scripted replies: { method?, path ("/exact" or "/prefix*"), status?, body?, headers?,
  // delayMs?, drop?, times? (default 1; null = until removed) }. Newest scripts do not shadow
  // older ones: the first unused match wins.
  route('POST', '/script', (ctx) => {
    const s = ctx.body && typeof ctx.body === 'object' ? ctx.body : null;
    if (!s || typeof s.path !== 'string') return ctx.json(400, { error: 'path is required' });
    const entry = {
      id: ++app.scriptSeq,
      method: s.method || null,
      path: s.path,
      status: s.status || (s.drop ? 0 : 200),
      body: s.body,
      headers: s.headers || {},
      delayMs: s.delayMs || 0,
      drop: !!s.drop,
      times: s.times === undefined ? 1 : s.times,
      used: 0,
    };
    if (entry.delayMs && !s.status && s.body === undefined && !s.drop) entry.status = 0; // delay only
    app.scripts.push(entry);
    ctx.json(200, entry);
  });
  route('GET', '/script', (ctx) => ctx.json(200, { scripts: app.scripts }));
  route('DELETE', '/script', (ctx) => {
    app.scripts = [];
    ctx.json(200, { ok: true });
  });

  // Accounts: create one directly ({ email, password, confirmed = true, data }: data is the account's
  // profile, its user_metadata), list, delete.
  route('POST', '/users', (ctx) => {
    const { email, password = null, confirmed = true, data = null } = ctx.body || {};
    if (!email) return ctx.json(400, { error: 'email is required' });
    if (app.auth.byEmail(email)) return ctx.json(409, { error: 'exists' });
    const user = app.auth.createUser({ email, password, confirmed });
    if (data && typeof data === 'object') Object.assign(user.userMetadata, data);
    ctx.json(200, app.auth.userJson(user));
  });
  route('GET', '/users', (ctx) => ctx.json(200, { users: [...app.auth.users.values()].map((u) => app.auth.userJson(u)) }));
  route('DELETE', '/users/:id', (ctx) => {
    const ok = app.auth.deleteUser(ctx.params.id);
    ctx.json(ok ? 200 : 404, { ok });
  });

  // Authentication settings: { accessTokenTtl, otpTtlSeconds, emailRateLimitSeconds, captchaToken }.
  route('GET', '/auth', (ctx) => ctx.json(200, app.auth.settings));
  route('POST', '/auth', (ctx) => {
    Object.assign(app.auth.settings, ctx.body || {});
    ctx.json(200, app.auth.settings);
  });

  // The fake Google: { account: { email, name, sub }, deny, interactive, clientId, clientSecret }.
  route('GET', '/google', (ctx) => ctx.json(200, app.google.settings));
  route('POST', '/google', (ctx) => {
    const b = ctx.body || {};
    if (b.account) app.google.settings.account = { ...app.google.settings.account, ...b.account };
    for (const k of ['deny', 'interactive', 'clientId', 'clientSecret']) if (k in b) app.google.settings[k] = b[k];
    ctx.json(200, app.google.settings);
  });

  // Table rows, bypassing row-level security. Changes reach realtime subscribers.
  const tableOf = (ctx) => {
    if (!app.db.has(ctx.params.name)) {
      ctx.json(404, { error: `no table ${ctx.params.name}` });
      return null;
    }
    return ctx.params.name;
  };
  const matching = (ctx, table) => {
    const parsed = parseFilters(ctx.query);
    return parsed.error ? [] : app.db.rows(table).filter((r) => rowMatches(r, parsed.filters));
  };
  route('GET', '/tables/:name', (ctx) => {
    const t = tableOf(ctx);
    if (t) ctx.json(200, { rows: matching(ctx, t) });
  });
  route('POST', '/tables/:name', (ctx) => {
    const t = tableOf(ctx);
    if (!t) return;
    const rows = Array.isArray(ctx.body?.rows) ? ctx.body.rows : [ctx.body];
    const out = rows.map((r) => app.db.upsert(t, r));
    ctx.json(200, { rows: out, pk: TABLES[t].pk });
  });
  route('DELETE', '/tables/:name', (ctx) => {
    const t = tableOf(ctx);
    if (!t) return;
    const gone = matching(ctx, t);
    for (const r of gone) app.db.remove(t, r);
    ctx.json(200, { deleted: gone.length });
  });
}
