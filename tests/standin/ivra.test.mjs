// The persona chat function: who may call it, what it records, the default and scripted streams.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { standinForFile } from './harness.mjs';
import { signedIn, closeClients } from './testkit.mjs';

const s = standinForFile({ beforeStop: closeClients });

const chat = (token, body) =>
  fetch(`${s.url}/functions/v1/quor-ivra-chat`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, apikey: s.anonKey, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });

const messages = [
  { role: 'assistant', content: 'Alright — what is on your mind?' },
  { role: 'user', content: 'Plan my week' },
];

test('a signed-in user gets the default stream and the messages are recorded', async () => {
  const { session, user } = await signedIn(s, 'ivra@example.com');
  assert.equal((await chat(s.anonKey, { messages })).status, 401);
  assert.equal((await chat(session.access_token, { messages: [{ role: 'system', content: 'x' }] })).status, 400);
  const res = await chat(session.access_token, { messages });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /text\/event-stream/);
  const text = await res.text();
  const lines = text.split('\n').filter(Boolean);
  assert.equal(lines.at(-1), 'data: [DONE]');
  const reply = lines.slice(0, -1).map((l) => JSON.parse(l.slice(5)).delta).join('');
  assert.ok(reply.length > 0);
  const got = await (await fetch(`${s.url}/__control/ivra`)).json();
  assert.deepEqual(got.received, [{ userId: user.id, messages }]);
});

test('scripted chunks come back byte for byte, once; statuses go through the reply scripts', async () => {
  const { session } = await signedIn(s, 'ivra2@example.com');
  const chunks = ['data: {"del', 'ta":"Hé"}\ndata: [DONE]\ndata: {"delta":"!"}', '\ndata: {"error":"boom"}'];
  await s.control('POST', '/ivra', { chunks, delayMs: 5 });
  assert.equal(await (await chat(session.access_token, { messages })).text(), chunks.join(''));
  // The script is used up: the next call streams the default reply.
  assert.match(await (await chat(session.access_token, { messages })).text(), /data: \[DONE\]\n$/);

  await s.control('POST', '/script', { method: 'POST', path: '/functions/v1/quor-ivra-chat', status: 500, body: { error: 'model down' } });
  const failed = await chat(session.access_token, { messages });
  assert.equal(failed.status, 500);
  assert.deepEqual(await failed.json(), { error: 'model down' });
});
