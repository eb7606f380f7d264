// CPU of a resting Scratchpad page: the real program signed in against the stand-in, the scratchpad open and
// nothing done. For each state the page settles for --settle seconds (10), then the CPU time of the program
// and its WebKit processes (utime + stime from /proc, as a share of one core) is taken over --seconds (13: two
// of the empty page's hint phrases), with the threads that used most and the page's timers started meanwhile.
// States: empty page not focused, empty page focused, text focused (the caret blinks), text not focused,
// empty page with the window minimised.
//   tools/test-desktop.sh run --wm --compositor -- node bench/scratchpad_rest.mjs
//   TALVENOR_COMPOSITING=1 ... paints as on a machine with a GPU.
// TALVENOR_BINARY picks another build. Prints one JSON object.
import { readFileSync, readdirSync } from "node:fs";
import { parseArgs } from "node:util";
import { signedInApp, goTo, sleep, findWindow, focusWindow, xdotool } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";
import { hz, cpuTicks, programUnderDriver } from "./proc.mjs";

const { values } = parseArgs({ options: { settle: { type: "string", default: "10" }, seconds: { type: "string", default: "13" } } });
const settleMs = Number(values.settle) * 1000;
const measureMs = Number(values.seconds) * 1000;
function threads(pids) {
  const m = new Map();
  for (const p of pids) {
    let proc = "";
    try { proc = readFileSync(`/proc/${p}/comm`, "utf8").trim(); } catch { continue; }
    for (const t of readdirSync(`/proc/${p}/task`)) {
      let name = "";
      try { name = readFileSync(`/proc/${p}/task/${t}/comm`, "utf8").trim(); } catch {}
      m.set(`${proc}/${name}/${t}`, cpuTicks(`/proc/${p}/task/${t}/stat`));
    }
  }
  return m;
}

const standin = await startStandin();
const { app, browser } = await signedInApp(standin, `rest${Date.now()}@example.com`);
try {
  const { all } = programUnderDriver();
  await goTo(browser, "#/scratchpad");
  const sheet = await browser.$("[aria-label='Scratchpad page']");
  await sheet.waitForExist({ timeout: 15000 });
  const xid = await findWindow("^Talvenor$", { visible: true });
  await focusWindow(xid);
  await browser.execute(() => {
    const w = window;
    w.__timers = 0;
    const st = w.setTimeout.bind(w);
    w.setTimeout = (f, ms, ...a) => { w.__timers++; return st(f, ms, ...a); };
    const raf = w.requestAnimationFrame.bind(w);
    w.requestAnimationFrame = (f) => { w.__timers++; return raf(f); };
  });
  const out = { compositing: process.env.TALVENOR_COMPOSITING === "1", states: {} };
  const measure = async (state) => {
    await sleep(settleMs);
    const t0 = threads(all());
    const n0 = await browser.execute(() => window.__timers);
    const a0 = Date.now();
    await sleep(measureMs);
    const secs = (Date.now() - a0) / 1000;
    const t1 = threads(all());
    const n1 = await browser.execute(() => window.__timers);
    const per = [...t1].map(([k, v]) => [k.replace(/\/\d+$/, ""), (((v - (t0.get(k) ?? v)) / hz) / secs) * 100]);
    const total = per.reduce((a, [, v]) => a + v, 0);
    const top = per.filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]).slice(0, 4).map(([k, v]) => `${k} ${v.toFixed(2)}`);
    out.states[state] = { cpuPercent: Number(total.toFixed(2)), pageTimersPerSecond: Number(((n1 - n0) / secs).toFixed(1)), top, load: readFileSync("/proc/loadavg", "utf8").split(" ")[0] };
  };
  await browser.execute(() => document.activeElement?.blur());
  await measure("empty, not focused");
  await sheet.click();
  await measure("empty, focused");
  await browser.execute(() => document.execCommand("insertText", false, "A few words to rest on"));
  await measure("text, focused");
  await browser.execute(() => document.activeElement?.blur());
  await measure("text, not focused");
  await sheet.click();
  await browser.execute(() => { document.execCommand("selectAll"); document.execCommand("delete"); document.activeElement?.blur(); });
  xdotool("windowminimize", String(xid));
  await measure("empty, minimised");
  console.log(JSON.stringify(out));
} finally { await app.stop(); await standin.stop(); }
process.exit(0);
