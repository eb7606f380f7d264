// The overlay during real turns: a signed-in user holds the dictation chord while speech goes into the
// test microphone (the dock records with moving level bars, then processes, then goes back to idle),
// then asks the assistant (the streamed answer shows as a toast). A full-screen window below the
// overlay tells where real clicks land: they pass through the overlay everywhere but over the dock.
// States are read from the overlay page's DOM and checked on screenshots, which are kept under
// <build>/artifacts/overlay/turn/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { invoke, binary, until, sleep, say, haveDesktop, signedInApp, overlayWindow } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";
import { BLUE, nearBlue, pixel, raiseBelowWindow, reportFailure, screenshot, sh, startBelowWindow } from "./below_window.mjs";

const artifacts = join(dirname(binary), "artifacts", "overlay", "turn");

// What the screen shows where the dock and the answer were once they are gone ("x,y: r,g,b" when it is
// not the window below), checked by the last test.
const leftovers = [];
let leftoversChecked = false;

const standin = standinForFile({ resetEachTest: false });

const shot = (name, window) => screenshot(artifacts, name, window);

// In the overlay page: a log of the dock every 50 ms (classes, size, level-bar heights) and of the
// microphone levels it hears, kept in window.__overlayLog.
function installOverlayLog() {
  const log = { dock: [], levels: [], pointer: 0 };
  window.__overlayLog = log;
  window.__TALVENOR__.listen("mic-level", (e) => log.levels.push(Number(e.payload?.level ?? 0)));
  document.addEventListener("pointerdown", () => log.pointer++, true);
  // Pointer crossings of the dock, kept for the failure messages.
  log.crossings = [];
  for (const type of ["mouseover", "mouseout"])
    document.addEventListener(type, (e) => {
      if (e.target instanceof Element && e.target.closest("[data-testid=overlay-dock-pill]"))
        log.crossings.push(`${Math.round(performance.now())} ${type} ${e.clientX},${e.clientY}`);
    }, true);
  setInterval(() => {
    const p = document.querySelector("[data-testid=overlay-dock-pill]");
    if (!p) return;
    const bars = [...document.querySelectorAll(".mic-level-bars rect")].map((r) => r.getAttribute("height")).join(",");
    const state = p.classList.contains("is-recording") ? "recording" : p.classList.contains("is-processing") ? "processing" : "idle";
    const last = log.dock.at(-1);
    if (!last || last.state !== state || last.bars !== bars) log.dock.push({ state, bars, w: p.style.width, h: p.style.height });
  }, 50);
}

