// Drives the real program through WebKitWebDriver. Runs inside the private test desktop (DISPLAY, a
// session bus and private XDG folders are set by scripts/test).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:net";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { remote } from "webdriverio";

export const root = resolve(import.meta.dirname, "../..");
export const binary = process.env.TALVENOR_BINARY ?? resolve(root, process.env.TALVENOR_BUILD_DIR ?? "build", "talvenor");

// What the test file started and has not stopped yet: programs (their stop functions) and helper processes
// (windows, speech feeds). Under the test runner they are all ended once the file's tests are over, also
// when a test timed out before its own clean-up: nothing of one file stays on the desktop for the next.
const leftovers = { stops: new Set(), children: new Set() };

/** Ends `child` with the test file at the latest; returns it. */
export function ownProcess(child) {
  leftovers.children.add(child);
  child.once("exit", () => leftovers.children.delete(child));
  return child;
}

async function endLeftovers() {
  for (const stop of [...leftovers.stops]) await stop();
  for (const child of leftovers.children) {
    try {
      child.kill("SIGKILL");
    } catch {}
  }
}
if (process.env.NODE_TEST_CONTEXT) (await import("node:test")).after(endLeftovers);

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
 * with each piece of output as it arrives (for timing log lines). `program` runs another build of the
 * program than the one under test.
 */
export async function startApp({ env = {}, args = [], home = mkdtempSync(join(tmpdir(), "talvenor-e2e-")), onOutput, program = binary } = {}) {
  const port = await freePort();
  const appEnv = {
    ...process.env,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    // The realtime route (the product's default) stays off unless a test turns it on.
    TALVENOR_EPHEMERAL_RT: "off",
    ...env,
  };
  const driver = ownProcess(spawn("WebKitWebDriver", [`--port=${port}`], { env: appEnv, stdio: ["ignore", "pipe", "pipe"] }));
  const ended = new Promise((r) => driver.once("exit", r));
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
      "webkitgtk:browserOptions": { binary: program, args: ["--automation", ...args] },
    },
  });
  let stopping = null;
  // May be called more than once (a test's own clean-up and the file's end): the later calls wait for the first.
  const stop = () => {
    leftovers.stops.delete(stop);
    stopping ??= (async () => {
      try {
        await browser.deleteSession();
      } catch {}
      driver.kill("SIGTERM");
      await ended;
    })();
    return stopping;
  };
  leftovers.stops.add(stop);
  started.set(browser, { env: appEnv });
  return { browser, stop, env: appEnv, home, log: () => output };
}

// The environment each started program got, by its browser, so that signing in can reach its data folder.
const started = new WeakMap();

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

// ---- shared by the tests: waiting, the desktop, the test microphone, signing in -------------------------

/** True inside the private test desktop (X server, session bus, PulseAudio with the test microphone). */
export const haveDesktop = Boolean(process.env.TEST_DESKTOP_DIR && process.env.PULSE_SERVER);
// Under CI a missing test desktop fails the end-to-end tests instead of skipping them unseen.
if (process.env.CI === "true" && !haveDesktop) throw new Error("the end-to-end tests need the private test desktop (CI=true)");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Calls `fn` (may be async) every `every` ms until it gives a truthy value, which it returns; throws after `ms`. */
export async function until(fn, ms, what, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

/** Runs xdotool on the test desktop's X server; returns its output. */
export const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" });

/**
 * The first window whose name matches `pattern`. xdotool ends a search with a fatal X error when a window goes
 * away while it walks the tree, so a failed search is tried again.
 */
export async function findWindow(pattern, { visible = false, ms = 20000 } = {}) {
  let id = "";
  await until(() => {
    try {
      id = execFileSync("xdotool", ["search", ...(visible ? ["--onlyvisible"] : []), "--name", pattern], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] })
        .split("\n")[0].trim();
    } catch {
      id = "";
    }
    return id !== "";
  }, ms, `a window named ${pattern}`, 200);
  return id;
}

/** Speech (espeak-ng) into the test microphone at its natural pace; resolves when it has all been taken. */
export function say(text) {
  const lib = join(root, "tools/test-desktop.sh");
  const child = ownProcess(spawn("bash", ["-c", `source "${lib}"; test_desktop_mic_say --realtime "$1" && test_desktop_mic_wait 30`, "say", text], {
    stdio: ["ignore", "inherit", "inherit"],
  }));
  return new Promise((ok) => child.once("exit", ok));
}

