// The main window's tools in the real program against the stand-in: a timer set by voice rings in the
// overlay while the main window is hidden in the tray; a word learned by the assistant reaches the
// dictionary page and the next turn's hint; every prompt of a turn survives a flush of the page's
// backup; a reminder that fell due while the program was closed rings at load and, dismissed, stays
// gone; two users keep their own files; a seeded user's figures show on the home and statistics pages
// (screenshots under <build>/artifacts/tools/).
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  binary,
  findWindow,
  haveDesktop,
  focusWindow,
  goTo,
  invoke,
  logOut,
  reportOutput,
  root,
  say,
  signIn,
  signedInApp,
  sleep,
  standinEnv,
  startApp,
  startTypingTarget,
  until,
  xdotool,
  startTrayHost,
  overlayWindow,
} from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const skip = !haveDesktop && "needs the test desktop";
const artifacts = join(dirname(binary), "artifacts", "tools");

const standin = standinForFile({ resetEachTest: false });
before(() => {
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
});

const userDir = (home, id) => join(home, "data", "Talvenor", "users", id);
const readJson = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null);
const userId = async (email) => (await standin.control("GET", "/users")).users.find((u) => u.email === email).id;

/** The overlay window's handle (the driver's new window is the program's overlay) and a runner in it. */
async function overlayOf(browser) {
  const opened = await overlayWindow(browser);
  await until(() => opened.inOverlay(() => window.__TALVENOR__?.windowLabel === "overlay" && !!document.querySelector(".overlay-pill-stack, [data-testid=overlay-dock-pill]")), 20000, "the overlay page");
  return opened;
}

/**
 * Holds the assistant or dictation chord while speech goes into the test microphone, then waits for the
 * turn to end (so turns never overlap and nothing is typed while the chord is held).
 */
async function voiceTurn(app, chord, words, focus) {
  const ends = () => (app.log().match(/QUOR INTERACTION END/g) ?? []).length;
  const before = ends();
  if (focus) await focusWindow(focus);
  xdotool("keydown", chord);
  try {
    const fed = say(words);
    await sleep(4500);
    await fed;
  } finally {
    xdotool("keyup", chord);
  }
  await until(() => ends() > before, 30000, `the end of the turn "${words}"`);
  await sleep(300);
}

