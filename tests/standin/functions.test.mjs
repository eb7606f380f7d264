// Edge functions, and the realtime socket with the profile-deletion sign-out path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { standinForFile } from './harness.mjs';
import { supabaseFor, signedIn, waitFor } from './testkit.mjs';
import { closeClients } from './testkit.mjs';
import zlib from 'node:zlib';
import { pngSize } from './functions.mjs';

const s = standinForFile({ beforeStop: closeClients });

const fn = (name, { token, body } = {}) =>
  fetch(`${s.url}/functions/v1/${name}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token ?? s.anonKey}`, apikey: s.anonKey, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

test('check-auth-email answers per mode and address', async () => {
  await s.control('POST', '/users', { email: 'here@example.com', password: 'password1' });
  const cases = [
    ['here@example.com', 'signin', 200, null],
    ['here@example.com', 'reset', 200, null],
    ['here@example.com', 'signup', 409, 'An account with this email already exists. Please sign in instead.'],
    ['gone@example.com', 'signin', 404, 'No Talvenor account exists for this email. Please sign up first.'],
    ['gone@example.com', 'reset', 404, 'No Talvenor account exists for this email. Please check what you entered.'],
    ['gone@example.com', 'signup', 200, null],
    ['not-an-address', 'signin', 400, 'A valid email address is required.'],
    ['here@example.com', 'other', 400, 'Invalid mode.'],
  ];
  for (const [email, mode, status, error] of cases) {
    const res = await fn('check-auth-email', { body: { email, mode } });
    assert.equal(res.status, status, `${email} ${mode}`);
    const json = await res.json();
    if (error) assert.equal(json.error, error);
  }
  assert.equal((await fn('check-auth-email', { token: 'x.y.z', body: { email: 'a@b.co', mode: 'signin' } })).status, 401);
});

test('delete-account removes the account and its rows and tells the profile channel', async () => {
  const { sb, session, user } = await signedIn(s, 'leaving@example.com');
  await sb.from('user_data').upsert({ user_id: user.id, bucket: {} });
  const events = [];
  const status = await new Promise((resolve) => {
    sb.channel(`user-profile-${user.id}`)
      .on('postgres_changes', { event: 'DELETE', schema: 'public', table: 'users', filter: `id=eq.${user.id}` }, (p) => events.push(p))
      .subscribe((st) => st === 'SUBSCRIBED' && resolve(st));
  });
  assert.equal(status, 'SUBSCRIBED');

  assert.equal((await fn('delete-account', { token: s.anonKey })).status, 401);
  const res = await fn('delete-account', { token: session.access_token });
  assert.deepEqual(await res.json(), { success: true });
  await waitFor(() => events.length === 1);
  assert.equal(events[0].eventType, 'DELETE');
  assert.equal(events[0].old.id, user.id);
  assert.deepEqual((await s.control('GET', '/tables/user_data')).rows, []);
  assert.equal((await sb.auth.signInWithPassword({ email: 'leaving@example.com', password: 'password1' })).error.code, 'invalid_credentials');
});

test('profile deletion is delivered only to the owner of the row', async () => {
  const a = await signedIn(s, 'owner@example.com');
  const b = await signedIn(s, 'other@example.com');
  const seen = { a: 0, b: 0 };
  const watch = (who, key) =>
    new Promise((resolve) =>
      who.sb
        .channel(`watch-${key}`)
        .on('postgres_changes', { event: 'DELETE', schema: 'public', table: 'users' }, () => seen[key]++)
        .subscribe((st) => st === 'SUBSCRIBED' && resolve()),
    );
  await Promise.all([watch(a, 'a'), watch(b, 'b')]);
  await s.control('DELETE', `/tables/users?id=eq.${a.user.id}`);
  await waitFor(() => seen.a === 1);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(seen.b, 0);
});

test('broadcast reaches the other subscribers; control broadcast reaches everyone', async () => {
  const one = supabaseFor(s);
  const two = supabaseFor(s);
  const got = [];
  const join = (sb, tag) =>
    new Promise((resolve) => {
      const ch = sb
        .channel('app-updates')
        .on('broadcast', { event: 'check_update' }, (m) => got.push([tag, m.payload]))
        .subscribe((st) => st === 'SUBSCRIBED' && resolve(ch));
    });
  const ch1 = await join(one, 'one');
  await join(two, 'two');
  await ch1.send({ type: 'broadcast', event: 'check_update', payload: { v: 1 } });
  await waitFor(() => got.length === 1);
  assert.deepEqual(got[0], ['two', { v: 1 }]);
  await s.control('POST', '/realtime/broadcast', { channel: 'app-updates', event: 'check_update', payload: { v: 2 } });
  await waitFor(() => got.length === 3);
  assert.deepEqual(got.slice(1).map((g) => g[0]).sort(), ['one', 'two']);
});

test('raw Phoenix frames: heartbeat and join replies, bad key refused', async () => {
  const refused = new WebSocket(`${s.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=nope&vsn=1.0.0`);
  const err = await new Promise((resolve) => refused.on('unexpected-response', (req, res) => resolve(res.statusCode)));
  assert.equal(err, 403);

  const ws = new WebSocket(`${s.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${s.anonKey}&vsn=1.0.0`);
  await new Promise((r) => ws.on('open', r));
  const replies = [];
  ws.on('message', (d) => replies.push(JSON.parse(d.toString())));
  ws.send(JSON.stringify({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '1' }));
  ws.send(
    JSON.stringify({
      topic: 'realtime:server-status-maintenance',
      event: 'phx_join',
      ref: '2',
      join_ref: '2',
      payload: { config: { postgres_changes: [{ event: 'UPDATE', schema: 'public', table: 'app_release_config', filter: 'id=eq.1' }] } },
    }),
  );
  await waitFor(() => replies.length >= 2);
  assert.deepEqual(replies[0], { join_ref: null, ref: '1', topic: 'phoenix', event: 'phx_reply', payload: { status: 'ok', response: {} } });
  assert.equal(replies[1].payload.status, 'ok');
  const binding = replies[1].payload.response.postgres_changes[0];
  assert.equal(binding.table, 'app_release_config');
  // Maintenance switched on through the control API reaches the channel as an UPDATE.
  await s.control('POST', '/faults', { serverDown: true });
  const change = await waitFor(() => replies.find((m) => m.event === 'postgres_changes'));
  assert.deepEqual(change.payload.ids, [binding.id]);
  assert.equal(change.payload.data.record.server_down, true);
  ws.close();
});

test('quor-user-sync stores bucket and metrics, keeps each reported prompt once and answers with them', async () => {
  const { sb, session, user } = await signedIn(s, 'sync@example.com');
  const push = (body) => fn('quor-user-sync', { token: session.access_token, body });
  const report = (id, createdAt) => ({ id, text: `q ${id}`, aiOutput: `a ${id}`, mode: 'assistant', createdAt });
  const first = await push({
    bucket: { scratchpadText: 'notes', reminders: [], dictionaryEntries: [{ word: 'w' }], settings: { holdToRecord: false }, updatedAt: 1000 },
    updatedAt: 1000,
    metrics: { totalInteractions: 3 },
    promptReports: [report('p1', 10), report('p2', 20)],
  });
  assert.equal(first.status, 200);
  const reply = await first.json();
  assert.equal(reply.corrected, false);
  assert.deepEqual(reply.bucket.todayPrompts.map((p) => p.id), ['p2', 'p1']);
  assert.deepEqual(reply.bucket.settings, { holdToRecord: false });

  const again = await (await push({ bucket: { scratchpadText: 'notes 2', settings: {} }, updatedAt: 2000, promptReports: [report('p1', 10), report('p3', 30)] })).json();
  assert.deepEqual(again.bucket.todayPrompts.map((p) => p.id), ['p3', 'p2', 'p1']);

  const row = await sb.from('user_data').select('bucket, updated_at').eq('user_id', user.id).single();
  assert.equal(row.data.bucket.scratchpadText, 'notes 2');
  assert.equal(row.data.bucket.todayPrompts.length, 3);
  assert.equal(Date.parse(row.data.updated_at), 2000);
  const metrics = await sb.from('user_metrics').select('metrics').eq('user_id', user.id).single();
  assert.deepEqual(metrics.data.metrics, { totalInteractions: 3 });

  const cases = [
    [{ token: s.anonKey, body: { bucket: {} } }, 401],
    [{ token: session.access_token, body: { updatedAt: 1 } }, 400],
  ];
  for (const [args, status] of cases) assert.equal((await fn('quor-user-sync', args)).status, status);
});

test('submit-feedback keeps a rating with its message; bad input and strangers are refused; faults are scripted', async () => {
  const { session, user } = await signedIn(s, 'rater@example.com');
  const token = session.access_token;
  assert.equal((await fn('submit-feedback', { token, body: { satisfaction: 4, message: 'Nice' } })).status, 200);
  assert.equal((await fn('submit-feedback', { token, body: { satisfaction: 2, message: null } })).status, 200);
  for (const body of [{ satisfaction: 0, message: null }, { satisfaction: 6 }, { satisfaction: 3.5 }, { satisfaction: 3, message: 7 }]) {
    assert.equal((await fn('submit-feedback', { token, body })).status, 400, JSON.stringify(body));
  }
  assert.equal((await fn('submit-feedback', { body: { satisfaction: 3, message: null } })).status, 401);
  const rows = (await s.control('GET', '/tables/feedback')).rows;
  assert.deepEqual(
    rows.map((r) => [r.user_id, r.satisfaction, r.message]),
    [
      [user.id, 4, 'Nice'],
      [user.id, 2, null],
    ],
  );
  await s.control('POST', '/script', { method: 'POST', path: '/functions/v1/submit-feedback', status: 500, body: 'down' });
  assert.equal((await fn('submit-feedback', { token, body: { satisfaction: 5, message: null } })).status, 500);
});

// A plain white PNG of the given size, encoded here so the check sees a real image.
function whitePng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // greyscale
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width, 255)]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]).toString('base64');
}

