// Fake Google endpoints: the loopback flow (authorise -> loopback listener -> token endpoint
// -> ID-token grant) and the backend-driven flow (authorize -> callback -> PKCE exchange).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { standinForFile } from './harness.mjs';
import { supabaseFor, closeClients, payloadOf } from './testkit.mjs';

const s = standinForFile({ beforeStop: closeClients });

// A stand-in for the app's loopback listener: records the first request target.
async function loopbackListener() {
  let resolveHit;
  const hit = new Promise((r) => (resolveHit = r));
  const server = http.createServer((req, res) => {
    res.end('ok');
    resolveHit(req.url);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { redirectUri: `http://127.0.0.1:${server.address().port}`, hit, close: () => server.close() };
}

function pkce() {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

async function authorise(params) {
  const url = new URL(s.config.google.authorizeUrl);
  for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
  return fetch(url, { redirect: 'manual' });
}

const token = (fields) =>
  fetch(s.config.google.tokenUrl, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields),
  });

test('loopback flow: code and state reach the listener; the ID token signs in to the backend', async () => {
  const listener = await loopbackListener();
  const { verifier, challenge } = pkce();
  const { clientId, clientSecret } = s.config.google;
  await s.control('POST', '/google', { account: { email: 'G.Person@example.com', name: 'G Person', sub: '42' } });
  const res = await authorise({
    client_id: clientId,
    redirect_uri: listener.redirectUri,
    response_type: 'code',
    scope: 'openid email profile',
    code_challenge: challenge,
    code_challenge_method: 'S256',
    access_type: 'offline',
    prompt: 'select_account',
    state: 'st-1',
  });
  assert.equal(res.status, 302);
  await fetch(res.headers.get('location'));
  const target = new URL(await listener.hit, listener.redirectUri);
  listener.close();
  assert.equal(target.pathname, '/');
  assert.equal(target.searchParams.get('state'), 'st-1');
  const code = target.searchParams.get('code');
  assert.ok(code);

  const base = { client_id: clientId, client_secret: clientSecret, code, grant_type: 'authorization_code', redirect_uri: listener.redirectUri };
  const wrong = await token({ ...base, code_verifier: pkce().verifier });
  assert.equal((await wrong.json()).error, 'invalid_grant');
  const ok = await token({ ...base, code_verifier: verifier });
  const body = await ok.json();
  assert.equal(ok.status, 200);
  assert.equal(payloadOf(body.id_token).email, 'G.Person@example.com');
  const again = await token({ ...base, code_verifier: verifier });
  assert.equal((await again.json()).error, 'invalid_grant');

  const sb = supabaseFor(s);
  const signed = await sb.auth.signInWithIdToken({ provider: 'google', token: body.id_token });
  assert.equal(signed.error, null);
  assert.equal(signed.data.user.email, 'g.person@example.com');
  assert.deepEqual(signed.data.user.app_metadata.providers, ['google']);
  const profile = await sb.from('users').select('id').eq('id', signed.data.user.id).single();
  assert.equal(profile.error, null);

  // One character of the signature changed, well before its end: the last character of a Base64 signature
  // carries padding bits, and changing it alone may leave the signature as it was.
  const at = body.id_token.length - 10;
  const other = body.id_token[at] === 'A' ? 'B' : 'A';
  const forgedToken = body.id_token.slice(0, at) + other + body.id_token.slice(at + 1);
  const forged = await supabaseFor(s).auth.signInWithIdToken({ provider: 'google', token: forgedToken });
  assert.ok(forged.error);
});

test('refused consent comes back as error=access_denied with the state', async () => {
  await s.control('POST', '/google', { deny: true });
  const res = await authorise({ client_id: s.config.google.clientId, redirect_uri: 'http://127.0.0.1:19847', response_type: 'code', state: 'x' });
  const loc = new URL(res.headers.get('location'));
  assert.equal(`${loc.origin}${loc.pathname}`, 'http://127.0.0.1:19847/');
  assert.equal(loc.searchParams.get('error'), 'access_denied');
  assert.equal(loc.searchParams.get('state'), 'x');
});

test('unknown client or foreign redirect address is refused at the authorisation page', async () => {
  const cases = [
    [{ client_id: 'other', redirect_uri: 'http://127.0.0.1:19847', response_type: 'code' }, 401],
    [{ client_id: s.config.google.clientId, redirect_uri: 'https://evil.example/cb', response_type: 'code' }, 400],
  ];
  for (const [params, status] of cases) assert.equal((await authorise(params)).status, status);
  const badSecret = await token({ client_id: s.config.google.clientId, client_secret: 'nope', code: 'x', grant_type: 'authorization_code' });
  assert.equal(badSecret.status, 401);
});

test('backend-driven flow: authorize, fake Google, callback, deep link with a code, PKCE exchange', async () => {
  await s.control('POST', '/users', { email: 'linked@example.com', password: 'password1' });
  await s.control('POST', '/google', { account: { email: 'linked@example.com' } });
  const sb = supabaseFor(s);
  const { data, error } = await sb.auth.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: 'talvenor://auth/callback', skipBrowserRedirect: true, queryParams: { access_type: 'offline', prompt: 'select_account' } },
  });
  assert.equal(error, null);
  let next = data.url;
  for (let i = 0; i < 5 && !next.startsWith('talvenor:'); i++) {
    const res = await fetch(next, { redirect: 'manual' });
    assert.equal(res.status, 302, next);
    next = res.headers.get('location');
  }
  const link = new URL(next);
  assert.equal(`${link.protocol}//${link.host}${link.pathname}`, 'talvenor://auth/callback');
  const { data: ex, error: exError } = await sb.auth.exchangeCodeForSession(link.searchParams.get('code'));
  assert.equal(exError, null);
  assert.equal(ex.user.email, 'linked@example.com');
  assert.deepEqual(ex.user.app_metadata.providers.sort(), ['email', 'google']);
});
