// The realtime speech stand-in and the AI socket's side of the realtime route: keys minted over the AI
// socket open the speech socket (and nothing else does), the event subset of a turn, item pruning,
// faults, and "voice_finalize" / "voice_log_start" / "provider_cost" on the AI socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { standinForFile } from './harness.mjs';
import { collectJson } from './testkit.mjs';
import { keyFromProtocols } from './realtime_speech.mjs';

const s = standinForFile();

const wsBase = () => s.url.replace('http://', 'ws://');
const speech = (path) => s.control('GET', `/realtime_speech${path}`);

async function aiSession() {
  const ws = new WebSocket(`${wsBase()}/functions/v1/quor-ai-ws`, { headers: { apikey: s.anonKey } });
  const c = collectJson(ws);
  await new Promise((res, rej) => (ws.once('open', res), ws.once('error', rej)));
  const jwt = (await s.control('POST', '/ai_ws/token', {})).access_token;
  ws.send(JSON.stringify({ type: 'hello', jwt, app_version: '1.0.0' }));
  await c.next((m) => m.type === 'ready');
  return { ws, ...c };
}

async function mint(ai, route = 'dictation') {
  ai.ws.send(JSON.stringify({ type: 'realtime_mint', route, speech_locale: 'en', fields: { route, inject_history: 'false' } }));
  return ai.next((m) => m.type === 'realtime_mint_ok' || m.type === 'realtime_mint_err');
}

function openSpeech(key, model = 'gpt-realtime-2.1-mini') {
  const ws = new WebSocket(`${wsBase()}/v1/realtime?model=${encodeURIComponent(model)}`, ['realtime', `openai-insecure-api-key.${key}`]);
  const c = collectJson(ws);
  const opened = new Promise((res, rej) => (ws.once('open', res), ws.once('error', rej)));
  return { ws, ...c, opened };
}

const pcm16 = (samples) => {
  const b = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => b.writeInt16LE(v, 2 * i));
  return b.toString('base64');
};

test('the subprotocol list carries the key', () => {
  assert.equal(keyFromProtocols('realtime,openai-insecure-api-key.ek_abc'), 'ek_abc');
  assert.equal(keyFromProtocols('realtime, openai-insecure-api-key.ek_abc'), 'ek_abc');
  assert.equal(keyFromProtocols('openai-insecure-api-key.ek_abc'), null);
  assert.equal(keyFromProtocols(undefined), null);
});

test('a minted key opens the speech socket, echoes "realtime"; unknown and expired keys are refused', async () => {
  const ai = await aiSession();
  const ok = await mint(ai, 'dictation');
  assert.match(ok.ephemeral_key, /^ek_/);
  assert.equal(ok.route, 'dictation');
  assert.ok(ok.expires_at > Date.now() / 1000 + 500);
  assert.equal(typeof ok.model, 'string');
  const rt = await s.control('GET', '/ai_ws/realtime');
  assert.deepEqual(rt.mints[0].fields, { route: 'dictation', inject_history: 'false' });
  assert.equal(rt.mints[0].keyPrefix, 'ek_');

  const good = openSpeech(ok.ephemeral_key);
  await good.opened;
  assert.equal(good.ws.protocol, 'realtime');
  await good.next((m) => m.type === 'session.created');
  good.ws.close();

  const unknown = openSpeech('ek_not-minted');
  await assert.rejects(unknown.opened, /401/);

  await s.control('POST', '/realtime_speech/keys', { key: 'ek_old', expiresAt: Math.floor(Date.now() / 1000) - 1 });
  const expired = openSpeech('ek_old');
  await assert.rejects(expired.opened, /401/);

  await s.control('POST', '/ai_ws/mint', { error: 'Realtime is disabled for this account' });
  const err = await mint(ai, 'assistant');
  assert.deepEqual(err, { type: 'realtime_mint_err', message: 'Realtime is disabled for this account' });
  ai.ws.close();
});

test('a dictation turn: appends decoded, commit acknowledged, transcript with usage, dictate call, response.done', async () => {
  await s.control('POST', '/realtime_speech/keys', { key: 'ek_dict', route: 'dictation' });
  await s.control('POST', '/realtime_speech/script', {
    route: 'dictation',
    transcript: 'hello there',
    toolCalls: [{ name: 'dictate', arguments: { text: 'Hello there.' } }],
    usage: { input_tokens: 10, output_tokens: 3 },
  });
  const c = openSpeech('ek_dict');
  await c.opened;
  await c.next((m) => m.type === 'session.created');
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.clear' }));
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.append', audio: pcm16([1, -2, 32767]) }));
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.append', audio: pcm16([-32768]) }));
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  const ack = await c.next((m) => m.type === 'input_audio_buffer.committed');
  assert.match(ack.item_id, /^item_/);
  const done = await c.next((m) => m.type === 'conversation.item.input_audio_transcription.completed');
  assert.equal(done.transcript, 'hello there');
  assert.equal(done.item_id, ack.item_id);
  assert.ok(done.usage.input_tokens > 0);

  c.ws.send(JSON.stringify({ type: 'response.create', response: { conversation: 'none', metadata: { dictation_audio_item: ack.item_id } } }));
  const created = await c.next((m) => m.type === 'response.created');
  assert.deepEqual(created.response.metadata, { dictation_audio_item: ack.item_id });
  const argsDone = await c.next((m) => m.type === 'response.function_call_arguments.done');
  assert.equal(argsDone.name, 'dictate');
  assert.deepEqual(JSON.parse(argsDone.arguments), { text: 'Hello there.' });
  const rdone = await c.next((m) => m.type === 'response.done');
  assert.equal(rdone.response.id, created.response.id);
  assert.deepEqual(rdone.response.usage, { input_tokens: 10, output_tokens: 3 });
  assert.equal(rdone.response.output[0].type, 'function_call');

  const [session] = (await speech('/sessions')).sessions;
  assert.equal(session.model, 'gpt-realtime-2.1-mini');
  assert.equal(session.authorization, null);
  const samples = session.events.filter((e) => e.type === 'input_audio_buffer.append').flatMap((e) => e.samples);
  assert.deepEqual(samples, [1, -2, 32767, -32768]);
  assert.deepEqual(session.committed, [{ itemId: ack.item_id, samples: 4 }]);
  c.ws.close();
});

