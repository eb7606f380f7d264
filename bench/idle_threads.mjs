// Idle CPU per thread of the real program, signed in against the stand-in backend, with the main window
// shown and then minimised (the page counts as hidden), both windows loaded:
//   tools/test-desktop.sh run --wm --compositor -- node bench/idle_threads.mjs [--seconds 60] [--settle 20]
// Figures are the program's own CPU time (utime + stime of every thread of the program and of its WebKit
// processes, from /proc), so other load on the machine inflates them little. The program runs under
// WebKitWebDriver (to sign in), which is not counted. Also gives how often each thread woke (context
// switches a second), which tells a timer's period apart from its cost. Prints one JSON object.
import { execFileSync } from "node:child_process";
import { findWindow, signedInApp, until } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";
import { hz, programUnderDriver, threads } from "./proc.mjs";

const arg = (name, dflt) => (process.argv.includes(name) ? Number(process.argv[process.argv.indexOf(name) + 1]) : dflt);
const seconds = arg("--seconds", 60);
const settle = arg("--settle", 20);

// A thread's name in the figures: "process:thread"; a thread without a name of its own carries the
// process's, so the main thread is told apart from the other unnamed ones.
const label = (t) => `${t.proc}:${t.comm !== t.proc ? t.comm : t.tid === t.pid ? "main" : `unnamed ${t.tid}`}`;

async function measure(pids) {
  const a = threads(pids);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const b = threads(pids);
  const byName = new Map();
  const wakesByName = new Map();
  let total = 0;
  let wakes = 0;
  for (const [k, v] of b) {
    const name = label(v);
    const w = v.wakes - (a.get(k)?.wakes ?? 0);
    if (w > 0) {
      wakes += w;
      wakesByName.set(name, (wakesByName.get(name) ?? 0) + w);
    }
    const d = v.ticks - (a.get(k)?.ticks ?? 0);
    if (d <= 0) continue;
    total += d;
    byName.set(name, (byName.get(name) ?? 0) + d);
  }
  const pct = (t) => Number(((t / hz / seconds) * 100).toFixed(2));
  return {
    totalPercentOfOneCore: pct(total),
    threads: Object.fromEntries([...byName].sort((x, y) => y[1] - x[1]).map(([n, t]) => [n, pct(t)])),
    wakesPerSecond: Number((wakes / seconds).toFixed(1)),
    wakesPerSecondByThread: Object.fromEntries(
      [...wakesByName].sort((x, y) => y[1] - x[1]).filter(([, w]) => w / seconds >= 0.1).map(([n, w]) => [n, Number((w / seconds).toFixed(1))]),
    ),
  };
}

const standin = await startStandin();
const { app, browser } = await signedInApp(standin, `idle${Date.now()}@example.com`);
try {
  const { all } = await programUnderDriver();
  // Start-up work settles first: the first sync, the page's post-update look (up to 15 s after it mounts).
  await new Promise((r) => setTimeout(r, settle * 1000));
  const pids = all();
  const shown = await measure(pids);
  const xid = await findWindow("^Talvenor$", { visible: true });
  execFileSync("xdotool", ["windowminimize", String(xid)]);
  await until(async () => (await browser.execute(() => document.visibilityState)) === "hidden", 10000, "the page hidden");
  await new Promise((r) => setTimeout(r, 2000));
  const hidden = await measure(all());
  console.log(JSON.stringify({ seconds, processes: pids.length, shown, hidden }, null, 2));
} finally {
  await app.stop();
  await standin.stop();
}
process.exit(0);
