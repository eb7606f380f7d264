// The timer page's cost per frame with twenty running timers, in a real browser: the production front end
// (<build>/web-dist/<version>, as the program embeds it) in Debian's Chromium, with a stand-in native
// bridge and the stand-in backend for the sign-in. Twenty stored timers are loaded and started by their "Start" buttons; then, for
// a few seconds at a time, Chromium's own counters (DevTools "Performance" metrics) give the main thread's
// busy time (tasks: script, style, layout, paint recording) over the frames drawn meanwhile. The same is
// measured with the timers paused, so the page's cost while nothing ticks is known too.
//   cmake --build build -j3          # builds the front end
//   node bench/timer_page.mjs [--runs 5] [--seconds 4] [--timers 20] [--dist DIR] [--profile] [--trace]
// Prints one JSON object: per run the busy time per frame (ms) split into script, style, layout and
// the rest, the frames per second, the medians, and what the running timers add to a frame over the same
// page paused (the page counts frames itself, so every frame is drawn in both). The target is under 2 ms
// a frame. --dist serves another build (say an unminified `npx vite build --minify false --outDir DIR`);
// --profile adds the script's self time by function, --trace the main thread's timeline events.
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { startStandin } from "../tests/standin/harness.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
// The front end as the build embeds it: <build>/web-dist/<version> (TALVENOR_BUILD_DIR, default ./build).
const buildDir = join(root, process.env.TALVENOR_BUILD_DIR || "build");
const built = existsSync(join(buildDir, "web-dist")) ? readdirSync(join(buildDir, "web-dist")).find((d) => existsSync(join(buildDir, "web-dist", d, "index.html"))) : undefined;
const distArg = process.argv.indexOf("--dist");
const dist = distArg > 0 ? process.argv[distArg + 1] : built ? join(buildDir, "web-dist", built) : join(root, "web", "dist");
const { chromium } = createRequire(join(root, "web", "package.json"))("playwright-core");

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 && Number(process.argv[i + 1]) > 0 ? Number(process.argv[i + 1]) : fallback;
};
const runs = arg("--runs", 5);
const seconds = arg("--seconds", 4);
const timerCount = arg("--timers", 20);
const note = (s) => process.stderr.write(`[timer_page] ${s}\n`);
const round = (v) => Math.round(v * 1000) / 1000;
const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  const m = v.length >> 1;
  return round(v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2);
};

if (!existsSync(join(dist, "index.html"))) {
  note(`${dist} is missing: build first (cmake --build build -j3)`);
  process.exit(2);
}

// web/dist over HTTP; every path without a file is the page itself.
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".png": "image/png", ".json": "application/json", ".wav": "audio/wav" };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  let file = join(dist, path);
  if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const appUrl = `http://127.0.0.1:${server.address().port}/`;

const standin = await startStandin();
const email = "timers@example.com";
await standin.control("POST", "/users", { email, password: "password1" });

