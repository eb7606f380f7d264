// Drives the real program for the overlay's desktop test: turn events from the main page, screenshots,
// and real clicks inside and outside the overlay's clickable rectangles.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, findWindow } from "../../e2e/harness.mjs";

const [artifacts, clickLog] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sh = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok" : "FAIL"} - ${what}`);
  if (!ok) failures++;
}
const shot = (name) => sh("import", ["-window", "root", join(artifacts, name)]);
const pixel = (name, x, y) =>
  sh("convert", [join(artifacts, name), "-format", `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, "info:"]);
const clicks = () => (existsSync(clickLog) ? readFileSync(clickLog, "utf8").trim().split("\n").filter(Boolean) : []);

const app = await startApp({ env: { TALVENOR_BINARY: process.env.TALVENOR_BINARY } });
const { browser } = app;
try {
  const main = await browser.getWindowHandle();
  await browser.$("body").waitForExist({ timeout: 15000 });
  const emit = (event, payload) =>
    browser.execute((e, p) => window.__TALVENOR__.emit(e, p), event, payload ?? null);

  // The overlay's own page, as a second WebDriver window.
  const created = await browser.createWindow("window");
  await browser.switchToWindow(created.handle);
  const label = await browser.execute(() => window.__TALVENOR__?.windowLabel);
  check(label === "overlay", `the second web view is the overlay (${label})`);
  await browser.$("[data-testid=overlay-dock-pill]").waitForExist({ timeout: 15000 });
  const overlayHandle = created.handle;
  const inOverlay = async (fn, ...args) => {
    await browser.switchToWindow(overlayHandle);
    const r = await browser.execute(fn, ...args);
    await browser.switchToWindow(main);
    return r;
  };
  await browser.switchToWindow(main);

  // The plain window goes above the main window; the overlay is put back on top of everything.
  await sleep(1000);
  sh("xdotool", ["windowraise", await findWindow("^below-window$")]);
  await sleep(300);
  await invoke(browser, "reaffirm_overlay_topmost_cmd");
  await sleep(500);

  // Where the overlay is: the override-redirect window found by its title.
  const wid = await findWindow("^overlay$");
  const geo = Object.fromEntries(
    sh("xdotool", ["getwindowgeometry", "--shell", wid]).split("\n").map((l) => l.split("=")),
  );
  const ox = Number(geo.X), oy = Number(geo.Y), ow = Number(geo.WIDTH), oh = Number(geo.HEIGHT);
  console.log(`overlay window ${wid} at ${ox},${oy} ${ow}x${oh}`);
  const screen = sh("xdpyinfo", []).match(/dimensions:\s+(\d+)x(\d+)/);
  const sw = Number(screen[1]), shh = Number(screen[2]);
  const wantW = Math.min(sw, 456);
  check(ow === wantW && oh === shh - 60 && ox === Math.round((sw - wantW) / 2) && oy === 0,
    `the overlay is a ${wantW}x${shh - 60} strip centred at the top of the ${sw}x${shh} screen`);

  shot("01-idle.png");

  const fps = await inOverlay(() => new Promise((done) => {
    let n = 0;
    const end = performance.now() + 1000;
    const tick = (t) => (t < end ? (n++, requestAnimationFrame(tick)) : done(n));
    requestAnimationFrame(tick);
  }));
  console.log(`overlay animation frames per second: ${fps}`);
  const rect = async () =>
    inOverlay(() => {
      const r = document.querySelector("[data-testid=overlay-dock-pill]").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });

  // The hit-test thread rests while nothing changes, yet a pointer moved by a program (a warp makes no
  // device motion) onto or off the dock is seen at once: the dock opens on hover, a click at once after the
  // warp lands on it, and once the pointer is warped away clicks fall through again.
  const warp = (x, y, ...more) => sh("python3", [join(import.meta.dirname, "warp.py"), String(Math.round(x)), String(Math.round(y)), ...more]);
  const pid = sh("xdotool", ["getwindowpid", wid]);
  const hitThread = readdirSync(`/proc/${pid}/task`).find((t) => {
    try {
      return readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim() === "overlay-hit";
    } catch {
      return false;
    }
  });
  const wakes = () => {
    const status = readFileSync(`/proc/${pid}/task/${hitThread}/status`, "utf8");
    return ["voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"]
      .reduce((n, key) => n + Number(status.match(new RegExp(`^${key}:\\s+(\\d+)`, "m"))[1]), 0);
  };
  check(Boolean(hitThread), `the program runs its hit-test thread (${hitThread})`);
  const dockRect = await rect();
  const dockAt = { x: ox + dockRect.x + dockRect.w / 2, y: oy + dockRect.y + dockRect.h / 2 };
  const beside = { x: ox + 15, y: oy + 80 };  // inside the overlay window, away from everything it draws
  const dockState = () => inOverlay(() => document.querySelector(".overlay-dock-anchor").dataset.dockState);
  await inOverlay(() => {
    window.__warpClicks = 0;
    document.addEventListener("pointerdown", () => window.__warpClicks++, true);
  });
  warp(beside.x, beside.y);
  await sleep(1500);
  const restFrom = wakes();
  await sleep(3000);
  const restWakes = wakes() - restFrom;
  console.log(`hit-test thread wakes in 3 s with the pointer at rest: ${restWakes}`);
  check(restWakes <= 6, `the hit-test thread rests while nothing changes (${restWakes} wakes in 3 s)`);
  const warpClicks = async () => ({ below: clicks().length, overlay: await inOverlay(() => window.__warpClicks) });
  const since = async (from) => {
    const now = await warpClicks();
    return { below: now.below - from.below, overlay: now.overlay - from.overlay };
  };
  // The dock is closed and has stopped moving (a moving dock sends new lists, which wake the thread too).
  const dockAtRest = async () => {
    for (let i = 0; i < 50 && (await dockState()) !== "idle"; i++) await sleep(100);
    await sleep(1000);
  };
  // Onto the dock: a click at once after the warp lands on it, and the dock opens; beside it a click
  // falls through.
  await dockAtRest();
  warp(dockAt.x, dockAt.y);
  let state = await dockState();
  for (let i = 0; i < 15 && state === "idle"; i++) {
    await sleep(100);
    state = await dockState();
  }
  check(state !== "idle", `the dock opens when the pointer is warped onto it (${state})`);
  warp(beside.x, beside.y);
  await dockAtRest();
  let from = await warpClicks();
  warp(dockAt.x, dockAt.y, "click");
  await sleep(300);
  const onDock = await since(from);
  check(onDock.below === 0 && onDock.overlay === 1,
    `a click at once after a warp onto the dock lands on it (below ${onDock.below}, overlay ${onDock.overlay})`);
  warp(beside.x, beside.y);
  await dockAtRest();
  from = await warpClicks();
  warp(beside.x, beside.y, "click");
  await sleep(300);
  const off = await since(from);
  check(off.below === 1 && off.overlay === 0, `beside the dock a click falls through (below ${off.below}, overlay ${off.overlay})`);

  // A listed rectangle the page does not react to (the page's own targets change on hover, and their new
  // lists wake the thread too): the overlay takes the pointer soon after a warp onto it, though the
  // thread's safety round is far longer; a click beside it at once then still lands on the overlay (the
  // switch back waits for the switch delay). Warped off it, the overlay lets clicks through again.
  const pageList = await inOverlay(() =>
    [...document.querySelectorAll(".overlay-hit-target")]
      .map((e) => e.getBoundingClientRect())
      .filter((r) => r.width > 0 && r.height > 0)
      .map((r) => ({ x: r.left, y: r.top, w: r.width, h: r.height })));
  const bare = { x: 100, y: 300, w: 60, h: 40 };
  await invoke(browser, "update_overlay_hit_regions", { regions: [...pageList, bare] });
  await sleep(1000);
  for (let round = 1; round <= 3; round++) {
    warp(ox + bare.x + 30, oy + bare.y + 20);
    await sleep(1000);
    from = await warpClicks();
    warp(beside.x, beside.y, "click");
    await sleep(300);
    const taken = await since(from);
    check(taken.below === 0 && taken.overlay === 1,
      `warp ${round}: onto a listed rectangle the overlay takes the pointer (below ${taken.below}, overlay ${taken.overlay})`);
    await sleep(1000);
    from = await warpClicks();
    warp(beside.x, beside.y, "click");
    await sleep(300);
    const passed = await since(from);
    check(passed.below === 1 && passed.overlay === 0,
      `warp ${round}: warped off it, clicks fall through again (below ${passed.below}, overlay ${passed.overlay})`);
  }
  await invoke(browser, "update_overlay_hit_regions", { regions: pageList });

  // A dictation turn: recording with moving level bars, then processing, then nothing.
  await emit("processing-mode", "dictation");
  await emit("hotkey-down");
  for (let i = 0; i < 12; i++) {
    await emit("mic-level", { level: 0.2 + 0.6 * Math.abs(Math.sin(i)) });
    await sleep(60);
  }
  const readBars = () => inOverlay(() => [...document.querySelectorAll(".mic-level-bars rect")].map((r) => r.getAttribute("height")).join(","));
  const bars1 = await readBars();
  let bars2 = bars1;
  for (let i = 0; i < 30 && bars2 === bars1; i++) {
    await emit("mic-level", { level: 0.3 + 0.6 * (i % 2) });
    await sleep(100);
    bars2 = await readBars();
  }
  check(bars1 !== "" && bars1 !== bars2, `the level bars move while recording (${bars1} -> ${bars2})`);
  // Sizes change over a 380 ms transition: wait for the dock to settle.
  const settled = async (w, h) => {
    let r = await rect();
    for (let i = 0; i < 30 && !(Math.round(r.w) === w && Math.round(r.h) === h); i++) {
      await sleep(100);
      r = await rect();
    }
    return r;
  };
  const rec = await settled(100, 34);
  check(Math.round(rec.w) === 100 && Math.round(rec.h) === 34, `the recording dock is 100x34 (${rec.w}x${rec.h})`);
  shot("02-recording.png");
  const cx = Math.round(ox + rec.x + rec.w / 2), cy = Math.round(oy + rec.y + rec.h / 2);
  const inside = pixel("02-recording.png", cx, cy);
  const transparent = pixel("02-recording.png", ox + 20, oy + 100);
  check(transparent === "51,102,204", `the overlay is transparent away from the dock (${transparent})`);
  check(inside !== "51,102,204", `the dock is drawn (${inside})`);

  await emit("recording-released");
  await emit("processing-start");
  await sleep(400);
  const processing = await inOverlay(() => document.querySelector("[data-testid=overlay-dock-pill]").className);
  check(processing.includes("is-processing"), `processing shows (${processing})`);
  shot("03-processing.png");
  await emit("processing-end");
  await sleep(700);
  const idle = await settled(44, 12);
  check(Math.round(idle.w) === 44 && Math.round(idle.h) === 12, `the dock is idle again (${idle.w}x${idle.h})`);
  shot("04-after-turn.png");

  // An assistant turn: the answer streams into a toast.
  await emit("processing-mode", "assistant");
  await emit("hotkey-down");
  await emit("recording-released");
  await emit("processing-start");
  await sleep(300);
  await emit("ai-answer-start", { id: "a1" });
  let text = "";
  for (const w of "The meeting with Ana is moved to Thursday at ten in the small room.".split(" ")) {
    text = text ? `${text} ${w}` : w;
    await emit("ai-answer-delta", { id: "a1", fullSoFar: text });
    await sleep(40);
  }
  await emit("ai-answer-complete", { id: "a1", message: text });
  await sleep(600);
  const toast = await inOverlay(() => document.querySelector("[data-testid=overlay-toast]")?.textContent ?? "");
  check(toast.includes("moved to Thursday at ten in the small room."), `the answer shows as a toast (${toast})`);
  shot("05-answer.png");

  // Clicks: the reported rectangles are the toast and the dock; outside them clicks fall through.
  const regions = await inOverlay(() =>
    [...document.querySelectorAll(".overlay-hit-target")]
      .map((e) => e.getBoundingClientRect())
      .filter((r) => r.width > 0 && r.height > 0)
      .map((r) => ({ x: r.left, y: r.top, w: r.width, h: r.height })),
  );
  console.log("hit regions", JSON.stringify(regions));
  const toastRect = await inOverlay(() => {
    const r = document.querySelector("[data-testid=overlay-toast]").getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });
  await inOverlay(() => {
    window.__overlayClicks = [];
    document.addEventListener("pointerdown", (e) => window.__overlayClicks.push([e.clientX, e.clientY]), true);
  });
  const click = async (x, y) => {
    sh("xdotool", ["mousemove", String(x), String(y)]);
    await sleep(400);
    sh("xdotool", ["click", "1"]);
    await sleep(400);
  };
  const outX = ox + 15, outY = oy + 60;
  const hit = (x, y) => regions.some((r) => x - ox >= r.x && x - ox <= r.x + r.w && y - oy >= r.y && y - oy <= r.y + r.h);
  check(!hit(outX, outY), "the outside point is outside every reported rectangle");
  const before = clicks().length;
  await click(outX, outY);
  const below = clicks();
  const overlayAfterOut = await inOverlay(() => window.__overlayClicks.length);
  check(below.length === before + 1 && overlayAfterOut === 0,
    `a click outside the rectangles reaches the window below (below ${below.length - before}, overlay ${overlayAfterOut})`);
  const inX = Math.round(ox + toastRect.x + 30), inY = Math.round(oy + toastRect.y + toastRect.h / 2);
  await click(inX, inY);
  const overlayAfterIn = await inOverlay(() => window.__overlayClicks.length);
  check(clicks().length === below.length && overlayAfterIn === 1,
    `a click inside a rectangle reaches the overlay (below ${clicks().length - below.length}, overlay ${overlayAfterIn})`);
  shot("06-after-clicks.png");
  // Back outside: click-through again.
  await click(outX, outY + 40);
  check(clicks().length === below.length + 1, "after leaving the rectangle clicks fall through again");
  const hitCmd = await invoke(browser, "update_overlay_hit_regions", { regions: [[1, 2, 3]] });
  check(hitCmd.err === "invalid args `regions` for command `update_overlay_hit_regions`: invalid length 3, expected struct OverlayHitRect with 4 elements",
    "the command refuses a short rectangle");
} catch (e) {
  console.log("FAIL - " + (e?.stack ?? e));
  failures++;
} finally {
  await app.stop();
  console.log(app.log().split("\n").filter((l) => l.includes("overlay")).slice(-10).join("\n"));
}
console.log(failures ? `${failures} check(s) failed` : "all overlay checks passed");
process.exit(failures ? 1 : 0);
