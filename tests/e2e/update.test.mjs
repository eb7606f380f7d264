// Self-update in the real program inside the private test desktop. The program is built twice, as 1.0.0
// and 1.0.1, trusting an update key made for the run, with the release steps of scripts/release
// (tests/e2e/update/build_pair.sh: one build folder beside the main one that links the main build's
// libraries; the second build is incremental); the manifests offered are that script's too. A copy of
// 1.0.0 in a folder of its own runs against the stand-in, which offers the signed 1.0.1: the copy shows
// the update screen with its percentage, replaces its own file, carries on in the same process as 1.0.1
// and shows the release notes once; a dictation that the backend refuses for an outdated version leads to
// the same. Every failure leaves a working 1.0.0: a tampered file, the same version, going offline in the
// middle of the download, and closing the main window while the update prepares or downloads. Update
// events are followed through the program's event log (TALVENOR_EVENT_LOG), which outlives the restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import {
  root,
  startApp,
  signIn,
  signedInApp,
  standinEnv,
  until,
  sleep,
  haveDesktop,
  reportOutput,
  waitText,
  clickButton,
  fieldXPath,
  xdotool,
  say,
  findWindow,
  focusWindow,
} from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

const skip = !haveDesktop && "needs the private test desktop (X server, session bus, PulseAudio)";
const release = join(root, "scripts/release");
const NOTES = "## What is new\n\n- **Faster** start-up\n- Steadier dictation";

let standin;
let pair; // the folder with talvenor-1.0.0, talvenor-1.0.1 and its signature
before(
  async () => {
    if (skip) return;
    pair = mkdtempSync(join(tmpdir(), "talvenor-update-pair-"));
    const mainBuild = resolve(root, process.env.TALVENOR_BUILD_DIR ?? "build");
    const started = Date.now();
    execFileSync("bash", [join(root, "tests/e2e/update/build_pair.sh"), mainBuild, `${mainBuild}-update`, pair], { stdio: ["ignore", "ignore", "inherit"] });
    const times = readFileSync(join(pair, "times.txt"), "utf8").trim().replace(/\n/g, ", ");
    process.stderr.write(`[update test] both builds took ${((Date.now() - started) / 1000).toFixed(1)} s (${times})\n`);
    standin = await startStandin();
  },
  { timeout: 900000 },
);
const scratch = []; // folders of program copies, removed at the end
after(async () => {
  await standin?.stop();
  for (const d of [pair, ...scratch]) if (d) rmSync(d, { recursive: true, force: true });
});

const build = (v) => join(pair, `talvenor-${v}`);

/** A copy of 1.0.0 alone in a fresh folder (the updater writes beside it). */
function installCopy() {
  const dir = mkdtempSync(join(tmpdir(), "talvenor-installed-"));
  scratch.push(dir);
  const program = join(dir, "talvenor");
  copyFileSync(build("1.0.0"), program);
  chmodSync(program, 0o755);
  return { dir, program };
}

const sameBytes = (a, b) => readFileSync(a).equals(readFileSync(b));

/**
 * The stand-in offers `version`: the file `file` served at /dl/<name> in `mode` (with `intervalMs` between
 * 64 KiB pieces when slow), signed by `signature` (the .minisig text).
 */
async function offer({ version = "1.0.1", file = build("1.0.1"), signature = readFileSync(`${build("1.0.1")}.minisig`, "utf8"), mode = "length", intervalMs, name = `talvenor-${Date.now()}` } = {}) {
  const dl = await standin.control("POST", "/downloads", { name, path: file, mode, ...(intervalMs ? { intervalMs } : {}) });
  const folder = mkdtempSync(join(tmpdir(), "talvenor-offer-"));
  scratch.push(folder);
  writeFileSync(join(folder, "program.minisig"), signature);
  writeFileSync(join(folder, "notes.md"), NOTES);
  const manifest = JSON.parse(
    execFileSync(release, ["manifest", version, dl.url, join(folder, "program.minisig"), join(folder, "notes.md")], { encoding: "utf8" }),
  );
  await standin.control("POST", "/release", { manifest });
  return dl;
}

