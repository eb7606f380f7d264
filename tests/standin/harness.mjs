// Starts the stand-in as a child process for a test and gives a small client for its control
// API. Used by the stand-in's own tests and by the front end's tests.
//   const s = await startStandin();  s.url, s.anonKey, await s.control('GET', '/mail'), await s.stop()
// or, for a node:test file that shares one stand-in among its tests:
//   const s = standinForFile();
import { spawn } from 'node:child_process';
import { before, after, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs');

export async function startStandin({ host = 'localhost', env = {}, args = [] } = {}) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
    if (process.env.STANDIN_VERBOSE) process.stderr.write(d);
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`stand-in did not start:\n${stderr}`)), 10_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /STANDIN_PORT=(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`stand-in exited with ${code}:\n${stderr}`));
    });
  });
  const url = `http://${host}:${port}`;
  const control = async (method, p, body) => {
    const res = await fetch(`${url}/__control${p}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const value = text ? JSON.parse(text) : null;
    if (!res.ok && res.status !== 404) throw new Error(`control ${method} ${p}: ${res.status} ${text}`);
    return value;
  };
  const config = await control('GET', '/config');
  return {
    port,
    url,
    anonKey: config.anonKey,
    serviceKey: config.serviceKey,
    config,
    control,
    // The newest code mailed to the address (type "signup" or "recovery"), waiting briefly.
    async latestCode(email, type) {
      for (let i = 0; i < 50; i++) {
        const q = new URLSearchParams({ email, ...(type ? { type } : {}) });
        const m = await control('GET', `/mail/latest?${q}`);
        if (m && m.code) return m.code;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`no code mailed to ${email}`);
    },
    async requests(filter = {}) {
      return (await control('GET', `/requests?${new URLSearchParams(filter)}`)).requests;
    },
    get stderr() {
      return stderr;
    },
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      });
    },
  };
}

// One stand-in shared by the tests of a node:test file: started on a free loopback port (with
// startStandin's options) before the first test, its state reset before each test (unless
// `resetEachTest` is false: the tests then build on each other's records), stopped after the last
// one; `beforeStop` runs first (e.g. closing the file's backend clients or stopping a program that
// uses it). The handle answers as startStandin's does from the first test on. (node:test may run a
// file's top-level before hooks side by side: another one must not use the stand-in.)
export function standinForFile({ beforeStop, resetEachTest = true, ...options } = {}) {
  let handle;
  before(async () => {
    handle = await startStandin(options);
  });
  after(async () => {
    await beforeStop?.();
    await handle?.stop();
  });
  if (resetEachTest) beforeEach(() => handle.control('POST', '/reset'));
  return new Proxy(
    {},
    {
      get(_, key) {
        if (!handle) throw new Error('the stand-in is not started yet (use it inside a test or hook)');
        return handle[key];
      },
    },
  );
}
