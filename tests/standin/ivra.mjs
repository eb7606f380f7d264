// The persona chat function "quor-ivra-chat": a signed-in user posts {messages} and gets the reply
// as a stream of "data: {...}" lines ending with "data: [DONE]". Tests script the raw chunks with
// POST /__control/ivra {chunks, delayMs} (one use each); statuses and bodies go through /__control/script.
import { corsHeaders } from './router.mjs';

const DEFAULT_REPLY = ['Sounds ', 'good — ', 'tell me ', 'more about it.'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export default function registerIvra(app) {
  app.ivra = { scripted: [], received: [] };
  app.onReset(() => {
    app.ivra = { scripted: [], received: [] };
  });

  app.route('POST', '/__control/ivra', (ctx) => {
    const body = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    if (!Array.isArray(body.chunks) || body.chunks.some((c) => typeof c !== 'string')) return ctx.json(400, { error: 'chunks must be a list of strings' });
    const delayMs = Number.isFinite(body.delayMs) && body.delayMs >= 0 ? body.delayMs : 0;
    app.ivra.scripted.push({ chunks: body.chunks, delayMs });
    ctx.json(200, { ok: true, queued: app.ivra.scripted.length });
  });
  app.route('GET', '/__control/ivra', (ctx) => ctx.json(200, { received: app.ivra.received, queued: app.ivra.scripted.length }));

  app.functions.set('quor-ivra-chat', async (ctx, who) => {
    if (ctx.method !== 'POST') return ctx.json(405, { error: 'Method not allowed' });
    if (who.role !== 'authenticated' || !who.uid) return ctx.json(401, { error: 'Unauthorized' });
    const body = ctx.body && typeof ctx.body === 'object' ? ctx.body : null;
    const messages = body && Array.isArray(body.messages) ? body.messages : null;
    if (!messages || messages.some((m) => !m || (m.role !== 'user' && m.role !== 'assistant') || typeof m.content !== 'string')) {
      return ctx.json(400, { error: 'messages must be a list of {role, content}' });
    }
    app.ivra.received.push({ userId: who.uid, messages });
    const script = app.ivra.scripted.shift() ?? {
      chunks: [...DEFAULT_REPLY.map((d) => `data: ${JSON.stringify({ delta: d })}\n`), 'data: [DONE]\n'],
      delayMs: 15,
    };
    ctx.done = true;
    ctx.res.writeHead(200, { ...corsHeaders(ctx.req), 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache' });
    for (const chunk of script.chunks) {
      if (ctx.res.destroyed) return;
      ctx.res.write(chunk);
      if (script.delayMs) await sleep(script.delayMs);
    }
    ctx.res.end();
  });
}
