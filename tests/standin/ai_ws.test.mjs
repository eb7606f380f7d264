// The AI session socket: key and token checks, "ready", frame recording and pairing, scripted
// replies, pushed faults and the never-upgrading fault.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import WebSocket from 'ws';
import { standinForFile } from './harness.mjs';
import { collectJson } from './testkit.mjs';

const s = standinForFile();

const wsUrl = () => `${s.url.replace('http://', 'ws://')}/functions/v1/quor-ai-ws`;
const token = async () => (await s.control('POST', '/ai_ws/token', {})).access_token;
const sessions = async () => (await s.control('GET', '/ai_ws/sessions')).sessions;

function open(apikey = s.anonKey) {
  const ws = new WebSocket(wsUrl(), { headers: { apikey } });
  const { next } = collectJson(ws, { skipBinary: true });
  return { ws, next, opened: new Promise((res, rej) => (ws.once('open', res), ws.once('error', rej))) };
}

const closed = (ws) => new Promise((r) => ws.once('close', (code) => r(code)));

test('a wrong apikey is refused at the upgrade', async () => {
  const c = open('not-the-key');
  await assert.rejects(c.opened, /401/);
});

test('hello with a valid token gets ready; a bad token gets an error and a close', async () => {
  const good = open();
  await good.opened;
  good.ws.send(JSON.stringify({ type: 'hello', jwt: await token(), app_version: '1.0.0' }));
  assert.deepEqual(await good.next(), { type: 'ready', stream: true });
  good.ws.close();

  const bad = open();
  await bad.opened;
  const done = closed(bad.ws);
  bad.ws.send(JSON.stringify({ type: 'hello', jwt: 'nope', app_version: '1.0.0' }));
  const err = await bad.next();
  assert.equal(err.type, 'error');
  assert.equal(await done, 4001);
});

test('frames are recorded in order, binary frames paired with the text before them', async () => {
  const c = open();
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'hello', jwt: await token(), app_version: '2.0.0' }));
  await c.next();
  c.ws.send(JSON.stringify({ type: 'voice', id: 1 }));
  c.ws.send(Buffer.from([1, 2, 3]));
  c.ws.send(JSON.stringify({ type: 'voice_stream_cancel' }));
  await new Promise((r) => setTimeout(r, 100));
  const [sess] = await sessions();
  assert.equal(sess.appVersion, '2.0.0');
  const kinds = sess.frames.map((f) => (f.kind === 'text' ? f.message.type : f.kind));
  assert.deepEqual(kinds, ['hello', 'voice', 'binary', 'voice_stream_cancel']);
  assert.equal(sess.frames[2].after, 1);
  assert.equal(sess.frames[2].base64, Buffer.from([1, 2, 3]).toString('base64'));
});

test('scripted replies per message type, and pushed pings and closes', async () => {
  await s.control('POST', '/ai_ws/script', {
    on: 'voice',
    steps: [
      { send: { type: 'token', delta: 'Hi', channel: 'assistant' } },
      { send: { type: 'token', delta: 'x', channel: 'dictation' } },
      { send: { type: 'complete', payload: { type: 'answer', message: 'Hi' } } },
    ],
  });
  const c = open();
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'hello', jwt: await token(), app_version: '1' }));
  await c.next();
  c.ws.send(JSON.stringify({ type: 'voice' }));
  assert.equal((await c.next()).channel, 'assistant');
  assert.equal((await c.next()).channel, 'dictation');
  assert.equal((await c.next()).type, 'complete');
  // Received frames and the scripted messages sent carry their wall-clock times, the reply after the request.
  const [timed] = await sessions();
  const asked = timed.frames.find((f) => f.kind === 'text' && f.message.type === 'voice');
  assert.deepEqual(timed.sent.map((m) => JSON.parse(m.text).type), ['token', 'token', 'complete']);
  assert.ok(asked.t > 0 && Math.abs(asked.t - asked.at) < 1000);
  assert.ok(timed.sent.every((m) => m.t >= asked.t));

  await s.control('POST', '/ai_ws/push', { steps: [{ ping: 'p-42' }] });
  await new Promise((r) => setTimeout(r, 100));
  const [sess] = await sessions();
  assert.ok(sess.frames.some((f) => f.kind === 'pong' && f.payload === 'p-42'));

  const done = closed(c.ws);
  await s.control('POST', '/ai_ws/push', { steps: [{ close: 1011 }] });
  assert.equal(await done, 1011);
});

test('faults: never ready, and a held upgrade', async () => {
  await s.control('POST', '/ai_ws/faults', { neverReady: true });
  const c = open();
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'hello', jwt: await token(), app_version: '1' }));
  await assert.rejects(c.next(() => true, 300));
  c.ws.close();

  await s.control('POST', '/ai_ws/faults', { neverUpgrade: true });
  const sock = net.connect(s.port, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  let got = '';
  sock.on('data', (d) => (got += d));
  sock.write(
    'GET /functions/v1/quor-ai-ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\napikey: ${s.anonKey}\r\n\r\n`,
  );
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(got, '');
  sock.destroy();
});

