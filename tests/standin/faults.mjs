// What happens to a request before it reaches its route: scripted replies, fault switches
// (dropped connections, slow replies, server down, mandatory update) and the API key check.
// Returns true when the request has been answered (or dropped) here.
import { sleep } from './router.mjs';

// Paths that belong to the backend proper: faults and the API key check apply to them.
export const BACKEND_PREFIXES = ['/auth/v1', '/rest/v1', '/functions/v1', '/realtime/v1', '/storage/v1'];
export const isBackendPath = (p) => BACKEND_PREFIXES.some((pre) => p === pre || p.startsWith(pre + '/'));

// Maintenance does not hide these: reachability and the status question itself.
const SERVER_DOWN_EXEMPT = new Set(['/auth/v1/health', '/rest/v1/rpc/get_server_status']);
// An outdated client must still be able to ask for its update.
const UPDATE_EXEMPT = new Set(['/auth/v1/health', '/rest/v1/rpc/check_app_update']);
// Paths that need the project's API key (header "apikey" or query "apikey").
const APIKEY_PREFIXES = ['/auth/v1/', '/rest/v1/', '/realtime/v1/api/'];
const APIKEY_EXEMPT = new Set(['/auth/v1/health', '/auth/v1/authorize', '/auth/v1/callback']);

export const SERVER_DOWN_BODY = { code: 'SERVER_DOWN', message: 'SERVER_DOWN', details: 'The service is under maintenance.', hint: 'server_down' };
export const OUTDATED_BODY = { code: 'APP_VERSION_OUTDATED', message: 'APP_VERSION_OUTDATED', details: 'This version of Talvenor is no longer supported.', hint: 'upgrade_required' };

const prefixMatch = (path, pattern) =>
  !pattern || (pattern.endsWith('*') ? path.startsWith(pattern.slice(0, -1)) : path === pattern || path.startsWith(pattern + '/'));

export function scriptMatches(script, ctx) {
  if (script.method && script.method.toUpperCase() !== ctx.method) return false;
  const p = script.path;
  if (p.endsWith('*')) return ctx.path.startsWith(p.slice(0, -1));
  return ctx.path === p;
}

export function serverDownReply(ctx) {
  ctx.json(503, SERVER_DOWN_BODY, { 'x-talvenor-server-down': '1', 'x-supabase-api-version': '2024-01-01' });
}

export function outdatedReply(ctx) {
  ctx.json(426, OUTDATED_BODY, { 'x-talvenor-upgrade-required': '1', 'x-supabase-api-version': '2024-01-01' });
}

// Dotted version comparison; non-numeric parts count as 0.
export function compareVersions(a, b) {
  const pa = String(a || '0').split(/[.+-]/).slice(0, 3).map((x) => parseInt(x, 10) || 0);
  const pb = String(b || '0').split(/[.+-]/).slice(0, 3).map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < 3; i++) if ((pa[i] || 0) !== (pb[i] || 0)) return (pa[i] || 0) - (pb[i] || 0);
  return 0;
}

export function clientOutdated(app, ctx) {
  if (app.faults.mandatoryUpdate) return true;
  const min = app.db.find('app_release_config', 1)?.min_version;
  const version = ctx.headers['x-talvenor-app-version'];
  return Boolean(min && version && compareVersions(version, min) < 0);
}

export async function applyFaults(app, ctx) {
  // 1. Scripted replies come first and apply to every path but the control API.
  const script = app.scripts.find((s) => scriptMatches(s, ctx) && (s.times === null || s.used < s.times));
  if (script) {
    script.used++;
    if (script.delayMs) await sleep(script.delayMs);
    if (script.drop) {
      ctx.drop();
      return true;
    }
    if (script.status) {
      ctx.send(script.status, script.body === undefined ? '' : script.body, script.headers || {});
      return true;
    }
  }
  if (!isBackendPath(ctx.path)) return false;
  const f = app.faults;
  // 2. Dropped connections: the next `drop` matching requests get no reply at all.
  if (f.drop > 0 && prefixMatch(ctx.path, f.dropPath)) {
    f.drop--;
    ctx.drop();
    return true;
  }
  // 3. Slow replies.
  if (f.delayMs > 0 && prefixMatch(ctx.path, f.delayPath)) await sleep(f.delayMs);
  // 4. Maintenance and mandatory update.
  if (f.serverDown && !SERVER_DOWN_EXEMPT.has(ctx.path)) {
    serverDownReply(ctx);
    return true;
  }
  if (!UPDATE_EXEMPT.has(ctx.path) && clientOutdated(app, ctx) && ctx.path !== '/rest/v1/rpc/assert_client_app_version') {
    outdatedReply(ctx);
    return true;
  }
  // 5. The project's API key.
  if (APIKEY_PREFIXES.some((p) => ctx.path.startsWith(p)) && !APIKEY_EXEMPT.has(ctx.path)) {
    const key = ctx.headers.apikey || ctx.query.get('apikey');
    if (!key) {
      ctx.json(401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
      return true;
    }
    if (key !== app.anonKey && key !== app.serviceKey) {
      ctx.json(401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' });
      return true;
    }
  }
  return false;
}

export function defaultFaults() {
  return {
    serverDown: false,
    mandatoryUpdate: false,
    delayMs: 0,
    delayPath: null,
    drop: 0,
    dropPath: null,
  };
}