test('caption-ink-sketch captions a 1024 × 1024 PNG for a signed-in user; other replies are scripted', async () => {
  const { session } = await signedIn(s, 'artist@example.com');
  const token = session.access_token;
  const square = whitePng(1024, 1024);
  assert.deepEqual(pngSize(square), { width: 1024, height: 1024 });

  const ok = await fn('caption-ink-sketch', { token, body: { imageBase64: square } });
  assert.equal(ok.status, 200);
  assert.deepEqual(await ok.json(), { caption: 'sketch' });

  const refused = [
    [{ body: { imageBase64: square } }, 401], // the public key is not a user
    [{ token, body: {} }, 400],
    [{ token, body: { imageBase64: `data:image/png;base64,${square}` } }, 400],
    [{ token, body: { imageBase64: whitePng(512, 1024) } }, 400],
    [{ token, body: { imageBase64: Buffer.from('not a png at all, not at all').toString('base64') } }, 400],
  ];
  for (const [args, status] of refused) assert.equal((await fn('caption-ink-sketch', args)).status, status);

  const path = '/functions/v1/caption-ink-sketch';
  await s.control('POST', '/script', { method: 'POST', path, status: 200, body: { caption: 'a cat' } });
  await s.control('POST', '/script', { method: 'POST', path, status: 429, body: { error: 'busy' }, headers: { 'Retry-After': '120' } });
  await s.control('POST', '/script', { method: 'POST', path, status: 500, body: { error: 'model down' } });
  const replies = [];
  for (let k = 0; k < 4; k++) {
    const res = await fn('caption-ink-sketch', { token, body: { imageBase64: square } });
    replies.push([res.status, res.headers.get('retry-after'), await res.json()]);
  }
  assert.deepEqual(replies, [
    [200, null, { caption: 'a cat' }],
    [429, '120', { error: 'busy' }],
    [500, null, { error: 'model down' }],
    [200, null, { caption: 'sketch' }],
  ]);
  const seen = (await s.control('GET', `/requests?path=${path}`)).requests.at(-1);
  assert.equal(seen.headers.authorization, `Bearer ${token}`);
  assert.deepEqual(pngSize(seen.body.imageBase64), { width: 1024, height: 1024 });
});
