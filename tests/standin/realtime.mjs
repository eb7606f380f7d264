// The realtime channel socket at /realtime/v1/websocket (Phoenix protocol, serialiser
// versions 1.0.0 and 2.0.0): phx_join / phx_leave, heartbeat, access_token, broadcast
// (JSON and binary pushes), presence (accepted, not tracked) and postgres_changes driven by
// the in-memory tables; plus the HTTP broadcast endpoint /realtime/v1/api/broadcast.
import { verifyJwt } from './jwt.mjs';
import { parseFilters, rowMatches } from './db.mjs';

const KIND_USER_BROADCAST_PUSH = 3;

// Decodes a binary user broadcast push of serialiser 2.0.0.
function decodeBinaryPush(buf) {
  if (buf.length < 7 || buf[0] !== KIND_USER_BROADCAST_PUSH) return null;
  const [joinRefLen, refLen, topicLen, eventLen, metaLen, encoding] = [buf[1], buf[2], buf[3], buf[4], buf[5], buf[6]];
  let off = 7;
  const take = (n) => {
    const s = buf.subarray(off, off + n).toString('utf8');
    off += n;
    return s;
  };
  const join_ref = take(joinRefLen) || null;
  const ref = take(refLen) || null;
  const topic = take(topicLen);
  const userEvent = take(eventLen);
  const meta = metaLen ? JSON.parse(take(metaLen)) : null;
  const rest = buf.subarray(off);
  const userPayload = encoding === 1 ? JSON.parse(rest.toString('utf8') || '{}') : rest.toString('base64');
  const payload = { type: 'broadcast', event: userEvent, payload: userPayload };
  if (meta) payload.meta = meta;
  return { join_ref, ref, topic, event: 'broadcast', payload };
}

const columnType = (v) =>
  typeof v === 'boolean' ? 'bool' : typeof v === 'number' ? 'int8' : v && typeof v === 'object' ? 'jsonb' : 'text';

