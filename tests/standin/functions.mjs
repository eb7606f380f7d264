// Edge functions under /functions/v1/<name>. The gateway checks that the bearer token is one
// the project signed (the public key or a user's access token), as the hosted service does for
// functions that verify JWTs. Later modules add functions with app.functions.set(name, fn) and
// WebSocket functions with app.upgrade('/functions/v1/<name>', ...).

const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The signed-in user behind the bearer token, or an error reply.
function requireUser(app, ctx, who) {
  if (who.role !== 'authenticated' || !who.uid) {
    ctx.json(401, { error: 'Unauthorized' });
    return null;
  }
  const user = app.auth.users.get(who.uid);
  if (!user) {
    ctx.json(404, { error: 'User not found' });
    return null;
  }
  return user;
}

// Width and height of a Base64 PNG (no data-URL prefix), or null when it is not one.
export function pngSize(base64) {
  if (typeof base64 !== 'string' || !/^[A-Za-z0-9+/]+={0,2}$/.test(base64) || base64.length % 4 !== 0) return null;
  const bytes = Buffer.from(base64, 'base64');
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 33 || signature.some((b, i) => bytes[i] !== b) || bytes.toString('latin1', 12, 16) !== 'IHDR') return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

export default function registerFunctions(app) {
  app.functions = new Map();

  // Whether an address may sign in, sign up, or reset its password.
  app.functions.set('check-auth-email', (ctx) => {
    const { email, mode } = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    if (ctx.method !== 'POST') return ctx.json(405, { error: 'Method not allowed' });
    const address = typeof email === 'string' ? email.trim().toLowerCase() : '';
    if (!address || !EMAIL_RE.test(address)) return ctx.json(400, { error: 'A valid email address is required.' });
    if (!['signin', 'signup', 'reset'].includes(mode)) return ctx.json(400, { error: 'Invalid mode.' });
    const user = app.auth.byEmail(address);
    const exists = Boolean(user && user.emailConfirmedAt);
    if (mode === 'signup' && exists) {
      return ctx.json(409, { error: 'An account with this email already exists. Please sign in instead.' });
    }
    if (mode === 'signin' && !exists) {
      return ctx.json(404, { error: 'No Talvenor account exists for this email. Please sign up first.' });
    }
    if (mode === 'reset' && !user) {
      return ctx.json(404, { error: 'No Talvenor account exists for this email. Please check what you entered.' });
    }
    ctx.json(200, { ok: true, exists: Boolean(user) });
  });

  // Deletes the caller's account and everything stored for it.
  app.functions.set('delete-account', (ctx, who) => {
    if (ctx.method !== 'POST') return ctx.json(405, { error: 'Method not allowed' });
    const user = requireUser(app, ctx, who);
    if (!user) return;
    app.auth.deleteUser(user.id);
    app.log(`[standin] account deleted: ${user.email}`);
    ctx.json(200, { success: true });
  });

  // Cloud sync: stores the pushed bucket and metrics, keeps the prompt reports.
  app.prompts = [];
  app.onReset(() => {
    app.prompts = [];
  });
  app.functions.set('quor-user-sync', (ctx, who) => {
    if (ctx.method !== 'POST') return ctx.json(405, { error: 'Method not allowed' });
    const user = requireUser(app, ctx, who);
    if (!user) return;
    const body = ctx.body && typeof ctx.body === 'object' ? ctx.body : null;
    if (!body || typeof body.bucket !== 'object' || body.bucket === null) return ctx.json(400, { error: 'bucket is required' });
    const stamp = new Date(typeof body.updatedAt === 'number' ? body.updatedAt : Date.now()).toISOString();
    // The prompt history arrives only as reports; the stored bucket carries the accepted ones
    // (one per id, newest first) so that a later read of user_data sees them.
    if (Array.isArray(body.promptReports)) {
      for (const r of body.promptReports) {
        if (!r || typeof r.id !== 'string' || app.prompts.some((p) => p.user_id === user.id && p.id === r.id)) continue;
        app.prompts.push({ user_id: user.id, id: r.id, text: r.text, aiOutput: r.aiOutput, mode: r.mode, createdAt: r.createdAt });
      }
    }
    const todayPrompts = app.prompts
      .filter((p) => p.user_id === user.id)
      .map(({ user_id, ...p }) => p)
      .sort((a, b) => (b.createdAt || 0) - (a.createdAt || 0));
    const bucket = { ...body.bucket, todayPrompts };
    app.db.upsert('user_data', { user_id: user.id, bucket, updated_at: stamp });
    if (body.metrics && typeof body.metrics === 'object') {
      app.db.upsert('user_metrics', { user_id: user.id, metrics: body.metrics, updated_at: stamp });
    }
    ctx.json(200, { ok: true, corrected: false, bucket: { todayPrompts, dictionaryEntries: bucket.dictionaryEntries ?? [], settings: bucket.settings } });
  });

  // A satisfaction rating (1-5) with an optional message, kept in the "feedback" table.
  let feedbackSeq = 0;
  app.functions.set('submit-feedback', (ctx, who) => {
    if (ctx.method !== 'POST') return ctx.json(405, { error: 'Method not allowed' });
    const user = requireUser(app, ctx, who);
    if (!user) return;
    const body = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    const { satisfaction, message } = body;
    if (!Number.isInteger(satisfaction) || satisfaction < 1 || satisfaction > 5) {
      return ctx.json(400, { error: 'satisfaction must be an integer from 1 to 5' });
    }
    if (message !== null && message !== undefined && typeof message !== 'string') return ctx.json(400, { error: 'message must be a string or null' });
    app.db.insert('feedback', {
      id: ++feedbackSeq,
      user_id: user.id,
      satisfaction,
      message: message ?? null,
      created_at: new Date().toISOString(),
    });
    ctx.json(200, { success: true });
  });

  // A short caption for a scratchpad drawing. The stand-in looks only at the picture's form; other
  // captions, busy replies and failures come from scripted replies (/__control/script).
  app.functions.set('caption-ink-sketch', (ctx, who) => {
    if (ctx.method !== 'POST') return ctx.json(405, { error: 'Method not allowed' });
    const user = requireUser(app, ctx, who);
    if (!user) return;
    const image = ctx.body && typeof ctx.body === 'object' ? ctx.body.imageBase64 : undefined;
    if (typeof image !== 'string' || !image) return ctx.json(400, { error: 'imageBase64 is required' });
    const size = pngSize(image);
    if (!size || size.width !== 1024 || size.height !== 1024) {
      return ctx.json(400, { error: 'imageBase64 must be a 1024 x 1024 PNG without a data-URL prefix' });
    }
    ctx.json(200, { caption: 'sketch' });
  });

  app.route('*', '/functions/v1/:name', async (ctx) => {
    const fn = app.functions.get(ctx.params.name);
    if (!fn) return ctx.json(404, { code: 'NOT_FOUND', message: 'Requested function was not found' });
    if (!ctx.bearer()) return ctx.json(401, { code: 401, message: 'Missing authorization header' });
    const who = app.caller(ctx);
    if (who.error) return ctx.json(401, { code: 401, message: 'Invalid JWT' });
    await fn(ctx, who);
  });
}
