// Authentication as the backend's JavaScript client drives it, against the real stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { standinForFile } from './harness.mjs';
import { supabaseFor, payloadOf } from './testkit.mjs';
import { closeClients } from './testkit.mjs';

const s = standinForFile({ beforeStop: closeClients });

const client = () => supabaseFor(s);

test('sign-up, mailed code, verify, then a usable session with a backend token', async () => {
  const sb = client();
  const email = 'New.User@example.com';
  const up = await sb.auth.signUp({ email, password: 'correct horse 1' });
  assert.equal(up.error, null);
  assert.equal(up.data.session, null);
  assert.equal(up.data.user.email, 'new.user@example.com');
  assert.ok(up.data.user.identities.length > 0);

  const code = await s.latestCode(email, 'signup');
  assert.match(code, /^\d{6}$/);
  assert.match(s.stderr, new RegExp(`signup code ${code}`));

  const wrong = await sb.auth.verifyOtp({ email, token: code === '000000' ? '111111' : '000000', type: 'signup' });
  assert.equal(wrong.error.code, 'otp_expired');

  const { data, error } = await sb.auth.verifyOtp({ email, token: code, type: 'signup' });
  assert.equal(error, null);
  const claims = payloadOf(data.session.access_token);
  assert.equal(typeof claims.exp, 'number');
  assert.equal(typeof claims.sub, 'string');
  assert.equal(claims.sub, data.user.id);
  // The front end's backend-token test: "supabase" and the first label of the backend host.
  assert.ok(claims.iss.includes('supabase'));
  assert.ok(claims.iss.includes(new URL(s.url).hostname.split('.')[0]));

  // The profile row exists for the new account.
  const profile = await sb.from('users').select('id').eq('id', data.user.id).single();
  assert.deepEqual(profile.data, { id: data.user.id });

  const got = await sb.auth.getUser();
  assert.equal(got.data.user.email, 'new.user@example.com');
});

test('password sign-in errors: unconfirmed, wrong password, unknown address', async () => {
  const sb = client();
  await sb.auth.signUp({ email: 'pending@example.com', password: 'password1' });
  await s.control('POST', '/users', { email: 'known@example.com', password: 'password1' });
  const cases = [
    ['pending@example.com', 'password1', 'email_not_confirmed', /email not confirmed/i],
    ['known@example.com', 'wrong-password', 'invalid_credentials', /invalid login credentials/i],
    ['nobody@example.com', 'password1', 'invalid_credentials', /invalid login credentials/i],
  ];
  for (const [email, password, code, message] of cases) {
    const { error } = await sb.auth.signInWithPassword({ email, password });
    assert.equal(error.code, code, email);
    assert.match(error.message, message);
  }
  const ok = await sb.auth.signInWithPassword({ email: 'KNOWN@example.com', password: 'password1' });
  assert.equal(ok.error, null);
  assert.ok(ok.data.session.refresh_token);
});

test('sign-up with a taken address returns a user without identities and mails nothing', async () => {
  await s.control('POST', '/users', { email: 'taken@example.com', password: 'password1' });
  const { data, error } = await client().auth.signUp({ email: 'taken@example.com', password: 'password2' });
  assert.equal(error, null);
  assert.deepEqual(data.user.identities, []);
  assert.deepEqual((await s.control('GET', '/mail?email=taken@example.com')).mail, []);
});

test('resend mails a new sign-up code; the old one stops working', async () => {
  const sb = client();
  await sb.auth.signUp({ email: 'again@example.com', password: 'password1' });
  const first = await s.latestCode('again@example.com', 'signup');
  const r = await sb.auth.resend({ email: 'again@example.com', type: 'signup' });
  assert.equal(r.error, null);
  const mail = (await s.control('GET', '/mail?email=again@example.com')).mail;
  assert.equal(mail.length, 2);
  const second = mail[1].code;
  if (first !== second) {
    const old = await sb.auth.verifyOtp({ email: 'again@example.com', token: first, type: 'signup' });
    assert.ok(old.error);
  }
  const ok = await sb.auth.verifyOtp({ email: 'again@example.com', token: second, type: 'signup' });
  assert.equal(ok.error, null);
});

