// CPU while something moves on the main window: the real program signed in against the stand-in, the
// scratchpad open; CPU time of the program and its WebKit processes (utime + stime from /proc, as a share of
// one core) for 5 s with nothing done, then while xdotool types 172 characters into the sheet, then while
// it draws six pen strokes; for the last two also the gaps between the page's animation frames
// (requestAnimationFrame: median, 95th percentile and longest, in ms).
//   tools/test-desktop.sh run --wm --compositor -- node bench/scratchpad_motion.mjs
// TALVENOR_BINARY picks another build. Prints one JSON object.
import { readFileSync } from "node:fs";
import { sleep, xdotool } from "../tests/e2e/harness.mjs";
import { hz, cpuTicks } from "./proc.mjs";
import { onScratchpad } from "./scratchpad_page.mjs";

await onScratchpad("motion", async ({ browser, all, sheet, xid }) => {
  const cpu = () => all().reduce((a, p) => a + cpuTicks(`/proc/${p}/stat`), 0);
  await sheet.click();
  await sleep(2000);
  const frames = () => browser.execute(() => { window.__gaps = []; let last = performance.now(); const f = (t) => { window.__gaps.push(t - last); last = t; if (window.__gaps.length < 100000) window.__raf = requestAnimationFrame(f); }; window.__raf = requestAnimationFrame(f); });
  const gaps = () => browser.execute(() => { cancelAnimationFrame(window.__raf); const g = window.__gaps.slice(1).sort((a, b) => a - b); return { frames: g.length, median: g[g.length >> 1], p95: g[Math.floor(g.length * 0.95)], max: g[g.length - 1] }; });
  const out = {};
  // idle reference
  let c0 = cpu(); let t0 = Date.now(); await sleep(5000); out.idleCpuPercent = (((cpu() - c0) / hz) / ((Date.now() - t0) / 1000)) * 100;
  // typing
  await frames(); c0 = cpu(); t0 = Date.now();
  xdotool("type", "--delay", "50", "The quick brown fox jumps over the lazy dog while we wait for the numbers to come in. ".repeat(2));
  out.typing = { seconds: (Date.now() - t0) / 1000, cpuPercent: (((cpu() - c0) / hz) / ((Date.now() - t0) / 1000)) * 100, ...(await gaps()) };
  // drawing: pen strokes
  await (await browser.$("button[aria-label='Pen']")).click();
  await (await browser.$(".sp-ink-layer[data-armed='true']")).waitForExist({ timeout: 10000 });
  const r = await browser.execute(() => { const b = document.querySelector(".sp-ink-layer").getBoundingClientRect(); return { x: b.left + b.width / 3, y: b.top + b.height / 3 }; });
  const g = xdotool("getwindowgeometry", "--shell", xid); const wx = Number(/X=(\d+)/.exec(g)[1]); const wy = Number(/Y=(\d+)/.exec(g)[1]);
  await frames(); c0 = cpu(); t0 = Date.now();
  for (let s = 0; s < 6; s++) {
    xdotool("mousemove", "--sync", String(Math.round(wx + r.x)), String(Math.round(wy + r.y + s * 20)));
    xdotool("mousedown", "1");
    for (let i = 0; i < 40; i++) { xdotool("mousemove", String(Math.round(wx + r.x + i * 6)), String(Math.round(wy + r.y + s * 20 + (i % 2) * 8))); await sleep(16); }
    xdotool("mouseup", "1");
  }
  out.drawing = { seconds: (Date.now() - t0) / 1000, cpuPercent: (((cpu() - c0) / hz) / ((Date.now() - t0) / 1000)) * 100, ...(await gaps()) };
  out.load = readFileSync("/proc/loadavg", "utf8").split(" ")[0];
  console.log(JSON.stringify(out));
});
