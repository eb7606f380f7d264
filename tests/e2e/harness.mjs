// Drives the real program through WebKitWebDriver. Runs inside the private test desktop (DISPLAY, a
// session bus and private XDG folders are set by scripts/test).
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { remote } from "webdriverio";

export const root = resolve(import.meta.dirname, "../..");
export const binary = process.env.TALVENOR_BINARY ?? join(root, "build", "talvenor");

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

/**
 * Starts the app under WebDriver with a fresh data folder (or `home`, to start again on the data of
 * an earlier run). Returns { browser, stop, env, log }.
 * `log()` gives what the program printed so far (stdout + stderr); `onOutput(chunk)`, if given, is called
 * with each piece of output as it arrives (for timing log lines).
 */
export async function startApp({ env = {}, args = [], home = mkdtempSync(join(tmpdir(), "talvenor-e2e-")), onOutput } = {}) {
  const port = await freePort();
  const appEnv = {
    ...process.env,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    ...env,
  };
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env: appEnv, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const take = (d) => {
    output += d;
    onOutput?.(String(d));
  };
  driver.stdout.on("data", take);
  driver.stderr.on("data", take);
  await waitForPort(port, 10000);
  const browser = await remote({
    hostname: "127.0.0.1",
    port,
    logLevel: "error",
    connectionRetryCount: 0,
    capabilities: {
      browserName: "Talvenor",
      "wdio:enforceWebDriverClassic": true,
      "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
    },
  });
  const stop = async () => {
    try {
      await browser.deleteSession();
    } catch {}
    driver.kill("SIGTERM");
    await new Promise((r) => (driver.exitCode !== null ? r() : driver.once("exit", r)));
  };
  return { browser, stop, env: appEnv, home, log: () => output };
}

/** Invokes a native command from the page; resolves { ok } or { err }. */
export async function invoke(browser, cmd, args = {}) {
  return browser.executeAsync(
    (cmd, args, done) => {
      const wait = () => {
        if (!window.__TALVENOR__) return setTimeout(wait, 50);
        window.__TALVENOR__.invoke(cmd, args).then(
          (ok) => done({ ok: ok === undefined ? null : ok }),
          (err) => done({ err: String(err) }),
        );
      };
      wait();
    },
    cmd,
    args,
  );
}

/** Waits until the page of the current window has rendered its app root. */
export async function waitForPage(browser, timeout = 20000) {
  await browser.waitUntil(
    () => browser.execute(() => !!window.__TALVENOR__ && (document.getElementById("root")?.childElementCount ?? 0) > 0),
    { timeout, timeoutMsg: "the page did not render" },
  );
}
