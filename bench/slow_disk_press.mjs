// The dictation chord's press while the scratchpad is typed into, on a normal and on a slow disk: the real
// program signed in against the stand-in, its scratchpad open. The page types a character into the sheet
// every --type-ms (the scratchpad saves its state about 280 ms after each change), and the chord (Ctrl+D) is
// pressed --presses times, about every 1.5 s, through one long-lived XTest client. A preloaded shim
// (build/libslow_fsync.so, bench/slow_fsync.c) makes every fsync of the per-user files --fsync-ms longer
// in the slow phase (a save syncs the file and its folder).
//   tools/test-desktop.sh run --wm --compositor -- node bench/slow_disk_press.mjs [--presses 20] [--fsync-ms 400]
// TALVENOR_BINARY picks another build. Prints one JSON object: per phase (no typing; typing; typing on the
// slow disk) the delay from the key press to the press handler's first line ("[hotkey] ... state=Pressed"),
// as it arrives on the program's output (median, 90th percentile and longest, ms), and the slowed fsyncs.
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { goTo, invoke, root, signedInApp, sleep, until } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";
import { arg, now, round, median, notes, requireDesktop, ownedResources, startKeys } from "./desktop_bench.mjs";

const presses = arg("--presses", 20);
const fsyncMs = arg("--fsync-ms", 400);
const typeMs = arg("--type-ms", 320);
const note = notes("slow_disk_press");
requireDesktop(note);

const shim = resolve(root, process.env.TALVENOR_BUILD_DIR ?? "build", "libslow_fsync.so");
if (!existsSync(shim)) {
  note(`${shim} is missing: build the target slow_fsync first`);
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), "talvenor-slow-disk-"));
const delayFile = join(work, "fsync-ms");
const fsyncLog = join(work, "fsyncs");
writeFileSync(delayFile, "0");
const slowedFsyncs = () => (existsSync(fsyncLog) ? readFileSync(fsyncLog, "utf8").split("\n").filter(Boolean).length : 0);

const { owned, shutdown } = ownedResources(note, 300000 + presses * 3 * 12000);

// The program's log lines, timed as they arrive.
const lines = [];
let partial = "";
let partialAt = 0;
function onOutput(chunk) {
  const t = now();
  if (!partial) partialAt = t;
  const parts = (partial + chunk).split("\n");
  partial = parts.pop();
  for (const line of parts) lines.push({ t: partialAt, line });
  partialAt = t;
}
const pressLine = (t0) => lines.find((l) => l.t >= t0 && /\[hotkey\] \S+ event id=\S+ state=Pressed/.test(l.line));

const percentile = (xs, p) => {
  const v = xs.filter((x) => typeof x === "number").sort((a, b) => a - b);
  return v.length ? round(v[Math.min(v.length - 1, Math.floor(v.length * p))]) : null;
};

async function phase(name, { typing, slow }) {
  const { browser } = owned;
  writeFileSync(delayFile, slow ? String(fsyncMs) : "0");
  const fsyncsBefore = slowedFsyncs();
  // The page types by itself and stops by itself: on the slow disk the old program's main loop can be too
  // busy to run a WebDriver script until the disk is fast again.
  const typingMs = presses * 1800 + 4000;
  if (typing) {
    await browser.execute(
      (every, stopAfter) => {
        const sheet = document.querySelector("[aria-label='Scratchpad page']");
        sheet.focus();
        const text = "The quick brown fox jumps over the lazy dog. ";
        let i = 0;
        const typing = setInterval(() => {
          if (document.activeElement !== sheet) sheet.focus();
          document.execCommand("insertText", false, text[i++ % text.length]);
        }, every);
        setTimeout(() => clearInterval(typing), stopAfter);
      },
      typeMs,
      typingMs,
    );
    await sleep(2000);
  }
  const t0Phase = now();
  const delays = [];
  for (let i = 0; i < presses; i++) {
    const t0 = now();
    const tPress = await owned.keys.down("Control_L", "d");
    await sleep(60);
    await owned.keys.up("d", "Control_L");
    let line = null;
    try {
      await until(() => (line = pressLine(t0)), 10000, "the press handler's line", 5);
    } catch {
      note(`${name}: press ${i + 1} was not seen`);
    }
    delays.push(line ? line.t - tPress : null);
    await sleep(1200 + Math.random() * 600);
  }
  writeFileSync(delayFile, "0");
  // The typing ends, and what was saved meanwhile is written.
  if (typing) await sleep(Math.max(0, t0Phase + typingMs - 2000 - now()) + 3000);
  else await sleep(3000);
  const seen = delays.filter((d) => d !== null);
  return {
    phase: name,
    presses: delays.length,
    seen: seen.length,
    pressToHandlerMs: { median: median(seen), p90: percentile(seen, 0.9), max: percentile(seen, 1) },
    slowedFsyncs: slowedFsyncs() - fsyncsBefore,
  };
}

try {
  owned.standin = await startStandin();
  const env = { LD_PRELOAD: shim, SLOW_FSYNC_MATCH: "/Talvenor/users/", SLOW_FSYNC_MS_FILE: delayFile, SLOW_FSYNC_LOG: fsyncLog };
  const { app, browser, user } = await signedInApp(owned.standin, `slowdisk${Date.now()}@example.com`, {
    chords: { dictation: ["Ctrl", "D"] },
    onOutput,
    env,
  });
  owned.app = app;
  owned.browser = browser;
  await goTo(browser, "#/scratchpad");
  await (await browser.$("[aria-label='Scratchpad page']")).waitForExist({ timeout: 15000 });
  owned.keys = startKeys();
  await owned.keys.ready;
  const out = { presses, fsyncMs, typeMs, loadBefore: readFileSync("/proc/loadavg", "utf8").split(" ")[0], phases: [] };
  out.phases.push(await phase("quiet", { typing: false, slow: false }));
  out.phases.push(await phase("typing", { typing: true, slow: false }));
  out.phases.push(await phase("typing, slow disk", { typing: true, slow: true }));
  const saved = await invoke(browser, "load_quor_state", { userId: user.id });
  out.scratchpadSaved = typeof saved.ok?.scratchpadText === "string" ? saved.ok.scratchpadText.length : null;
  out.loadAfter = readFileSync("/proc/loadavg", "utf8").split(" ")[0];
  console.log(JSON.stringify(out));
} finally {
  await shutdown();
}
process.exit(0);
