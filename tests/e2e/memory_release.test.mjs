// The web process frees memory on its own when its pages weigh more than it allows (WebKit's memory
// watch, checked here every few seconds instead of every few minutes). After such a release both pages
// must still work and look right: the main page draws a new route, and the overlay shows a dictation
// turn over a plain window and leaves nothing of it on screen. Screenshots are kept under
// <build>/artifacts/memory-release/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { binary, findWindow, goTo, haveDesktop, overlayWindow, say, signedInApp, sleep, until } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";
import { BLUE, nearBlue, pixel, raiseBelowWindow, reportFailure, screenshot, sh, startBelowWindow } from "./below_window.mjs";

const artifacts = join(dirname(binary), "artifacts", "memory-release");
const standin = standinForFile({ resetEachTest: false });
const CHECK_SECONDS = 3;

function childrenOf(pid) {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) out.push(Number(d), ...childrenOf(Number(d)));
    } catch {}
  }
  return out;
}
const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
// Private dirty memory (MB) of the web process: what the memory watch weighs (the anonymous mappings, the
// heap and the stacks), and the part in writable-executable mappings, where JavaScriptCore keeps the
// code it compiled. A strict release drops that code; left alone it only grows.
function dirtyMB(pid) {
  let name = "";
  let perms = "";
  const kb = { footprint: 0, compiled: 0 };
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      perms = head[1];
      name = head[2] || "[anonymous]";
    }
    const d = /^Private_Dirty:\s+(\d+) kB/.exec(line);
    if (!d) continue;
    if (name === "[anonymous]" || name === "[heap]" || name.startsWith("[stack")) kb.footprint += Number(d[1]);
    if (perms === "rwxp") kb.compiled += Number(d[1]);
  }
  return { footprint: kb.footprint / 1024, compiled: kb.compiled / 1024 };
}
const shot = (name, window) => screenshot(artifacts, name, window);
// How many pixels of two screenshots differ (beyond a little noise).
function differingPixels(a, b) {
  try {
    return Number(execFileSync("compare", ["-metric", "AE", "-fuzz", "5%", a, b, "null:"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }));
  } catch (e) {
    return Number(String(e.stderr).trim().split(/\s/)[0]); // compare exits 1 when the pictures differ
  }
}

