// Authentication under /auth/v1 as the backend's JavaScript client v2 calls it: sign-up with
// a six-digit e-mail code, code verification (sign-up and recovery), resend, recovery, the
// password, refresh-token, PKCE and ID-token grants, get/update user, logout, health,
// settings, and the backend-driven Google flow (/authorize, /callback).
import { createHash, randomBytes, randomInt, randomUUID } from 'node:crypto';
import { signJwt, verifyJwt } from './jwt.mjs';

const API_VERSION = { 'x-supabase-api-version': '2024-01-01' };
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
// A used refresh token may be presented again this long (concurrent refreshes of one client).
const REFRESH_REUSE_MS = 10_000;

export function authError(ctx, status, code, msg, extra = {}) {
  ctx.json(status, { code, error_code: code, msg, message: msg, ...extra }, API_VERSION);
}

const hashPassword = (password, salt) => createHash('sha256').update(`${salt}:${password}`).digest('hex');
const now = () => new Date().toISOString();
const sixDigits = () => String(randomInt(0, 1_000_000)).padStart(6, '0');
const s256 = (verifier) => createHash('sha256').update(verifier).digest('base64url');

export class AuthStore {
  constructor(app) {
    this.app = app;
    this.reset();
  }

  reset() {
    this.users = new Map(); // id -> user
    this.otps = new Map(); // email -> { signup|recovery: { code, expiresAt, sentAt } }
    this.mail = [];
    this.sessions = new Map(); // session id -> { id, userId, revoked, amr }
    this.refreshTokens = new Map(); // token -> { sessionId, usedAt, next }
    this.flows = new Map(); // flow id -> backend-driven OAuth flow
    this.settings = {
      accessTokenTtl: 3600,
      otpTtlSeconds: 3600,
      emailRateLimitSeconds: 0,
      captchaToken: null, // when set, forms must carry this captcha token
    };
  }

  byEmail(email) {
    const e = String(email || '').trim().toLowerCase();
    for (const u of this.users.values()) if (u.email === e) return u;
    return null;
  }

  createUser({ email, password = null, confirmed = false, provider = 'email', identityData = {}, providerId = null }) {
    const id = randomUUID();
    const t = now();
    const salt = randomBytes(8).toString('hex');
    const user = {
      id,
      email: String(email).trim().toLowerCase(),
      salt,
      passwordHash: password ? hashPassword(password, salt) : null,
      emailConfirmedAt: confirmed ? t : null,
      confirmationSentAt: null,
      recoverySentAt: null,
      lastSignInAt: null,
      createdAt: t,
      updatedAt: t,
      userMetadata: {},
      identities: [],
    };
    this.addIdentity(user, provider, providerId || (provider === 'email' ? id : randomUUID()), identityData);
    this.users.set(id, user);
    if (confirmed) this.ensureProfile(user);
    return user;
  }

  addIdentity(user, provider, providerId, data = {}) {
    if (user.identities.some((i) => i.provider === provider)) return;
    const t = now();
    user.identities.push({
      identity_id: randomUUID(),
      id: providerId,
      user_id: user.id,
      identity_data: { email: user.email, email_verified: provider !== 'email' || !!user.emailConfirmedAt, phone_verified: false, sub: providerId, ...data },
      provider,
      last_sign_in_at: t,
      created_at: t,
      updated_at: t,
      email: user.email,
    });
  }

  // The application's profile row, created when an account is confirmed.
  ensureProfile(user) {
    if (!this.app.db.find('users', user.id)) {
      this.app.db.insert('users', { id: user.id, email: user.email, created_at: user.createdAt, updated_at: now() });
    }
  }

  confirm(user) {
    if (!user.emailConfirmedAt) user.emailConfirmedAt = now();
    const email = user.identities.find((i) => i.provider === 'email');
    if (email) email.identity_data.email_verified = true;
    this.ensureProfile(user);
  }

  deleteUser(id) {
    const user = this.users.get(id);
    if (!user) return false;
    this.users.delete(id);
    this.otps.delete(user.email);
    for (const s of this.sessions.values()) if (s.userId === id) s.revoked = true;
    const db = this.app.db;
    db.removeWhere('user_data', (r) => r.user_id === id);
    db.removeWhere('user_metrics', (r) => r.user_id === id);
    db.removeWhere('users', (r) => r.id === id);
    return true;
  }

  checkPassword(user, password) {
    return !!user.passwordHash && hashPassword(String(password), user.salt) === user.passwordHash;
  }