export default function registerRealtime(app) {
  const connections = new Set();
  let nextBindingId = 1;
  let nextConnId = 1;

  const checkToken = (token) => {
    const { claims, error } = verifyJwt(token, app.jwtSecret);
    if (!claims) return { error: /expired/.test(error) ? 'Token has expired' : `Invalid token: ${error}` };
    return { who: { role: claims.role || 'anon', uid: claims.role === 'authenticated' ? claims.sub : null } };
  };

  function send(conn, msg) {
    if (conn.ws.readyState !== conn.ws.OPEN) return;
    const full = { join_ref: msg.join_ref ?? null, ref: msg.ref ?? null, topic: msg.topic, event: msg.event, payload: msg.payload };
    const frame = conn.vsn === '1.0.0' ? full : [full.join_ref, full.ref, full.topic, full.event, full.payload];
    conn.ws.send(JSON.stringify(frame));
  }

  const reply = (conn, msg, status, response = {}) =>
    send(conn, { join_ref: msg.join_ref, ref: msg.ref, topic: msg.topic, event: 'phx_reply', payload: { status, response } });

  function broadcastTo(topic, payload, except = null) {
    for (const conn of connections) {
      const ch = conn.channels.get(topic);
      if (!ch) continue;
      if (conn === except && !ch.self) continue;
      send(conn, { join_ref: ch.joinRef, ref: null, topic, event: 'broadcast', payload });
    }
  }
  app.realtime = { connections, broadcastTo };

  function onMessage(conn, msg) {
    app.record({ kind: 'ws', path: '/realtime/v1/websocket', topic: msg.topic, event: msg.event, body: msg.payload });
    const { topic, event, payload = {} } = msg;
    if (topic === 'phoenix' && event === 'heartbeat') return reply(conn, msg, 'ok');
    switch (event) {
      case 'phx_join': {
        const token = payload.access_token || conn.apikey;
        const checked = checkToken(token);
        if (checked.error) return reply(conn, msg, 'error', { reason: checked.error });
        const config = payload.config || {};
        const bindings = (config.postgres_changes || []).map((b) => ({
          id: nextBindingId++,
          event: b.event,
          schema: b.schema,
          table: b.table,
          filter: b.filter,
        }));
        conn.channels.set(topic, { joinRef: msg.join_ref, who: checked.who, bindings, self: !!config.broadcast?.self });
        reply(conn, msg, 'ok', { postgres_changes: bindings.map((b) => ({ ...b })) });
        if (bindings.length) {
          send(conn, {
            join_ref: msg.join_ref,
            ref: null,
            topic,
            event: 'system',
            payload: { status: 'ok', message: 'Subscribed to PostgreSQL', extension: 'postgres_changes', channel: topic.replace(/^realtime:/, '') },
          });
        }
        if (config.presence?.enabled) send(conn, { join_ref: msg.join_ref, ref: null, topic, event: 'presence_state', payload: {} });
        return;
      }
      case 'access_token': {
        const ch = conn.channels.get(topic);
        if (ch && payload.access_token) {
          const checked = checkToken(payload.access_token);
          if (checked.who) ch.who = checked.who;
        }
        if (msg.ref) reply(conn, msg, 'ok');
        return;
      }
      case 'phx_leave': {
        const ch = conn.channels.get(topic);
        conn.channels.delete(topic);
        reply(conn, msg, 'ok');
        send(conn, { join_ref: ch?.joinRef ?? msg.join_ref, ref: msg.ref, topic, event: 'phx_close', payload: {} });
        return;
      }
      case 'broadcast': {
        if (!conn.channels.has(topic)) return reply(conn, msg, 'error', { reason: 'unmatched topic' });
        broadcastTo(topic, payload, conn);
        if (msg.ref) reply(conn, msg, 'ok');
        return;
      }
      default:
        if (msg.ref) reply(conn, msg, 'ok');
    }
  }

  app.upgrade(
    '/realtime/v1/websocket',
    (ws, req, url) => {
      const conn = { id: nextConnId++, ws, vsn: url.searchParams.get('vsn') || '1.0.0', apikey: url.searchParams.get('apikey'), channels: new Map() };
      connections.add(conn);
      ws.on('message', (data, isBinary) => {
        let msg;
        try {
          if (isBinary) msg = decodeBinaryPush(Buffer.from(data));
          else {
            const parsed = JSON.parse(data.toString('utf8'));
            msg = Array.isArray(parsed)
              ? { join_ref: parsed[0], ref: parsed[1], topic: parsed[2], event: parsed[3], payload: parsed[4] }
              : parsed;
          }
        } catch {
          msg = null;
        }
        if (msg && typeof msg.topic === 'string' && typeof msg.event === 'string') onMessage(conn, msg);
      });
      ws.on('close', () => connections.delete(conn));
      ws.on('error', () => connections.delete(conn));
    },
    (req, url) => {
      const key = url.searchParams.get('apikey');
      if (key !== app.anonKey && key !== app.serviceKey) return { status: 403, body: { message: 'Invalid API key' } };
      return null;
    },
  );

  // Table changes reach the subscribers whose bindings match and who may see the row.
  app.db.on('change', ({ table, type, record, old_record }) => {
    const row = record || old_record;
    const columns = Object.keys(row).map((name) => ({ name, type: columnType(row[name]) }));
    for (const conn of connections) {
      for (const [topic, ch] of conn.channels) {
        if (!app.db.visible(table, row, ch.who)) continue;
        const ids = ch.bindings
          .filter((b) => (b.schema === 'public' || b.schema === '*') && (!b.table || b.table === '*' || b.table === table))
          .filter((b) => b.event === '*' || String(b.event).toUpperCase() === type)
          .filter((b) => {
            if (!b.filter) return true;
            const eq = b.filter.indexOf('=');
            const parsed = parseFilters(new URLSearchParams([[b.filter.slice(0, eq), b.filter.slice(eq + 1)]]));
            return !parsed.error && rowMatches(row, parsed.filters);
          })
          .map((b) => b.id);
        if (!ids.length) continue;
        send(conn, {
          join_ref: ch.joinRef,
          ref: null,
          topic,
          event: 'postgres_changes',
          payload: {
            ids,
            data: { schema: 'public', table, commit_timestamp: new Date().toISOString(), type, columns, record: record || {}, old_record: old_record || {}, errors: null },
          },
        });
      }
    }
  });

  app.route('POST', '/realtime/v1/api/broadcast', (ctx) => {
    const messages = Array.isArray(ctx.body?.messages) ? ctx.body.messages : [];
    for (const m of messages) {
      broadcastTo(`realtime:${m.topic}`, { type: 'broadcast', event: m.event, payload: m.payload ?? {} });
    }
    ctx.json(202, {});
  });

  // Control: send a broadcast to a channel, drop every socket, list subscriptions.
  app.route('POST', '/__control/realtime/broadcast', (ctx) => {
    const { channel, event, payload = {} } = ctx.body || {};
    broadcastTo(`realtime:${channel}`, { type: 'broadcast', event, payload });
    ctx.json(200, { ok: true });
  });
  app.route('POST', '/__control/realtime/drop', (ctx) => {
    const n = connections.size;
    for (const c of [...connections]) c.ws.terminate();
    ctx.json(200, { dropped: n });
  });
  app.route('GET', '/__control/realtime', (ctx) => {
    ctx.json(200, {
      connections: [...connections].map((c) => ({
        id: c.id,
        vsn: c.vsn,
        channels: [...c.channels].map(([topic, ch]) => ({ topic, role: ch.who.role, uid: ch.who.uid, bindings: ch.bindings })),
      })),
    });
  });
  app.onReset(() => {
    for (const c of [...connections]) c.ws.terminate();
  });
}