test("after the web process freed memory, the main page draws a new route and the overlay a clean turn", {
  skip: !haveDesktop && "needs the test desktop",
  timeout: 300000,
}, async (t) => {
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: 1,
    complete: { type: "dictation", text: "Milk and bread.", transcript: "milk and bread" },
  });
  const { child: below } = await startBelowWindow(join(artifacts, "below-clicks.txt"));
  const { app, browser } = await signedInApp(standin, "memory.release@example.com", {
    chords: { dictation: ["Ctrl", "D"] },
    env: { TALVENOR_TEST_WEB_MEMORY_CHECK_SECONDS: String(CHECK_SECONDS), TALVENOR_TEST_WEB_MEMORY_LIMIT_MB: "50" },
  });
  try {
    const program = childrenOf(process.pid).find((p) => comm(p).startsWith("talvenor"));
    const web = childrenOf(program).find((p) => comm(p).startsWith("WebKitWebProces"));
    assert.ok(web, "the web process");
    const { main, overlay, inOverlay } = await overlayWindow(browser);
    await browser.switchToWindow(overlay);
    await browser.$("[data-testid=overlay-dock-pill]").waitForExist({ timeout: 15000 });
    await browser.switchToWindow(main);
    await (await browser.$("[data-testid=home-dashboard]")).waitForDisplayed({ timeout: 10000 });
    const mainXid = await findWindow("^Talvenor$", { visible: true });
    const home = shot("01-home.png", mainXid);

    // A release: with the test's low limit every check is a strict release, which drops the compiled
    // code (2.2 MB of it after sign-in, a tenth after a release) and lets the footprint fall. (With the
    // program's own limit a check can land between the two thresholds and free only caches.) JavaScriptCore
    // keeps its code while a collection runs, which on a busy machine can be the case at check after
    // check for a minute or more.
    const loaded = dirtyMB(web);
    const released = await until(() => {
      const now = dirtyMB(web);
      return now.compiled <= loaded.compiled / 3 && now.footprint < loaded.footprint - 5 ? now : null;
    }, 180000, "a release", 500).catch((e) => {
      throw new Error(`${e.message}: after sign-in ${JSON.stringify(loaded)}, now ${JSON.stringify(dirtyMB(web))} (MB)`);
    });
    const fmt = (m) => `${m.footprint.toFixed(1)} MB, compiled code ${m.compiled.toFixed(2)} MB`;
    t.diagnostic(`after sign-in ${fmt(loaded)}; after a release ${fmt(released)}`);
    await sleep(2 * CHECK_SECONDS * 1000); // and another check or two

    // The main page still answers and draws: a new route replaces the home page on screen.
    await goTo(browser, "#/stats");
    await (await browser.$("[data-testid=stats-page]")).waitForDisplayed({ timeout: 10000 });
    await sleep(1500);
    const stats = shot("02-stats-after-release.png", mainXid);
    const geo = Object.fromEntries(sh("xdotool", "getwindowgeometry", "--shell", mainXid).split("\n").map((l) => l.split("=")));
    const changed = differingPixels(home, stats);
    assert.ok(changed > Number(geo.WIDTH) * Number(geo.HEIGHT) * 0.05,
      `the main window shows the new route after the release (${changed} pixels changed; ${fmt(loaded)} → ${fmt(released)})`);

    // The overlay over a plain window: the idle dock is drawn, the rest is see-through; a dictation turn
    // records, processes and goes back to idle; where the bigger dock was, the window below shows again.
    const { ox, oy } = await raiseBelowWindow();
    const dock = () => inOverlay(() => {
      const p = document.querySelector("[data-testid=overlay-dock-pill]");
      const r = p.getBoundingClientRect();
      return { cls: p.className, x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const away = { x: ox + 15, y: oy + 80 };
    const idle = await dock();
    await until(() => !nearBlue(pixel(shot("03-idle-dock.png"), ox + idle.x + idle.w / 2, oy + idle.y + idle.h / 2)), 5000, "the idle dock drawn");
    assert.equal(pixel(join(artifacts, "03-idle-dock.png"), away.x, away.y), BLUE, "the overlay is see-through away from the dock");

    sh("xdotool", "keydown", "ctrl+d");
    let rec;
    try {
      const fed = say("Please add milk and bread to my shopping list for the weekend.");
      await until(async () => {
        const d = await dock();
        return d.cls.includes("is-recording") && Math.round(d.w) === 100 && Math.round(d.h) === 34 ? d : null;
      }, 10000, "the recording dock at its full size");
      rec = await dock();
      await sleep(300);
      const recShot = shot("04-recording.png");
      assert.ok(!nearBlue(pixel(recShot, ox + rec.x + rec.w / 2, oy + rec.y + rec.h / 2)), "the recording dock is drawn");
      await sleep(1500);
      sh("xdotool", "keyup", "ctrl+d");
      await fed;
    } finally {
      try {
        sh("xdotool", "keyup", "ctrl+d");
      } catch {}
    }
    await until(async () => {
      const d = await dock();
      return !/is-(recording|processing)/.test(d.cls) && Math.round(d.w) === 44 && Math.round(d.h) === 12;
    }, 30000, "the idle dock after the turn");
    await sleep(800);
    const end = shot("05-after-turn.png");
    const after = await dock();
    assert.equal(pixel(end, away.x, away.y), BLUE);
    const bottom = oy + after.y + after.h;
    for (const dx of [-45, 45]) {
      const rgb = pixel(end, ox + after.x + after.w / 2 + dx, bottom - 30);
      assert.ok(nearBlue(rgb), `where the recording dock was (${dx > 0 ? "right" : "left"}), the window below shows (${rgb})`);
    }
  } catch (e) {
    reportFailure(app, artifacts);
    throw e;
  } finally {
    below.kill();
    await app.stop();
  }
});