  setPassword(user, password) {
    user.passwordHash = hashPassword(String(password), user.salt);
    user.updatedAt = now();
  }

  userJson(user) {
    const providers = [...new Set(user.identities.map((i) => i.provider))];
    return {
      id: user.id,
      aud: 'authenticated',
      role: 'authenticated',
      email: user.email,
      email_confirmed_at: user.emailConfirmedAt,
      phone: '',
      confirmation_sent_at: user.confirmationSentAt,
      recovery_sent_at: user.recoverySentAt,
      confirmed_at: user.emailConfirmedAt,
      last_sign_in_at: user.lastSignInAt,
      app_metadata: { provider: providers[0] || 'email', providers },
      user_metadata: { ...user.userMetadata },
      identities: structuredClone(user.identities),
      created_at: user.createdAt,
      updated_at: user.updatedAt,
      is_anonymous: false,
    };
  }

  // What the backend answers a sign-up for an address that already has a confirmed account:
  // a user record that looks real but has no identities, so the address is not revealed.
  obfuscatedUserJson(email) {
    const t = now();
    return {
      id: randomUUID(),
      aud: 'authenticated',
      role: 'authenticated',
      email: String(email).trim().toLowerCase(),
      phone: '',
      confirmation_sent_at: t,
      app_metadata: { provider: 'email', providers: ['email'] },
      user_metadata: {},
      identities: [],
      created_at: t,
      updated_at: t,
      is_anonymous: false,
    };
  }

  // Sends ("mails") a six-digit code; returns an error text when rate-limited.
  sendCode(email, type) {
    const key = String(email).trim().toLowerCase();
    const entry = this.otps.get(key) || {};
    const prev = entry[type];
    const limit = this.settings.emailRateLimitSeconds * 1000;
    if (prev && limit > 0 && Date.now() - prev.sentAt < limit) {
      const wait = Math.ceil((limit - (Date.now() - prev.sentAt)) / 1000);
      return `For security purposes, you can only request this after ${wait} seconds.`;
    }
    const code = sixDigits();
    entry[type] = { code, sentAt: Date.now(), expiresAt: Date.now() + this.settings.otpTtlSeconds * 1000 };
    this.otps.set(key, entry);
    const mail = { email: key, type, code, time: Date.now() };
    this.mail.push(mail);
    this.app.log(`[standin] mail to ${key}: ${type} code ${code}`);
    this.app.emit('mail', mail);
    return null;
  }

  // Checks and consumes a code of one of the given types; returns the type used or null.
  takeCode(email, code, types) {
    const entry = this.otps.get(String(email).trim().toLowerCase());
    if (!entry) return null;
    for (const t of types) {
      const c = entry[t];
      if (c && c.code === String(code).replace(/\s+/g, '') && c.expiresAt > Date.now()) {
        delete entry[t];
        return t;
      }
    }
    return null;
  }

  sessionAlive(sessionId) {
    const s = this.sessions.get(sessionId);
    return !!s && !s.revoked && this.users.has(s.userId);
  }

  newRefreshToken(sessionId) {
    const token = randomBytes(12).toString('base64url');
    this.refreshTokens.set(token, { sessionId, usedAt: null, next: null });
    return token;
  }

  accessToken(user, session, hostname) {
    const iat = Math.floor(Date.now() / 1000);
    const exp = iat + this.settings.accessTokenTtl;
    const json = this.userJson(user);
    const token = signJwt(
      {
        iss: this.app.issuer(hostname),
        sub: user.id,
        aud: 'authenticated',
        exp,
        iat,
        email: user.email,
        phone: '',
        app_metadata: json.app_metadata,
        user_metadata: json.user_metadata,
        role: 'authenticated',
        aal: 'aal1',
        amr: session.amr,
        session_id: session.id,
        is_anonymous: false,
      },
      this.app.jwtSecret,
    );
    return { token, exp };
  }

  // A new session for the user, as the token endpoints reply it.
  issueSession(ctx, user, method) {
    const session = { id: randomUUID(), userId: user.id, revoked: false, amr: [{ method, timestamp: Math.floor(Date.now() / 1000) }] };
    this.sessions.set(session.id, session);
    user.lastSignInAt = now();
    return this.sessionReply(ctx, user, session, this.newRefreshToken(session.id));
  }

  sessionReply(ctx, user, session, refreshToken) {
    const { token, exp } = this.accessToken(user, session, ctx.hostname);
    return {
      access_token: token,
      token_type: 'bearer',
      expires_in: this.settings.accessTokenTtl,
      expires_at: exp,
      refresh_token: refreshToken,
      user: this.userJson(user),
    };
  }

