// The overlay during real turns: a signed-in user holds the dictation chord while speech goes into the
// test microphone (the dock records with moving level bars, then processes, then goes back to idle),
// then asks the assistant (the streamed answer shows as a toast). A full-screen window below the
// overlay tells where real clicks land: they pass through the overlay everywhere but over the dock.
// States are read from the overlay page's DOM and checked on screenshots, which are kept under
// <build>/artifacts/overlay/turn/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { startApp, invoke, root, binary } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

const haveDesktop = Boolean(process.env.TEST_DESKTOP_DIR && process.env.PULSE_SERVER);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sh = (cmd, ...args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
const artifacts = join(dirname(binary), "artifacts", "overlay", "turn");
const BLUE = "51,102,204"; // the window below
// Close to the window below's colour: a shadow's faint edge passes, an old picture left behind does not.
const nearBlue = (rgb) => rgb.split(",").map(Number).every((v, i) => Math.abs(v - [51, 102, 204][i]) <= 16);

// What the screen shows where the dock and the answer were once they are gone ("x,y: r,g,b" when it is
// not the window below), checked by the last test.
const leftovers = [];
let leftoversChecked = false;

let standin;
before(async () => {
  standin = await startStandin();
});
after(async () => {
  await standin?.stop();
});

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function say(text) {
  const lib = join(root, "tools/test-desktop.sh");
  const child = spawn("bash", ["-c", `source "${lib}"; test_desktop_mic_say --realtime "$1" && test_desktop_mic_wait 30`, "say", text], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  return new Promise((ok) => child.once("exit", ok));
}

// The full-screen window below the overlay; every button press on it is logged as "x y".
async function startBelowWindow() {
  const log = join(artifacts, "below-clicks.txt");
  const child = spawn("/usr/bin/python3", [join(root, "tests/desktop/overlay/below_window.py"), log], {
    env: { ...process.env, NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((ok, fail) => {
    child.stdout.on("data", (d) => String(d).includes("ready") && ok());
    child.once("exit", () => fail(new Error("the window below ended")));
  });
  const clicks = () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).length : 0);
  return { child, clicks };
}

function shot(name) {
  const file = join(artifacts, name);
  sh("import", "-window", "root", file);
  return file;
}
const pixel = (file, x, y) => pixelAt(file, Math.round(x), Math.round(y));
const pixelAt = (file, x, y) =>
  sh("convert", file, "-format", `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, "info:");

async function signedInApp(email) {
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const env = { SUPABASE_URL: standin.url, SUPABASE_ANON_KEY: standin.anonKey, TALVENOR_EPHEMERAL_RT: "off" };
  const app = await startApp({ env });
  const { browser } = app;
  const emailField = await browser.$('//label[starts-with(normalize-space(.), "Email")]//input');
  await emailField.waitForDisplayed({ timeout: 30000 });
  await emailField.setValue(email);
  await (await browser.$('//label[starts-with(normalize-space(.), "Password")]//input')).setValue(password);
  await (await browser.$("button=Sign in")).click();
  await (await browser.$("[data-testid=account-email]")).waitForExist({ timeout: 20000 });
  const user = (await standin.control("GET", "/users")).users.find((u) => u.email === email);
  await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user");
  await until(() => app.log().includes("[ai_ws] \u2705 connected & ready"), 20000, "the AI session");
  // The user's settings register their chords as they settle: ours go in after that.
  await sleep(1000);
  assert.deepEqual(await invoke(browser, "set_dictation_hotkey", { firstKey: "Ctrl", secondKey: "D" }), { ok: null });
  assert.deepEqual(await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" }), { ok: null });
  await invoke(browser, "set_hold_to_record", { enabled: false, ownerId: user.id, settingsRevision: Date.now() });
  const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
  const mic = devices.find((d) => JSON.stringify(d).includes("Test_Microphone")) ?? devices[0];
  assert.ok(mic, "an input device");
  await invoke(browser, "set_selected_input_device", { deviceId: mic.id });
  await until(() => /Input stream active/.test(app.log()), 15000, "the input stream");
  return app;
}

// In the overlay page: a log of the dock every 50 ms (classes, size, level-bar heights) and of the
// microphone levels it hears, kept in window.__overlayLog.
function installOverlayLog() {
  const log = { dock: [], levels: [], pointer: 0 };
  window.__overlayLog = log;
  window.__TALVENOR__.listen("mic-level", (e) => log.levels.push(Number(e.payload?.level ?? 0)));
  document.addEventListener("pointerdown", () => log.pointer++, true);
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
    tokenDelayMs: 700,
    channel: "assistant",
    complete: { type: "answer", text: answer, transcript: "when is the meeting with ana" },
  });

  const below = await startBelowWindow();
  const app = await signedInApp("overlay@example.com");
  const { browser } = app;
  try {
    const main = await browser.getWindowHandle();
    const created = await browser.createWindow("window");
    const overlay = created.handle;
    const inOverlay = async (fn, ...args) => {
      await browser.switchToWindow(overlay);
      try {
        return await browser.execute(fn, ...args);
      } finally {
        await browser.switchToWindow(main);
      }
    };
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
    const belowId = sh("xdotool", "search", "--name", "^below-window$").split("\n")[0];
    sh("xdotool", "windowraise", belowId);
    try {
      sh("xdotool", "windowactivate", "--sync", belowId);
    } catch {}
    await invoke(browser, "reaffirm_overlay_topmost_cmd");
    await sleep(500);
    const wid = sh("xdotool", "search", "--name", "^overlay$").split("\n")[0];
    const geo = Object.fromEntries(sh("xdotool", "getwindowgeometry", "--shell", wid).split("\n").map((l) => l.split("=")));
    const ox = Number(geo.X), oy = Number(geo.Y);
    const click = async (x, y) => {
      sh("xdotool", "mousemove", String(Math.round(x)), String(Math.round(y)));
      await sleep(400);
      sh("xdotool", "click", "1");
      await sleep(400);
    };
    // Where a click lands: "below" (the window under the overlay) or "overlay".
    const landing = async (x, y) => {
      const b = below.clicks(), o = (await overlayLog()).pointer;
      await click(x, y);
      const db = below.clicks() - b, dov = (await overlayLog()).pointer - o;
      return db === 1 && dov === 0 ? "below" : db === 0 && dov === 1 ? "overlay" : `below ${db}, overlay ${dov}`;
    };
    const away = { x: ox + 15, y: oy + 80 }; // inside the overlay window, away from everything it draws

    // ---- dictation: recording with moving bars while speech is fed, then processing, then idle ----
    sh("xdotool", "keydown", "ctrl+d");
    const fed = say("Please add milk and bread to my shopping list for the weekend, and remind me about it.");
    await until(async () => (await dock()).cls.includes("is-recording"), 10000, "the recording dock");
    await sleep(1500);
    const rec = await dock();
    const bars = async () => inOverlay(() => [...document.querySelectorAll(".mic-level-bars rect")].map((r) => Number(r.getAttribute("height"))));
    const bars1 = await bars();
    await sleep(250);
    const bars2 = await bars();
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
    sh("xdotool", "mousemove", String(away.x), String(away.y));
    await sleep(1200); // the dock collapses again
    assert.equal(await landing(away.x, away.y), "below", "a click away from the dock");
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
    const answerShot = shot("05-answer.png");
    assert.notEqual(pixel(answerShot, ox + toast.x + toast.w / 2, oy + toast.y + toast.h / 2), BLUE, "the answer toast is drawn");
    assert.equal(pixel(answerShot, away.x, away.y), BLUE);
    assert.equal(await inOverlay(() => document.querySelectorAll("[data-testid=overlay-toast]").length), 1, "one toast for the answer");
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
    process.stderr.write(`--- the program's output ---\n${app.log().slice(-5000)}\n`);
    try {
      shot("failure.png");
    } catch {}
    throw e;
  } finally {
    try {
      sh("xdotool", "keyup", "ctrl+d", "keyup", "ctrl+e");
    } catch {}
    below.child.kill();
    await app.stop();
  }
});

// Known fault: the overlay page is right (its DOM shows only the idle dock), but the old pixels of the
// shrinking dock and of a leaving toast (smeared along its exit motion) stay on screen after a turn.
// What is known so far:
// - They are in the overlay X window's own pixels (`import -window <id>` shows them), so not xcompmgr's
//   doing; a gtk_widget_queue_draw of the whole window does not remove them either, so they are not in
//   GTK's picture but in the frames WebKit hands over.
// - With WEBKIT_DISABLE_COMPOSITING_MODE=1 (or the view's hardware-acceleration policy NEVER) WebKitGTK
//   2.50 draws with its non-composited renderer: each frame paints only the damaged rectangles into a
//   reused buffer, and for a transparent view nothing clears those rectangles first, so what the page
//   stops drawing stays. A 300x200 div shrinking to 44x12 in a bare transparent GTK popup with a
//   WebKitWebView shows it every time.
// - In compositing mode the frames are cleared to transparent and nothing stays: with
//   WEBKIT_DISABLE_COMPOSITING_MODE=0 in the environment (every view composited) both tests here passed
//   in 3 runs of 3.
//   Compositing only the overlay's view (policy ALWAYS, the main view NEVER, one web process) left
//   nothing either, but the overlay's animations then stalled now and then (the recording dock caught
//   at 54 px wide, a streamed answer missed). Compositing every view costs memory and idle CPU (README).
// - Not enough (tried): a pixel shorter view for 100 ms after the hit regions change (new buffers); a
//   nearly transparent view background (alpha 1/255), which is blended over the old pixels.
test("nothing of a turn stays on screen once it is over", {
  skip: !haveDesktop && "needs the test desktop",
  todo: "WebKitGTK's non-composited renderer leaves the old pixels of the shrinking dock on the transparent overlay",
}, () => {
  assert.ok(leftoversChecked, "the turns ran");
  assert.deepEqual(leftovers, []);
});
