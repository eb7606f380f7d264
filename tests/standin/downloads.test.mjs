// The connectivity endpoint and the update downloads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { standinForFile } from './harness.mjs';

const s = standinForFile();

const data = Buffer.alloc(200 * 1024, 7);

test('the no-content endpoint answers 204 with a date', async () => {
  const res = await fetch(`${s.url}/generate_204`);
  assert.equal(res.status, 204);
  assert.ok(!Number.isNaN(Date.parse(res.headers.get('date'))));
});

test('downloads with and without a length, slowly, and one that stalls', async () => {
  for (const mode of ['length', 'nolength', 'slow']) {
    await s.control('POST', '/downloads', { name: `f-${mode}`, base64: data.toString('base64'), mode, intervalMs: 10 });
    const res = await fetch(`${s.url}/dl/f-${mode}`);
    assert.equal(res.headers.get('content-length'), mode === 'nolength' ? null : String(data.length), mode);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(data), mode);
  }
  await s.control('POST', '/downloads', { name: 'f-stall', base64: data.toString('base64'), mode: 'stall' });
  const ac = new AbortController();
  const res = await fetch(`${s.url}/dl/f-stall`, { signal: ac.signal });
  const reader = res.body.getReader();
  let got = 0;
  const timer = setTimeout(() => ac.abort(), 300);
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      got += value.length;
    }
  } catch {
    /* aborted while stalled */
  }
  clearTimeout(timer);
  assert.equal(got, data.length / 2);
  assert.equal((await fetch(`${s.url}/dl/missing`)).status, 404);
  await assert.rejects(s.control('POST', '/downloads', { name: '../x', base64: '' }), /400/);
});
