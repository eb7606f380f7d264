// Drives the real program for the overlay's desktop test: turn events from the main page, screenshots,
// and real clicks inside and outside the overlay's clickable rectangles.
import { execFileSync } from "node:child_process";
import { readFileSync, existsSync } from "node:fs";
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
