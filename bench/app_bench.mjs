// Start-up, idle CPU, memory and bridge speed of the real program under the private desktop.
//   tools/test-desktop.sh run --wm --compositor -- node bench/app_bench.mjs [--idle-seconds 30] [--settle-seconds 8]
//   ... node bench/app_bench.mjs --signed-in-only     only the memory figures signed in
//   ... --after-check-seconds N    signed in, measure again N s after the first figure (set it past the web
//                                  process's first memory check, see README "Where the memory goes")
// Prints one JSON object with the figures.
import { spawn, execFileSync } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { signedInApp, startApp, waitForPage } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";

const idleSeconds = Number(process.argv[process.argv.indexOf("--idle-seconds") + 1]) || 30;
const settleSeconds = Number(process.argv[process.argv.indexOf("--settle-seconds") + 1]) || 8;
const afterCheckSeconds = Number(process.argv[process.argv.indexOf("--after-check-seconds") + 1]) || 0;
const root = join(import.meta.dirname, "..");
const binary = process.env.TALVENOR_BINARY ?? resolve(root, process.env.TALVENOR_BUILD_DIR ?? "build", "talvenor");
const hz = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

function children(pid) {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(d), ...children(Number(d)));
    } catch {}
  }
  return out;
}
const pss = (pid) => {
  try {
    const m = /Pss:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
};
const cpuTicks = (pid) => {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
};

// Per process: PSS split into anonymous and file-backed memory, Mesa's share (its driver and libLLVM, which
// WebKit's compositing loads where there is no GPU) and the biggest mappings by PSS.
const mesa = /libLLVM|dri\/|swrast|libgallium|libglapi|libEGL_mesa|libGLX_mesa/;
function memoryOf(pid) {
  const out = { pid, name: "", ageSeconds: 0, pssMB: 0, anonMB: 0, fileMB: 0, mesaMB: 0, footprintMB: 0, biggest: [] };
  try {
    out.name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    const roll = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, "m").exec(roll)?.[1] ?? 0);
    out.pssMB = kb("Pss") / 1024;
    out.anonMB = kb("Pss_Anon") / 1024;
    out.fileMB = kb("Pss_File") / 1024;
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const started = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]) / hz;
    out.ageSeconds = Math.round(Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) - started);
    const maps = new Map();
    let name = "";
    let footprintKb = 0;
    for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        name = head[1] || "[anonymous]";
        continue;
      }
      const m = /^Pss:\s+(\d+) kB/.exec(line);
      if (m) maps.set(name, (maps.get(name) ?? 0) + Number(m[1]));
      // What WebKit's memory-pressure check weighs against its thresholds: private dirty memory of the
      // anonymous mappings, the heap and the stacks.
      const d = /^Private_Dirty:\s+(\d+) kB/.exec(line);
      if (d && (name === "[anonymous]" || name === "[heap]" || name.startsWith("[stack"))) footprintKb += Number(d[1]);
    }
    out.footprintMB = footprintKb / 1024;
    for (const [n, k] of maps) if (mesa.test(n)) out.mesaMB += k / 1024;
    out.biggest = [...maps].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([n, k]) => `${(k / 1024).toFixed(1)} MB ${n.split("/").pop()}`);
  } catch {}
  for (const k of ["pssMB", "anonMB", "fileMB", "mesaMB", "footprintMB"]) out[k] = Number(out[k].toFixed(1));
  return out;
}

