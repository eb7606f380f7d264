// The last result once more, timed in the real program under the private desktop: a signed-in user dictates
// once and answers once (the stand-in backend scripts both), then
//   - presses the re-paste chord Ctrl+R: from the chord's release to the first character of the dictation in
//     the focused GTK text window;
//   - re-shows the answer with Ctrl+R and taps Ctrl alone (down, 100 ms, up): from the tap's key-up to the
//     first character of the answer;
//   - re-shows the answer while Ctrl stays down, so that the offer waits for the key to come up: the CPU
//     time of the waiting watcher thread over the wait.
//   TALVENOR_BINARY=build/talvenor tools/test-desktop.sh run --wm --compositor -- \
//     node bench/repaste.mjs [--runs 7] [--wait-seconds 30]
// Prints one JSON object: per-run figures and their medians (milliseconds), and the watcher's CPU share.
//
// Keys go through XTest from one long-lived client that answers each event with the wall-clock ms after
// XSync; the typed text is read from the target's output file every 2 ms (the target writes 10 ms after a
// change, which is part of every figure).
import { invoke, until, sleep, startTypingTarget, focusWindow } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";
import { cpuNs, threadIds } from "./proc.mjs";
import { arg, now, round, median, notes, requireDesktop, ownedResources, startKeys, sayLater as sayLaterWith, programPid, signedInProgram, useTestMicrophone } from "./desktop_bench.mjs";

const runs = arg("--runs", 7);
const waitSeconds = arg("--wait-seconds", 30);
const note = notes("repaste");
requireDesktop(note);

const DICTATION = "The quarterly report is ready for review.";
const ANSWER = "It is sunny today.";

const { owned, shutdown } = ownedResources(note, 240000 + runs * 20000 + waitSeconds * 1000);

// ---- the program's log lines --------------------------------------------------------------------------
let logText = "";
const onOutput = (chunk) => {
  logText += chunk;
};
const count = (needle) => logText.split("\n").filter((l) => l.includes(needle)).length;

const sayLater = (text) => sayLaterWith(text, owned.feeds);

// One voice turn on the chord (keysyms), speaking `speech`.
async function turn(chord, speech) {
  const feed = sayLater(speech);
  await sleep(300);
  await owned.keys.down(...chord);
  const fed = feed.go();
  await sleep(5000);
  await owned.keys.up(...chord.slice().reverse());
  await fed;
}

// The first moment the target's text is longer than `length`, polled every 2 ms.
async function firstCharAfter(length, ms = 10000) {
  let t = null;
  await until(
    () => {
      if (owned.target.typed().length > length) t = now();
      return t;
    },
    ms,
    "the first character",
    2,
  );
  return t;
}

