// Idle CPU per thread of the real program, signed in against the stand-in backend, with the main window
// shown and then minimised (the page counts as hidden), both windows loaded:
//   tools/test-desktop.sh run --wm --compositor -- node bench/idle_threads.mjs [--seconds 60] [--settle 20]
// Figures are the program's own CPU time (utime + stime of every thread of the program and of its WebKit
// processes, from /proc), so other load on the machine inflates them little. The program runs under
// WebKitWebDriver (to sign in), which is not counted. Also gives how often each thread woke (context
// switches a second), which tells a timer's period apart from its cost. Prints one JSON object.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { findWindow, signedInApp, until } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";

const arg = (name, dflt) => (process.argv.includes(name) ? Number(process.argv[process.argv.indexOf(name) + 1]) : dflt);
const seconds = arg("--seconds", 60);
const settle = arg("--settle", 20);
const hz = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

const statOf = (path) => {
  const s = readFileSync(path, "utf8");
  const close = s.lastIndexOf(")");
  const f = s.slice(close + 2).split(" ");
  return { comm: s.slice(s.indexOf("(") + 1, close), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
};

// Context switches of a thread (voluntary + forced): roughly how often it woke.
const switchesOf = (path) => {
  let n = 0;
  for (const m of readFileSync(path, "utf8").matchAll(/ctxt_switches:\s+(\d+)/g)) n += Number(m[1]);
  return n;
};

function tree(root) {
  const kids = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const { ppid } = statOf(`/proc/${d}/stat`);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch {}
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(kids.get(out[i]) ?? []));
  return out;
}

function threads(pids) {
  const m = new Map();
  for (const pid of pids) {
    let procComm = "";
    try {
      procComm = statOf(`/proc/${pid}/stat`).comm;
    } catch {
      continue;
    }
    for (const t of readdirSync(`/proc/${pid}/task`)) {
      try {
        const s = statOf(`/proc/${pid}/task/${t}/stat`);
        // Threads without a name of their own carry the process's: the main thread is told apart.
        const name = s.comm === procComm ? (Number(t) === pid ? "main" : `unnamed ${t}`) : s.comm;
        m.set(`${pid}/${t}`, { name: `${procComm}:${name}`, ticks: s.ticks, wakes: switchesOf(`/proc/${pid}/task/${t}/status`) });
      } catch {}
    }
  }
  return m;
}

async function measure(pids) {
  const a = threads(pids);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const b = threads(pids);
  const byName = new Map();
  const wakesByName = new Map();
  let total = 0;
  let wakes = 0;
  for (const [k, v] of b) {
    const w = v.wakes - (a.get(k)?.wakes ?? 0);
    if (w > 0) {
      wakes += w;
      wakesByName.set(v.name, (wakesByName.get(v.name) ?? 0) + w);
    }
    const d = v.ticks - (a.get(k)?.ticks ?? 0);
    if (d <= 0) continue;
    total += d;
    byName.set(v.name, (byName.get(v.name) ?? 0) + d);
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
  const programPid = await until(() => {
    const out = execFileSync("pgrep", ["-P", String(process.pid), "-f", "WebKitWebDriver"], { encoding: "utf8" }).trim();
    const driver = Number(out.split("\n")[0]);
    const child = tree(driver).find((p) => p !== driver && statOf(`/proc/${p}/stat`).comm.startsWith("talvenor"));
    return child;
  }, 10000, "the program's process");
  // Start-up work settles first: the first sync, the page's post-update look (up to 15 s after it mounts).
  await new Promise((r) => setTimeout(r, settle * 1000));
  const pids = tree(programPid);
  const shown = await measure(pids);
  const xid = await findWindow("^Talvenor$", { visible: true });
  execFileSync("xdotool", ["windowminimize", String(xid)]);
  await until(async () => (await browser.execute(() => document.visibilityState)) === "hidden", 10000, "the page hidden");
  await new Promise((r) => setTimeout(r, 2000));
  const hidden = await measure(tree(programPid));
  console.log(JSON.stringify({ seconds, processes: pids.length, shown, hidden }, null, 2));
} finally {
  await app.stop();
  await standin.stop();
}
process.exit(0);
