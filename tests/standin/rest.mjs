// Tables and remote procedures under /rest/v1, with the filters and the single-object
// semantics (406 / PGRST116) of the backend's table interface. Row-level security: a signed-in
// caller sees and writes only its own rows; the service key sees everything.
import { TABLES, parseFilters, rowMatches, project, unknownColumn, applyOrder } from './db.mjs';
import { clientOutdated, compareVersions, OUTDATED_BODY } from './faults.mjs';

const pgError = (ctx, status, code, message, details = null, hint = null) => ctx.json(status, { code, details, hint, message });

function prefer(ctx) {
  const out = {};
  for (const part of String(ctx.headers.prefer || '').split(',')) {
    const [k, v] = part.trim().split('=');
    if (k) out[k] = v;
  }
  return out;
}

const wantsObject = (ctx) => String(ctx.headers.accept || '').includes('application/vnd.pgrst.object+json');

function contentRange(offset, n, total) {
  return n === 0 ? `*/${total ?? '*'}` : `${offset}-${offset + n - 1}/${total ?? '*'}`;
}

// Replies rows as PostgREST does: an array, or one object when single() asked for it.
function replyRows(ctx, status, rows, extraHeaders = {}) {
  if (wantsObject(ctx)) {
    if (rows.length !== 1) {
      return pgError(ctx, 406, 'PGRST116', 'Cannot coerce the result to a single JSON object', `The result contains ${rows.length} rows`);
    }
    return ctx.json(status, rows[0], extraHeaders);
  }
  ctx.json(status, rows, extraHeaders);
}

function resolveCaller(app, ctx) {
  const who = app.caller(ctx);
  if (who.error) {
    const expired = /expired/.test(who.error);
    pgError(ctx, 401, expired ? 'PGRST303' : 'PGRST301', expired ? 'JWT expired' : `JWSError ${who.error}`);
    return null;
  }
  return who;
}

function tableOr404(app, ctx) {
  const table = ctx.params.table;
  if (!app.db.has(table)) {
    pgError(ctx, 404, 'PGRST205', `Could not find the table 'public.${table}' in the schema cache`);
    return null;
  }
  return table;
}

function canWrite(table, row, who) {
  const def = TABLES[table];
  if (who.role === 'service_role') return true;
  if (who.role !== 'authenticated' || !def.owner) return false;
  return row[def.owner] === who.uid;
}

function selectRows(app, ctx, table, who) {
  const parsed = parseFilters(ctx.query);
  if (parsed.error) {
    ctx.json(400, parsed.error);
    return null;
  }
  const bad = unknownColumn(table, ctx.query.get('select'), parsed.filters);
  if (bad) {
    pgError(ctx, 400, '42703', `column ${table}.${bad} does not exist`);
    return null;
  }
  return app.db.rows(table).filter((r) => app.db.visible(table, r, who) && rowMatches(r, parsed.filters));
}

