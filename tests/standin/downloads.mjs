// The public no-content endpoint of the connectivity check and the update downloads.
//
// GET /generate_204 answers 204 with a Date header. Files registered with
// POST /__control/downloads { name, path | base64, mode } are served at GET /dl/<name>:
//   "length" (default): with Content-Length; "nolength": chunked, no length;
//   "slow": with Content-Length, 64 KiB every `intervalMs` (default 200);
//   "stall": with Content-Length, the first `stallAfter` bytes (default half) and then nothing.
import fs from 'node:fs';

const PIECE = 64 * 1024;

export default function registerDownloads(app) {
  const files = new Map();
  app.onReset(() => files.clear());

  app.route('GET', '/generate_204', (ctx) => ctx.empty(204, { date: new Date().toUTCString() }));

  app.route('POST', '/__control/downloads', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    if (typeof b.name !== 'string' || !/^[A-Za-z0-9._-]+$/.test(b.name)) return ctx.json(400, { error: 'name required ([A-Za-z0-9._-])' });
    let data;
    try {
      data = typeof b.path === 'string' ? fs.readFileSync(b.path) : Buffer.from(String(b.base64 ?? ''), 'base64');
    } catch (e) {
      return ctx.json(400, { error: String(e.message || e) });
    }
    const mode = b.mode ?? 'length';
    if (!['length', 'nolength', 'slow', 'stall'].includes(mode)) return ctx.json(400, { error: `unknown mode: ${mode}` });
    files.set(b.name, { data, mode, intervalMs: Number(b.intervalMs ?? 200), stallAfter: Number(b.stallAfter ?? Math.floor(data.length / 2)) });
    ctx.json(200, { name: b.name, size: data.length, mode, url: `${ctx.origin}/dl/${b.name}` });
  });

  app.route('GET', '/dl/:name', (ctx) => {
    const f = files.get(ctx.params.name);
    if (!f) return ctx.json(404, { error: 'no such download' });
    ctx.done = true;
    const res = ctx.res;
    const headers = { 'content-type': 'application/octet-stream' };
    if (f.mode !== 'nolength') headers['content-length'] = f.data.length;
    res.writeHead(200, headers);
    if (f.mode === 'length' || f.mode === 'nolength') return res.end(f.data);
    if (f.mode === 'stall') {
      res.write(f.data.subarray(0, f.stallAfter));
      return; // held open until the client gives up or the stand-in stops
    }
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      const end = Math.min(f.data.length, at + PIECE);
      res.write(f.data.subarray(at, end));
      at = end;
      if (at >= f.data.length) return res.end();
      setTimeout(next, f.intervalMs);
    };
    next();
  });
}
