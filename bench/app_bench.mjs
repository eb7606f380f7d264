// Start-up, idle CPU, memory and bridge speed of the real program under the private desktop.
//   tools/test-desktop.sh run --wm --compositor -- node bench/app_bench.mjs [--idle-seconds 30] [--settle-seconds 8]
//   ... node bench/app_bench.mjs --signed-in-only     only the memory figures signed in
//   ... --after-check-seconds N    signed in, measure again N s after the first figure (set it past the web
//                                  process's first memory check, see bench/README.md, "Where the memory goes")
// Prints one JSON object with the figures.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { overlayWindow, signedInApp, startApp, waitForPage } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";
import { cpuTicks, descendants, hz, mappings, processesNamed, programUnderDriver, pssAloneByMapping, smapsRollup, statOf } from "./proc.mjs";

const idleSeconds = Number(process.argv[process.argv.indexOf("--idle-seconds") + 1]) || 30;
const settleSeconds = Number(process.argv[process.argv.indexOf("--settle-seconds") + 1]) || 8;
const afterCheckSeconds = Number(process.argv[process.argv.indexOf("--after-check-seconds") + 1]) || 0;
const root = join(import.meta.dirname, "..");
const binary = process.env.TALVENOR_BINARY ?? resolve(root, process.env.TALVENOR_BUILD_DIR ?? "build", "talvenor");

// Per process: PSS split into anonymous and file-backed memory, Mesa's share (its driver and libLLVM, which
// WebKit's compositing loads where there is no GPU) and the biggest mappings by PSS.
const mesa = /libLLVM|dri\/|swrast|libgallium|libglapi|libEGL_mesa|libGLX_mesa/;
function memoryOf(pid) {
  const out = { pid, name: "", ageSeconds: 0, pssMB: 0, anonMB: 0, fileMB: 0, mesaMB: 0, footprintMB: 0, biggest: [] };
  try {
    out.name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    const roll = smapsRollup(pid);
    out.pssMB = (roll.Pss ?? 0) / 1024;
    out.anonMB = (roll.Pss_Anon ?? 0) / 1024;
    out.fileMB = (roll.Pss_File ?? 0) / 1024;
    const started = statOf(`/proc/${pid}/stat`).startTicks / hz;
    out.ageSeconds = Math.round(Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) - started);
    const maps = new Map();
    for (const { name, kB } of mappings(pid)) {
      if (kB.Pss !== undefined) maps.set(name, (maps.get(name) ?? 0) + kB.Pss);
      // What WebKit's memory watch weighs against its thresholds: private dirty memory of the anonymous
      // mappings, the heap and the stacks.
      if (name === "[anonymous]" || name === "[heap]" || name.startsWith("[stack")) out.footprintMB += (kB.Private_Dirty ?? 0) / 1024;
    }
    for (const [n, k] of maps) if (mesa.test(n)) out.mesaMB += k / 1024;
    out.biggest = [...maps].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([n, k]) => `${(k / 1024).toFixed(1)} MB ${n.split("/").pop()}`);
  } catch {}
  for (const k of ["pssMB", "anonMB", "fileMB", "mesaMB", "footprintMB"]) out[k] = Number(out[k].toFixed(1));
  return out;
}
const pss = (pid) => {
  try {
    return smapsRollup(pid).Pss ?? 0;
  } catch {
    return 0;
  }
};

// PSS counts a page shared with programs outside Talvenor (libraries, Mesa) as partly theirs, so the same run
// measures less while another WebKit program runs. "Alone" divides each page only among Talvenor's own
// processes: the figure of a machine where nothing else maps these libraries (null without root).
function pssAlone(pids) {
  const byMapping = pssAloneByMapping(pids);
  if (!byMapping) return null;
  const out = new Map();
  for (const [pid, names] of byMapping) {
    let kb = 0;
    let mesaKb = 0;
    for (const [name, k] of names) {
      kb += k;
      if (mesa.test(name)) mesaKb += k;
    }
    out.set(pid, { aloneMB: Number((kb / 1024).toFixed(1)), mesaAloneMB: Number((mesaKb / 1024).toFixed(1)) });
  }
  return out;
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
    // WebKit processes of other programs, which share libraries with ours and lower our PSS.
    otherWebKitProcesses: processesNamed(/^WebKit/).filter((p) => !procs.includes(p)).length,
    loadAverage: Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]),
    processes: procs.length,
    memory,
  };
}

// What the overlay page holds at rest (read after the memory): its elements, its running animations and the
// elements that may get a composited layer of their own (will-change, a filter, a backdrop filter, a 3-D
// transform). Each of these would keep a buffer while the overlay shows only its dock.
async function overlayAtRest(browser) {
  const { inOverlay } = await overlayWindow(browser);
  return inOverlay(() => {
    const own = [];
    for (const el of document.querySelectorAll("*")) {
      const cs = getComputedStyle(el);
      const why = [];
      if (cs.willChange !== "auto") why.push(`will-change: ${cs.willChange}`);
      if (cs.filter !== "none") why.push(`filter: ${cs.filter}`);
      if (cs.backdropFilter && cs.backdropFilter !== "none") why.push(`backdrop-filter: ${cs.backdropFilter}`);
      if (cs.transform.startsWith("matrix3d")) why.push(`transform: ${cs.transform}`);
      if (why.length) own.push(`${el.tagName.toLowerCase()}.${String(el.className).split(" ")[0]}: ${why.join("; ")}`);
    }
    return {
      view: `${innerWidth}x${innerHeight}`,
      elements: document.querySelectorAll("*").length,
      runningAnimations: document.getAnimations().map((a) => a.animationName ?? a.transitionProperty ?? "script"),
      ownLayers: own,
    };
  });
}

// 3. Signed in against the stand-in backend (the product's usual state), both windows loaded: memory after
// start-up work has settled and, with --after-check-seconds, again after that many more seconds of rest. The
// program runs under WebKitWebDriver (to sign in), which is not counted.
async function signedInMemory() {
  const standin = await startStandin();
  const { app, browser } = await signedInApp(standin, `mem${Date.now()}@example.com`);
  try {
    const { all } = await programUnderDriver();
    await new Promise((r) => setTimeout(r, settleSeconds * 1000));
    const figures = memoryFigures(all());
    figures.overlayAtRest = await overlayAtRest(browser);
    if (!afterCheckSeconds) return figures;
    await new Promise((r) => setTimeout(r, afterCheckSeconds * 1000));
    return { afterLoad: figures, afterWait: { waitedSeconds: afterCheckSeconds, ...memoryFigures(all()) } };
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
const programTicks = () => [app.pid, ...descendants(app.pid)].reduce((a, p) => a + cpuTicks(`/proc/${p}/stat`), 0);
const t1 = programTicks();
await new Promise((r) => setTimeout(r, idleSeconds * 1000));
const t2 = programTicks();
const idleCpuPercent = ((t2 - t1) / hz / idleSeconds) * 100;
// Without the backend's address the main page shows its start-up error: the smallest state of the program.
const withoutBackend = memoryFigures([app.pid, ...descendants(app.pid)]);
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
