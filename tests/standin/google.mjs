// Fake Google OAuth 2.0 endpoints under /__google:
//   GET  /__google/o/oauth2/v2/auth  authorisation: sends the browser back to redirect_uri
//                                    with ?code=...&state=... (or ?error=access_denied)
//   POST /__google/token             token endpoint: code (+ PKCE verifier) -> id_token
// The ID tokens are signed by the stand-in, and its ID-token grant accepts them.
import { createHash, randomBytes } from 'node:crypto';
import { signJwt, verifyJwt } from './jwt.mjs';

export const GOOGLE_ISSUER = 'https://accounts.google.com';

const defaultSettings = () => ({
  clientId: 'talvenor-standin.apps.googleusercontent.com',
  clientSecret: 'standin-google-client-secret',
  // The Google account that "signs in" at the authorisation page.
  account: { email: 'google.user@example.com', name: 'Google User', sub: '100000000000000000001' },
  deny: false, // true: the user refuses consent (error=access_denied)
  interactive: false, // true: show an account chooser page instead of redirecting at once
});

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function loopbackRedirect(uri) {
  try {
    const u = new URL(uri);
    return u.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
  } catch {
    return false;
  }
}

export default function registerGoogle(app) {
  const google = {
    settings: defaultSettings(),
    codes: new Map(),
    secret: `${app.jwtSecret}:google`,

    idToken(account, { nonce } = {}) {
      const iat = Math.floor(Date.now() / 1000);
      const claims = {
        iss: GOOGLE_ISSUER,
        azp: this.settings.clientId,
        aud: this.settings.clientId,
        sub: account.sub,
        email: account.email,
        email_verified: true,
        name: account.name,
        iat,
        exp: iat + 3600,
      };
      if (nonce) claims.nonce = nonce;
      return signJwt(claims, this.secret);
    },

    verifyIdToken(token) {
      const { claims, error } = verifyJwt(token, this.secret);
      if (!claims) return { error };
      if (claims.iss !== GOOGLE_ISSUER && claims.iss !== 'accounts.google.com') return { error: 'wrong issuer' };
      if (claims.aud !== this.settings.clientId) return { error: 'wrong audience' };
      if (typeof claims.email !== 'string' || !claims.email) return { error: 'no email' };
      return { claims };
    },

    // For the backend's own server-side exchange (no PKCE between backend and Google).
    redeemCode(code, redirectUri) {
      const entry = this.codes.get(code || '');
      if (!entry || entry.used || entry.expiresAt < Date.now() || entry.redirectUri !== redirectUri) return null;
      entry.used = true;
      const token = this.idToken(entry.account);
      return { claims: this.verifyIdToken(token).claims };
    },

    // The backend account for a verified Google identity: found by e-mail or created.
    userFor(claims) {
      const auth = app.auth;
      const identity = { name: claims.name, full_name: claims.name, iss: claims.iss, email_verified: true, provider_id: claims.sub };
      let user = auth.byEmail(claims.email);
      if (!user) {
        user = auth.createUser({ email: claims.email, confirmed: true, provider: 'google', providerId: claims.sub, identityData: identity });
      } else {
        auth.addIdentity(user, 'google', claims.sub, identity);
        auth.confirm(user);
      }
      return user;
    },
  };
  app.google = google;
  app.onReset(() => {
    google.settings = defaultSettings();
    google.codes.clear();
  });

  app.route('GET', '/__google/o/oauth2/v2/auth', (ctx) => {
    const q = ctx.query;
    const clientId = q.get('client_id');
    const redirectUri = q.get('redirect_uri') || '';
    if (clientId !== google.settings.clientId) {
      return ctx.html(401, `<!doctype html><h1>Error 401: invalid_client</h1><p>The OAuth client was not found.</p>`);
    }
    const ownCallback = redirectUri === `${ctx.origin}/auth/v1/callback`;
    if (!loopbackRedirect(redirectUri) && !ownCallback) {
      return ctx.html(400, `<!doctype html><h1>Error 400: redirect_uri_mismatch</h1>`);
    }
    if (q.get('response_type') !== 'code') {
      return ctx.html(400, `<!doctype html><h1>Error 400: unsupported_response_type</h1>`);
    }
    const back = new URL(redirectUri);
    const state = q.get('state');
    if (google.settings.deny) {
      back.searchParams.set('error', 'access_denied');
      if (state !== null) back.searchParams.set('state', state);
      return ctx.redirect(back.toString());
    }
    const code = `4/${randomBytes(18).toString('base64url')}`;
    google.codes.set(code, {
      clientId,
      redirectUri,
      codeChallenge: q.get('code_challenge'),
      codeChallengeMethod: q.get('code_challenge_method') || 'plain',
      account: { ...google.settings.account },
      expiresAt: Date.now() + 10 * 60 * 1000,
      used: false,
    });
    if (state !== null) back.searchParams.set('state', state);
    back.searchParams.set('code', code);
    back.searchParams.set('scope', q.get('scope') || 'openid email profile');
    back.searchParams.set('authuser', '0');
    back.searchParams.set('prompt', 'consent');
    if (google.settings.interactive) {
      const email = escapeHtml(google.settings.account.email);
      return ctx.html(
        200,
        `<!doctype html><html><head><meta charset="utf-8"><title>Sign in - Google Accounts</title></head>` +
          `<body><h1>Choose an account</h1><p>to continue to Talvenor</p>` +
          `<a id="account" href="${escapeHtml(back.toString())}">${email}</a></body></html>`,
      );
    }
    ctx.redirect(back.toString());
  });

  app.route('POST', '/__google/token', (ctx) => {
    const b = ctx.body && typeof ctx.body === 'object' ? ctx.body : {};
    if (b.grant_type !== 'authorization_code') {
      return ctx.json(400, { error: 'unsupported_grant_type', error_description: 'Invalid grant_type: ' + (b.grant_type || '') });
    }
    if (b.client_id !== google.settings.clientId || b.client_secret !== google.settings.clientSecret) {
      return ctx.json(401, { error: 'invalid_client', error_description: 'Unauthorized' });
    }
    const entry = google.codes.get(b.code || '');
    if (!entry || entry.used || entry.expiresAt < Date.now() || entry.clientId !== b.client_id) {
      return ctx.json(400, { error: 'invalid_grant', error_description: 'Bad Request' });
    }
    if (entry.redirectUri !== b.redirect_uri) {
      return ctx.json(400, { error: 'redirect_uri_mismatch', error_description: 'Bad Request' });
    }
    if (entry.codeChallenge) {
      if (!b.code_verifier) return ctx.json(400, { error: 'invalid_grant', error_description: 'Missing code verifier.' });
      const method = entry.codeChallengeMethod.toUpperCase();
      const derived = method === 'S256' ? createHash('sha256').update(b.code_verifier).digest('base64url') : b.code_verifier;
      if (derived !== entry.codeChallenge) {
        return ctx.json(400, { error: 'invalid_grant', error_description: 'Invalid code verifier.' });
      }
    }
    entry.used = true;
    ctx.json(200, {
      access_token: `ya29.${randomBytes(24).toString('base64url')}`,
      expires_in: 3599,
      refresh_token: `1//${randomBytes(24).toString('base64url')}`,
      scope: 'openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile',
      token_type: 'Bearer',
      id_token: google.idToken(entry.account),
    });
  });
}
