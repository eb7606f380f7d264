// The realtime speech API at /v1/realtime: a WebSocket of JSON events opened with a short-lived key
// in the subprotocol list ("realtime", "openai-insecure-api-key.<key>"). Only keys minted by the AI
// socket (or added through the control API) and not yet expired are accepted; the answer echoes the
// subprotocol "realtime". It speaks the subset the app uses: "session.created"; audio append, commit
// ("input_audio_buffer.committed" with an item id), clear; item create and delete (an unknown id gets
// the "does not exist" error); "response.created" with the request's metadata; transcription deltas
// and a completion with usage; function calls (added, argument deltas, done); message text;
// "response.done" with usage and output. Every client event is recorded per session, appends with
// their PCM decoded to 16-bit samples.
//
// Control API (under /__control/realtime_speech):
//   GET  /sessions                every session: {id, key prefix, model, route, closed, events:
//                                 [{type, event, at, t, samples?}], sent: [{type, t}], appendedSamples}
//                                 (`at` wall-clock ms, `t` the same with sub-ms steps)
//   POST /script {route, transcript?, filler?, toolCalls?, text?, usage?, transcriptionUsage?,
//                 followUp?: {toolCalls?, text?, usage?}}
//                                 what a response on that route ("dictation" or "assistant") says:
//                                 the transcript (null: no transcription events; filler: "um"), the
//                                 function calls [{name, arguments}], a message text, the usage; the
//                                 follow-up is the response after a screen image
//   POST /faults {refuseUpgrade, dropBeforeReady, dropAfterCommit, dropMidResponse, stall,
//                 errorOn: {type, message}, neverReady, ackDelayMs, ackWithoutItemId}
//   POST /keys {key, expiresAt?, route?, model?}   accept a key not minted by the AI socket
//   GET  /keys                    every key accepted so far (to check that no program output shows one)
//   POST /reset
// With local answers on (the run command's stand-in, app.localAnswers) a route that no test scripted
// answers as the AI socket's local answers do: no transcript, and a dictate (or reply) call saying how
// many seconds of speech the commit held.
import crypto from 'node:crypto';
import { localAnswer } from './ai_ws.mjs';

export const REALTIME_SPEECH_PATH = '/v1/realtime';

