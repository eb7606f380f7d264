// Tables and remote procedures: filters, single() semantics, row-level security, writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { standinForFile } from './harness.mjs';
import { supabaseFor, signedIn } from './testkit.mjs';
import { closeClients } from './testkit.mjs';

const s = standinForFile({ beforeStop: closeClients });

test('single() on no row answers 406 with PGRST116; on one row the object', async () => {
  const { sb, user } = await signedIn(s, 'one@example.com');
  const none = await sb.from('users').select('id').eq('id', '00000000-0000-0000-0000-000000000000').single();
  assert.equal(none.status, 406);
  assert.equal(none.error.code, 'PGRST116');
  const row = await sb.from('users').select('id').eq('id', user.id).single();
  assert.equal(row.status, 200);
  assert.deepEqual(row.data, { id: user.id });
});

test('a user sees only its own rows; anonymous callers see none', async () => {
  const a = await signedIn(s, 'a@example.com');
  const b = await signedIn(s, 'b@example.com');
  const mine = await a.sb.from('users').select('id,email');
  assert.deepEqual(mine.data, [{ id: a.user.id, email: 'a@example.com' }]);
  const theirs = await a.sb.from('users').select('id').eq('id', b.user.id).single();
  assert.equal(theirs.error.code, 'PGRST116');
  const anon = await supabaseFor(s).from('users').select('id');
  assert.deepEqual(anon.data, []);
});

test('upsert and read back user_data and user_metrics; writing for another user is refused', async () => {
  const a = await signedIn(s, 'w@example.com');
  const up = await a.sb.from('user_data').upsert({ user_id: a.user.id, bucket: { scratchpadText: 'hi' } }).select().single();
  assert.equal(up.error, null);
  assert.deepEqual(up.data.bucket, { scratchpadText: 'hi' });
  await a.sb.from('user_data').upsert({ user_id: a.user.id, bucket: { scratchpadText: 'again' } });
  const got = await a.sb.from('user_data').select('bucket, updated_at').eq('user_id', a.user.id).single();
  assert.deepEqual(got.data.bucket, { scratchpadText: 'again' });
  assert.ok(got.data.updated_at);
  const metrics = await a.sb.from('user_metrics').select('metrics').eq('user_id', a.user.id).single();
  assert.equal(metrics.error.code, 'PGRST116');
  const foreign = await a.sb.from('user_metrics').insert({ user_id: '11111111-1111-1111-1111-111111111111', metrics: {} });
  assert.equal(foreign.error.code, '42501');
});

test('filters, order, limit and unknown names', async () => {
  await s.control('POST', '/tables/user_metrics', {
    rows: [1, 2, 3].map((n) => ({ user_id: `u${n}`, metrics: { n }, updated_at: `2024-01-0${n}` })),
  });
  const service = (p) => fetch(`${s.url}/rest/v1/${p}`, { headers: { apikey: s.serviceKey, authorization: `Bearer ${s.serviceKey}` } });
  const cases = [
    ['user_metrics?select=user_id&user_id=in.(u1,u3)&order=user_id.desc', ['u3', 'u1']],
    ['user_metrics?select=user_id&updated_at=gte.2024-01-02&order=user_id.asc', ['u2', 'u3']],
    ['user_metrics?select=user_id&user_id=neq.u2&limit=1&order=user_id', ['u1']],
    ['user_metrics?select=user_id&user_id=like.u*', ['u1', 'u2', 'u3']],
  ];
  for (const [q, want] of cases) {
    const res = await service(q);
    assert.deepEqual((await res.json()).map((r) => r.user_id), want, q);
  }
  assert.equal((await (await service('nope?select=*')).json()).code, 'PGRST205');
  assert.equal((await (await service('user_metrics?select=bogus')).json()).code, '42703');
});

test('remote procedures: server status, app version gate, update check', async () => {
  const sb = supabaseFor(s);
  assert.deepEqual((await sb.rpc('get_server_status')).data, { server_down: false });
  await s.control('POST', '/tables/app_release_config', { id: 1, min_version: '1.2.0' });
  const call = (version) =>
    fetch(`${s.url}/rest/v1/rpc/assert_client_app_version`, {
      method: 'POST',
      headers: { apikey: s.anonKey, authorization: `Bearer ${s.anonKey}`, 'content-type': 'application/json', 'x-talvenor-app-version': version },
      body: '{}',
    });
  assert.equal((await call('1.2.0')).status, 204);
  const old = await call('1.1.9');
  assert.equal(old.status, 400);
  assert.deepEqual(await old.json(), { code: 'P0001', details: 'This version of Talvenor is no longer supported.', hint: 'upgrade_required', message: 'APP_VERSION_OUTDATED' });

  const check = async (v) => (await sb.rpc('check_app_update', { client_version: v })).data;
  assert.equal((await check('1.0.0')).status, 'up_to_date');
  await s.control('POST', '/release', { manifest: { version: '1.3.0', notes: 'Fixes', platforms: {} } });
  assert.deepEqual(await check('1.2.5'), { status: 'update_available', manifest: { version: '1.3.0', notes: 'Fixes', platforms: {} } });
  assert.equal((await check('1.3.0')).status, 'up_to_date');
  assert.equal((await sb.rpc('no_such_fn')).error.code, 'PGRST202');
});

test('an expired or foreign token is refused with 401', async () => {
  const res = await fetch(`${s.url}/rest/v1/users?select=id`, { headers: { apikey: s.anonKey, authorization: 'Bearer a.b.c' } });
  assert.equal(res.status, 401);
  assert.equal((await res.json()).code, 'PGRST301');
});
