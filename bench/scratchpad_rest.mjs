// CPU of a resting Scratchpad page: the real program signed in against the stand-in, the scratchpad open and
// nothing done. For each state the page settles for --settle seconds (10), then the CPU time of the program
// and its WebKit processes (utime + stime from /proc, as a share of one core) is taken over --seconds (13: two
// of the empty page's hint phrases), with the threads that used most and the page's timers started meanwhile.
// States: empty page not focused, empty page focused, text focused (the caret blinks), text not focused,
// empty page with the window minimised.
//   tools/test-desktop.sh run --wm --compositor -- node bench/scratchpad_rest.mjs
//   TALVENOR_COMPOSITING=1 ... paints as on a machine with a GPU.
// TALVENOR_BINARY picks another build. Prints one JSON object.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { sleep, xdotool } from "../tests/e2e/harness.mjs";
import { hz, threads } from "./proc.mjs";
import { onScratchpad } from "./scratchpad_page.mjs";

const { values } = parseArgs({ options: { settle: { type: "string", default: "10" }, seconds: { type: "string", default: "13" } } });
const settleMs = Number(values.settle) * 1000;
const measureMs = Number(values.seconds) * 1000;
// CPU ticks per thread, keyed "process/thread/tid".
const ticksByThread = (pids) => new Map([...threads(pids).values()].map((t) => [`${t.proc}/${t.comm}/${t.tid}`, t.ticks]));

await onScratchpad("rest", async ({ browser, all, sheet, xid }) => {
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
    const t0 = ticksByThread(all());
    const n0 = await browser.execute(() => window.__timers);
    const a0 = Date.now();
    await sleep(measureMs);
    const secs = (Date.now() - a0) / 1000;
    const t1 = ticksByThread(all());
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
});