const defaultFaults = () => ({
  refuseUpgrade: false,
  dropBeforeReady: false,
  dropAfterCommit: false,
  dropMidResponse: false,
  stall: false,
  errorOn: null,
  neverReady: false,
  ackDelayMs: 0,
  ackWithoutItemId: false,
});
const defaultScripts = () => ({
  dictation: { transcript: 'hello from the realtime stand-in', toolCalls: [{ name: 'dictate', arguments: { text: 'Hello from the realtime stand-in.' } }], usage: null },
  assistant: { transcript: 'what time is it', toolCalls: [{ name: 'reply', arguments: { message: 'It is time for tea.' } }], usage: null },
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Wall-clock milliseconds with sub-millisecond steps, for timing events against other processes.
const preciseNow = () => performance.timeOrigin + performance.now();
const nowSecs = () => Math.floor(Date.now() / 1000);

// The key of the subprotocol list, or null.
export function keyFromProtocols(header) {
  if (typeof header !== 'string') return null;
  const parts = header.split(',').map((p) => p.trim());
  if (!parts.includes('realtime')) return null;
  const k = parts.find((p) => p.startsWith('openai-insecure-api-key.'));
  return k ? k.slice('openai-insecure-api-key.'.length) : null;
}

function decodePcm16(base64) {
  const buf = Buffer.from(base64, 'base64');
  const out = new Array(Math.floor(buf.length / 2));
  for (let i = 0; i < out.length; i++) out[i] = buf.readInt16LE(2 * i);
  return out;
}

const defaultResponseUsage = () => ({
  total_tokens: 180,
  input_tokens: 150,
  output_tokens: 30,
  input_token_details: { text_tokens: 100, audio_tokens: 50, image_tokens: 0, cached_tokens: 0 },
  output_token_details: { text_tokens: 30, audio_tokens: 0 },
});
const defaultTranscriptionUsage = () => ({ type: 'tokens', input_tokens: 40, output_tokens: 8, input_token_details: { audio_tokens: 40, text_tokens: 0 } });

export default function registerRealtimeSpeech(app) {
  const st = { sessions: [], keys: new Map(), scripts: defaultScripts(), scripted: new Set(), faults: defaultFaults(), seq: 0, ids: 0 };
  const nextId = (prefix) => `${prefix}_${(++st.ids).toString().padStart(4, '0')}`;

  // The AI socket registers each key it mints.
  app.realtimeSpeech = {
    addKey(key, info = {}) {
      st.keys.set(key, { expiresAt: info.expiresAt ?? nowSecs() + 600, route: info.route || 'assistant', model: info.model || '' });
    },
    mintKey(info = {}) {
      const key = 'ek_' + crypto.randomBytes(18).toString('hex');
      this.addKey(key, info);
      return key;
    },
    state: st,
  };

  function resetAll() {
    for (const s of st.sessions) if (!s.closed) s.ws.terminate();
    st.sessions = [];
    st.keys.clear();
    st.scripts = defaultScripts();
    st.scripted.clear();
    st.faults = defaultFaults();
  }
  app.onReset(resetAll);

  function send(session, event) {
    if (session.ws.readyState !== session.ws.OPEN) return false;
    event.event_id = event.event_id || nextId('event');
    session.sent.push({ type: event.type, t: preciseNow() });
    session.ws.send(JSON.stringify(event));
    return true;
  }
  const alive = (session) => session.ws.readyState === session.ws.OPEN;

  function scriptFor(session) {
    const route = session.route === 'dictation' ? 'dictation' : 'assistant';
    if (app.localAnswers && !st.scripted.has(route)) {
      const last = session.committed.at(-1);
      const answer = localAnswer({ route, seconds: last ? last.samples / 24000 : 0 });
      const call = route === 'dictation' ? { name: 'dictate', arguments: { text: answer.text } } : { name: 'reply', arguments: { message: answer.text } };
      return { transcript: null, toolCalls: [call], usage: null };
    }
    return st.scripts[route];
  }

  async function onCommit(session, ev) {
    if (session.buffer.length === 0) {
      send(session, {
        type: 'error',
        error: { type: 'invalid_request_error', code: 'input_audio_buffer_commit_empty', message: 'Error committing input audio buffer: buffer too small.', event_id: ev.event_id ?? null },
      });
      return;
    }
    if (st.faults.dropAfterCommit) return session.ws.terminate();
    const itemId = nextId('item');
    const samples = session.buffer;
    session.buffer = [];
    session.items.set(itemId, { id: itemId, type: 'message', role: 'user', samples: samples.length });
    session.committed.push({ itemId, samples: samples.length });
    if (st.faults.ackDelayMs) await sleep(st.faults.ackDelayMs);
    if (!alive(session)) return;
    const ack = { type: 'input_audio_buffer.committed', previous_item_id: null };
    if (!st.faults.ackWithoutItemId) ack.item_id = itemId;
    send(session, ack);
    send(session, { type: 'conversation.item.created', item: { id: itemId, type: 'message', role: 'user', content: [{ type: 'input_audio', transcript: null }] } });
    const script = scriptFor(session);
    const transcript = script.filler ? 'um' : script.transcript;
    if (transcript !== null && transcript !== undefined) {
      const words = String(transcript).split(/(?<= )/);
      for (const w of words) send(session, { type: 'conversation.item.input_audio_transcription.delta', item_id: itemId, content_index: 0, delta: w });
      send(session, {
        type: 'conversation.item.input_audio_transcription.completed',
        item_id: itemId,
        content_index: 0,
        transcript,
        usage: script.transcriptionUsage || defaultTranscriptionUsage(),
      });
    }
  }

  async function onResponseCreate(session, ev) {
    const req = (ev && typeof ev.response === 'object' && ev.response) || {};
    const responseId = nextId('resp');
    const followUp = session.imageSinceResponse;
    session.imageSinceResponse = false;
    const base = scriptFor(session);
    const script = followUp && base.followUp ? base.followUp : base;
    const outOfBand = req.conversation === 'none';
    send(session, { type: 'response.created', response: { id: responseId, object: 'realtime.response', status: 'in_progress', metadata: req.metadata ?? null, output: [] } });
    if (st.faults.dropMidResponse) return session.ws.terminate();
    const output = [];
    for (const call of script.toolCalls || []) {
      const itemId = nextId('item');
      const callId = nextId('call');
      const args = typeof call.arguments === 'string' ? call.arguments : JSON.stringify(call.arguments ?? {});
      send(session, { type: 'response.output_item.added', response_id: responseId, output_index: output.length, item: { id: itemId, type: 'function_call', call_id: callId, name: call.name, arguments: '' } });
      for (let i = 0; i < args.length; i += 8) {
        send(session, { type: 'response.function_call_arguments.delta', response_id: responseId, item_id: itemId, call_id: callId, delta: args.slice(i, i + 8) });
      }
      send(session, { type: 'response.function_call_arguments.done', response_id: responseId, item_id: itemId, call_id: callId, name: call.name, arguments: args });
      const item = { id: itemId, type: 'function_call', status: 'completed', call_id: callId, name: call.name, arguments: args };
      send(session, { type: 'response.output_item.done', response_id: responseId, output_index: output.length, item });
      if (!outOfBand) {
        session.items.set(itemId, item);
        send(session, { type: 'conversation.item.created', previous_item_id: null, item });
      }
      output.push(item);
      await sleep(0);
      if (!alive(session)) return;
    }
    if (script.text) {
      const itemId = nextId('item');
      const item = { id: itemId, type: 'message', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: script.text }] };
      send(session, { type: 'response.output_item.added', response_id: responseId, output_index: output.length, item: { ...item, content: [] } });
      send(session, { type: 'response.output_item.done', response_id: responseId, output_index: output.length, item });
      if (!outOfBand) {
        session.items.set(itemId, item);
        send(session, { type: 'conversation.item.created', previous_item_id: null, item });
      }
      output.push(item);
    }
    send(session, {
      type: 'response.done',
      response: { id: responseId, object: 'realtime.response', status: 'completed', metadata: req.metadata ?? null, output, usage: script.usage || defaultResponseUsage() },
    });
  }

  function onClientEvent(session, text) {
    let ev = null;
    try {
      ev = JSON.parse(text);
    } catch {
      ev = null;
    }
    const type = ev && typeof ev === 'object' ? ev.type : undefined;
    const record = { type: type ?? null, event: ev, at: Date.now(), t: preciseNow() };
    if (type === 'input_audio_buffer.append' && typeof ev.audio === 'string') {
      const samples = decodePcm16(ev.audio);
      record.samples = samples;
      record.event = { type, audioBytes: Buffer.from(ev.audio, 'base64').length };
      session.appendedSamples += samples.length;
      if (!st.faults.stall) session.buffer.push(...samples);
    }
    session.events.push(record);
    if (st.faults.stall || !type) return;
    if (st.faults.errorOn && st.faults.errorOn.type === type) {
      send(session, { type: 'error', error: { type: 'invalid_request_error', code: 'standin_fault', message: st.faults.errorOn.message || 'Scripted failure', event_id: ev.event_id ?? null } });
      return;
    }
    switch (type) {
      case 'input_audio_buffer.append':
        break;
      case 'input_audio_buffer.commit':
        onCommit(session, ev);
        break;
      case 'input_audio_buffer.clear':
        session.buffer = [];
        send(session, { type: 'input_audio_buffer.cleared' });
        break;
      case 'conversation.item.create': {
        const item = { ...(ev.item || {}) };
        item.id = item.id || nextId('item');
        session.items.set(item.id, item);
        if (Array.isArray(item.content) && item.content.some((c) => c && c.type === 'input_image')) session.imageSinceResponse = true;
        send(session, { type: 'conversation.item.created', previous_item_id: null, item });
        break;
      }
      case 'conversation.item.delete': {
        const id = ev.item_id;
        if (session.items.has(id)) {
          session.items.delete(id);
          send(session, { type: 'conversation.item.deleted', item_id: id });
        } else {
          send(session, {
            type: 'error',
            error: { type: 'invalid_request_error', code: 'item_delete_invalid_item_id', message: `Error deleting item: the item with id '${id}' does not exist.`, event_id: ev.event_id ?? null },
          });
        }
        break;
      }
      case 'response.create':
        onResponseCreate(session, ev);
        break;
      default:
        send(session, { type: 'error', error: { type: 'invalid_request_error', code: 'unknown_event', message: `Unknown event type: ${type}`, event_id: ev.event_id ?? null } });
    }
  }

  app.upgrade(
    REALTIME_SPEECH_PATH,
    (ws, req, url) => {
      const key = keyFromProtocols(req.headers['sec-websocket-protocol']);
      const info = st.keys.get(key) || {};
      const session = {
        id: ++st.seq,
        ws,
        keyPrefix: key.slice(0, 3),
        model: url.searchParams.get('model'),
        route: info.route || 'assistant',
        protocol: ws.protocol,
        authorization: req.headers.authorization ?? null,
        events: [],
        sent: [],
        buffer: [],
        committed: [],
        items: new Map(),
        appendedSamples: 0,
        imageSinceResponse: false,
        closed: false,
        openedAt: Date.now(),
      };
      st.sessions.push(session);
      ws.on('message', (data, isBinary) => {
        if (isBinary) session.events.push({ type: '(binary)', at: Date.now() });
        else onClientEvent(session, data.toString('utf8'));
      });
      ws.on('close', () => {
        session.closed = true;
        session.closedAt = Date.now();
      });
      ws.on('error', () => {});
      if (st.faults.dropBeforeReady) return setTimeout(() => ws.terminate(), 20);
      if (st.faults.neverReady) return;
      send(session, { type: 'session.created', session: { id: nextId('sess'), object: 'realtime.session', model: session.model } });
    },
    (req) => {
      if (st.faults.refuseUpgrade) return { status: 503, body: { error: { message: 'Realtime is unavailable' } } };
      const key = keyFromProtocols(req.headers['sec-websocket-protocol']);
      const info = key && st.keys.get(key);
      if (!info) return { status: 401, body: { error: { message: 'Incorrect API key provided.' } } };
      if (info.expiresAt > 0 && info.expiresAt <= nowSecs()) return { status: 401, body: { error: { message: 'Ephemeral key expired.' } } };
      return null;
    },
  );

  const route = (m, p, h) => app.route(m, `/__control/realtime_speech${p}`, h);
  const view = (s) => ({
    id: s.id,
    keyPrefix: s.keyPrefix,
    model: s.model,
    route: s.route,
    protocol: s.protocol,
    authorization: s.authorization,
    closed: s.closed,
    openedAt: s.openedAt,
    closedAt: s.closedAt ?? null,
    appendedSamples: s.appendedSamples,
    committed: s.committed,
    items: [...s.items.keys()],
    sent: s.sent,
    events: s.events,
  });
  route('GET', '/sessions', (ctx) => ctx.json(200, { sessions: st.sessions.map(view) }));
  route('POST', '/script', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : null;
    if (!b || (b.route !== 'dictation' && b.route !== 'assistant')) return ctx.json(400, { error: 'route must be "dictation" or "assistant"' });
    const { route: r, ...rest } = b;
    st.scripts[r] = { ...st.scripts[r], ...rest };
    st.scripted.add(r);
    ctx.json(200, st.scripts[r]);
  });
  route('POST', '/faults', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const unknown = Object.keys(b).filter((k) => !(k in defaultFaults()));
    if (unknown.length) return ctx.json(400, { error: `unknown fault switch: ${unknown.join(', ')}` });
    Object.assign(st.faults, b);
    ctx.json(200, st.faults);
  });
  route('POST', '/keys', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    if (typeof b.key !== 'string' || !b.key) return ctx.json(400, { error: 'key is required' });
    app.realtimeSpeech.addKey(b.key, b);
    ctx.json(200, { ok: true });
  });
  route('GET', '/keys', (ctx) => ctx.json(200, { keys: [...st.keys.keys()] }));
  route('POST', '/reset', (ctx) => {
    resetAll();
    ctx.json(200, { ok: true });
  });
}