// PSS counts a page shared with programs outside Talvenor (libraries, Mesa) as partly theirs, so the same run
// measures less while another WebKit program runs. "Alone" divides each page only among Talvenor's own
// processes: the figure of a machine where nothing else maps these libraries. It needs the page frame numbers
// of /proc/PID/pagemap (root); null without them.
function pssAlone(pids) {
  const perProc = new Map();
  const count = new Map();
  for (const pid of pids) {
    const list = [];
    let fd;
    try {
      fd = openSync(`/proc/${pid}/pagemap`, "r");
    } catch {
      return null;
    }
    try {
      const ranges = [];
      let cur = null;
      for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (head) {
          cur = { s: parseInt(head[1], 16), e: parseInt(head[2], 16), name: head[3] || "[anonymous]", rss: 0 };
          ranges.push(cur);
          continue;
        }
        const m = /^Rss:\s+(\d+) kB/.exec(line);
        if (m && cur) cur.rss = Number(m[1]);
      }
      for (const r of ranges) {
        if (!r.rss) continue;
        // In steps of at most 64k pages: a mapping may reserve gigabytes of which little is resident.
        const pfns = [];
        for (let first = r.s / 4096, end = r.e / 4096; first < end; first += 65536) {
          const pages = Math.min(65536, end - first);
          const buf = Buffer.alloc(pages * 8);
          readSync(fd, buf, 0, buf.length, first * 8);
          for (let i = 0; i < pages; i++) {
            const v = buf.readBigUInt64LE(i * 8);
            if (!(v >> 63n)) continue;
            const pfn = Number(v & ((1n << 55n) - 1n));
            if (!pfn) return null;
            pfns.push(pfn);
            count.set(pfn, (count.get(pfn) ?? 0) + 1);
          }
        }
        list.push([r.name, pfns]);
      }
    } catch {
      return null;
    } finally {
      closeSync(fd);
    }
    perProc.set(pid, list);
  }
  // The shared zero page is not counted, as in PSS.
  const zero = new Set();
  try {
    const fd = openSync("/proc/kpageflags", "r");
    const b = Buffer.alloc(8);
    for (const pfn of count.keys()) {
      readSync(fd, b, 0, 8, pfn * 8);
      if ((b.readBigUInt64LE(0) >> 24n) & 1n) zero.add(pfn);
    }
    closeSync(fd);
  } catch {}
  const out = new Map();
  for (const [pid, list] of perProc) {
    let kb = 0;
    let mesaKb = 0;
    for (const [name, pfns] of list) {
      let k = 0;
      for (const p of pfns) if (!zero.has(p)) k += 4 / count.get(p);
      kb += k;
      if (mesa.test(name)) mesaKb += k;
    }
    out.set(pid, { aloneMB: Number((kb / 1024).toFixed(1)), mesaAloneMB: Number((mesaKb / 1024).toFixed(1)) });
  }
  return out;
}
// WebKit processes of other programs, which share libraries with ours and lower our PSS.
function otherWebKitProcesses(ours) {
  let n = 0;
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d) || ours.includes(Number(d))) continue;
    try {
      if (/^WebKit/.test(readFileSync(`/proc/${d}/comm`, "utf8"))) n++;
    } catch {}
  }
  return n;
}

// Memory of the program and its WebKit processes, each process split as memoryOf does.
function memoryFigures(procs) {
  const memory = procs.map(memoryOf);
  const alone = pssAlone(procs);
  for (const m of memory) Object.assign(m, alone?.get(m.pid) ?? {});
  const sum = (k) => Number(memory.reduce((a, m) => a + m[k], 0).toFixed(1));
  return {
    totalPssMB: Number((procs.reduce((a, p) => a + pss(p), 0) / 1024).toFixed(1)),
    mesaPssMB: sum("mesaMB"),
    pssAloneMB: alone ? sum("aloneMB") : null,
    mesaAloneMB: alone ? sum("mesaAloneMB") : null,
    otherWebKitProcesses: otherWebKitProcesses(procs),
    loadAverage: Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]),
    processes: procs.length,
    memory,
  };
}