test('recovery: code, verify as recovery, new password, sign in with it', async () => {
  await s.control('POST', '/users', { email: 'forgot@example.com', password: 'old-password' });
  const sb = client();
  const r = await sb.auth.resetPasswordForEmail('forgot@example.com');
  assert.equal(r.error, null);
  const code = await s.latestCode('forgot@example.com', 'recovery');
  const v = await sb.auth.verifyOtp({ email: 'forgot@example.com', token: code, type: 'recovery' });
  assert.equal(v.error, null);
  const same = await sb.auth.updateUser({ password: 'old-password' });
  assert.equal(same.error.code, 'same_password');
  const u = await sb.auth.updateUser({ password: 'new-password' });
  assert.equal(u.error, null);
  const fresh = client();
  assert.equal((await fresh.auth.signInWithPassword({ email: 'forgot@example.com', password: 'old-password' })).error.code, 'invalid_credentials');
  assert.equal((await fresh.auth.signInWithPassword({ email: 'forgot@example.com', password: 'new-password' })).error, null);
});

test('refresh-token grant renews the session; global sign-out ends every session', async () => {
  await s.control('POST', '/users', { email: 'two@example.com', password: 'password1' });
  const a = client();
  const b = client();
  const sa = (await a.auth.signInWithPassword({ email: 'two@example.com', password: 'password1' })).data.session;
  const sbs = (await b.auth.signInWithPassword({ email: 'two@example.com', password: 'password1' })).data.session;
  const refreshed = await a.auth.refreshSession();
  assert.equal(refreshed.error, null);
  assert.notEqual(refreshed.data.session.refresh_token, sa.refresh_token);

  const out = await a.auth.signOut({ scope: 'global' });
  assert.equal(out.error, null);
  const logout = await s.requests({ path: '/auth/v1/logout' });
  assert.equal(logout.at(-1).query.scope, 'global');
  // The other device's session is gone too: its refresh fails and /user refuses its token.
  const res = await fetch(`${s.url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST',
    headers: { apikey: s.anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ refresh_token: sbs.refresh_token }),
  });
  assert.equal(res.status, 400);
  const user = await fetch(`${s.url}/auth/v1/user`, { headers: { apikey: s.anonKey, authorization: `Bearer ${sbs.access_token}` } });
  assert.equal(user.status, 403);
  assert.equal((await user.json()).code, 'session_not_found');
});

test('short-lived tokens: the access token expiry follows the control setting', async () => {
  await s.control('POST', '/auth', { accessTokenTtl: 5 });
  await s.control('POST', '/users', { email: 'short@example.com', password: 'password1' });
  const { data } = await client().auth.signInWithPassword({ email: 'short@example.com', password: 'password1' });
  const claims = payloadOf(data.session.access_token);
  assert.equal(claims.exp - claims.iat, 5);
  assert.equal(data.session.expires_in, 5);
});

test('captcha, when configured, is required on sign-up and sign-in', async () => {
  await s.control('POST', '/auth', { captchaToken: 'solved' });
  const sb = client();
  const no = await sb.auth.signUp({ email: 'c@example.com', password: 'password1' });
  assert.equal(no.error.code, 'captcha_failed');
  const yes = await sb.auth.signUp({ email: 'c@example.com', password: 'password1', options: { captchaToken: 'solved' } });
  assert.equal(yes.error, null);
});

test('health answers without a key; other auth paths need the project key', async () => {
  assert.equal((await fetch(`${s.url}/auth/v1/health`)).status, 200);
  const none = await fetch(`${s.url}/auth/v1/settings`);
  assert.equal(none.status, 401);
  const bad = await fetch(`${s.url}/auth/v1/settings`, { headers: { apikey: 'nope' } });
  assert.equal(bad.status, 401);
  assert.equal((await bad.json()).message, 'Invalid API key');
});