// Twenty stored timers of ten minutes, a second apart, for a user past the first-run walkthrough.
const stored = {
  timers: Array.from({ length: timerCount }, (_, i) => ({ id: `timer-${i}`, totalMs: 600_000, remainingMs: 600_000 - i * 1000, startedAt: null, status: "paused" })),
  stopwatch: { elapsedMs: 0, startedAt: null, running: false },
};
const bridge = `(() => {
  const replies = ${JSON.stringify({ get_app_version: "1.0.0", network_online: true, has_local_data: false, get_hold_to_record: false, load_timers_state: stored, load_user_settings: { launchOnStartup: true, minimizeToTray: true, tutorialCompleted: true, tutorialStep: "finale" } })};
  window.__TALVENOR_BACKEND__ = ${JSON.stringify({ url: standin.url, anonKey: standin.anonKey })};
  try { localStorage.setItem("quor-feedback-last-shown", String(Date.now())); } catch {}
  window.__TALVENOR__ = {
    windowLabel: "main",
    invoke: async (cmd) => (cmd in replies ? replies[cmd] : null),
    listen: () => () => {},
    emit: async () => null,
    emitTo: async () => null,
  };
})();`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const result = { timers: timerCount, seconds, runs: [], paused: [] };
try {
  const context = await browser.newContext({ viewport: { width: 1296, height: 810 } });
  await context.addInitScript(bridge);
  const page = await context.newPage();
  page.on("pageerror", (e) => note(`page: ${e.message}`));
  await page.goto(appUrl);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill("password1");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByTestId("home-dashboard").waitFor({ timeout: 30_000 });
  await page.evaluate(() => (window.location.hash = "#/timer"));
  const cards = page.getByTestId("timer-card");
  await page.waitForFunction((n) => document.querySelectorAll("[data-testid=timer-card]").length === n, timerCount, { timeout: 15_000 });

  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "timeTicks" });
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  // Frames drawn, counted in the page.
  await page.evaluate(() => {
    const w = window;
    w.__frames = 0;
    const step = () => {
      w.__frames++;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  const window_ = async () => {
    const a = await metrics();
    const f0 = await page.evaluate(() => window.__frames);
    await page.waitForTimeout(seconds * 1000);
    const b = await metrics();
    const frames = (await page.evaluate(() => window.__frames)) - f0;
    const per = (k) => ((b[k] - a[k]) * 1000) / Math.max(frames, 1);
    const task = per("TaskDuration"), script = per("ScriptDuration"), style = per("RecalcStyleDuration"), layout = per("LayoutDuration");
    return { busyPerFrameMs: round(task), scriptMs: round(script), styleMs: round(style), layoutMs: round(layout), otherMs: round(task - script - style - layout), fps: round(frames / (b.Timestamp - a.Timestamp)) };
  };

  const starts = page.getByRole("button", { name: "Start" });
  const pauses = page.getByRole("button", { name: "Pause" });
  for (let r = 0; r < runs; r++) {
    while ((await starts.count()) > 0) await starts.first().click();
    await page.waitForTimeout(500);
    result.runs.push(await window_());
    while ((await pauses.count()) > 0) await pauses.first().click();
    await page.waitForTimeout(500);
    result.paused.push(await window_());
    note(`run ${r + 1}: running ${JSON.stringify(result.runs.at(-1))}, paused ${JSON.stringify(result.paused.at(-1))}`);
  }
  if (process.argv.includes("--profile")) {
    // Where the running page's script time goes: self time by function over one window.
    while ((await starts.count()) > 0) await starts.first().click();
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
    await page.waitForTimeout(seconds * 1000);
    const { profile } = await cdp.send("Profiler.stop");
    const self = new Map();
    const dt = profile.timeDeltas ?? [];
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    (profile.samples ?? []).forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    result.profile = [...self].sort((x, y) => y[1] - x[1]).slice(0, 25).map(([k, ms]) => `${Math.round(ms)} ms ${k}`);
    while ((await pauses.count()) > 0) await pauses.first().click();
  }
  if (process.argv.includes("--trace")) {
    // What the running page's main thread does besides script: the timeline's events by name.
    while ((await starts.count()) > 0) await starts.first().click();
    const events = [];
    cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
    const finished = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
    await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
    const f0 = await page.evaluate(() => window.__frames);
    await page.waitForTimeout(seconds * 1000);
    const frames = (await page.evaluate(() => window.__frames)) - f0;
    await cdp.send("Tracing.end");
    await finished;
    const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
    const total = new Map();
    for (const e of events) {
      if (e.ph !== "X" || !main || e.pid !== main.pid || e.tid !== main.tid) continue;
      total.set(e.name, (total.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
    }
    result.trace = [...total].sort((x, y) => y[1] - x[1]).slice(0, 20).map(([k, ms]) => `${round(ms / Math.max(frames, 1))} ms/frame ${k}`);
    while ((await pauses.count()) > 0) await pauses.first().click();
  }
  if ((await cards.count()) !== timerCount) throw new Error("the timer cards changed");
  const keys = ["busyPerFrameMs", "scriptMs", "styleMs", "layoutMs", "otherMs", "fps"];
  result.median = Object.fromEntries(keys.map((k) => [k, median(result.runs.map((x) => x[k]))]));
  result.medianPaused = Object.fromEntries(keys.map((k) => [k, median(result.paused.map((x) => x[k]))]));
  // What the running timers add to a frame: busy time with them running less the same page paused.
  result.addedByTimersMs = round(result.median.busyPerFrameMs - result.medianPaused.busyPerFrameMs);
  // Anything else that animates on the page costs every frame, timers or not: named here.
  result.otherAnimations = await page.evaluate(() =>
    document.getAnimations().map((a) => `${a.animationName ?? a.transitionProperty ?? "animation"} on ${a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? "?"}`),
  );
  result.target = "under 2 ms a frame";
} finally {
  await browser.close().catch(() => {});
  await standin.stop();
  server.close();
}
process.stdout.write(JSON.stringify(result, null, 1) + "\n");