// ---- main ---------------------------------------------------------------------------------------------
let status = 0;
try {
  owned.standin = await startStandin();
  const { standin } = owned;
  const { browser, user } = await signedInProgram(owned, { email: "bench-repaste@example.com", onOutput });
  for (const [slot, first, second] of [["dictation", "Ctrl", "D"], ["assistant", "Ctrl", "E"], ["repaste", "Ctrl", "R"]]) {
    const r = await invoke(browser, `set_${slot}_hotkey`, { firstKey: first, secondKey: second });
    if (!("ok" in r)) throw new Error(`set_${slot}_hotkey: ${JSON.stringify(r)}`);
  }
  await useTestMicrophone(owned, browser, user);
  owned.keys = startKeys();
  await owned.keys.ready;
  const pid = programPid();
  owned.target = await startTypingTarget({ mapMs: 15000, accessible: true });
  await focusWindow(owned.target.xid);

  // The dictation, then the re-paste chord's release to the first re-typed character.
  await standin.control("POST", "/ai_ws/reply", { on: "voice_stream_end", complete: { type: "dictation", text: DICTATION, transcript: DICTATION.toLowerCase() } });
  await turn(["Control_L", "d"], "The quarterly report is ready for review, as we said last week.");
  await until(() => owned.target.typed() === DICTATION, 30000, "the dictation");
  await sleep(500);
  const retype = [];
  for (let i = 0; i < runs; i++) {
    const length = owned.target.typed().length;
    await owned.keys.down("Control_L", "r");
    await sleep(150);
    const tUp = await owned.keys.up("r", "Control_L");
    const tFirst = await firstCharAfter(length);
    retype.push(round(tFirst - tUp));
    await until(() => owned.target.typed().length === length + DICTATION.length, 10000, "the whole copy");
    await sleep(300);
  }
  note(`re-type: ${JSON.stringify(retype)}`);

  // The answer, then the lone tap's key-up to the first typed character (each run re-armed by Ctrl+R).
  await standin.control("POST", "/ai_ws/reply", { on: "voice_stream_end", complete: { type: "answer", message: ANSWER, transcript: "what is the weather like" } });
  await turn(["Control_L", "e"], "What is the weather like today where I am right now?");
  await until(() => logText.includes("[TYPE_ASSISTANT] armed"), 30000, "the answer");
  await sleep(2500); // the first window runs out
  const tapToType = [];
  for (let i = 0; i < runs; i++) {
    const opened = count("[TYPE_ASSISTANT] reshow released");
    await owned.keys.down("Control_L", "r");
    await sleep(100);
    await owned.keys.up("r", "Control_L");
    await until(() => count("[TYPE_ASSISTANT] reshow released") > opened, 10000, "the window");
    const length = owned.target.typed().length;
    await owned.keys.down("Control_L");
    await sleep(100);
    const tUp = await owned.keys.up("Control_L");
    const tFirst = await firstCharAfter(length);
    tapToType.push(round(tFirst - tUp));
    await until(() => owned.target.typed().length === length + ANSWER.length, 10000, "the whole answer");
    await sleep(300);
  }
  note(`tap: ${JSON.stringify(tapToType)}`);

  // The watcher's CPU while the offer waits for Ctrl to come up.
  let watcher = null;
  if (pid) {
    const before = threadIds(pid);
    await owned.keys.down("Control_L", "r");
    await sleep(100);
    await owned.keys.up("r");
    await until(() => logText.split("[TYPE_ASSISTANT] armed").length - 1 > runs + 1, 10000, "the arming").catch(() => {});
    await sleep(200);
    const fresh = [...threadIds(pid)].filter((t) => !before.has(t));
    const start = new Map(fresh.map((t) => [t, cpuNs(pid, t)]));
    const t0 = now();
    await sleep(waitSeconds * 1000 - 1000);
    const seconds = (now() - t0) / 1000;
    // The watcher is the new thread still alive through the wait.
    let busiestNs = 0;
    for (const [t, ns0] of start) {
      const ns1 = cpuNs(pid, t);
      if (ns0 !== null && ns1 !== null) busiestNs = Math.max(busiestNs, ns1 - ns0);
    }
    await owned.keys.up("Control_L");
    watcher = {
      seconds: round(seconds),
      newThreads: fresh.length,
      cpuMs: round(busiestNs / 1e6),
      percentOfOneCore: Math.round((busiestNs / 1e9 / seconds) * 100 * 1000) / 1000,
    };
    note(`watcher: ${JSON.stringify(watcher)}`);
  }

  console.log(
    JSON.stringify(
      {
        runs,
        releaseToFirstRetypedCharMs: { runs: retype, median: median(retype) },
        tapKeyUpToFirstAnswerCharMs: { runs: tapToType, median: median(tapToType) },
        armedWatcherCpu: watcher,
      },
      null,
      2,
    ),
  );
} catch (e) {
  note(`failed: ${e.stack ?? e.message}`);
  note(owned.app?.log().slice(-3000) ?? "");
  status = 1;
} finally {
  await shutdown();
}
process.exit(status);