test('live streams and voice requests are recorded; scripted replies to voice_stream_end and voice', async () => {
  const c = open();
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'hello', jwt: await token(), app_version: '1' }));
  await c.next();
  await s.control('POST', '/ai_ws/reply', {
    on: 'voice_stream_end',
    tokens: ['Hel', 'lo'],
    channel: 'dictation',
    complete: { type: 'dictation', text: 'Hello' },
  });
  await s.control('POST', '/ai_ws/reply', { on: 'voice', error: { code: 'BAD_AUDIO', message: 'bad audio' } });

  c.ws.send(JSON.stringify({ type: 'voice_stream_start', stream_id: 's1', route: 'dictation', sample_rate: 16000, speech_locale: '' }));
  c.ws.send(Buffer.alloc(8));
  c.ws.send(JSON.stringify({ type: 'voice_stream_cancel' }));
  c.ws.send(Buffer.alloc(4)); // outside any stream: not counted
  c.ws.send(JSON.stringify({ type: 'voice_stream_start', stream_id: 's2', route: 'dictation', sample_rate: 16000, speech_locale: 'de' }));
  c.ws.send(Buffer.alloc(12));
  c.ws.send(Buffer.alloc(16));
  c.ws.send(JSON.stringify({ type: 'voice_stream_end', route: 'dictation', stream: true, trail_ms: 0, fields: { route: 'dictation' } }));
  assert.deepEqual(await c.next(), { type: 'token', delta: 'Hel', fullSoFar: 'Hel', channel: 'dictation' });
  assert.deepEqual(await c.next(), { type: 'token', delta: 'lo', fullSoFar: 'Hello', channel: 'dictation' });
  assert.deepEqual(await c.next(), { type: 'complete', payload: { type: 'dictation', text: 'Hello' } });

  c.ws.send(JSON.stringify({ type: 'voice', route: 'auto', stream: true, fields: {} }));
  c.ws.send(Buffer.from('RIFF'));
  assert.deepEqual(await c.next(), { type: 'error', code: 'BAD_AUDIO', message: 'bad audio' });

  const v = await s.control('GET', '/ai_ws/voice');
  assert.equal(v.streams.length, 2);
  assert.equal(v.streams[0].cancelled, true);
  assert.equal(v.streams[0].samples, 2);
  assert.equal(v.streams[1].streamId, 's2');
  assert.equal(v.streams[1].speechLocale, 'de');
  assert.deepEqual(v.streams[1].frames.map((f) => f.bytes), [12, 16]);
  assert.equal(v.streams[1].samples, 7);
  assert.equal(v.streams[1].ended, true);
  assert.deepEqual(v.streams[1].end.fields, { route: 'dictation' });
  assert.equal(v.voices.length, 1);
  assert.equal(v.voices[0].audioBytes, 4);
  assert.equal(Buffer.from(v.voices[0].audioBase64, 'base64').toString(), 'RIFF');
});

test('scripted voice replies: SERVER_DOWN, silence, and bad bodies', async () => {
  const c = open();
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'hello', jwt: await token(), app_version: '1' }));
  await c.next();
  await s.control('POST', '/ai_ws/reply', { on: 'voice', serverDown: true });
  await s.control('POST', '/ai_ws/reply', { on: 'voice', silent: true, complete: { type: 'answer' } });
  c.ws.send(JSON.stringify({ type: 'voice' }));
  assert.deepEqual(await c.next(), { type: 'error', code: 'SERVER_DOWN', message: 'Server is down' });
  c.ws.send(JSON.stringify({ type: 'voice' }));
  await assert.rejects(c.next(() => true, 300));
  await assert.rejects(s.control('POST', '/ai_ws/reply', { on: 'hello' }), /400/);
  await assert.rejects(s.control('POST', '/ai_ws/reply', { on: 'voice', tokens: [1] }), /400/);
});

test('the mandatory-update switch: voice turns and key mints of an open session are refused, and so is a new upgrade', async () => {
  const c = open();
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'hello', jwt: await token(), app_version: '1.0.0' }));
  await c.next();
  await s.control('POST', '/faults', { mandatoryUpdate: true });
  c.ws.send(JSON.stringify({ type: 'voice_stream_end', stream_id: 's1' }));
  assert.deepEqual(await c.next(), { type: 'error', code: 'APP_VERSION_OUTDATED', message: 'APP_VERSION_OUTDATED' });
  c.ws.send(JSON.stringify({ type: 'realtime_mint', route: 'dictation' }));
  assert.deepEqual(await c.next(), { type: 'realtime_mint_err', code: 'APP_VERSION_OUTDATED', message: 'APP_VERSION_OUTDATED' });

  const refused = new WebSocket(wsUrl(), { headers: { apikey: s.anonKey } });
  refused.on('error', () => {});
  const res = await new Promise((ok, fail) => {
    refused.once('unexpected-response', (_req, r) => ok(r));
    refused.once('open', () => fail(new Error('the upgrade was accepted')));
  });
  assert.equal(res.statusCode, 426);
  assert.equal(res.headers['x-talvenor-upgrade-required'], '1');
  let body = '';
  for await (const chunk of res) body += chunk;
  assert.equal(JSON.parse(body).code, 'APP_VERSION_OUTDATED');
  refused.terminate();
  c.ws.close();
});
