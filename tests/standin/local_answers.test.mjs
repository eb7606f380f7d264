// Local answers on the AI session socket: with `--local-answers` every voice turn no script claims is
// answered (a dictation with how much speech arrived, an assistant turn with a streamed answer); without
// it, or when a script claims the turn, the stand-in answers only as scripted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { standinForFile } from './harness.mjs';
import { localAnswer } from './ai_ws.mjs';

const on = standinForFile({ args: ['--local-answers'] });
const off = standinForFile();

// A signed-in AI session: { ws, next(ms) } where next gives the next message from the server.
async function session(s) {
  const ws = new WebSocket(`${s.url.replace('http://', 'ws://')}/functions/v1/quor-ai-ws`, { headers: { apikey: s.anonKey } });
  const queue = [];
  let wake = () => {};
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    queue.push({ at: Date.now(), ...JSON.parse(data.toString()) });
    wake();
  });
  await new Promise((ok, fail) => (ws.once('open', ok), ws.once('error', fail)));
  const next = async (ms = 3000) => {
    const end = Date.now() + ms;
    while (!queue.length) {
      if (Date.now() > end) throw new Error('no message');
      await new Promise((r) => ((wake = r), setTimeout(r, 20)));
    }
    return queue.shift();
  };
  const { access_token } = await s.control('POST', '/ai_ws/token', {});
  ws.send(JSON.stringify({ type: 'hello', jwt: access_token, app_version: '1.0.0' }));
  assert.equal((await next()).type, 'ready');
  return { ws, next };
}

// A live stream of `seconds` of 32-bit float PCM at `rate`, sent in quarter-second frames, then its end.
function stream(ws, route, seconds, rate = 16000) {
  ws.send(JSON.stringify({ type: 'voice_stream_start', stream_id: 's', route, sample_rate: rate, speech_locale: '' }));
  const samples = Math.round(seconds * rate);
  for (let at = 0; at < samples; at += rate / 4) ws.send(Buffer.alloc(4 * Math.min(rate / 4, samples - at)));
  ws.send(JSON.stringify({ type: 'voice_stream_end', route, stream: true, trail_ms: 0, fields: {} }));
}

// A whole-clip request: "voice" and then a 16-bit mono WAV of `seconds` at `rate`.
function wav(seconds, rate = 48000) {
  const data = Math.round(seconds * rate) * 2;
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(36 + data, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(data, 40);
  return Buffer.concat([h, Buffer.alloc(data)]);
}
function voice(ws, route, audio) {
  ws.send(JSON.stringify({ type: 'voice', route, stream: true, fields: {} }));
  ws.send(audio);
}

// Every message up to and including the "complete" (or an error).
async function reply(next) {
  const got = [];
  for (;;) {
    const m = await next();
    got.push(m);
    if (m.type === 'complete' || m.type === 'error') return got;
  }
}

test('a dictation turn is answered with the seconds of speech that arrived, live or as a whole clip', async () => {
  const { ws, next } = await session(on);
  const cases = [
    { send: () => stream(ws, 'dictation', 4.2), text: 'Local test backend: 4.2 seconds of speech received.' },
    { send: () => stream(ws, 'dictation', 0.96, 48000), text: 'Local test backend: 1.0 seconds of speech received.' },
    { send: () => voice(ws, 'dictation', wav(2.5)), text: 'Local test backend: 2.5 seconds of speech received.' },
    { send: () => ws.send(JSON.stringify({ type: 'voice_stream_end', route: 'dictation', fields: {} })), text: 'Local test backend: no speech received.' },
  ];
  for (const c of cases) {
    c.send();
    assert.deepEqual(
      (await reply(next)).map(({ at, ...m }) => m),
      [{ type: 'complete', payload: { type: 'dictation', text: c.text, processing_mode: 'dictation' } }],
    );
  }
  ws.close();
});

test('an assistant turn streams a short answer token by token on the assistant channel, then completes it', async () => {
  const { ws, next } = await session(on);
  for (const [send, seconds, heard] of [
    [() => stream(ws, 'assistant', 3), 3, 'about 3 seconds'],
    [() => voice(ws, 'auto', wav(1.2, 16000)), 1.2, 'about 1 second'],
    [() => stream(ws, 'assistant', 0.3), 0.3, 'less than a second'],
  ]) {
    send();
    const got = await reply(next);
    const tokens = got.slice(0, -1);
    const done = got.at(-1);
    assert.ok(tokens.length > 5, 'the answer comes in several tokens');
    assert.ok(tokens.every((t) => t.type === 'token' && t.channel === 'assistant' && t.delta));
    let full = '';
    for (const t of tokens) assert.equal(t.fullSoFar, (full += t.delta));
    assert.ok(tokens.at(-1).at - tokens[0].at >= 100, 'the tokens are spread over time');
    assert.deepEqual(done, { at: done.at, type: 'complete', payload: { type: 'answer', message: full, processing_mode: 'assistant' } });
    assert.match(full, new RegExp(`local test backend\\. It received ${heard} of speech, but it does not recognise speech`));
    assert.equal(localAnswer({ route: 'assistant', seconds }).text, full);
  }
  ws.close();
});

test('scripted turns keep their scripts, and a script can ask for silence', async () => {
  const { ws, next } = await session(on);
  await on.control('POST', '/ai_ws/reply', { on: 'voice_stream_end', complete: { type: 'dictation', text: 'Scripted.' } });
  await on.control('POST', '/ai_ws/reply', { on: 'voice', silent: true });
  stream(ws, 'dictation', 1);
  assert.deepEqual((await reply(next)).map((m) => m.payload?.text), ['Scripted.']);
  voice(ws, 'dictation', wav(1));
  await assert.rejects(next(400), /no message/);
  // Scripts used up: the next turn is answered locally again.
  voice(ws, 'dictation', wav(1));
  assert.equal((await reply(next))[0].payload.text, 'Local test backend: 1.0 seconds of speech received.');
  ws.close();
});

test('without the switch an unscripted turn gets no reply; the switch can be set and reset restores it', async () => {
  assert.deepEqual(await off.control('GET', '/ai_ws/local_answers'), { enabled: false });
  const quiet = await session(off);
  stream(quiet.ws, 'dictation', 1);
  voice(quiet.ws, 'assistant', wav(1));
  await assert.rejects(quiet.next(400), /no message/);
  quiet.ws.close();

  assert.deepEqual(await on.control('GET', '/ai_ws/local_answers'), { enabled: true });
  assert.deepEqual(await on.control('POST', '/ai_ws/local_answers', { enabled: false }), { enabled: false });
  const { ws, next } = await session(on);
  stream(ws, 'dictation', 1);
  await assert.rejects(next(400), /no message/);
  await assert.rejects(on.control('POST', '/ai_ws/local_answers', { enabled: 'yes' }), /400/);
  await on.control('POST', '/reset');
  assert.deepEqual(await on.control('GET', '/ai_ws/local_answers'), { enabled: true });
});