test('deleting an unknown item gives the "does not exist" error with the event id; known items are deleted', async () => {
  await s.control('POST', '/realtime_speech/keys', { key: 'ek_items' });
  const c = openSpeech('ek_items');
  await c.opened;
  await c.next((m) => m.type === 'session.created');
  c.ws.send(JSON.stringify({ type: 'conversation.item.create', item: { type: 'message', role: 'system', content: [{ type: 'input_text', text: 'ref' }] } }));
  const created = await c.next((m) => m.type === 'conversation.item.created');
  c.ws.send(JSON.stringify({ type: 'conversation.item.delete', item_id: created.item.id, event_id: `assistant-prune-${created.item.id}` }));
  assert.equal((await c.next((m) => m.type === 'conversation.item.deleted')).item_id, created.item.id);
  c.ws.send(JSON.stringify({ type: 'conversation.item.delete', item_id: created.item.id, event_id: `assistant-prune-${created.item.id}` }));
  const err = await c.next((m) => m.type === 'error');
  assert.equal(err.error.event_id, `assistant-prune-${created.item.id}`);
  assert.match(err.error.message, /Error deleting item.*does not exist/);
  c.ws.close();
});

test('faults: refused upgrade, acknowledgement without id, error at the commit, drop after the commit', async () => {
  await s.control('POST', '/realtime_speech/keys', { key: 'ek_faults' });
  await s.control('POST', '/realtime_speech/faults', { refuseUpgrade: true });
  await assert.rejects(openSpeech('ek_faults').opened, /503/);

  await s.control('POST', '/realtime_speech/faults', { refuseUpgrade: false, ackWithoutItemId: true });
  let c = openSpeech('ek_faults');
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.append', audio: pcm16([5, 6]) }));
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  assert.equal((await c.next((m) => m.type === 'input_audio_buffer.committed')).item_id, undefined);
  c.ws.close();

  await s.control('POST', '/realtime_speech/faults', { ackWithoutItemId: false, errorOn: { type: 'input_audio_buffer.commit', message: 'boom' } });
  c = openSpeech('ek_faults');
  await c.opened;
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  assert.equal((await c.next((m) => m.type === 'error')).error.message, 'boom');
  c.ws.close();

  await s.control('POST', '/realtime_speech/faults', { errorOn: null, dropAfterCommit: true });
  c = openSpeech('ek_faults');
  await c.opened;
  const closed = new Promise((r) => c.ws.once('close', r));
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.append', audio: pcm16([5, 6]) }));
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  await closed;
  assert.ok(!c.messages.some((m) => m.type === 'input_audio_buffer.committed'));
});

test('voice_finalize echoes live_result; voice_log_start and provider_cost are recorded', async () => {
  const ai = await aiSession();
  ai.ws.send(JSON.stringify({ type: 'voice_log_start', fields: { route: 'dictation' } }));
  ai.ws.send(JSON.stringify({ type: 'provider_cost', usage: { costEventId: 'resp_1', model: 'm', providerTokens: { in_text: 1 } } }));
  ai.ws.send(JSON.stringify({ type: 'voice_finalize', route: 'dictation', stream: true, audio_secs: 1.5, fields: {}, live_result: { text: 'Hi.', inputTranscript: 'hi' } }));
  assert.deepEqual((await ai.next((m) => m.type === 'complete')).payload, { type: 'dictation', text: 'Hi.', transcript: 'hi', processing_mode: 'dictation' });
  ai.ws.send(JSON.stringify({ type: 'voice_finalize', route: 'auto', stream: true, live_result: { text: 'Answer.' } }));
  assert.deepEqual((await ai.next((m) => m.type === 'complete')).payload, { type: 'answer', message: 'Answer.', processing_mode: 'assistant' });
  const rt = await s.control('GET', '/ai_ws/realtime');
  assert.equal(rt.voiceLogStarts.length, 1);
  assert.equal(rt.providerCosts[0].usage.costEventId, 'resp_1');
  assert.equal(rt.finalizes.length, 2);
  ai.ws.close();
});

test('with local answers an unscripted route says how much speech the commit held', async () => {
  await s.control('POST', '/ai_ws/local_answers', { enabled: true });
  await s.control('POST', '/realtime_speech/keys', { key: 'ek_local', route: 'dictation' });
  const c = openSpeech('ek_local');
  await c.opened;
  await c.next((m) => m.type === 'session.created');
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.append', audio: pcm16(new Array(36000).fill(100)) }));
  c.ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  const ack = await c.next((m) => m.type === 'input_audio_buffer.committed');
  c.ws.send(JSON.stringify({ type: 'response.create', response: { conversation: 'none', metadata: { dictation_audio_item: ack.item_id } } }));
  const done = await c.next((m) => m.type === 'response.function_call_arguments.done');
  assert.equal(done.name, 'dictate');
  assert.deepEqual(JSON.parse(done.arguments), { text: 'Local test backend: 1.5 seconds of speech received.' });
  assert.ok(!c.messages.some((m) => m.type.startsWith('conversation.item.input_audio_transcription')));
  assert.deepEqual((await s.control('GET', '/realtime_speech/keys')).keys, ['ek_local']);
  c.ws.close();
});
