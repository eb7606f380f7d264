// The AI session socket at /functions/v1/quor-ai-ws: checks the `apikey` upgrade header and the
// access token of "hello", answers "ready", records every frame (binary frames paired with the text
// message before them) and plays scripted replies per client message type. Faults: never finish the
// upgrade, delay or withhold "ready", stay silent; the backend's mandatory-update switch (POST
// /__control/faults {mandatoryUpdate}) refuses the upgrade with 426 and answers "voice",
// "voice_stream_end", "realtime_mint" and "voice_finalize" with an error of code "APP_VERSION_OUTDATED". Live sessions can be driven from the control API
// (send messages, ping with a payload, close, reset).
//
// Control API (under /__control/ai_ws):
//   GET    /sessions               every session (open and closed) with its frames (received; `at` and
//                                    the finer `t` are wall-clock ms of arrival) and `sent` (the scripted
//                                    text messages it sent, with their send times), oldest first
//   POST   /script {on, steps, times?}  steps to run when a client message of type `on` arrives
//                                    (times: default 1, null = until reset)
//   POST   /faults {neverUpgrade, readyDelayMs, neverReady, silent}
//   POST   /push {steps, session?}  runs steps now on the open sessions (or the one with that id)
//   POST   /reset
//   POST   /token {sub?, expiresIn?}   an access token for a signed-in user (for clients under test)
//   GET|POST /local_answers {enabled}  the local answers switch (see below); reset restores the value
//                                    the stand-in was started with
//   POST   /mint {model?, expiresIn?, processor?, turnDynamicText?, historyTurns?, parallelPromptLog?,
//                 providerCostEvents?, error?, delayMs?, silent?, times?}
//                                  how "realtime_mint" is answered: "realtime_mint_ok" with a fresh "ek_"
//                                  key (registered with the realtime speech stand-in), `expires_at` (now +
//                                  expiresIn, default 600 s), the model, the request's route and the
//                                  flags; or "realtime_mint_err" with the error text; after a delay; or
//                                  not at all. Without a script every mint gets the default answer.
//   GET    /realtime               mints [{session, route, speechLocale, fields, keyPrefix, at}],
//                                  voiceLogStarts [{session, message}], providerCosts [{session, usage}],
//                                  finalizes [{session, message, at}]
// "voice_finalize" is answered with "complete", echoing `live_result`: {type "dictation", text,
// transcript} for a dictation turn, {type "answer", message} otherwise (a /reply script on
// "voice_finalize" replaces that answer).
//   GET    /voice                  the live streams and whole-clip voice requests of every session:
//                                    streams [{session, streamId, route, sampleRate, speechLocale,
//                                    frames: [{bytes, base64}], samples, ended, end, cancelled}],
//                                    voices [{session, message, audioBytes, audioBase64}]
//   POST   /reply {on, tokens?, channel?, tokenDelayMs?, complete?, error?: {code, message},
//                  serverDown?, silent?, times?}
//                                  the reply to "voice" or "voice_stream_end": the tokens (each a token
//                                  message with delta, fullSoFar and channel, default "assistant"), then
//                                  "complete" {payload: complete}, or an "error" with code and message, or
//                                  the SERVER_DOWN error; silent: no reply at all
// A step is one of: {send: message}, {delayMs}, {ping: "payload"}, {close: code?, reason?},
// {reset: true} (drops the TCP connection without a close frame), {binary: "base64"}.
//
// Unclaimed turns: a voice turn ("voice_stream_end", or "voice" once its audio has arrived) that no
// script or reply claims goes to unclaimedTurn(). With local answers on (`--local-answers` of
// server.mjs, which the run command sets; app.localAnswers) it is answered as a backend would, within
// what a stand-in honestly can: it does not recognise speech, so the answer says how much audio it
// received (localAnswer() below). With them off (the tests' default) such a turn gets no reply; a test
// that needs silence with them on scripts it ({silent: true} on /reply, or the "silent" fault).
import { signJwt, verifyJwt } from './jwt.mjs';
import { OUTDATED_BODY } from './faults.mjs';

export const AI_WS_PATH = '/functions/v1/quor-ai-ws';

// What the mandatory-update switch refuses on an open session (the upgrade of a new one is refused too).
const OUTDATED_REFUSED = new Set(['voice', 'voice_stream_end', 'realtime_mint', 'voice_finalize']);

// Pause between the tokens of a local assistant answer, so that it visibly streams.
export const LOCAL_TOKEN_DELAY_MS = 60;