/**
 * Holds the chord `keys` (xdotool notation, e.g. "ctrl+d") for `ms` while `words` go into the test
 * microphone; lets go of it, then waits until the words have all been taken.
 */
export async function holdChordWithSpeech(keys, words, ms) {
  xdotool("keydown", keys);
  const fed = say(words);
  await sleep(ms);
  xdotool("keyup", keys);
  await fed;
}

/** The window the window manager calls active (its _NET_ACTIVE_WINDOW), decimal; "" when none or unknown. */
export function activeWindow() {
  try {
    const m = /window id # (0x[0-9a-f]+)/i.exec(execFileSync("xprop", ["-root", "_NET_ACTIVE_WINDOW"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }));
    return m ? String(parseInt(m[1], 16)) : "";
  } catch {
    return "";
  }
}

/**
 * Activates the X window `xid` (decimal) until it has the keyboard focus. With `managed`, also until the
 * window manager calls it its active window: the window manager's own key bindings (Alt+F4) act on that
 * window, whatever has the X focus.
 */
export async function focusWindow(xid, { managed = false } = {}) {
  await until(
    () => {
      try {
        xdotool("windowactivate", xid);
        xdotool("windowfocus", xid);
      } catch {}
      try {
        return xdotool("getwindowfocus").trim() === xid && (!managed || activeWindow() === xid);
      } catch {
        return false;
      }
    },
    10000,
    managed ? "the target window to have the keyboard focus and be the window manager's active window" : "the target window to have the keyboard focus",
    150,
  );
}

/**
 * The small GTK window that writes what it receives to a file: { child, xid, typed() }. With `mapMs`, it
 * fails when the window has not mapped by then. With `accessible`, the window is on the accessibility bus
 * (the program can then tell whether its focused element takes text); with `focusButton`, a button of the
 * window has the keyboard focus instead of its text view; with `windowClass` (e.g. "discord"), the window's
 * class names that application.
 */
export async function startTypingTarget({ mapMs, accessible = false, focusButton = false, windowClass } = {}) {
  const out = join(mkdtempSync(join(tmpdir(), "talvenor-target-")), "typed.txt");
  const env = { ...process.env };
  if (accessible) delete env.NO_AT_BRIDGE;
  else env.NO_AT_BRIDGE = "1";
  const args = [join(root, "tests/desktop/voice_turn/typing_target.py"), out];
  if (focusButton) args.push("--button");
  if (windowClass) args.push("--class", windowClass);
  const child = ownProcess(spawn("/usr/bin/python3", args, {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  }));
  const xid = await new Promise((ok, fail) => {
    let buf = "";
    const timer = mapMs && setTimeout(() => fail(new Error("the target window did not map")), mapMs);
    child.stdout.on("data", (d) => {
      buf += d;
      const m = /window (0x[0-9a-f]+)/.exec(buf);
      if (m) {
        clearTimeout(timer);
        ok(String(parseInt(m[1], 16)));
      }
    });
    child.once("exit", () => fail(new Error("the target window ended")));
  });
  const typed = () => {
    try {
      return existsSync(out) ? readFileSync(out, "utf8") : "";
    } catch {
      return "";
    }
  };
  return { child, xid, typed };
}

/**
 * The tray host stand-in (a StatusNotifierWatcher on the session bus) that can click the program's tray
 * menu as a user would: { ready(), registered(), click(label), stop() }.
 */
export function startTrayHost() {
  const child = ownProcess(spawn("/usr/bin/python3", [join(root, "tests/dbus/sni_watcher.py")], { stdio: ["pipe", "pipe", "inherit"] }));
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  return {
    ready: () => until(() => out.includes('"ready"'), 10000, "the tray host stand-in"),
    registered: () => out.includes('"registered"'),
    click: (label) => child.stdin.write(`click ${label}\n`),
    stop: () => child.kill(),
  };
}

/**
 * Opens the program's overlay page in the driver (its new window is the overlay): { main, overlay,
 * inOverlay(fn, ...args) }, where inOverlay runs `fn` in the overlay page and switches back to the main one.
 */
export async function overlayWindow(browser) {
  const main = await browser.getWindowHandle();
  const overlay = (await browser.createWindow("window")).handle;
  const inOverlay = async (fn, ...args) => {
    await browser.switchToWindow(overlay);
    try {
      return await browser.execute(fn, ...args);
    } finally {
      await browser.switchToWindow(main);
    }
  };
  return { main, overlay, inOverlay };
}

