// Helpers for the stand-in's own tests: the backend's JavaScript client set up for Node.
import WebSocket from 'ws';
import { createClient } from '@supabase/supabase-js';

const clients = new Set();

export function supabaseFor(s, auth = {}) {
  const sb = createClient(s.url, s.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, flowType: 'pkce', ...auth },
    realtime: { transport: WebSocket, heartbeatIntervalMs: 1000 },
  });
  clients.add(sb);
  return sb;
}

// Closes every client's realtime socket. The client's disconnect keeps a 10 s fallback timer
// alive after the socket has closed; timers made while closing are unreferenced so that they
// do not hold the test process open.
export async function closeClients() {
  const original = globalThis.setTimeout;
  globalThis.setTimeout = (...args) => {
    const t = original(...args);
    t?.unref?.();
    return t;
  };
  try {
    for (const sb of clients) {
      await sb.removeAllChannels();
      await sb.realtime.disconnect();
    }
  } finally {
    globalThis.setTimeout = original;
  }
  clients.clear();
}

export const payloadOf = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString('utf8'));

export async function signedIn(s, email, password = 'password1') {
  await s.control('POST', '/users', { email, password });
  const sb = supabaseFor(s);
  const { data, error } = await sb.auth.signInWithPassword({ email, password });
  if (error) throw error;
  return { sb, session: data.session, user: data.user };
}

// Collects the JSON messages a socket receives (binary frames too, unless `skipBinary`):
// { messages, next(pred, ms) } where next takes out the first message that matches, waiting up to `ms`.
export function collectJson(ws, { skipBinary = false } = {}) {
  const messages = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    if (skipBinary && isBinary) return;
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
  return { messages, next };
}

export async function waitFor(pred, { timeout = 5000, step = 20 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, step));
  }
}