test("the overlay shows a dictation turn and a streamed answer, and lets clicks through but over the dock", {
  skip: !haveDesktop && "needs the test desktop",
  timeout: 175000,
}, async () => {
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  // The dictation reply comes 2.5 s after the stream ends, so the processing state can be seen; the
  // assistant's answer streams in three tokens.
  await standin.control("POST", "/ai_ws/script", {
    on: "voice_stream_end",
    times: 1,
    steps: [{ delayMs: 2500 }, { send: { type: "complete", payload: { type: "dictation", text: "Milk and bread.", transcript: "milk and bread" } } }],
  });
  const answer = "The meeting with Ana moved to Thursday at ten.";
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: 1,
    tokens: ["The meeting with Ana ", "moved to Thursday ", "at ten."],
    tokenDelayMs: 1500,
    channel: "assistant",
    complete: { type: "answer", text: answer, transcript: "when is the meeting with ana" },
  });

  const below = await startBelowWindow(join(artifacts, "below-clicks.txt"));
  const { app } = await signedInApp(standin, "overlay@example.com", { chords: { dictation: ["Ctrl", "D"], assistant: ["Ctrl", "E"] } });
  const { browser } = app;
  try {
    const { main, overlay, inOverlay } = await overlayWindow(browser);
    await browser.switchToWindow(overlay);
    assert.equal(await browser.execute(() => window.__TALVENOR__?.windowLabel), "overlay");
    await browser.$("[data-testid=overlay-dock-pill]").waitForExist({ timeout: 15000 });
    await browser.execute(installOverlayLog);
    await browser.switchToWindow(main);
    const dock = () => inOverlay(() => {
      const p = document.querySelector("[data-testid=overlay-dock-pill]");
      const r = p.getBoundingClientRect();
      return { cls: p.className, x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const overlayLog = () => inOverlay(() => window.__overlayLog);

    // The window below goes over the main window (and takes the keyboard); the overlay stays on top.
    const { ox, oy } = await raiseBelowWindow();
    // Without being asked, the overlay is already back above the window raised over it: the idle dock shows.
    const resting = await dock();
    await until(() => !nearBlue(pixel(shot("00-idle-over-the-raised-window.png"), ox + resting.x + resting.w / 2, oy + resting.y + resting.h / 2)), 5000,
      "the idle dock above the window raised over the overlay");
    await invoke(browser, "reaffirm_overlay_topmost_cmd");
    await sleep(500);
    // Where a click lands: "below" (the window under the overlay) or "overlay". It waits until one of the
    // two has it (a busy machine may take seconds), then a little longer in case both do.
    const landing = async (x, y) => {
      const b = below.clicks(), o = (await overlayLog()).pointer;
      sh("xdotool", "mousemove", String(Math.round(x)), String(Math.round(y)));
      await sleep(400);
      sh("xdotool", "click", "1");
      const counts = async () => [below.clicks() - b, (await overlayLog()).pointer - o];
      await until(async () => (await counts()).some((n) => n > 0), 10000, "the click to land").catch(() => {});
      await sleep(300);
      const [db, dov] = await counts();
      return db === 1 && dov === 0 ? "below" : db === 0 && dov === 1 ? "overlay" : `below ${db}, overlay ${dov}`;
    };
    const away = { x: ox + 15, y: oy + 80 }; // inside the overlay window, away from everything it draws

    // ---- dictation: recording with moving bars while speech is fed, then processing, then idle ----
    sh("xdotool", "keydown", "ctrl+d");
    const fed = say("Please add milk and bread to my shopping list for the weekend, and remind me about it.");
    await until(async () => (await dock()).cls.includes("is-recording"), 10000, "the recording dock");
    // The dock grows to its recording size (a CSS transition; slow on a busy machine).
    await until(async () => {
      const d = await dock();
      return Math.round(d.w) === 100 && Math.round(d.h) === 34;
    }, 10000, "the recording dock at its full size").catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await dock())}`);
    });
    await sleep(300);
    const rec = await dock();
    const bars = async () => inOverlay(() => [...document.querySelectorAll(".mic-level-bars rect")].map((r) => Number(r.getAttribute("height"))));
    const bars1 = await bars();
    let bars2 = bars1;
    for (let i = 0; i < 12 && JSON.stringify(bars2) === JSON.stringify(bars1); i++) {
      await sleep(250);
      bars2 = await bars();
    }
    const recShot = shot("01-recording.png");
    assert.equal(bars1.length, 5, "five level bars");
    assert.notDeepEqual(bars1, bars2, `the level bars move while speech is fed (${bars1} / ${bars2})`);
    assert.equal(Math.round(rec.w), 100, `the recording dock is 100 wide (${rec.w})`);
    assert.equal(Math.round(rec.h), 34, `the recording dock is 34 high (${rec.h})`);
    assert.notEqual(pixel(recShot, ox + rec.x + rec.w / 2, oy + rec.y + rec.h / 2), BLUE, "the recording dock is drawn");
    assert.equal(pixel(recShot, away.x, away.y), BLUE, "the overlay is transparent away from the dock");
    // A click beside the dock during the recording reaches the window below.
    assert.equal(await landing(ox + rec.x - 40, oy + rec.y + rec.h / 2), "below", "a click beside the recording dock");
    await sleep(1500);
    sh("xdotool", "keyup", "ctrl+d");
    await fed;

    await until(async () => (await dock()).cls.includes("is-processing"), 10000, "the processing dock");
    const proc = await dock();
    const procShot = shot("02-processing.png");
    assert.equal(Math.round(proc.w), 100);
    assert.ok(await inOverlay(() => !!document.querySelector("[aria-label=Processing]")), "the processing dots show");
    assert.notEqual(pixel(procShot, ox + proc.x + proc.w / 2, oy + proc.y + proc.h / 2), BLUE, "the processing dock is drawn");

    await until(async () => {
      const d = await dock();
      return !/is-(recording|processing)/.test(d.cls) && Math.round(d.w) === 44 && Math.round(d.h) === 12;
    }, 30000, "the idle dock after the turn");
    await sleep(500);
    const idle = await dock();
    const idleShot = shot("03-after-dictation.png");
    assert.equal(pixel(idleShot, away.x, away.y), BLUE);
    // Where the 100 x 34 dock was and the idle one is not, the window below shows again.
    const vacated = (file, d) => {
      const bottom = oy + d.y + d.h;
      return [-45, 45].map((dx) => pixel(file, ox + d.x + d.w / 2 + dx, bottom - 30));
    };
    for (const rgb of vacated(idleShot, idle)) if (!nearBlue(rgb)) leftovers.push(`03-after-dictation.png: the processing dock (${rgb})`);
    assert.equal(await inOverlay(() => document.querySelectorAll("[data-testid=overlay-toast]").length), 0, "no notice after a good turn");

    // The whole turn as the overlay drew it: recording (bars moving, levels heard), processing, idle.
    const seen = (await overlayLog()).dock;
    const states = seen.map((s) => s.state).filter((s, i, a) => s !== a[i - 1]);
    assert.deepEqual(states.slice(-3), ["recording", "processing", "idle"], `dock states: ${states}`);
    const recBars = new Set(seen.filter((s) => s.state === "recording").map((s) => s.bars));
    assert.ok(recBars.size > 5, `bar heights while recording: ${recBars.size} different`);
    const levels = (await overlayLog()).levels;
    assert.ok(levels.some((l) => l > 0.05), `the overlay heard the speech's levels (max ${Math.max(...levels)})`);

    // ---- clicks on the idle overlay: over the dock they reach the overlay, elsewhere the window below ----
    assert.equal(await landing(ox + idle.x + idle.w / 2, oy + idle.y + idle.h / 2), "overlay", "a click on the dock");
    // The overlay starts letting clicks through while the pointer rests on the open dock: the page must
    // learn that the pointer left (X reports that crossing at the pointer's place, inside the view).
    const crossed = (await overlayLog()).crossings.length;
    await browser.switchToWindow(overlay);
    try {
      assert.deepEqual(await invoke(browser, "set_ignore_mouse", { ignore: true }), { ok: null });
    } finally {
      await browser.switchToWindow(main);
    }
    await until(async () => (await overlayLog()).crossings.slice(crossed).some((c) => c.includes("mouseout")), 5000,
      "the page learning that the pointer left").catch(async (e) => {
      throw new Error(`${e.message}: crossings ${JSON.stringify((await overlayLog()).crossings.slice(crossed))}`);
    });
    sh("xdotool", "mousemove", String(away.x), String(away.y));
    // The dock opened under the pointer; it collapses once the pointer has left (the page then reports the
    // small rectangle, and the overlay lets clicks through a few rounds later).
    const collapsed = async () => {
      const d = await dock();
      return Math.round(d.w) === 44 && Math.round(d.h) === 12;
    };
    await until(collapsed, 15000, "the dock collapsing after the pointer left").catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await dock())}, log ${JSON.stringify((await overlayLog()).dock.slice(-5))}, crossings ${JSON.stringify((await overlayLog()).crossings.slice(-8))}, now ${await inOverlay(() => Math.round(performance.now()))}`);
    });
    await sleep(500);
    assert.equal(await landing(away.x, away.y), "below", "a click away from the dock");
    assert.ok(await collapsed(), "the dock stays collapsed");
    assert.equal(await landing(ox + idle.x - 30, oy + idle.y + idle.h / 2), "below", "a click beside the idle dock");

    // ---- assistant: the answer streams into a toast ----
    sh("xdotool", "keydown", "ctrl+e");
    const asked = say("When is my meeting with Ana this week, and where will it be held?");
    await until(async () => (await dock()).cls.includes("is-recording"), 10000, "the recording dock of the assistant turn");
    await sleep(4000);
    sh("xdotool", "keyup", "ctrl+e");
    await asked;
    const toastText = () => inOverlay(() => document.querySelector("[data-testid=overlay-toast]")?.textContent ?? null);
    const partial = await until(async () => {
      const t = await toastText();
      return t && t.includes("The meeting with Ana") && !t.includes("at ten.") ? t : null;
    }, 30000, "the answer to start streaming");
    shot("04-answer-streaming.png");
    await until(async () => (await toastText())?.includes(answer), 15000, `the whole answer (shown: ${partial})`);
    await sleep(600); // the last words fade in
    const toast = await inOverlay(() => {
      const r = document.querySelector("[data-testid=overlay-toast]").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    // The toast fades in; on a busy machine its first frames come late.
    let answerShot;
    for (let i = 0; i < 10; i++) {
      answerShot = shot("05-answer.png");
      if (pixel(answerShot, ox + toast.x + toast.w / 2, oy + toast.y + toast.h / 2) !== BLUE) break;
      await sleep(500);
    }
    assert.notEqual(pixel(answerShot, ox + toast.x + toast.w / 2, oy + toast.y + toast.h / 2), BLUE, "the answer toast is drawn");
    assert.equal(pixel(answerShot, away.x, away.y), BLUE);
    assert.equal(await inOverlay(() => document.querySelectorAll("[data-testid=overlay-toast]").length), 1, "one toast for the answer");
    // The overlay draws its text in the app's bundled font, as the main window does.
    const face = await inOverlay(() => ({
      family: getComputedStyle(document.querySelector("[data-testid=overlay-toast]")).fontFamily,
      loaded: [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Inter Variable" && f.status === "loaded").length,
    }));
    assert.match(face.family, /^"?Inter Variable"?,/, `the toast's font (${face.family})`);
    assert.ok(face.loaded > 0, "the bundled font is loaded in the overlay");
    await until(async () => !/is-(recording|processing)/.test((await dock()).cls), 15000, "the end of the assistant turn");
    assert.equal(await landing(away.x, away.y), "below", "a click away from the toast and the dock");
    // The answer leaves after its reading time (10 s for a short one), and nothing of it stays.
    await until(async () => (await inOverlay(() => document.querySelectorAll("[data-testid=overlay-toast]").length)) === 0, 20000, "the answer to leave");
    await sleep(800);
    const endShot = shot("06-after-answer.png");
    const end = await dock();
    for (const rgb of vacated(endShot, end)) if (!nearBlue(rgb)) leftovers.push(`06-after-answer.png: the assistant turn's dock (${rgb})`);
    const toastMiddle = pixel(endShot, ox + toast.x + toast.w / 2, oy + toast.y + toast.h / 2);
    if (!nearBlue(toastMiddle)) leftovers.push(`06-after-answer.png: the answer (${toastMiddle})`);
    leftoversChecked = true;
  } catch (e) {
    reportFailure(app, artifacts);
    throw e;
  } finally {
    try {
      sh("xdotool", "keyup", "ctrl+d", "keyup", "ctrl+e");
    } catch {}
    below.child.kill();
    await app.stop();
  }
});

// The overlay's pixels, not only its page: what a turn drew must be gone once it is over. (WebKit's
// non-composited renderer repaints only changed rectangles of a reused buffer without clearing them, which
// left the shrinking dock and a leaving toast on the transparent window; the program keeps compositing on.)
test("nothing of a turn stays on screen once it is over", {
  skip: !haveDesktop && "needs the test desktop",
}, () => {
  assert.ok(leftoversChecked, "the turns ran");
  assert.deepEqual(leftovers, []);
});