/** Records the named events the page receives as { name, payload } in window[into]. */
export async function recordEvents(browser, names, into = "__recorded") {
  await browser.execute(
    (names, into) => {
      window[into] = [];
      for (const n of names) window.__TALVENOR__.listen(n, (e) => window[into].push({ name: n, payload: e.payload }));
    },
    names,
    into,
  );
}

/** Writes the tail of what the program printed to standard error (for a failing test). */
export function reportOutput(app, chars = 5000) {
  if (app) process.stderr.write(`--- the program's output ---\n${app.log().slice(-chars)}\n`);
}

/** How many of the program's output lines are exactly `line` (trimmed). */
export const logLines = (app, line) => app.log().split("\n").filter((l) => l.trim() === line).length;

/**
 * The environment that points the program at the stand-in backend and its realtime speech API. The
 * realtime route is off unless `extra` turns it on (TALVENOR_EPHEMERAL_RT: "on"). The connectivity check
 * asks the stand-in's no-content endpoint instead of public ones.
 */
export const standinEnv = (standin, extra = {}) => ({
  SUPABASE_URL: standin.url,
  SUPABASE_ANON_KEY: standin.anonKey,
  TALVENOR_REALTIME_URL: standin.url,
  TALVENOR_EPHEMERAL_RT: "off",
  TALVENOR_PROBE_URLS: `${standin.url}/generate_204`,
  ...extra,
});

/** Waits until the page's text includes `text`; on a time-out the error tells what the page shows. */
export async function waitText(browser, text, ms = 30000) {
  try {
    await until(async () => (await browser.execute(() => document.body.innerText)).includes(text), ms, "", 150);
  } catch {
    const seen = await browser.execute(() => `${document.documentElement.className} | ${location.href} | ${document.body.innerText}`);
    throw new Error(`timed out waiting for "${text}" on the page; it shows: ${seen.slice(0, 600)}`);
  }
}

/**
 * Types `text` into the focused element as a person does: each key pressed and let go before the next.
 * (`browser.keys` presses its whole list down before letting any go, as for a chord: a key that comes
 * again while it is still held makes no new key press, so "996629" would arrive as "9629".)
 */
export async function typeText(browser, text) {
  for (const key of text) await browser.keys(key);
}

export async function clickButton(browser, name) {
  const el = await browser.$(`button=${name}`);
  await el.waitForClickable({ timeout: 15000 });
  await el.click();
}

/** Clicks `el` once it can be clicked. */
export async function click(el) {
  await el.waitForClickable({ timeout: 15000 });
  await el.click();
}

/**
 * Records a chord in a hotkey dialog as a person does: clicks `edit` (the element, or its promise) to
 * open the dialog titled `dialogTitle`, runs `focus` (it gives the main window the X keyboard focus, so
 * that xdotool's keys reach the page; by default the visible window named Talvenor), presses Record,
 * holds `keys` (xdotool notation, e.g. "ctrl+d") and waits until the dialog's two boxes show `shown`.
 * Returns the dialog, Confirm not yet pressed. On a time-out the error tells what the boxes show, and
 * what `explain()` adds.
 */
export async function recordChordWithKeys(browser, { edit, dialogTitle, keys, shown, focus, explain }) {
  await click(await edit);
  const dialog = await browser.$(`//div[@role="dialog"][@aria-label="${dialogTitle}"]`);
  await dialog.waitForDisplayed({ timeout: 10000 });
  if (focus) await focus();
  else await focusWindow(await findWindow("^Talvenor$", { visible: true }));
  await click(await dialog.$('[aria-label="Record hotkey"]'));
  await until(async () => (await (await dialog.$('[aria-label="Record hotkey"]')).getAttribute("aria-pressed")) === "true", 5000, "recording");
  xdotool("keydown", keys);
  await sleep(300);
  xdotool("keyup", keys);
  const boxes = async () => [await (await dialog.$("[data-testid=first-key]")).getText(), await (await dialog.$("[data-testid=second-key]")).getText()];
  try {
    await until(async () => JSON.stringify(await boxes()) === JSON.stringify(shown), 5000, `the keys ${shown.join(" + ")}`);
  } catch (e) {
    const seen = await boxes().then(JSON.stringify, () => "nothing readable");
    throw new Error(`${e.message}; the dialog shows ${seen}${explain ? `; ${await explain()}` : ""}`);
  }
  return dialog;
}

/** The text field whose label starts with `label` (labels name their field with `for`). */
export const fieldXPath = (label) => `//input[@id=//label[starts-with(normalize-space(.), "${label}")]/@for]`;

