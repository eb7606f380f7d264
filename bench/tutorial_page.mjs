// The first-run walkthrough's frame and stream costs in a real browser (Debian's Chromium, headless,
// software drawing) on the real front end (Vite dev server, so React's development build: slower than
// the shipped one) against the stand-in backend:
//   - the intro: main-thread time of each animation frame (orbit + 170-particle canvas, with the canvas
//     calls themselves), and that no frame callback runs once the intro is gone;
//   - the persona chat: a 4,000-word reply streamed as 4,000 deltas: the browser's main-thread task time
//     (reading, React's render of the bubble, style, layout) per delta, from Chromium's own counters.
// Run: node bench/tutorial_page.mjs [--words 4000] [--intro-seconds 6]
import { startStandin } from "../tests/standin/harness.mjs";
import { chromium, launchOptions, startFrontEnd } from "../web/src/pagetests/browser.mjs";

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const WORDS = arg("words", 4000);
const INTRO_S = arg("intro-seconds", 6);

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, median: q(0.5), p95: q(0.95), max: s.at(-1) };
};
const ms = (x) => `${x.toFixed(2)} ms`;

// The fake native bridge: a user with nothing stored (or the record given) and one microphone.
const bridge = (settings) => `(() => {
  const replies = { get_app_version: "1.0.0", network_online: true, has_local_data: false, get_hold_to_record: false,
    list_input_devices: [{ id: "mic-1", name: "Desk Mic" }], set_selected_input_device: "mic-1", load_user_settings: ${JSON.stringify(settings)} };
  const handlers = new Map();
  try { localStorage.setItem("quor-feedback-last-shown", String(Date.now())); } catch {}
  window.__TALVENOR__ = {
    windowLabel: "main",
    invoke: async (cmd) => (cmd in replies ? replies[cmd] : null),
    listen: (event, h) => { if (!handlers.has(event)) handlers.set(event, []); handlers.get(event).push(h); return () => {}; },
    emit: async () => null,
    emitTo: async () => null,
  };
  // Every animation-frame callback timed, by the frame it ran in.
  const raf = window.requestAnimationFrame.bind(window);
  window.__frames = [];
  window.requestAnimationFrame = (cb) => raf((t) => { const s = performance.now(); try { cb(t); } finally { window.__frames.push([t, performance.now() - s]); } });
})();`;

const standin = await startStandin();
const { vite, appUrl } = await startFrontEnd(standin);
const browser = await chromium.launch(launchOptions);

async function signedIn(email, settings) {
  await standin.control("POST", "/users", { email, password: "password1" });
  // A context of its own: nothing of an earlier sign-in is stored in it.
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(bridge(settings));
  page.on("pageerror", (e) => console.error("[page]", e.message));
  await page.goto(appUrl);
  await page.getByLabel("Email").waitFor({ timeout: 30_000 }).catch(async (e) => {
    console.error(await page.evaluate(() => document.documentElement.outerHTML.slice(0, 1500)));
    throw e;
  });
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill("password1");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator(".tutorial-overlay").waitFor({ timeout: 30_000 });
  return page;
}

async function taskMs(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration").value * 1000;
}

try {
  // ---- the intro's frames ----
  const intro = await signedIn("intro.bench@example.com", null);
  await intro.waitForTimeout(1500);
  await intro.evaluate(() => (window.__frames = []));
  await intro.waitForTimeout(INTRO_S * 1000);
  const frames = await intro.evaluate(() => window.__frames.splice(0));
  const perFrame = new Map();
  for (const [t, d] of frames) perFrame.set(t, (perFrame.get(t) ?? 0) + d);
  const f = stats([...perFrame.values()]);
  console.log(`intro: ${f.n} frames in ${INTRO_S} s; script + canvas per frame: median ${ms(f.median)}, p95 ${ms(f.p95)}, max ${ms(f.max)}`);
  // Past the intro (it hands over to the Meet card after its phrases): no frame callback runs any more.
  await intro.getByRole("dialog", { name: "Meet Talvenor" }).waitFor({ timeout: 60_000 });
  await intro.waitForTimeout(1500);
  await intro.evaluate(() => (window.__frames = []));
  await intro.waitForTimeout(2000);
  console.log(`after the intro: ${(await intro.evaluate(() => window.__frames.length))} frame callbacks in 2 s`);
  await intro.close();

  // ---- the persona chat's stream ----
  const chat = await signedIn("chat.bench@example.com", { tutorialCompleted: false, tutorialStep: "ivra", micDeviceId: "mic-1" });
  await chat.getByText("Alright — what's on your mind?", { exact: false }).waitFor({ timeout: 15_000 });
  const words = Array.from({ length: WORDS }, (_, i) => `word${i} `);
  // One delta a line, sent in chunks of 20 lines every 5 ms (a fast model's pace).
  const chunks = [];
  for (let i = 0; i < words.length; i += 20) chunks.push(words.slice(i, i + 20).map((w) => `data: ${JSON.stringify({ delta: w })}\n`).join(""));
  chunks.push("data: [DONE]\n");
  await standin.control("POST", "/ivra", { chunks, delayMs: 5 });
  const cdp = await chat.context().newCDPSession(chat);
  await cdp.send("Performance.enable");
  const box = chat.getByLabel("Message Ivra");
  await box.fill("Tell me everything");
  const before = await taskMs(cdp);
  const started = Date.now();
  await box.press("Enter");
  await chat.getByText(`word${WORDS - 1}`, { exact: false }).waitFor({ timeout: 300_000 });
  const wall = Date.now() - started;
  const busy = (await taskMs(cdp)) - before;
  console.log(`chat: ${WORDS} deltas in ${wall} ms; main-thread task time ${Math.round(busy)} ms, ${ms(busy / WORDS)} per delta`);
  await chat.close();
} finally {
  await browser.close().catch(() => {});
  await vite.close().catch(() => {});
  await standin.stop();
}
