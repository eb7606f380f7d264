// A deep link from a second launch to the running program: from the exec of `talvenor <link>` to the
// "talvenor-deep-link" event in the running page, and the second launch's own run time.
//   tools/test-desktop.sh run --wm -- node bench/deep_link_handoff.mjs [--runs 21]
// Prints one JSON object (milliseconds). Both clocks are this machine's wall clock (Date.now()).
import { spawn } from "node:child_process";
import { startApp, binary, until, waitForPage } from "../tests/e2e/harness.mjs";

const i = process.argv.indexOf("--runs");
const runs = i > 0 && Number(process.argv[i + 1]) > 0 ? Number(process.argv[i + 1]) : 21;
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const app = await startApp();
try {
  const { browser } = app;
  await waitForPage(browser);
  await until(() => /instance flush server listening/.test(app.log()), 30000, "the coordination server");
  await browser.execute(() => {
    window.__links = [];
    window.__TALVENOR__.listen("talvenor-deep-link", (e) => window.__links.push({ at: Date.now(), url: e.payload.urls[0] }));
  });
  const toEvent = [];
  const launch = [];
  for (let r = 0; r < runs; r++) {
    const link = `talvenor://bench/${r}`;
    const t0 = Date.now();
    const child = spawn(binary, [link], { env: app.env, stdio: "ignore" });
    const code = await new Promise((ok) => child.once("exit", ok));
    launch.push(Date.now() - t0);
    if (code !== 0) throw new Error(`the second launch exited with ${code}`);
    const got = await until(async () => (await browser.execute((u) => window.__links.find((l) => l.url === u), link)) ?? null, 10000, "the link");
    toEvent.push(got.at - t0);
  }
  console.log(JSON.stringify({ runs, exec_to_event_median_ms: median(toEvent), exec_to_event_max_ms: Math.max(...toEvent), second_launch_median_ms: median(launch), exec_to_event_ms: toEvent }));
} finally {
  await app.stop();
}