/**
 * The signed-in account's e-mail as the general settings page shows it (waits for the home page first).
 * With `tutorial`, the first-run walkthrough is expected over the application instead: it waits for it
 * and reads the e-mail from the settings page beneath it.
 */
export async function accountEmail(browser, email, timeout = 30000, { tutorial = false } = {}) {
  if (tutorial) await tutorialShown(browser, timeout);
  else await (await browser.$("[data-testid=home-dashboard]")).waitForDisplayed({ timeout });
  await browser.execute(() => {
    location.hash = "#/settings/general";
  });
  const el = await browser.$(`//*[normalize-space(text())="${email}"]`);
  let text;
  if (tutorial) {
    await el.waitForExist({ timeout: 15000 });
    text = await browser.execute((e) => e.textContent.trim(), el);
  } else {
    await el.waitForDisplayed({ timeout: 15000 });
    text = await el.getText();
  }
  await browser.execute(() => {
    location.hash = "#/";
  });
  return text;
}

/** Waits until the first-run walkthrough is on screen; returns its step. */
export async function tutorialShown(browser, timeout = 30000) {
  const el = await browser.$(".tutorial-overlay");
  await el.waitForDisplayed({ timeout });
  return el.getAttribute("data-step");
}

/**
 * Leaves the user's records as the walkthrough's finale does (settings.json and the stand-in's cloud
 * copy say it is finished), for a test that must get past the walkthrough without walking it. Run it
 * while the program is stopped; its next start opens on the home page.
 */
export async function finishTutorial(env, standin, userId) {
  const file = userSettingsPath(env, userId);
  const local = JSON.parse(readFileSync(file, "utf8"));
  writeFileSync(`${file}.tmp`, JSON.stringify({ ...local, tutorialCompleted: true, tutorialStep: "finale" }));
  renameSync(`${file}.tmp`, file);
  const { rows } = await standin.control("GET", `/tables/user_data?user_id=eq.${userId}`);
  if (!rows[0]?.bucket?.settings) return;
  const bucket = { ...rows[0].bucket, settings: { ...rows[0].bucket.settings, tutorialCompleted: true, tutorialStep: "finale" } };
  await standin.control("POST", "/tables/user_data", { rows: [{ ...rows[0], bucket }] });
}

/** Logs out from the general settings page, as a person does. */
export async function logOut(browser) {
  await browser.execute(() => {
    location.hash = "#/settings/general";
  });
  await clickButton(browser, "Log out");
  await clickButton(browser, "Yes, log out");
}

/** The user's settings file in the program's data folder (the id kept to letters, digits and "-"). */
export const userSettingsPath = (env, userId) =>
  join(env.XDG_DATA_HOME, "Talvenor", "users", String(userId).replace(/[^A-Za-z0-9-]/g, ""), "settings.json");

/**
 * The settings of a user who has finished the first-run walkthrough, as the program would have written
 * them on a first run (start-up and tray on, the first microphone) once the walkthrough was done.
 */
export const finishedTutorialSettings = (micDeviceId = null) => ({
  launchOnStartup: true,
  minimizeToTray: true,
  micDeviceId,
  tutorialCompleted: true,
  tutorialStep: "finale",
});

/**
 * Gives the stand-in user `email` a finished walkthrough in the program started with `browser`: writes
 * that record as the user's settings.json unless the user already has one. Tests that are not about the
 * walkthrough sign in past it this way.
 */
async function skipTutorial(browser, email) {
  const env = started.get(browser)?.env;
  if (!env?.SUPABASE_URL || !env.XDG_DATA_HOME) return;
  const res = await fetch(`${env.SUPABASE_URL}/__control/users`);
  const user = res.ok ? (await res.json()).users?.find((u) => u.email === email) : null;
  if (!user) return;
  const file = userSettingsPath(env, user.id);
  if (existsSync(file)) return;
  const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
  mkdirSync(join(file, ".."), { recursive: true });
  writeFileSync(`${file}.tmp`, JSON.stringify(finishedTutorialSettings(devices[0]?.id ?? null)));
  renameSync(`${file}.tmp`, file);
}

/**
 * Signs in on the sign-in page with e-mail and password and waits for the application shell. The user
 * gets a finished walkthrough first (see skipTutorial) unless `firstRun` is set: then the walkthrough
 * is what it waits for.
 */
