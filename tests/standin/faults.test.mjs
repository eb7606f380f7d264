// Fault switches, scripted replies, request log and cross-origin headers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { standinForFile } from './harness.mjs';
import { supabaseFor, closeClients } from './testkit.mjs';

const s = standinForFile({ beforeStop: closeClients });

const rest = (p, headers = {}) => fetch(`${s.url}/rest/v1/${p}`, { headers: { apikey: s.anonKey, authorization: `Bearer ${s.anonKey}`, ...headers } });

test('server down: 503 with the header and SERVER_DOWN body; health and status stay reachable', async () => {
  await s.control('POST', '/faults', { serverDown: true });
  const res = await rest('users?select=id');
  assert.equal(res.status, 503);
  assert.equal(res.headers.get('x-talvenor-server-down'), '1');
  assert.equal((await res.json()).code, 'SERVER_DOWN');
  const fn = await fetch(`${s.url}/functions/v1/check-auth-email`, { method: 'POST', headers: { authorization: `Bearer ${s.anonKey}` } });
  assert.equal(fn.status, 503);
  assert.equal((await fetch(`${s.url}/auth/v1/health`)).status, 200);
  assert.deepEqual((await supabaseFor(s).rpc('get_server_status')).data, { server_down: true });
  await s.control('POST', '/faults', { serverDown: false });
  assert.equal((await rest('users?select=id')).status, 200);
});

test('mandatory update: 426 with the header and APP_VERSION_OUTDATED; the update check still answers', async () => {
  await s.control('POST', '/faults', { mandatoryUpdate: true });
  const res = await rest('users?select=id');
  assert.equal(res.status, 426);
  assert.equal(res.headers.get('x-talvenor-upgrade-required'), '1');
  assert.equal((await res.json()).code, 'APP_VERSION_OUTDATED');
  const check = await supabaseFor(s).rpc('check_app_update', { client_version: '0.1.0' });
  assert.equal(check.status, 200);
  // A minimum version gates by the client's version header instead.
  await s.control('POST', '/faults', { mandatoryUpdate: false });
  await s.control('POST', '/tables/app_release_config', { id: 1, min_version: '2.0.0' });
  assert.equal((await rest('users?select=id', { 'x-talvenor-app-version': '1.9.9' })).status, 426);
  assert.equal((await rest('users?select=id', { 'x-talvenor-app-version': '2.0.0' })).status, 200);
});

test('slow replies and dropped connections', async () => {
  await s.control('POST', '/faults', { delayMs: 300, delayPath: '/auth/v1/health' });
  const t0 = Date.now();
  await fetch(`${s.url}/auth/v1/health`);
  assert.ok(Date.now() - t0 >= 280);
  await s.control('POST', '/faults', { delayMs: 0, drop: 1, dropPath: '/rest/v1' });
  await assert.rejects(rest('users?select=id'));
  assert.equal((await rest('users?select=id')).status, 200);
});

test('scripted replies: status, body and headers, a given number of times, then normal again', async () => {
  await s.control('POST', '/script', {
    method: 'POST',
    path: '/functions/v1/delete-account',
    status: 500,
    body: { error: 'Backend exploded' },
    headers: { 'x-extra': 'yes' },
    times: 2,
  });
  const call = () => fetch(`${s.url}/functions/v1/delete-account`, { method: 'POST', headers: { authorization: `Bearer ${s.anonKey}` } });
  for (let i = 0; i < 2; i++) {
    const res = await call();
    assert.equal(res.status, 500);
    assert.equal(res.headers.get('x-extra'), 'yes');
    assert.deepEqual(await res.json(), { error: 'Backend exploded' });
  }
  assert.equal((await call()).status, 401);
  await s.control('POST', '/script', { path: '/auth/v1/*', drop: true });
  await assert.rejects(fetch(`${s.url}/auth/v1/health`));
});

test('request log keeps method, path, query, headers and body', async () => {
  await fetch(`${s.url}/functions/v1/check-auth-email?x=1`, {
    method: 'POST',
    headers: { authorization: `Bearer ${s.anonKey}`, 'content-type': 'application/json', 'x-talvenor-app-version': '1.0.0' },
    body: JSON.stringify({ email: 'a@b.co', mode: 'signup' }),
  });
  const [r] = await s.requests({ path: '/functions/v1/check-auth-email' });
  assert.equal(r.method, 'POST');
  assert.deepEqual(r.query, { x: '1' });
  assert.equal(r.headers['x-talvenor-app-version'], '1.0.0');
  assert.deepEqual(r.body, { email: 'a@b.co', mode: 'signup' });
  assert.deepEqual(await s.requests({ path: '/__control' }), []);
});

test('cross-origin: preflight allows the app headers; replies expose the signal headers', async () => {
  const pre = await fetch(`${s.url}/rest/v1/users`, {
    method: 'OPTIONS',
    headers: { origin: 'http://localhost:5173', 'access-control-request-method': 'GET', 'access-control-request-headers': 'apikey, x-talvenor-app-version' },
  });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers.get('access-control-allow-origin'), 'http://localhost:5173');
  assert.match(pre.headers.get('access-control-allow-headers'), /x-talvenor-app-version/);
  await s.control('POST', '/faults', { serverDown: true });
  const res = await fetch(`${s.url}/rest/v1/users`, { headers: { origin: 'http://localhost:5173' } });
  assert.match(res.headers.get('access-control-expose-headers'), /x-talvenor-server-down/);
  assert.match(res.headers.get('access-control-expose-headers'), /x-talvenor-upgrade-required/);
});