// The local answer to a voice turn of `seconds` of audio on `route`: for the dictation route
// {kind: "dictation", text}, for any other route {kind: "assistant", text, tokens} (tokens: the text cut
// into words with their following space, in order). Other stand-ins that take voice turns (the realtime
// speech one) give the same answers from here.
// (The assistant's answer gives whole seconds: the program shows an answer sentence by sentence and
// would cut a decimal point like a full stop.)
export function localAnswer({ route, seconds }) {
  if (String(route || '').toLowerCase() === 'dictation') {
    const heard = seconds > 0 ? `${seconds.toFixed(1)} seconds of speech` : 'no speech';
    return { kind: 'dictation', text: `Local test backend: ${heard} received.` };
  }
  const whole = Math.round(seconds);
  const heard = !(seconds > 0) ? null : whole < 1 ? 'less than a second of speech' : `about ${whole} second${whole === 1 ? '' : 's'} of speech`;
  const text =
    'This is the local test backend. ' +
    (heard ? `It received ${heard}, but` : 'It received no speech, and') +
    ' it does not recognise speech, so it cannot answer questions.';
  return { kind: 'assistant', text, tokens: text.match(/\S+\s*/g) };
}

// Seconds of audio in a WAV file (the whole-clip "voice" request), or null when it is not one.
export function wavSeconds(buf) {
  if (buf.length < 12 || buf.toString('latin1', 0, 4) !== 'RIFF' || buf.toString('latin1', 8, 12) !== 'WAVE') return null;
  let byteRate = 0;
  for (let at = 12; at + 8 <= buf.length; ) {
    const id = buf.toString('latin1', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    if (id === 'fmt ' && at + 20 <= buf.length) byteRate = buf.readUInt32LE(at + 16);
    if (id === 'data') return byteRate ? Math.min(size, buf.length - at - 8) / byteRate : null;
    at += 8 + size + (size & 1);
  }
  return null;
}

const defaultFaults = () => ({ neverUpgrade: false, readyDelayMs: 0, neverReady: false, silent: false });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Wall-clock milliseconds with sub-millisecond steps, for timing frames against other processes.
const preciseNow = () => performance.timeOrigin + performance.now();

export default function registerAiWs(app) {
  const st = {
    sessions: [], scripts: [], streams: [], voices: [], faults: defaultFaults(), seq: 0, held: new Set(),
    mintScripts: [], mints: [], voiceLogStarts: [], providerCosts: [], finalizes: [],
  };
  app.aiWs = st;
  const localAnswersAtStart = !!app.localAnswers;

  function resetAll() {
    for (const s of st.sessions) if (!s.closed) s.ws.terminate();
    for (const sock of st.held) sock.destroy();
    st.held.clear();
    st.sessions = [];
    st.scripts = [];
    st.streams = [];
    st.voices = [];
    st.faults = defaultFaults();
    app.localAnswers = localAnswersAtStart;
    st.mintScripts = [];
    st.mints = [];
    st.voiceLogStarts = [];
    st.providerCosts = [];
    st.finalizes = [];
  }
  app.onReset(resetAll);

  function sendJson(session, message) {
    if (session.ws.readyState !== session.ws.OPEN) return;
    const text = JSON.stringify(message);
    session.sent.push({ kind: 'text', text, at: Date.now(), t: preciseNow() });
    session.ws.send(text);
  }

  async function onMint(session, msg) {
    const s = st.mintScripts.find((x) => x.times === null || x.used < x.times);
    if (s) s.used++;
    const sc = s || {};
    const route = typeof msg.route === 'string' ? msg.route : 'assistant';
    const record = { session: session.id, route, speechLocale: msg.speech_locale, fields: msg.fields, keyPrefix: null, at: Date.now() };
    st.mints.push(record);
    if (sc.silent) return;
    if (sc.delayMs) await sleep(sc.delayMs);
    if (sc.error) return sendJson(session, { type: 'realtime_mint_err', message: sc.error });
    const model = sc.model || 'gpt-realtime-2.1-mini';
    const expiresAt = Math.floor(Date.now() / 1000) + (sc.expiresIn ?? 600);
    const key = app.realtimeSpeech.mintKey({ expiresAt, route, model });
    record.keyPrefix = key.slice(0, 3);
    const reply = { type: 'realtime_mint_ok', ephemeral_key: key, expires_at: expiresAt, model, route };
    if (sc.processor !== undefined) reply.processor = sc.processor;
    if (sc.turnDynamicText !== undefined) reply.turn_dynamic_text = sc.turnDynamicText;
    if (sc.historyTurns !== undefined) reply.history_turns = sc.historyTurns;
    reply.parallel_prompt_log = !!sc.parallelPromptLog;
    reply.provider_cost_events = !!sc.providerCostEvents;
    sendJson(session, reply);
  }

  function onFinalize(session, msg) {
    st.finalizes.push({ session: session.id, message: msg, at: Date.now() });
    const script = scriptFor('voice_finalize');
    if (script) return runSteps(session, script.steps);
    const live = (msg && typeof msg.live_result === 'object' && msg.live_result) || {};
    const dictation = typeof msg.route === 'string' && msg.route.toLowerCase() === 'dictation';
    const payload = dictation
      ? { type: 'dictation', text: live.text ?? '', transcript: live.inputTranscript ?? '', processing_mode: 'dictation' }
      : { type: 'answer', message: live.text ?? '', processing_mode: 'assistant' };
    sendJson(session, { type: 'complete', payload });
  }

  async function runSteps(session, steps) {
    for (const step of steps || []) {
      const ws = session.ws;
      if (step.delayMs) await sleep(step.delayMs);
      if (ws.readyState !== ws.OPEN) return;
      if (step.send !== undefined) {
        const text = typeof step.send === 'string' ? step.send : JSON.stringify(step.send);
        session.sent.push({ kind: 'text', text, at: Date.now(), t: preciseNow() });
        ws.send(text);
      }
      if (step.binary !== undefined) ws.send(Buffer.from(step.binary, 'base64'));
      if (step.ping !== undefined) ws.ping(Buffer.from(String(step.ping)));
      if (step.close !== undefined) ws.close(typeof step.close === 'number' ? step.close : 1000, step.reason || '');
      if (step.reset) ws.terminate();
    }
  }

  function scriptFor(type) {
    const s = st.scripts.find((x) => x.on === type && (x.times === null || x.used < x.times));
    if (s) s.used++;
    return s;
  }

  function onText(session, text) {
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch {
      /* recorded as text only */
    }
    session.frames.push({ kind: 'text', text, message: msg, at: Date.now(), t: preciseNow() });
    session.lastText = session.frames.length - 1;
    const type = msg && typeof msg === 'object' ? msg.type : undefined;
    recordVoice(session, type, msg);
    if (type === 'hello') return onHello(session, msg);
    if (type === 'voice_log_start') st.voiceLogStarts.push({ session: session.id, message: msg });
    if (type === 'provider_cost') st.providerCosts.push({ session: session.id, usage: msg.usage });
    if (st.faults.silent) return;
    // The backend's mandatory-update switch: a voice turn or a key mint of this session is refused.
    if (app.faults.mandatoryUpdate && OUTDATED_REFUSED.has(type)) {
      const refusal = { code: OUTDATED_BODY.code, message: OUTDATED_BODY.message };
      return sendJson(session, type === 'realtime_mint' ? { type: 'realtime_mint_err', ...refusal } : { type: 'error', ...refusal });
    }
    if (type === 'realtime_mint') return onMint(session, msg);
    if (type === 'voice_finalize') return onFinalize(session, msg);
    const script = scriptFor(type);
    if (type === 'voice') session.unclaimedVoice = null;
    if (script) runSteps(session, script.steps);
    else if (type === 'voice_stream_end') {
      const ended = session.ended;
      unclaimedTurn(session, msg.route ?? ended?.route, ended && ended.sampleRate > 0 ? ended.samples / ended.sampleRate : 0);
    } else if (type === 'voice') session.unclaimedVoice = session.voice; // answered once its audio is in
  }

  // A voice turn no script claimed, with the seconds of audio it carried.
  function unclaimedTurn(session, route, seconds) {
    if (!app.localAnswers) return;
    const answer = localAnswer({ route, seconds });
    const steps = [];
    if (answer.kind === 'dictation') {
      steps.push({ send: { type: 'complete', payload: { type: 'dictation', text: answer.text, processing_mode: 'dictation' } } });
    } else {
      let full = '';
      for (const delta of answer.tokens) {
        full += delta;
        steps.push({ send: { type: 'token', delta, fullSoFar: full, channel: 'assistant' } }, { delayMs: LOCAL_TOKEN_DELAY_MS });
      }
      steps.push({ send: { type: 'complete', payload: { type: 'answer', message: answer.text, processing_mode: 'assistant' } } });
    }
    runSteps(session, steps);
  }

  // Live streams: "voice_stream_start" opens one, binary frames feed the open one, "voice_stream_cancel"
  // and "voice_stream_end" close it. A "voice" request takes the binary frame that follows it.
  function recordVoice(session, type, msg) {
    if (type === 'voice_stream_start') {
      if (session.stream) session.stream.open = false;
      session.stream = {
        session: session.id,
        streamId: msg.stream_id,
        route: msg.route,
        sampleRate: msg.sample_rate,
        speechLocale: msg.speech_locale,
        frames: [],
        samples: 0,
        ended: false,
        end: null,
        cancelled: false,
        open: true,
      };
      st.streams.push(session.stream);
    } else if (type === 'voice_stream_cancel') {
      if (session.stream && session.stream.open) {
        session.stream.cancelled = true;
        session.stream.open = false;
      }
    } else if (type === 'voice_stream_end') {
      if (session.stream && session.stream.open) {
        session.stream.ended = true;
        session.stream.end = msg;
        session.stream.open = false;
        session.ended = session.stream;
      } else {
        session.ended = null;
        st.streams.push({ session: session.id, streamId: null, frames: [], samples: 0, ended: true, end: msg, cancelled: false, open: false });
      }
    } else if (type === 'voice') {
      session.voice = { session: session.id, message: msg, audioBytes: 0, audioBase64: null };
      st.voices.push(session.voice);
    }
    if (type !== 'voice') session.voice = null;
  }

  function recordBinary(session, data) {
    if (session.voice && session.voice.audioBase64 === null) {
      const voice = session.voice;
      voice.audioBytes = data.length;
      voice.audioBase64 = data.toString('base64');
      session.voice = null;
      if (session.unclaimedVoice === voice) unclaimedTurn(session, voice.message?.route, wavSeconds(data) ?? 0);
      return;
    }
    const s = session.stream;
    if (s && s.open) {
      s.frames.push({ bytes: data.length, base64: data.toString('base64') });
      s.samples += Math.floor(data.length / 4);
    }
  }

  async function onHello(session, msg) {
    const claims = typeof msg.jwt === 'string' ? verifyJwt(msg.jwt, app.jwtSecret).claims : null;
    if (!claims || claims.role !== 'authenticated') {
      session.ws.send(JSON.stringify({ type: 'error', code: 'UNAUTHORIZED', message: 'Invalid or expired token' }));
      session.ws.close(4001, 'unauthorized');
      return;
    }
    session.user = claims.sub;
    session.appVersion = msg.app_version;
    session.hellos++;
    const script = scriptFor('hello');
    if (script) return runSteps(session, script.steps);
    if (st.faults.silent || st.faults.neverReady) return;
    if (st.faults.readyDelayMs) await sleep(st.faults.readyDelayMs);
    if (session.ws.readyState === session.ws.OPEN) session.ws.send(JSON.stringify({ type: 'ready', stream: true }));
  }

  app.upgrade(
    AI_WS_PATH,
    (ws, req) => {
      const session = {
        id: ++st.seq,
        ws,
        frames: [],
        sent: [],
        hellos: 0,
        user: null,
        appVersion: null,
        closed: false,
        closeCode: null,
        lastText: -1,
        headers: { ...req.headers },
      };
      st.sessions.push(session);
      ws.on('message', (data, isBinary) => {
        if (isBinary) {
          recordBinary(session, data);
          session.frames.push({ kind: 'binary', bytes: data.length, base64: data.toString('base64'), after: session.lastText, at: Date.now(), t: preciseNow() });
        } else {
          onText(session, data.toString('utf8'));
        }
      });
      ws.on('ping', (data) => session.frames.push({ kind: 'ping', payload: data.toString('utf8'), at: Date.now() }));
      ws.on('pong', (data) => session.frames.push({ kind: 'pong', payload: data.toString('utf8'), at: Date.now() }));
      ws.on('close', (code) => {
        session.closed = true;
        session.closeCode = code;
        session.closedAt = Date.now();
      });
      ws.on('error', () => {});
    },
    (req, url, socket) => {
      if (st.faults.neverUpgrade) {
        // Keep the connection open and never answer the upgrade.
        st.held.add(socket);
        socket.on('close', () => st.held.delete(socket));
        socket.on('error', () => {});
        return { hold: true };
      }
      const key = req.headers.apikey;
      if (key !== app.anonKey && key !== app.serviceKey) return { status: 401, body: { message: 'Invalid API key' } };
      if (app.faults.mandatoryUpdate) return { status: 426, body: OUTDATED_BODY, headers: { 'x-talvenor-upgrade-required': '1' } };
      return null;
    },
  );

  const route = (m, p, h) => app.route(m, `/__control/ai_ws${p}`, h);
  const view = (s) => ({
    id: s.id,
    user: s.user,
    appVersion: s.appVersion,
    hellos: s.hellos,
    closed: s.closed,
    closeCode: s.closeCode,
    apikey: s.headers.apikey,
    frames: s.frames,
    sent: s.sent,
  });
  route('GET', '/sessions', (ctx) => ctx.json(200, { sessions: st.sessions.map(view) }));
  route('POST', '/script', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : null;
    if (!b || typeof b.on !== 'string' || !Array.isArray(b.steps)) return ctx.json(400, { error: 'on and steps are required' });
    const entry = { on: b.on, steps: b.steps, times: b.times === undefined ? 1 : b.times, used: 0 };
    st.scripts.push(entry);
    ctx.json(200, entry);
  });
  route('POST', '/faults', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const unknown = Object.keys(b).filter((k) => !(k in defaultFaults()));
    if (unknown.length) return ctx.json(400, { error: `unknown fault switch: ${unknown.join(', ')}` });
    Object.assign(st.faults, b);
    ctx.json(200, st.faults);
  });
  route('POST', '/push', async (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const targets = st.sessions.filter((s) => !s.closed && (b.session === undefined || s.id === b.session));
    await Promise.all(targets.map((s) => runSteps(s, b.steps)));
    ctx.json(200, { sessions: targets.map((s) => s.id) });
  });
  route('GET', '/voice', (ctx) =>
    ctx.json(200, {
      streams: st.streams.map(({ open, ...rest }) => rest),
      voices: st.voices,
    }),
  );
  route('POST', '/reply', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : null;
    if (!b || (b.on !== 'voice' && b.on !== 'voice_stream_end' && b.on !== 'voice_finalize'))
      return ctx.json(400, { error: 'on must be "voice", "voice_stream_end" or "voice_finalize"' });
    if (b.tokens !== undefined && (!Array.isArray(b.tokens) || b.tokens.some((t) => typeof t !== 'string')))
      return ctx.json(400, { error: 'tokens must be a list of texts' });
    const steps = [];
    if (!b.silent) {
      let full = '';
      for (const delta of b.tokens || []) {
        full += delta;
        if (b.tokenDelayMs) steps.push({ delayMs: b.tokenDelayMs });
        steps.push({ send: { type: 'token', delta, fullSoFar: full, channel: b.channel || 'assistant' } });
      }
      if (b.serverDown) steps.push({ send: { type: 'error', code: 'SERVER_DOWN', message: 'Server is down' } });
      else if (b.error) steps.push({ send: { type: 'error', code: b.error.code, message: b.error.message } });
      else if (b.complete !== undefined) steps.push({ send: { type: 'complete', payload: b.complete } });
    }
    const entry = { on: b.on, steps, times: b.times === undefined ? 1 : b.times, used: 0 };
    st.scripts.push(entry);
    ctx.json(200, entry);
  });
  route('GET', '/local_answers', (ctx) => ctx.json(200, { enabled: !!app.localAnswers }));
  route('POST', '/local_answers', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    if (typeof b.enabled !== 'boolean') return ctx.json(400, { error: 'enabled must be true or false' });
    app.localAnswers = b.enabled;
    ctx.json(200, { enabled: app.localAnswers });
  });
  route('POST', '/mint', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const entry = { ...b, times: b.times === undefined ? 1 : b.times, used: 0 };
    st.mintScripts.push(entry);
    ctx.json(200, entry);
  });
  route('GET', '/realtime', (ctx) =>
    ctx.json(200, { mints: st.mints, voiceLogStarts: st.voiceLogStarts, providerCosts: st.providerCosts, finalizes: st.finalizes }),
  );
  route('POST', '/token', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const now = Math.floor(Date.now() / 1000);
    const claims = { sub: b.sub || '00000000-0000-4000-8000-000000000001', role: 'authenticated', aud: 'authenticated', iat: now, exp: now + (b.expiresIn ?? 3600) };
    ctx.json(200, { access_token: signJwt(claims, app.jwtSecret) });
  });
  route('POST', '/reset', (ctx) => {
    resetAll();
    ctx.json(200, { ok: true });
  });
}