export async function signIn(browser, { email, password, firstRun = false }) {
  await (await browser.$(fieldXPath("Email"))).waitForDisplayed({ timeout: 30000 });
  if (!firstRun) await skipTutorial(browser, email);
  // Found again: the sign-in page may have drawn itself anew meanwhile.
  const emailField = await browser.$(fieldXPath("Email"));
  await emailField.waitForDisplayed({ timeout: 30000 });
  await emailField.setValue(email);
  // The feedback card offers itself at random after sign-in; the tests open it on purpose only.
  await browser.execute(() => {
    try {
      localStorage.setItem("quor-feedback-last-shown", String(Date.now()));
    } catch {}
  });
  await (await browser.$(fieldXPath("Password"))).setValue(password);
  await clickButton(browser, "Sign in");
  await (await browser.$(firstRun ? ".tutorial-overlay" : "[data-testid=home-dashboard]")).waitForExist({ timeout: 20000 });
}

/**
 * A new user of the stand-in, signed in in a fresh program, ready for voice turns: the AI session ready,
 * the given chords set (`chords`: { dictation, assistant } as [first, second]), hold-to-record off (hold
 * the chord to record) and the test microphone streaming. `realtime` turns the realtime route on (the
 * product's default; the other tests keep it off); `env` adds to the program's environment; `program`
 * runs another build of the program. Returns { app, browser, user }.
 */
export async function signedInApp(standin, email, { chords = {}, realtime = false, onOutput, env = {}, program } = {}) {
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const app = await startApp({ env: { ...standinEnv(standin, realtime ? { TALVENOR_EPHEMERAL_RT: "on" } : {}), ...env }, onOutput, program });
  const { browser } = app;
  try {
    await signIn(browser, { email, password });
    const user = (await standin.control("GET", "/users")).users.find((u) => u.email === email);
    await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user");
    await until(() => app.log().includes("[ai_ws] \u2705 connected & ready"), 20000, "the AI session");
    // The user's settings register their chords as they settle: ours go in after that.
    await sleep(1000);
    for (const [slot, [firstKey, secondKey]] of Object.entries(chords)) {
      assert.deepEqual(await invoke(browser, `set_${slot}_hotkey`, { firstKey, secondKey }), { ok: null });
    }
    await invoke(browser, "set_hold_to_record", { enabled: false, ownerId: user.id, settingsRevision: Date.now() });
    const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
    const mic = devices.find((d) => JSON.stringify(d).includes("Test_Microphone")) ?? devices[0];
    assert.ok(mic, "an input device");
    await invoke(browser, "set_selected_input_device", { deviceId: mic.id });
    await until(() => /Input stream active/.test(app.log()), 15000, "the input stream");
    return { app, browser, user };
  } catch (e) {
    reportOutput(app);
    await app.stop();
    throw e;
  }
}

/**
 * A home folder for `startApp` whose desktop sends web addresses to a fake browser: a node script whose
 * `body` gets the address in `url` and notes each step with `note(line)` (`appendFileSync` and
 * `execFileSync` are at hand). Returns { home, visits() }: visits() gives the address and the notes so far.
 */
export function homeWithFakeBrowser(prefix, body) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const visits = join(home, "visits.txt");
  const script = join(home, "fake-browser.mjs");
  writeFileSync(
    script,
    `import { appendFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
const note = (line) => appendFileSync(${JSON.stringify(visits)}, line + "\\n");
let url = process.argv[2];
note(url);
${body}`,
  );
  mkdirSync(join(home, "data", "applications"), { recursive: true });
  mkdirSync(join(home, "config"), { recursive: true });
  writeFileSync(
    join(home, "data", "applications", "talvenor-fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${process.execPath} ${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(home, "config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=talvenor-fake-browser.desktop\nx-scheme-handler/https=talvenor-fake-browser.desktop\n",
  );
  return { home, visits: () => (existsSync(visits) ? readFileSync(visits, "utf8") : "") };
}

/** Moves the main window's page to a route; a page busy with its sign-in transition may refuse a script once. */
export async function goTo(browser, hash) {
  for (let i = 0; ; i++) {
    try {
      await browser.execute((h) => {
        window.location.hash = h;
      }, hash);
      return;
    } catch (e) {
      if (i >= 3) throw e;
      await sleep(500);
    }
  }
}

// ---- fault injection: a network between the program and the stand-in that can be cut and restored ------
export { startNetwork, networkEnv } from "./network.mjs";

// ---- breaking things as the world does (the audio server, keys pressed while the program types) ---------
export * from "./world.mjs";