// 3. Signed in against the stand-in backend (the product's usual state), both windows loaded: memory after
// start-up work has settled and, with --after-check-seconds, again after that many more seconds of rest. The
// program runs under WebKitWebDriver (to sign in), which is not counted.
async function signedInMemory() {
  const standin = await startStandin();
  const { app } = await signedInApp(standin, `mem${Date.now()}@example.com`);
  try {
    const driver = Number(execFileSync("pgrep", ["-P", String(process.pid), "-f", "WebKitWebDriver"], { encoding: "utf8" }).trim().split("\n")[0]);
    const program = children(driver).find((p) => readFileSync(`/proc/${p}/comm`, "utf8").startsWith("talvenor"));
    await new Promise((r) => setTimeout(r, settleSeconds * 1000));
    const afterLoad = memoryFigures([program, ...children(program)]);
    if (!afterCheckSeconds) return afterLoad;
    await new Promise((r) => setTimeout(r, afterCheckSeconds * 1000));
    return { afterLoad, afterWait: { waitedSeconds: afterCheckSeconds, ...memoryFigures([program, ...children(program)]) } };
  } finally {
    await app.stop();
    await standin.stop();
  }
}
if (process.argv.includes("--signed-in-only")) {
  console.log(JSON.stringify({ signedIn: await signedInMemory() }, null, 2));
  process.exit(0);
}

// 1. Exec to "✅ Talvenor initialized", and to the main page's first render (the page asks for the version).
const home = mkdtempSync(join(tmpdir(), "talvenor-bench-"));
const env = { ...process.env, XDG_DATA_HOME: join(home, "d"), XDG_STATE_HOME: join(home, "s") };
const t0 = performance.now();
const app = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
const initialized = await new Promise((ok) => {
  app.stdout.on("data", (d) => {
    if (String(d).includes("Talvenor initialized")) ok(performance.now() - t0);
  });
});
// first render: poll the window title's page via the version command reaching native (log not available):
// approximate with the time the web process has painted, measured through the automation run below.
await new Promise((r) => setTimeout(r, 3000));
const t1 = cpuTicks(app.pid) + children(app.pid).reduce((a, p) => a + cpuTicks(p), 0);
await new Promise((r) => setTimeout(r, idleSeconds * 1000));
const t2 = cpuTicks(app.pid) + children(app.pid).reduce((a, p) => a + cpuTicks(p), 0);
const idleCpuPercent = ((t2 - t1) / hz / idleSeconds) * 100;
// Without the backend's address the main page shows its start-up error: the smallest state of the program.
const withoutBackend = memoryFigures([app.pid, ...children(app.pid)]);
app.kill("SIGTERM");
await new Promise((r) => app.once("exit", r));

// 2. Bridge figures, through WebDriver.
const run = await startApp();
const { browser } = run;
const t3 = performance.now();
await waitForPage(browser, 15000);
const firstRender = performance.now() - t3;
const bridge = await browser.executeAsync((done) => {
  const b = window.__TALVENOR__;
  const times = [];
  (async () => {
    for (let i = 0; i < 200; i++) {
      const s = performance.now();
      await b.invoke("get_app_version", {});
      times.push(performance.now() - s);
    }
    times.sort((a, c) => a - c);
    let got = 0;
    const start = performance.now();
    await new Promise((ok) => {
      const stop = b.listen("bench-event", () => {
        if (++got === 1000) {
          stop();
          ok();
        }
      });
      for (let i = 0; i < 1000; i++) b.emit("bench-event", { i });
    });
    done({ invokeMedianMs: times[100], events1000Ms: performance.now() - start });
  })();
});
await run.stop();
const signedIn = await signedInMemory();

console.log(
  JSON.stringify(
    {
      execToInitializedMs: Math.round(initialized),
      webdriverSessionToFirstRenderMs: Math.round(firstRender),
      idleCpuPercentOfOneCore: Number(idleCpuPercent.toFixed(2)),
      withoutBackend,
      signedIn,
      invokeRoundTripMedianMs: Number(bridge.invokeMedianMs.toFixed(3)),
      events1000PageToNativeToPageMs: Number(bridge.events1000Ms.toFixed(1)),
    },
    null,
    2,
  ),
);
process.exit(0);
