// HS256 JSON Web Tokens with Node's crypto: the stand-in signs its access tokens, its public
// (anon) and service keys, and the ID tokens of its fake Google with these helpers.
import { createHmac, timingSafeEqual } from 'node:crypto';

export function b64url(input) {
  return Buffer.from(input).toString('base64url');
}

export function b64urlJson(value) {
  return b64url(JSON.stringify(value));
}

export function signJwt(claims, secret) {
  const head = b64urlJson({ alg: 'HS256', typ: 'JWT' });
  const body = b64urlJson(claims);
  const sig = createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${sig}`;
}

// Decodes the payload without checking anything; null when the text is not a JWT.
export function decodeJwt(token) {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    return payload && typeof payload === 'object' ? payload : null;
  } catch {
    return null;
  }
}

// Checks the signature and the expiry. Returns { claims } or { error } with a short reason.
export function verifyJwt(token, secret, { now = Date.now() / 1000 } = {}) {
  if (typeof token !== 'string' || token.split('.').length !== 3) return { error: 'token is malformed' };
  const [head, body, sig] = token.split('.');
  let header;
  try {
    header = JSON.parse(Buffer.from(head, 'base64url').toString('utf8'));
  } catch {
    return { error: 'token is malformed' };
  }
  if (!header || header.alg !== 'HS256') return { error: 'signing method is not HS256' };
  const expected = createHmac('sha256', secret).update(`${head}.${body}`).digest();
  const given = Buffer.from(sig, 'base64url');
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
    return { error: 'signature is invalid' };
  }
  const claims = decodeJwt(token);
  if (!claims) return { error: 'token is malformed' };
  if (typeof claims.exp === 'number' && claims.exp <= now) return { error: 'token has expired' };
  return { claims };
}