test("a voice timer rings in the overlay while the main window is in the tray; a learned word reaches the page and the next turn; every prompt survives a flush", { skip, timeout: 240000 }, async () => {
  const tray = startTrayHost();
  await tray.ready();
  const email = "tools.voice@example.com";
  const { app, browser, user } = await signedInApp(standin, email, { chords: { assistant: ["Ctrl", "E"], dictation: ["Ctrl", "D"] } });
  const cleanups = [];
  try {
    const { inOverlay } = await overlayOf(browser);
    // In the overlay: when each timer's pill starts ringing, and each timer's due time from the broadcasts.
    await inOverlay(() => {
      const log = { due: {}, rang: {} };
      window.__toolsLog = log;
      window.__TALVENOR__.listen("timers-state-broadcast", (e) => {
        for (const t of e.payload?.timers ?? []) if (t.status === "running" && t.startedAt) log.due[t.id] = t.startedAt + t.remainingMs;
      });
      setInterval(() => {
        if (document.querySelector(".timer-pill.is-ringing") && !log.rang.first) log.rang.first = Date.now();
      }, 20);
    });

    // Into the tray: closing the window hides it.
    assert.deepEqual(await invoke(browser, "set_minimize_to_tray", { enabled: true }), { ok: null });
    await until(() => tray.registered(), 15000, "the tray item");
    const mainXid = await findWindow("^Talvenor$", { visible: true });
    xdotool("windowactivate", "--sync", mainXid, "key", "--clearmodifiers", "alt+F4");
    await until(() => app.log().includes("[Tray] Main window hidden"), 10000, "the main window in the tray");

    await standin.control("POST", "/ai_ws/script", {
      on: "voice_stream_end",
      times: 1,
      steps: [
        { send: { type: "function", name: "set_timer", arguments: { seconds: 5 } } },
        { send: { type: "complete", payload: { type: "answer", text: "Timer set for five seconds.", transcript: "set a timer for five seconds" } } },
      ],
    });
    await voiceTurn(app, "ctrl+e", "Set a timer for five seconds please, thank you very much.");
    const due = await until(() => inOverlay(() => Object.values(window.__toolsLog.due)[0]), 30000, "the running timer in the overlay");
    const rang = await until(() => inOverlay(() => window.__toolsLog.rang.first), 30000, "the timer to ring in the overlay");
    // On time: the page's own clock, whose timers a busy machine holds back by a few seconds at most.
    assert.ok(rang - due <= 8000, `rang ${rang - due} ms after its end`);

    // Shown again, the timer page lists the ringing timer.
    tray.click("Show Talvenor");
    await until(async () => execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Talvenor$"], { encoding: "utf8" }).trim() !== "", 10000, "the main window shown").catch(() => {});
    await goTo(browser, "#/timer");
    await (await browser.$("[data-testid=timer-card][data-status=ringing]")).waitForExist({ timeout: 10000 });
    // A click on the ringing pill dismisses it: the timer is paused at its full length.
    await inOverlay(() => document.querySelector(".timer-pill.is-ringing")?.click());
    await (await browser.$("[data-testid=timer-card][data-status=paused]")).waitForExist({ timeout: 10000 });

    // A word learned by the assistant: on the dictionary page, and in the next turn's hint.
    await standin.control("POST", "/ai_ws/push", { steps: [{ send: { type: "function", name: "add_dictionary", arguments: { word: "Talvenorium", definition: "our lab" } } }] });
    await goTo(browser, "#/dictionary");
    await (await browser.$("//*[normalize-space(text())='Talvenorium → our lab']")).waitForExist({ timeout: 10000 });
    await standin.control("POST", "/ai_ws/reply", { on: "voice_stream_end", times: 3, complete: { type: "dictation", text: "Notes from the lab.", transcript: "notes from the lab" } });
    const target = await startTypingTarget();
    cleanups.push(() => target.child.kill());
    await voiceTurn(app, "ctrl+d", "Notes from the lab, written down while we wait for the results.", target.xid);
    const hint = await until(async () => (await standin.control("GET", "/ai_ws/voice")).streams.filter((s) => s.end).at(-1)?.end?.fields?.dictionary_spelling_hint, 30000, "the hint in the turn");
    assert.match(hint, /Talvenorium → our lab/);

    // Two more dictation turns (three in all), then a settings change that flushes the page's bucket at once.
    await voiceTurn(app, "ctrl+d", "A second dictation to fill the history of today with one more entry.", target.xid);
    await voiceTurn(app, "ctrl+d", "A third dictation, and the history of today should hold every one of them.", target.xid);
    const backupFile = join(userDir(app.home, user.id), "quor_backup.json");
    const dictations = () => (readJson(backupFile)?.bucket?.todayPrompts ?? []).filter((p) => p.mode === "dictation");
    await until(() => dictations().length >= 3, 40000, "three dictation prompts in the backup");
    const all = readJson(backupFile).bucket.todayPrompts.map((p) => p.id).sort();
    const ids = dictations().map((p) => p.id).sort();
    await goTo(browser, "#/settings/general");
    const before = readJson(backupFile).updatedAt;
    await (await browser.$("//*[@role='switch' and @aria-label='Minimize to System Tray']")).click();
    await until(() => readJson(backupFile)?.updatedAt !== before, 15000, "the page's write of the backup");
    await sleep(500);
    assert.deepEqual(readJson(backupFile).bucket.todayPrompts.map((p) => p.id).sort(), all);
    let cloud = [];
    await until(async () => {
      const rows = (await standin.control("GET", "/tables/user_data")).rows.filter((r) => r.user_id === user.id);
      cloud = (rows[0]?.bucket?.todayPrompts ?? []).map((p) => p.id);
      return ids.every((id) => cloud.includes(id));
    }, 30000, "the cloud copy's prompts").catch((e) => {
      throw new Error(`${e.message}: cloud ${JSON.stringify(cloud)}, dictations ${JSON.stringify(ids)}, backup ${JSON.stringify(readJson(backupFile).bucket.todayPrompts)}`);
    });
  } catch (e) {
    reportOutput(app, 8000);
    throw e;
  } finally {
    cleanups.forEach((c) => c());
    tray.stop();
    await app.stop();
  }
});

test("a reminder due while closed rings at load and, dismissed, stays gone; two users keep their own files", { skip, timeout: 180000 }, async () => {
  const password = "a long password 1";
  const a = "tools.a@example.com";
  const b = "tools.b@example.com";
  await standin.control("POST", "/users", { email: a, password });
  await standin.control("POST", "/users", { email: b, password });
  const aId = await userId(a);
  const bId = await userId(b);
  const env = standinEnv(standin, { TALVENOR_EPHEMERAL_RT: "off" });
  let app = await startApp({ env });
  const home = app.home;
  mkdirSync(userDir(home, aId), { recursive: true });
  writeFileSync(
    join(userDir(home, aId), "quor_state.json"),
    JSON.stringify({
      scratchpadText: "A's notes",
      reminders: [{ id: "rm-past0001", label: "Water the plants", at: Date.now() - 60_000 }],
      dictionaryEntries: [{ id: "dict-a0000001", text: "Alpha" }],
      dictionaryDeletedWords: [],
      todayPrompts: [],
      pendingReminderAlerts: [],
    }),
  );
  try {
    let { browser } = app;
    let { inOverlay } = await overlayOf(browser);
    await signIn(browser, { email: a, password });
    const shownAt = Date.now();
    await until(() => inOverlay(() => document.querySelector("[data-testid=overlay-reminder]")?.textContent ?? ""), 20000, "the reminder in the overlay");
    // At once, not at the reminders' next round a minute later (a busy machine may take seconds).
    assert.ok(Date.now() - shownAt < 20000, `the reminder rang ${Date.now() - shownAt} ms after the dashboard`);
    assert.match(await inOverlay(() => document.querySelector("[data-testid=overlay-reminder]").textContent), /Water the plants/);
    await inOverlay(() => document.querySelector("[data-testid=overlay-reminder] [aria-label='Close reminder']").click());
    const aState = join(userDir(home, aId), "quor_state.json");
    await until(() => readJson(aState)?.pendingReminderAlerts?.length === 0 && readJson(aState)?.reminders?.length === 0, 10000, "the dismissal saved");
    // A timer of A's.
    await goTo(browser, "#/timer");
    await (await browser.$("[aria-label='Add timer']")).click();
    // The modal's backdrop blurs the page under it. Without a GPU the main page is painted without
    // compositing, where WebKit draws no backdrop-filter: the page blurs its own root instead (the overlay
    // keeps compositing, and its own backdrop-filter).
    const gpu = existsSync("/dev/dri") && readdirSync("/dev/dri").some((n) => n.startsWith("renderD"));
    const painting = () =>
      browser.execute(() => ({ own: document.documentElement.classList.contains("no-backdrop-filter"), root: getComputedStyle(document.getElementById("root")).filter }));
    const want = gpu ? { own: false, root: "none" } : { own: true, root: "blur(6px)" };
    let seen;
    await until(async () => JSON.stringify((seen = await painting())) === JSON.stringify(want), 5000, "the blur under the modal").catch(() => {});
    assert.deepEqual(seen, want);
    assert.equal(await inOverlay(() => document.documentElement.classList.contains("no-backdrop-filter")), false);
    await (await browser.$("input[aria-label=m]")).setValue("1");
    await (await browser.$("button=Add")).click();
    await until(() => (readJson(join(userDir(home, aId), "timers_state.json"))?.timers ?? []).length === 1, 10000, "A's timer saved");

    // After a restart the dismissed reminder does not come back.
    await app.stop();
    app = await startApp({ env, home });
    browser = app.browser;
    ({ inOverlay } = await overlayOf(browser));
    await (await browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await sleep(2500);
    assert.equal(await inOverlay(() => document.querySelectorAll("[data-testid=overlay-reminder]").length), 0);

    // Then B: own files, an empty scratchpad, none of A's items.
    await logOut(browser);
    await signIn(browser, { email: b, password });
    const bState = join(userDir(home, bId), "quor_state.json");
    await until(() => readJson(bState) !== null, 10000, "B's state saved");
    await goTo(browser, "#/timer");
    await (await browser.$("[aria-label='Add timer']")).waitForExist({ timeout: 10000 });
    await (await browser.$("[aria-label='Add timer']")).click();
    await (await browser.$("input[aria-label=s]")).setValue("30");
    await (await browser.$("button=Add")).click();
    await until(() => (readJson(join(userDir(home, bId), "timers_state.json"))?.timers ?? []).length === 1, 10000, "B's timer saved");
    const bq = readJson(bState);
    assert.equal(bq.scratchpadText, "");
    assert.deepEqual([bq.reminders, bq.dictionaryEntries, bq.pendingReminderAlerts], [[], [], []]);
    const aq = readJson(aState);
    assert.equal(aq.scratchpadText, "A's notes");
    assert.deepEqual(aq.dictionaryEntries.map((e) => e.text), ["Alpha"]);
    assert.equal(readJson(join(userDir(home, aId), "timers_state.json")).timers[0].totalMs, 60000);
    assert.equal(readJson(join(userDir(home, bId), "timers_state.json")).timers[0].totalMs, 30000);
  } catch (e) {
    reportOutput(app, 8000);
    throw e;
  } finally {
    await app.stop();
  }
});

test("a seeded user's figures on the home dashboard and the statistics page", { skip, timeout: 120000 }, async () => {
  const password = "a long password 1";
  const email = "tools.stats@example.com";
  await standin.control("POST", "/users", { email, password });
  const id = await userId(email);
  const d = new Date();
  const key = (x) => `${x.getFullYear()}-${String(x.getMonth() + 1).padStart(2, "0")}-${String(x.getDate()).padStart(2, "0")}`;
  const today = key(d);
  const yesterday = key(new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1, 12));
  const now = new Date().toISOString();
  await standin.control("POST", "/tables/user_data", {
    rows: [{ user_id: id, bucket: { scratchpadText: "", reminders: [], dictionaryEntries: [], todayPrompts: [{ id: "p-seed1", text: "Draft the weekly update", aiOutput: "Here is a draft.", mode: "assistant", createdAt: Date.now() - 60_000 }] }, updated_at: now }],
  });
  await standin.control("POST", "/tables/user_metrics", {
    rows: [{
      user_id: id,
      metrics: {
        heatmap: { [today]: 3900, [yesterday]: 1200 },
        wordsByDay: { [today]: 850, [yesterday]: 400 },
        activityByDay: { [today]: 6, [yesterday]: 4 },
        lastActivityDate: today,
        streak: 2,
        bestStreak: 5,
        totalInteractions: 42,
        weeklyInteractions: 10,
        interactionWeekId: "",
        featureUsage: { dictation: 20, assistant: 15, dictionary: 7 },
      },
      updated_at: now,
    }],
  });
  const app = await startApp({ env: standinEnv(standin, { TALVENOR_EPHEMERAL_RT: "off" }) });
  try {
    const { browser } = app;
    await signIn(browser, { email, password });
    await (await browser.$("[data-testid=pill-saved]")).waitForExist({ timeout: 20000 });
    await until(async () => (await (await browser.$("[data-testid=pill-saved]")).getText()) === "1h 5m saved", 15000, "today's time saved");
    assert.match(await (await browser.$("[data-testid=home-streak]")).getText(), /^2\s*day streak$/);
    await (await browser.$("//*[normalize-space(text())='Draft the weekly update']")).waitForExist({ timeout: 10000 });
    const xid = await findWindow("^Talvenor$", { visible: true });
    xdotool("windowactivate", "--sync", xid);
    await (await browser.$("[data-testid=home-dashboard]")).waitForDisplayed({ timeout: 10000 });
    await sleep(2500);
    execFileSync("import", ["-window", "root", join(artifacts, "home.png")]);
    await goTo(browser, "#/stats");
    await (await browser.$("[data-testid=stats-page]")).waitForExist({ timeout: 10000 });
    assert.equal(await (await browser.$("[data-testid=stats-best-streak]")).getText(), "5");
    assert.match(await (await browser.$("[data-testid=stats-interactions]")).getText(), /^42 lifetime · \d+ this week$/);
    await (await browser.$("[data-testid=stats-page]")).waitForDisplayed({ timeout: 10000 });
    await sleep(2500);
    execFileSync("import", ["-window", "root", join(artifacts, "stats.png")]);
    assert.ok(existsSync(join(artifacts, "stats.png")));
  } catch (e) {
    reportOutput(app, 8000);
    throw e;
  } finally {
    await app.stop();
  }
});