  // Resolves the signed-in caller from the bearer token, or answers with the error.
  requireUser(ctx) {
    const token = ctx.bearer();
    if (!token) {
      authError(ctx, 401, 'no_authorization', 'This endpoint requires a valid Bearer token');
      return null;
    }
    const { claims, error } = verifyJwt(token, this.app.jwtSecret);
    if (!claims) {
      authError(ctx, 403, 'bad_jwt', `invalid JWT: unable to parse or verify signature, ${error}`);
      return null;
    }
    if (claims.role !== 'authenticated') {
      authError(ctx, 403, 'bad_jwt', 'invalid claim: missing sub claim');
      return null;
    }
    const user = this.users.get(claims.sub);
    if (!user) {
      authError(ctx, 403, 'user_not_found', 'User from sub claim in JWT does not exist');
      return null;
    }
    const session = this.sessions.get(claims.session_id);
    if (!session || session.revoked) {
      authError(ctx, 403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
      return null;
    }
    return { user, session, claims };
  }

  captchaOk(ctx) {
    const want = this.settings.captchaToken;
    if (!want) return true;
    const got = ctx.body?.gotrue_meta_security?.captcha_token;
    if (got === want) return true;
    authError(ctx, 400, 'captcha_failed', got ? 'captcha protection: request disallowed (captcha verification failed)' : 'captcha protection: request disallowed (no captcha response)');
    return false;
  }
}

function validEmail(ctx, email) {
  if (typeof email !== 'string' || !email.trim()) {
    authError(ctx, 400, 'validation_failed', 'Unable to validate email address: email is required');
    return false;
  }
  if (!EMAIL_RE.test(email.trim())) {
    authError(ctx, 400, 'validation_failed', 'Unable to validate email address: invalid format');
    return false;
  }
  return true;
}

function strongEnough(ctx, password) {
  if (typeof password !== 'string' || password.length < 6) {
    authError(ctx, 422, 'weak_password', 'Password should be at least 6 characters.', { weak_password: { reasons: ['length'] } });
    return false;
  }
  return true;
}

export default function registerAuth(app) {
  const auth = new AuthStore(app);
  app.auth = auth;
  app.onReset(() => auth.reset());

  app.route('GET', '/auth/v1/health', (ctx) => {
    ctx.json(200, { version: 'v2.standin', name: 'GoTrue', description: 'GoTrue is a user registration and authentication API' });
  });

  app.route('GET', '/auth/v1/settings', (ctx) => {
    ctx.json(200, {
      external: { email: true, google: true, phone: false },
      disable_signup: false,
      mailer_autoconfirm: false,
      phone_autoconfirm: false,
      sms_provider: '',
      saml_enabled: false,
    });
  });

  app.route('POST', '/auth/v1/signup', (ctx) => {
    const { email, password, data } = ctx.body || {};
    if (!auth.captchaOk(ctx) || !validEmail(ctx, email)) return;
    if (!strongEnough(ctx, password)) return;
    const existing = auth.byEmail(email);
    if (existing && existing.emailConfirmedAt) {
      ctx.json(200, auth.obfuscatedUserJson(email));
      return;
    }
    const user = existing || auth.createUser({ email, password });
    if (existing) auth.setPassword(user, password);
    if (data && typeof data === 'object') Object.assign(user.userMetadata, data);
    const limited = auth.sendCode(user.email, 'signup');
    if (limited) return authError(ctx, 429, 'over_email_send_rate_limit', limited);
    user.confirmationSentAt = now();
    ctx.json(200, auth.userJson(user));
  });

  app.route('POST', '/auth/v1/resend', (ctx) => {
    const { email, type } = ctx.body || {};
    if (!auth.captchaOk(ctx) || !validEmail(ctx, email)) return;
    if (type !== 'signup' && type !== 'email_change') {
      return authError(ctx, 400, 'validation_failed', 'Missing one of these types: signup, email_change, sms, phone_change');
    }
    const user = auth.byEmail(email);
    if (user && !user.emailConfirmedAt) {
      const limited = auth.sendCode(user.email, 'signup');
      if (limited) return authError(ctx, 429, 'over_email_send_rate_limit', limited);
      user.confirmationSentAt = now();
    }
    ctx.json(200, {});
  });

  app.route('POST', '/auth/v1/recover', (ctx) => {
    const { email } = ctx.body || {};
    if (!auth.captchaOk(ctx) || !validEmail(ctx, email)) return;
    const user = auth.byEmail(email);
    if (user) {
      const limited = auth.sendCode(user.email, 'recovery');
      if (limited) return authError(ctx, 429, 'over_email_send_rate_limit', limited);
      user.recoverySentAt = now();
    }
    ctx.json(200, {});
  });

  app.route('POST', '/auth/v1/verify', (ctx) => {
    const { email, token, type } = ctx.body || {};
    if (!email || !token) {
      return authError(ctx, 400, 'validation_failed', 'Only an email address or phone number should be provided on verify');
    }
    const types = { signup: ['signup'], email: ['signup', 'magiclink'], magiclink: ['magiclink'], recovery: ['recovery'] }[type];
    if (!types) return authError(ctx, 400, 'validation_failed', `Verify requires a verification type`);
    const user = auth.byEmail(email);
    const used = user ? auth.takeCode(user.email, token, types) : null;
    if (!user || !used) return authError(ctx, 403, 'otp_expired', 'Token has expired or is invalid');
    auth.confirm(user);
    ctx.json(200, auth.issueSession(ctx, user, used === 'recovery' ? 'otp' : 'otp'));
  });

  app.route('POST', '/auth/v1/token', (ctx) => {
    const grant = ctx.query.get('grant_type');
    const body = ctx.body || {};
    switch (grant) {
      case 'password': {
        if (!auth.captchaOk(ctx)) return;
        const user = body.email ? auth.byEmail(body.email) : null;
        if (!user || !auth.checkPassword(user, body.password)) {
          return authError(ctx, 400, 'invalid_credentials', 'Invalid login credentials');
        }
        if (!user.emailConfirmedAt) return authError(ctx, 400, 'email_not_confirmed', 'Email not confirmed');
        return ctx.json(200, auth.issueSession(ctx, user, 'password'));
      }
      case 'refresh_token': {
        const rt = auth.refreshTokens.get(body.refresh_token);
        if (!rt) return authError(ctx, 400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        const session = auth.sessions.get(rt.sessionId);
        if (!session || session.revoked || !auth.users.has(session.userId)) {
          return authError(ctx, 400, 'session_not_found', 'Invalid Refresh Token: Session Expired (Revoked by Newer Login)');
        }
        if (rt.usedAt && Date.now() - rt.usedAt > REFRESH_REUSE_MS) {
          session.revoked = true;
          return authError(ctx, 400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
        }
        const user = auth.users.get(session.userId);
        if (!rt.usedAt) {
          rt.usedAt = Date.now();
          rt.next = auth.newRefreshToken(session.id);
        }
        return ctx.json(200, auth.sessionReply(ctx, user, session, rt.next));
      }
      case 'pkce': {
        const flow = [...auth.flows.values()].find((f) => f.authCode && f.authCode === body.auth_code);
        if (!flow) return authError(ctx, 404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
        const verifier = String(body.code_verifier || '');
        const method = String(flow.codeChallengeMethod || 's256').toLowerCase();
        const ok = method === 'plain' ? verifier === flow.codeChallenge : s256(verifier) === flow.codeChallenge;
        if (!ok) return authError(ctx, 403, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
        auth.flows.delete(flow.id);
        const user = auth.users.get(flow.userId);
        if (!user) return authError(ctx, 404, 'user_not_found', 'User not found');
        return ctx.json(200, auth.issueSession(ctx, user, 'oauth'));
      }
      case 'id_token': {
        if (!auth.captchaOk(ctx)) return;
        if (body.provider !== 'google') {
          return authError(ctx, 400, 'validation_failed', `Custom OIDC provider "${body.provider}" not allowed`);
        }
        const { claims, error } = app.google.verifyIdToken(body.id_token);
        if (!claims) return authError(ctx, 400, 'bad_jwt', `Bad ID token: ${error}`);
        if (claims.nonce || body.nonce) {
          const hashed = body.nonce ? createHash('sha256').update(String(body.nonce)).digest('hex') : null;
          if (!body.nonce || (claims.nonce !== body.nonce && claims.nonce !== hashed)) {
            return authError(ctx, 400, 'validation_failed', 'Passed nonce and nonce in id_token should either both exist or not.');
          }
        }
        const user = app.google.userFor(claims);
        return ctx.json(200, auth.issueSession(ctx, user, 'oauth'));
      }
      default:
        return authError(ctx, 400, 'validation_failed', 'unsupported_grant_type');
    }
  });

  app.route('GET', '/auth/v1/user', (ctx) => {
    const who = auth.requireUser(ctx);
    if (who) ctx.json(200, auth.userJson(who.user));
  });

  app.route('PUT', '/auth/v1/user', (ctx) => {
    const who = auth.requireUser(ctx);
    if (!who) return;
    const { user } = who;
    const { password, email, data } = ctx.body || {};
    if (password !== undefined) {
      if (!strongEnough(ctx, password)) return;
      if (auth.checkPassword(user, password)) {
        return authError(ctx, 422, 'same_password', 'New password should be different from the old password.');
      }
      auth.setPassword(user, password);
      auth.addIdentity(user, 'email', user.id, { email_verified: true });
    }
    if (email !== undefined && email !== user.email) {
      if (!validEmail(ctx, email)) return;
      if (auth.byEmail(email)) return authError(ctx, 422, 'email_exists', 'A user with this email address has already been registered');
      user.email = email.trim().toLowerCase();
    }
    if (data && typeof data === 'object') Object.assign(user.userMetadata, data);
    user.updatedAt = now();
    ctx.json(200, auth.userJson(user));
  });

  app.route('POST', '/auth/v1/logout', (ctx) => {
    const who = auth.requireUser(ctx);
    if (!who) return;
    const scope = ctx.query.get('scope') || 'global';
    for (const s of auth.sessions.values()) {
      if (s.userId !== who.user.id) continue;
      if (scope === 'global' || (scope === 'local' && s.id === who.session.id) || (scope === 'others' && s.id !== who.session.id)) {
        s.revoked = true;
      }
    }
    ctx.empty(204);
  });

  // Backend-driven Google flow: the client opens /authorize, the stand-in sends the browser
  // to the fake Google, which comes back to /callback; the browser then lands on
  // redirect_to with a code that the client exchanges with grant_type=pkce.
  app.route('GET', '/auth/v1/authorize', (ctx) => {
    const provider = ctx.query.get('provider');
    if (provider !== 'google') {
      return authError(ctx, 400, 'validation_failed', 'Unsupported provider: Provider is not enabled');
    }
    const flow = {
      id: randomUUID(),
      redirectTo: ctx.query.get('redirect_to') || `${ctx.origin}/`,
      codeChallenge: ctx.query.get('code_challenge'),
      codeChallengeMethod: ctx.query.get('code_challenge_method') || 's256',
      authCode: null,
      userId: null,
    };
    auth.flows.set(flow.id, flow);
    const target = new URL(`${ctx.origin}/__google/o/oauth2/v2/auth`);
    target.searchParams.set('client_id', app.google.settings.clientId);
    target.searchParams.set('redirect_uri', `${ctx.origin}/auth/v1/callback`);
    target.searchParams.set('response_type', 'code');
    target.searchParams.set('scope', ctx.query.get('scopes') || 'openid email profile');
    target.searchParams.set('state', flow.id);
    for (const k of ['access_type', 'prompt']) if (ctx.query.get(k)) target.searchParams.set(k, ctx.query.get(k));
    ctx.redirect(target.toString());
  });

  app.route('GET', '/auth/v1/callback', (ctx) => {
    const flow = auth.flows.get(ctx.query.get('state') || '');
    if (!flow) return authError(ctx, 400, 'bad_oauth_state', 'OAuth state parameter missing or invalid');
    const back = new URL(flow.redirectTo);
    const error = ctx.query.get('error');
    if (error) {
      auth.flows.delete(flow.id);
      back.searchParams.set('error', error);
      back.searchParams.set('error_description', ctx.query.get('error_description') || error);
      return ctx.redirect(back.toString());
    }
    const grant = app.google.redeemCode(ctx.query.get('code'), `${ctx.origin}/auth/v1/callback`);
    if (!grant) {
      auth.flows.delete(flow.id);
      back.searchParams.set('error', 'server_error');
      back.searchParams.set('error_description', 'Unable to exchange external code');
      return ctx.redirect(back.toString());
    }
    const user = app.google.userFor(grant.claims);
    flow.userId = user.id;
    flow.authCode = randomUUID();
    if (!flow.codeChallenge) {
      // Implicit flow: hand the session over in the fragment.
      const s = auth.issueSession(ctx, user, 'oauth');
      auth.flows.delete(flow.id);
      back.hash = new URLSearchParams({ access_token: s.access_token, refresh_token: s.refresh_token, expires_in: String(s.expires_in), expires_at: String(s.expires_at), token_type: 'bearer' }).toString();
      return ctx.redirect(back.toString());
    }
    back.searchParams.set('code', flow.authCode);
    ctx.redirect(back.toString());
  });
}
