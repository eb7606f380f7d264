// The AI session socket: key and token checks, "ready", frame recording and pairing, scripted
// replies, pushed faults and the never-upgrading fault.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import WebSocket from 'ws';
import { startStandin } from './harness.mjs';

let s;
before(async () => {
  s = await startStandin();
});
after(() => s.stop());
beforeEach(() => s.control('POST', '/reset'));

const wsUrl = () => `${s.url.replace('http://', 'ws://')}/functions/v1/quor-ai-ws`;
const token = async () => (await s.control('POST', '/ai_ws/token', {})).access_token;
const sessions = async () => (await s.control('GET', '/ai_ws/sessions')).sessions;

function open(apikey = s.anonKey) {
  const ws = new WebSocket(wsUrl(), { headers: { apikey } });
  const messages = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    messages.push(JSON.parse(data.toString()));
    for (const w of waiters.splice(0)) w();
  });
  const next = async (pred = () => true, ms = 3000) => {
    const end = Date.now() + ms;
    for (;;) {
      const i = messages.findIndex(pred);
      if (i >= 0) return messages.splice(i, 1)[0];
      if (Date.now() > end) throw new Error('no matching message');
      await new Promise((r) => {
        waiters.push(r);
        setTimeout(r, 50);
      });
    }
  };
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