export default function registerRest(app) {
  // Remote procedures: name -> handler(ctx, args, caller) returning the reply value; a handler
  // may answer by itself (ctx.done) for errors. Later modules add their own.
  app.rpc = new Map();
  app.release = { manifest: null };
  app.onReset(() => {
    app.release = { manifest: null };
  });

  app.rpc.set('get_server_status', () => {
    const row = app.db.find('app_release_config', 1);
    return { server_down: row?.server_down === true };
  });

  app.rpc.set('assert_client_app_version', (ctx, args) => {
    if (clientOutdated(app, { headers: { 'x-talvenor-app-version': ctx.headers['x-talvenor-app-version'] || args.client_version } })) {
      pgError(ctx, 400, 'P0001', OUTDATED_BODY.message, OUTDATED_BODY.details, OUTDATED_BODY.hint);
      return undefined;
    }
    ctx.empty(204);
    return undefined;
  });

  app.rpc.set('check_app_update', (ctx, args) => {
    const m = app.release.manifest;
    if (m && typeof m.version === 'string' && compareVersions(m.version, args.client_version) > 0) {
      return { status: 'update_available', manifest: m };
    }
    return { status: 'up_to_date', manifest: null };
  });

  const rpcHandler = async (ctx) => {
    const fn = app.rpc.get(ctx.params.fn);
    if (!fn) {
      return pgError(ctx, 404, 'PGRST202', `Could not find the function public.${ctx.params.fn} without parameters in the schema cache`, 'Searched for the function public.' + ctx.params.fn);
    }
    const who = resolveCaller(app, ctx);
    if (!who) return;
    const args = ctx.method === 'GET' ? Object.fromEntries(ctx.query) : ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const value = await fn(ctx, args, who);
    if (!ctx.done) ctx.json(200, value === undefined ? null : value);
  };
  app.route('POST', '/rest/v1/rpc/:fn', rpcHandler);
  app.route('GET', '/rest/v1/rpc/:fn', rpcHandler);

  app.route('GET', '/rest/v1/:table', (ctx) => {
    const table = tableOr404(app, ctx);
    const who = table && resolveCaller(app, ctx);
    if (!who) return;
    let rows = selectRows(app, ctx, table, who);
    if (!rows) return;
    rows = applyOrder(rows, ctx.query.get('order'));
    const total = rows.length;
    const offset = parseInt(ctx.query.get('offset') || '0', 10) || 0;
    const limit = ctx.query.get('limit') !== null ? parseInt(ctx.query.get('limit'), 10) : Infinity;
    rows = rows.slice(offset, offset + limit).map((r) => project(r, ctx.query.get('select')));
    const counted = prefer(ctx).count ? total : undefined;
    replyRows(ctx, 200, rows, { 'content-range': contentRange(offset, rows.length, counted) });
  });

  app.route('POST', '/rest/v1/:table', (ctx) => {
    const table = tableOr404(app, ctx);
    const who = table && resolveCaller(app, ctx);
    if (!who) return;
    const def = TABLES[table];
    const input = Array.isArray(ctx.body) ? ctx.body : ctx.body && typeof ctx.body === 'object' ? [ctx.body] : null;
    if (!input) return pgError(ctx, 400, 'PGRST102', 'Empty or invalid json');
    const p = prefer(ctx);
    const conflictCol = ctx.query.get('on_conflict') || def.pk;
    const cols = new Set(def.columns);
    for (const row of input) {
      for (const k of Object.keys(row)) {
        if (!cols.has(k)) return pgError(ctx, 400, 'PGRST204', `Could not find the '${k}' column of '${table}' in the schema cache`);
      }
      if (!canWrite(table, row, who) || (!def.insert && who.role !== 'service_role')) {
        return pgError(ctx, 403, '42501', `new row violates row-level security policy for table "${table}"`);
      }
    }
    const written = [];
    for (const row of input) {
      const existing = row[conflictCol] !== undefined ? app.db.rows(table).find((r) => String(r[conflictCol]) === String(row[conflictCol])) : undefined;
      const stamped = { ...row };
      if (cols.has('updated_at') && stamped.updated_at === undefined) stamped.updated_at = new Date().toISOString();
      if (existing) {
        if (p.resolution === 'ignore-duplicates') continue;
        if (p.resolution !== 'merge-duplicates') {
          return pgError(ctx, 409, '23505', `duplicate key value violates unique constraint "${table}_pkey"`, `Key (${conflictCol})=(${row[conflictCol]}) already exists.`);
        }
        written.push(app.db.update(table, existing, stamped));
      } else {
        for (const c of def.columns) if (stamped[c] === undefined) stamped[c] = c === 'created_at' ? new Date().toISOString() : null;
        written.push(app.db.insert(table, stamped));
      }
    }
    if (p.return === 'representation') return replyRows(ctx, 201, written.map((r) => project(r, ctx.query.get('select'))));
    ctx.empty(201);
  });

  app.route('PATCH', '/rest/v1/:table', (ctx) => {
    const table = tableOr404(app, ctx);
    const who = table && resolveCaller(app, ctx);
    if (!who) return;
    const changes = ctx.body && typeof ctx.body === 'object' && !Array.isArray(ctx.body) ? ctx.body : null;
    if (!changes) return pgError(ctx, 400, 'PGRST102', 'Empty or invalid json');
    const cols = new Set(TABLES[table].columns);
    for (const k of Object.keys(changes)) {
      if (!cols.has(k)) return pgError(ctx, 400, 'PGRST204', `Could not find the '${k}' column of '${table}' in the schema cache`);
    }
    const rows = selectRows(app, ctx, table, who);
    if (!rows) return;
    const updated = rows.filter((r) => canWrite(table, r, who)).map((r) => app.db.update(table, r, changes));
    if (prefer(ctx).return === 'representation') return replyRows(ctx, 200, updated.map((r) => project(r, ctx.query.get('select'))));
    ctx.empty(204);
  });

  app.route('DELETE', '/rest/v1/:table', (ctx) => {
    const table = tableOr404(app, ctx);
    const who = table && resolveCaller(app, ctx);
    if (!who) return;
    const rows = selectRows(app, ctx, table, who);
    if (!rows) return;
    const gone = rows.filter((r) => canWrite(table, r, who));
    for (const r of gone) app.db.remove(table, r);
    if (prefer(ctx).return === 'representation') return replyRows(ctx, 200, gone.map((r) => project(r, ctx.query.get('select'))));
    ctx.empty(204);
  });

  // Control: the release the update check offers ({ manifest } with a dotted `version`).
  app.route('POST', '/__control/release', (ctx) => {
    app.release.manifest = ctx.body?.manifest ?? null;
    ctx.json(200, app.release);
  });
}