/** The program's processes started from `program` (its first argument names it). */
function processesOf(program) {
  const pids = [];
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0")[0] === program) pids.push(Number(p));
    } catch {}
  }
  return pids;
}

const alive = (pid) => {
  try {
    return !readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return false;
  }
};

/** The update events the program logged: [{ name, payload }]. */
function events(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => {
      const at = l.indexOf(" ");
      return { name: l.slice(0, at), payload: JSON.parse(l.slice(at + 1)) };
    });
}

/** Runs `program` as a person starts it (no WebDriver) on the data of `home`. */
function runProgram(program, home, env = {}) {
  const eventLog = join(home, "events.log");
  const child = spawn(program, [], {
    env: {
      ...process.env,
      XDG_DATA_HOME: join(home, "data"),
      XDG_STATE_HOME: join(home, "state"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      TALVENOR_EVENT_LOG: eventLog,
      ...standinEnv(standin),
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((ok) => child.once("exit", (code, signal) => ok({ code, signal })));
  return {
    child,
    exited,
    log: () => output,
    events: () => events(eventLog),
    running: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(t);
    },
  };
}

/**
 * `program` started under WebDriver (to read its page), with the interface of `runProgram`: the output,
 * the logged update events, whether it still runs, and stop.
 */
async function startWatched(program, home) {
  const eventLog = join(home, "events.log");
  const app = await startApp({ program, home, env: { ...standinEnv(standin), TALVENOR_EVENT_LOG: eventLog } });
  return {
    browser: app.browser,
    log: app.log,
    events: () => events(eventLog),
    running: () => processesOf(program).length > 0,
    async stop() {
      await app.stop();
      for (const p of processesOf(program)) process.kill(p, "SIGTERM");
      await until(() => processesOf(program).length === 0, 15000, "the program to end");
    },
  };
}

/**
 * A fresh copy of 1.0.0 on a fresh home, run as a person starts it once the stand-in offers `what` (see
 * offer); `watched`: started under the driver instead, so that its page can be read (see startWatched).
 */
async function runOffered(what, { watched = false } = {}) {
  const { dir, program } = installCopy();
  const home = mkdtempSync(join(tmpdir(), "talvenor-e2e-"));
  await offer(what);
  return { dir, program, home, run: watched ? await startWatched(program, home) : runProgram(program, home) };
}

/** The test notification daemon on the desktop's session bus: { shown(), stop() }. */
async function startNotificationDaemon() {
  const child = spawn("/usr/bin/python3", [join(root, "tests/dbus/fake_notifyd.py")], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  await until(() => out.includes('"ready"'), 10000, "the notification daemon");
  return {
    shown: () => out.split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "notify"),
    stop: () => child.kill("SIGTERM"),
  };
}

const dataFile = (home, name) => join(home, "data", "Talvenor", name);
const readJson = (file) => JSON.parse(readFileSync(file, "utf8"));
const completed = (run) => run.events().find((e) => e.name === "startup-update-complete");
const onlyTheProgram = (dir) => assert.deepEqual(readdirSync(dir), ["talvenor"], "no partial download is left beside the program");

/**
 * Starts `program` under the driver on the data of `home` and runs `body(app)`, reporting the program's
 * output if it fails; then stops it and waits until no process of `program` is left (`what` names that).
 */
async function withProgram(program, home, env, what, body) {
  const app = await startApp({ program, home, env });
  try {
    return await body(app);
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    await app.stop();
    for (const p of processesOf(program)) process.kill(p, "SIGTERM");
    await until(() => processesOf(program).length === 0, 15000, what);
  }
}

test("a signed-in 1.0.0 offered 1.0.1 shows its progress, replaces itself, goes on as 1.0.1 and shows the release notes once", { skip, timeout: 240000 }, async () => {
  const { dir, program } = installCopy();
  const home = mkdtempSync(join(tmpdir(), "talvenor-e2e-"));
  const email = "updating.user@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  await standin.control("POST", "/release", { manifest: null });

  // Signed in first, with nothing offered.
  await withProgram(program, home, standinEnv(standin), "the first run to end", (app) => signIn(app.browser, { email, password }));

  // The stand-in now offers 1.0.1, slowly enough to watch the screen (about 8 MB in 64 KiB pieces).
  await offer({ mode: "slow", intervalMs: 40 });
  const eventLog = join(home, "events.log");
  await withProgram(program, home, { ...standinEnv(standin), TALVENOR_EVENT_LOG: eventLog }, "the updated program to end", async (app) => {
    await until(() => processesOf(program)[0], 15000, "the program's process");
    const pid = processesOf(program)[0];
    await waitText(app.browser, "Updating to v1.0.1", 30000);
    const percent = await until(async () => {
      const text = await app.browser.execute(() => document.body.innerText).catch(() => "");
      const m = /(\d+)%/.exec(text);
      return m && Number(m[1]) > 0 && Number(m[1]) < 100 ? Number(m[1]) : null;
    }, 30000, "a percentage between 0 and 100 on the update screen");
    assert.ok(percent > 0 && percent < 100);

    // The same process restarts as 1.0.1 (its output keeps flowing to the driver that started it).
    await until(() => /package version 1\.0\.1/.test(app.log()), 60000, "the restarted program's version line");
    assert.ok(alive(pid), "the same process goes on");
    assert.match(readlinkSync(`/proc/${pid}/exe`), /talvenor$/, "it runs the replaced file, not the deleted old one");
    assert.match(app.log(), /\[Updater\] update available: 1\.0\.1 \(client 1\.0\.0\)/);
    assert.match(app.log(), /package version 1\.0\.0/);
    assert.ok(sameBytes(program, build("1.0.1")), "the program file is now the 1.0.1 build");
    onlyTheProgram(dir);

    const names = events(eventLog).map((e) => (e.name === "startup-update-phase" ? `phase:${e.payload.phase}` : e.name));
    const order = ["phase:checking", "phase:preparing", "pre-update-flush-required", "phase:downloading", "startup-update-progress", "phase:installing", "post-update-ack-pending"];
    let at = -1;
    for (const n of order) {
      const i = names.indexOf(n, at + 1);
      assert.ok(i > at, `event ${n} after the ones before it (got ${names.join(", ")})`);
      at = i;
    }
    const progress = events(eventLog).filter((e) => e.name === "startup-update-progress").map((e) => e.payload);
    // The record reaches the pages with its members in their fixed order.
    for (const p of progress) assert.deepEqual(Object.keys(p), ["downloaded", "total", "percent", "eta_secs", "version", "phase"]);
    assert.equal(progress.at(-1).downloaded, readFileSync(build("1.0.1")).length);
    assert.equal(progress.at(-1).total, readFileSync(build("1.0.1")).length);
    assert.equal(Math.round(progress.at(-1).percent), 100);

    // The restarted program keeps the notes for the page and the manifest, and drops the in-progress marker.
    await until(() => existsSync(dataFile(home, "release-info.json")) && readJson(dataFile(home, "release-info.json")).version === "1.0.1", 20000, "release-info.json of 1.0.1");
    const info = readJson(dataFile(home, "release-info.json"));
    assert.equal(info.notes, NOTES);
    assert.equal(info.showPostUpdateAck, true);
    assert.equal(existsSync(dataFile(home, "update-in-progress.json")), false);
    assert.equal(existsSync(dataFile(home, "update/latest.json")), true);
    assert.equal(readJson(dataFile(home, "update/latest.json")).version, "1.0.1");
  });
  await standin.control("POST", "/release", { manifest: null });

  // The updated program, started again: the notes show until they are closed, and only once.
  await withProgram(program, home, standinEnv(standin), "the program to end", async (app) => {
    await waitText(app.browser, "Welcome to the all new v1.0.1", 30000);
    await waitText(app.browser, "Steadier dictation");
    assert.equal(await app.browser.execute(() => document.querySelector("[data-testid=release-notes] strong")?.textContent), "Faster");
    await clickButton(app.browser, "×");
    await until(() => readJson(dataFile(home, "release-info.json")).showPostUpdateAck === false, 15000, "the acknowledgement");
    assert.equal(existsSync(dataFile(home, "pending-post-update.json")), false);
  });
  await withProgram(program, home, standinEnv(standin), "the program to end", async (app) => {
    await (await app.browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await sleep(3000);
    assert.equal((await app.browser.execute(() => document.body.innerText)).includes("Welcome to the all new"), false);
  });
});

/** Waits for the update run of `run` to end with "startup-update-complete"; returns its payload. */
async function outcome(run, ms = 60000) {
  try {
    return (await until(() => completed(run), ms, "the update run to end")).payload;
  } catch (e) {
    process.stderr.write(`--- the program's output ---\n${run.log().slice(-4000)}\n`);
    throw e;
  }
}

/** 1.0.1 changed in one byte in its middle (its signature no longer fits). */
function tamperedBuild() {
  const bytes = readFileSync(build("1.0.1"));
  bytes[bytes.length >> 1] ^= 0xff;
  const folder = mkdtempSync(join(tmpdir(), "talvenor-tampered-"));
  scratch.push(folder);
  const file = join(folder, "talvenor");
  writeFileSync(file, bytes);
  return file;
}

/** The .minisig text of 1.0.1 signed by a key the program does not trust (made as a release makes its own). */
function otherKeySignature() {
  const dir = mkdtempSync(join(tmpdir(), "talvenor-otherkey-"));
  scratch.push(dir);
  copyFileSync(build("1.0.1"), join(dir, "talvenor"));
  execFileSync(release, ["key", dir, "--no-password"], { stdio: "ignore" });
  execFileSync(release, ["sign", "1.0.1", join(dir, "update-key.sec"), join(dir, "talvenor")], { stdio: "ignore" });
  return readFileSync(join(dir, "talvenor.minisig"), "utf8");
}

test("an offer that must not install leaves 1.0.0 running unchanged, with the reason", { skip, timeout: 240000 }, async () => {
  // The refused downloads run under WebDriver, so the page is read too: the update screen lets go and the
  // sign-in page takes input.
  const cases = [
    { name: "a tampered file", offer: () => ({ file: tamperedBuild() }), status: "error", message: /signature/i },
    { name: "a signature of another key", offer: () => ({ signature: otherKeySignature() }), status: "error", message: /key/i },
    { name: "the same version", offer: () => ({ version: "1.0.0", file: build("1.0.0") }), status: "none" },
  ];
  for (const c of cases) {
    const { dir, program, home, run } = await runOffered(c.offer(), { watched: Boolean(c.message) });
    try {
      const done = await outcome(run);
      assert.equal(done.status, c.status, `${c.name}: ${JSON.stringify(done)}`);
      if (c.message) {
        assert.match(done.message ?? "", c.message, c.name);
        assert.match(run.log(), /\[Updater\] download\/install failed: /, c.name);
        // The update screen lets go: the flow is over and the hotkeys are back.
        await until(() => run.events().some((e) => e.name === "update-flow-active" && e.payload.active === false), 10000, `${c.name}: the end of the update flow`);
        assert.equal(existsSync(dataFile(home, "pending-post-update.json")), false, c.name);
        // On the page: no update screen, nothing held inert, and the sign-in page takes what is typed.
        await until(
          () => run.browser.execute(() => !document.querySelector(".update-blocking") && !document.querySelector("[inert]")).catch(() => false),
          20000,
          `${c.name}: the page without the update screen`,
        );
        const email = await run.browser.$(fieldXPath("Email"));
        await email.waitForDisplayed({ timeout: 30000 });
        await email.setValue("after.update@example.com");
        assert.equal(await email.getValue(), "after.update@example.com", `${c.name}: the sign-in page takes input`);
        assert.doesNotMatch(await run.browser.execute(() => document.body.innerText), /Updating to|Checking for updates/, c.name);
      }
      assert.ok(sameBytes(program, build("1.0.0")), `${c.name}: the program file is unchanged`);
      onlyTheProgram(dir);
      await sleep(1000);
      assert.ok(run.running(), `${c.name}: 1.0.0 keeps running`);
      assert.equal(run.events().some((e) => e.name === "startup-update-aborted"), false, c.name);
    } catch (e) {
      process.stderr.write(`--- ${c.name}: the program's output ---\n${run.log().slice(-4000)}\n`);
      throw e;
    } finally {
      await run.stop();
    }
  }
});

test("a download without a length reports no total, 0 % and no time left", { skip, timeout: 120000 }, async () => {
  const { program, run } = await runOffered({ mode: "nolength" });
  try {
    await until(() => /package version 1\.0\.1/.test(run.log()), 60000, "the restart as 1.0.1");
    const progress = run.events().filter((e) => e.name === "startup-update-progress").map((e) => e.payload);
    assert.ok(progress.length > 0);
    for (const p of progress) {
      assert.equal(p.total, null);
      assert.equal(p.percent, 0);
      assert.equal(p.eta_secs, null);
    }
    assert.equal(progress.at(-1).downloaded, readFileSync(build("1.0.1")).length);
    assert.ok(sameBytes(program, build("1.0.1")));
  } catch (e) {
    reportOutput(run);
    throw e;
  } finally {
    await run.stop();
  }
});

test("going offline in the middle of the download ends the program after three failed checks, without a partial file", { skip, timeout: 120000 }, async () => {
  const notifyd = await startNotificationDaemon();
  const { dir, program, home, run } = await runOffered({ mode: "stall" });
  try {
    await until(() => run.events().some((e) => e.name === "startup-update-phase" && e.payload.phase === "downloading"), 60000, "the download");
    await until(() => run.events().some((e) => e.name === "startup-update-progress"), 30000, "the first bytes");
    // Both connectivity targets go silent: every check now fails.
    for (const path of ["/generate_204", "/auth/v1/health"]) await standin.control("POST", "/script", { path, drop: true, times: null });
    const offlineAt = Date.now();
    const aborted = await until(() => run.events().find((e) => e.name === "startup-update-aborted"), 30000, "the abort");
    const after = (Date.now() - offlineAt) / 1000;
    assert.deepEqual(aborted.payload, { reason: "offline during update" });
    assert.ok(after > 3 && after < 20, `aborted ${after.toFixed(1)} s after going offline`);
    assert.match(run.log(), /\[Updater\] update interrupted: offline during update/);
    const abortedAt = Date.now();
    const end = await run.exited;
    assert.equal(end.code, 0);
    const exitAfter = (Date.now() - abortedAt) / 1000;
    assert.ok(exitAfter > 1 && exitAfter < 10, `exited ${exitAfter.toFixed(1)} s after the abort`);
    assert.ok(sameBytes(program, build("1.0.0")));
    onlyTheProgram(dir);
    assert.equal(existsSync(dataFile(home, "update-in-progress.json")), false);
    // The user is told why the program went away.
    assert.ok(
      notifyd.shown().some((n) => n.summary === "Talvenor" && n.body === "Update interrupted. Restart the app to continue."),
      `the notification (shown: ${JSON.stringify(notifyd.shown())})`,
    );
  } catch (e) {
    process.stderr.write(`--- the program's output ---\n${run.log().slice(-4000)}\n`);
    throw e;
  } finally {
    await standin.control("DELETE", "/script");
    await run.stop();
    notifyd.stop();
  }
});

test("closing the main window during the download stops the update and the program", { skip, timeout: 120000 }, async () => {
  const { dir, program, run } = await runOffered({ mode: "slow", intervalMs: 500 });
  try {
    await until(() => run.events().some((e) => e.name === "startup-update-progress"), 60000, "the download");
    const xid = await until(() => {
      try {
        return xdotool("search", "--onlyvisible", "--pid", String(run.child.pid), "--name", "Talvenor").split("\n")[0].trim();
      } catch {
        return "";
      }
    }, 20000, "the main window");
    // The window manager closes the active window (a close request, as from its title bar).
    xdotool("key", "--clearmodifiers", "alt+F4");
    const aborted = await until(() => run.events().find((e) => e.name === "startup-update-aborted"), 20000, "the abort");
    assert.deepEqual(aborted.payload, { reason: "app closed during update" });
    assert.equal((await run.exited).code, 0);
    assert.ok(sameBytes(program, build("1.0.0")));
    onlyTheProgram(dir);
  } catch (e) {
    process.stderr.write(`--- the program's output ---\n${run.log().slice(-4000)}\n`);
    throw e;
  } finally {
    await run.stop();
  }
});

/** The logged update events as "phase:<phase>[@version]" for phases, else by name. */
const eventNames = (list) =>
  list.map((e) => (e.name === "startup-update-phase" ? `phase:${e.payload.phase}${e.payload.version ? `@${e.payload.version}` : ""}` : e.name));

test("a dictation the backend refuses for an outdated version shows the update screen and installs the offered release", { skip, timeout: 300000 }, async () => {
  await standin.control("POST", "/release", { manifest: null });
  const { dir, program } = installCopy();
  const eventLog = join(mkdtempSync(join(tmpdir(), "talvenor-events-")), "events.log");
  scratch.push(dirname(eventLog));
  const { app, browser } = await signedInApp(standin, "outdated.dictation@example.com", {
    chords: { dictation: ["Ctrl", "D"] },
    program,
    env: { TALVENOR_EVENT_LOG: eventLog },
  });
  try {
    // The start-up check found nothing; the next check may come ten minutes after it. Eleven minutes pass
    // on the page's clock, as for a user who dictates that long after starting the program.
    await until(() => events(eventLog).some((e) => e.name === "startup-update-complete"), 30000, "the start-up check");
    await browser.execute(() => {
      const real = Date.now.bind(Date);
      Date.now = () => real() + 11 * 60 * 1000;
    });
    // A release is out and the backend now refuses 1.0.0, voice turns included.
    await offer({ mode: "slow", intervalMs: 40 });
    xdotool("keydown", "ctrl+d");
    const fed = say("This dictation goes to a backend that no longer takes this version of the program.");
    await sleep(4000);
    await standin.control("POST", "/faults", { mandatoryUpdate: true });
    xdotool("keyup", "ctrl+d");
    await fed;

    const pid = await until(() => processesOf(program)[0], 15000, "the program's process");
    await waitText(browser, "Updating to v1.0.1", 60000);
    await until(() => /package version 1\.0\.1/.test(app.log()), 90000, "the restarted program's version line");
    assert.ok(alive(pid), "the same process goes on");
    assert.ok(sameBytes(program, build("1.0.1")), "the program file is now the 1.0.1 build");
    onlyTheProgram(dir);
    assert.match(app.log(), /\[ai_ws\] the backend refuses this version of Talvenor \(voice request\)/);
    const names = eventNames(events(eventLog));
    assert.ok(names.includes("mandatory-update-required"), `the native side asked for the update (got ${names.join(", ")})`);
    assert.ok(names.includes("phase:installing@1.0.1"));
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    try {
      xdotool("keyup", "ctrl+d");
    } catch {}
    await standin.control("POST", "/faults", { mandatoryUpdate: false });
    await standin.control("POST", "/release", { manifest: null });
    await app.stop();
    for (const p of processesOf(program)) process.kill(p, "SIGTERM");
    await until(() => processesOf(program).length === 0, 15000, "the program to end");
  }
});

test("closing the main window while the update prepares leaves 1.0.0 in place and the update aborted", { skip, timeout: 300000 }, async () => {
  await standin.control("POST", "/release", { manifest: null });
  const { dir, program } = installCopy();
  const eventLog = join(mkdtempSync(join(tmpdir(), "talvenor-events-")), "events.log");
  scratch.push(dirname(eventLog));
  const { app } = await signedInApp(standin, "closing.while.preparing@example.com", { program, env: { TALVENOR_EVENT_LOG: eventLog } });
  try {
    await until(() => events(eventLog).some((e) => e.name === "startup-update-complete"), 30000, "the start-up check");
    await until(
      async () => (await standin.control("GET", "/realtime")).connections.some((c) => c.channels.some((ch) => ch.topic === "realtime:app-updates")),
      30000,
      "the page listening for releases",
    );
    // Alt+F4 is the window manager's binding: it closes the window the window manager holds active.
    const xid = await findWindow("^Talvenor$", { visible: true });
    await focusWindow(xid, { managed: true });
    // The user's data takes two seconds to reach the backend: the update waits for it in "preparing", and
    // goes on a moment after the window is closed, while the program is still there.
    await standin.control("POST", "/script", { path: "/functions/v1/quor-user-sync", delayMs: 2000, times: null });
    await standin.control("DELETE", "/requests");
    await offer();
    await standin.control("POST", "/realtime/broadcast", { channel: "app-updates", event: "check_update", payload: {} });
    await until(() => eventNames(events(eventLog)).includes("phase:preparing@1.0.1"), 30000, "the update preparing");
    await until(
      async () =>
        (await standin.control("GET", "/requests?path=/functions/v1/quor-user-sync")).requests.some((r) => r.headers["x-talvenor-pre-update-flush"] === "1"),
      15000,
      "the flush before the update",
    );
    // The window manager closes the active window (a close request, as from its title bar).
    xdotool("key", "--clearmodifiers", "alt+F4");
    const aborted = await until(() => events(eventLog).find((e) => e.name === "startup-update-aborted"), 20000, "the abort");
    assert.deepEqual(aborted.payload, { reason: "app closed during update" });
    await until(() => processesOf(program).length === 0, 20000, "the program to end");
    assert.ok(sameBytes(program, build("1.0.0")), "the program file is still 1.0.0");
    onlyTheProgram(dir);
    const names = eventNames(events(eventLog));
    const at = names.indexOf("startup-update-aborted");
    assert.deepEqual(
      names.slice(at + 1).filter((n) => n.startsWith("phase:") || n === "startup-update-complete"),
      [],
      `nothing of the update after the abort (got ${names.join(", ")})`,
    );
    assert.ok(!names.includes("phase:downloading@1.0.1"), `no download (got ${names.join(", ")})`);
    assert.match(app.log(), /\[Updater\] update interrupted: app closed during update/);
    assert.equal(existsSync(join(app.env.XDG_DATA_HOME, "Talvenor", "update-in-progress.json")), false);
  } catch (e) {
    reportOutput(app);
    process.stderr.write(`--- the update events: ${eventNames(events(eventLog)).join(", ")}\n`);
    throw e;
  } finally {
    await standin.control("DELETE", "/script");
    await standin.control("POST", "/release", { manifest: null });
    await app.stop();
    for (const p of processesOf(program)) process.kill(p, "SIGTERM");
    await until(() => processesOf(program).length === 0, 15000, "the program to end");
  }
});
