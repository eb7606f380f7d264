// The voice road's latency, turn by turn, with the real program under the private desktop: a signed-in
// user focuses a text window and holds the dictation chord (xdotool) for about 10 s while espeak-ng speech
// goes into the test microphone; the stand-in backend answers "voice_stream_end" with a 200-character
// dictation, which is typed into the window.
//   TALVENOR_BINARY=build-x/talvenor tools/test-desktop.sh run --wm --compositor -- \
//     node bench/voice_road.mjs [--runs 5] [--hold-ms 10000] [--xdotool] [--realtime]
// Prints one JSON object: per-run figures and their medians (milliseconds; memory in kB; CPU in % of
// one core over the hold).
// --realtime: the realtime route (the product's default) instead of the backend's processing: the hold
// streams to the realtime speech stand-in, which answers with a `dictate` call at once, and the AI
// stand-in finalises the turn. Runs alternate the dictation and the assistant chord, so that every press
// opens a new hold session with a pooled key (a same-route press would reuse the kept one); the first run
// warms the dictation pool and is not counted for the press figure. Typing figures come from the
// dictation runs; "client" is the release-to-typed time minus the stand-ins' own time (commit ->
// "response.done", "voice_finalize" -> "complete").
//
// "stagesMs" splits the client's share along the road from the program's lines; "clientAfterClipOk" is
// the client's share once the recording is in hand (release -> "Clip OK", the key-up wait, taken off).
//
// Clocks: this process and the stand-in both use performance.timeOrigin + performance.now() (wall-clock ms
// with sub-ms steps). Log lines are timed as they arrive on the program's output pipe; the typed text as
// it appears in the target's output file, polled every 5 ms (the target writes 10 ms after a change). On
// the realtime route the first character is the target's own stamp of its first change.
import { execFileSync } from "node:child_process";
import { invoke, until, sleep, startTypingTarget, focusWindow } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";
import { cpuTicks, hz, smapsRollup } from "./proc.mjs";
import { arg, now, round, median, notes, requireDesktop, ownedResources, startKeys, sayLater as sayLaterWith, programPid, signedInProgram, useTestMicrophone } from "./desktop_bench.mjs";

const runs = arg("--runs", 5);
const holdMs = arg("--hold-ms", 10000);
const useXdotool = process.argv.includes("--xdotool");
const realtime = process.argv.includes("--realtime");

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", timeout: 10000 });
const note = notes("voice_road");
requireDesktop(note);

// ---- what is started, and its clean shutdown ---------------------------------------------------------
// A whole-run watchdog: sign-in and set-up, then each turn well within a minute and a half.
const { owned, shutdown } = ownedResources(note, 120000 + runs * (holdMs + 90000));

// ---- the program's log lines, timed on arrival ------------------------------------------------------
const lines = []; // {t, line}
let partial = "";
let partialAt = 0;
function onOutput(chunk) {
  const t = now();
  // A line's time is when its first piece arrived.
  if (!partial) partialAt = t;
  const parts = (partial + chunk).split("\n");
  partial = parts.pop();
  for (const line of parts) lines.push({ t: partialAt, line });
  partialAt = t;
}
const lineAfter = (t0, re) => lines.find((l) => l.t >= t0 && re.test(l.line));

// ---- helpers: speech, the typing target, the program's memory ----------------------------------------
// The speech feed is started before a press and told to speak only after it (see desktop_bench.mjs).
const sayLater = (text) => sayLaterWith(text, owned.feeds);

const startTarget = () => startTypingTarget({ mapMs: 15000 });

// Presses and releases the chord through the long-lived XTest client, so the moment of each event is
// known to well under a millisecond: Ctrl then the letter down, the letter then Ctrl up, each in one XSync.
// (xdotool, a new process per call, takes tens of ms on a busy machine and blocks this process meanwhile;
// its figures are kept as xdotool* for comparison.) "d" is the dictation chord, "e" the assistant's.
const chord = {
  down: (letter = "d") => owned.keys.down("Control_L", letter),
  up: (letter = "d") => owned.keys.up(letter, "Control_L"),
};

// Resident memory of the process in kB; null once it is gone.
const rssKb = (pid) => {
  try {
    return smapsRollup(pid).Rss ?? null;
  } catch {
    return null;
  }
};

// ---- the reply and the speech -----------------------------------------------------------------------
// 200 characters: plain sentences the dictation rules leave as they are.
const REPLY = (
  "The quarterly report is ready for review and the numbers look better than we expected last month. " +
  "Please check the summary tables before Friday and send me any questions you have about the budget."
).slice(0, 200);
// About ten seconds of espeak-ng speech.
const SPEECH =
  "The quarterly report is ready for review, and the numbers look better than we expected last month. " +
  "Please check the summary tables before Friday, and send me any questions you have about the budget, " +
  "the hiring plan or the new office.";

// ---- set-up -----------------------------------------------------------------------------------------
async function setUp() {
  owned.standin = await startStandin();
  const { standin } = owned;
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: null,
    complete: { type: "dictation", text: REPLY, transcript: REPLY.toLowerCase() },
  });
  await standin.control("POST", "/realtime_speech/script", {
    route: "dictation",
    transcript: REPLY.toLowerCase(),
    toolCalls: [{ name: "dictate", arguments: { text: REPLY } }],
  });
  await standin.control("POST", "/realtime_speech/script", {
    route: "assistant",
    transcript: "what is on the list",
    toolCalls: [{ name: "reply", arguments: { message: "The list is short." } }],
  });
  const { browser, user } = await signedInProgram(owned, { email: "bench@example.com", realtimeRoute: realtime, onOutput });
  const hk = await invoke(browser, "set_dictation_hotkey", { firstKey: "Ctrl", secondKey: "D" });
  if (!("ok" in hk)) throw new Error(`set_dictation_hotkey: ${JSON.stringify(hk)}`);
  if (realtime) {
    const ak = await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" });
    if (!("ok" in ak)) throw new Error(`set_assistant_hotkey: ${JSON.stringify(ak)}`);
  }
  await useTestMicrophone(owned, browser, user);
  await browser.execute(() => {
    window.__turn = [];
    for (const n of ["processing-end", "action-error"])
      window.__TALVENOR__.listen(n, (e) => window.__turn.push({ name: n, payload: e.payload }));
  });
  if (!useXdotool) {
    owned.keys = startKeys();
    await owned.keys.ready;
  }
  const pid = programPid();
  if (!pid) note("the program's process was not found; memory is not reported");
  return { browser, pid };
}

// ---- one turn ---------------------------------------------------------------------------------------
async function oneTurn(browser, pid, index) {
  const { standin } = owned;
  owned.target = await startTarget();
  const target = owned.target;
  await focusWindow(target.xid);
  await browser.execute(() => window.__turn.splice(0));
  const before = (await standin.control("GET", "/ai_ws/sessions")).sessions;
  const seen = new Map(before.map((s) => [s.id, { frames: s.frames.length, sent: s.sent.length }]));
  await sleep(500);
  const rssBefore = pid && rssKb(pid);

  const feed = sayLater(SPEECH);
  await sleep(300);
  const tDown0 = now();
  const tPress = useXdotool ? (xdotool("keydown", "ctrl+d"), now()) : await chord.down();
  const fed = feed.go();
  let rssPeak = rssBefore;
  const sampler = setInterval(() => {
    const r = pid && rssKb(pid);
    if (r && r > rssPeak) rssPeak = r;
  }, 250);
  const cpu0 = pid && cpuTicks(`/proc/${pid}/stat`);
  const tCpu0 = now();
  await sleep(holdMs);
  const cpuDuringHoldPct = pid ? round(((cpuTicks(`/proc/${pid}/stat`) - cpu0) / hz) * 100000 / (now() - tCpu0)) : null;
  const tUp0 = now();
  const tRelease = useXdotool ? (xdotool("keyup", "ctrl+d"), now()) : await chord.up();
  const rssAtRelease = pid && rssKb(pid);

  // The last character of the reply in the target, polled every 5 ms.
  const tail = REPLY.slice(-24);
  let tTyped = null;
  await until(
    () => {
      if (target.typed().trimEnd().endsWith(tail)) tTyped = now();
      return tTyped;
    },
    45000,
    "the reply to be typed",
    5,
  );
  clearInterval(sampler);
  await until(async () => await browser.execute(() => window.__turn.some((e) => e.name === "processing-end")), 15000, "the end of the turn");
  const errors = await browser.execute(() => window.__turn.filter((e) => e.name === "action-error"));
  const typedText = target.typed();
  await Promise.race([fed, sleep(15000)]);
  const rssAfter = pid && rssKb(pid);

  // What the stand-in saw and sent during this turn.
  const sessions = (await standin.control("GET", "/ai_ws/sessions")).sessions;
  let end = null;
  let complete = null;
  for (const s of sessions) {
    const from = seen.get(s.id) ?? { frames: 0, sent: 0 };
    end ??= s.frames.slice(from.frames).find((f) => f.kind === "text" && f.message?.type === "voice_stream_end");
    complete ??= s.sent.slice(from.sent).find((m) => JSON.parse(m.text).type === "complete");
  }
  const start = lineAfter(tDown0, /Recording START/);
  const pressEvent = lineAfter(tDown0, /\[hotkey\] .*state=Pressed/);
  const clip = lineAfter(tRelease, /Clip OK/);
  const clipInfo = clip && /Clip OK \(([\d.]+)s, (\d+) samples @ (\d+)Hz\)/.exec(clip.line);
  const run = {
    run: index + 1,
    keyCallMs: { down: round(tPress - tDown0), up: round(tRelease - tUp0) },
    pressToHotkeyEventLineMs: pressEvent ? round(pressEvent.t - tPress) : null,
    pressToRecordingStartMs: start ? round(start.t - tPress) : null,
    releaseToClipOkMs: clip ? round(clip.t - tRelease) : null,
    releaseToVoiceStreamEndMs: end ? round(end.t - tRelease) : null,
    completeToLastCharTypedMs: complete && tTyped ? round(tTyped - complete.t) : null,
    releaseToTextTypedMs: round(tTyped - tRelease),
    clipSeconds: clipInfo ? Number(clipInfo[1]) : null,
    clipSamples: clipInfo ? Number(clipInfo[2]) : null,
    sampleRate: clipInfo ? Number(clipInfo[3]) : null,
    rssBeforeKb: rssBefore ?? null,
    rssPeakDuringHoldKb: rssPeak ?? null,
    rssAtReleaseKb: rssAtRelease ?? null,
    rssAfterTurnKb: rssAfter ?? null,
    typedExactly: typedText === REPLY,
    actionErrors: errors.length,
    cpuDuringHoldPct,
  };
  if (!run.typedExactly) note(`run ${index + 1}: typed text differs from the reply: ${JSON.stringify(typedText)}`);
  target.child.kill("SIGTERM");
  owned.target = null;
  return run;
}

// ---- one realtime turn --------------------------------------------------------------------------------
async function oneRealtimeTurn(browser, pid, index) {
  const { standin } = owned;
  const dictation = index % 2 === 0;
  const letter = dictation ? "d" : "e";
  owned.target = await startTarget();
  const target = owned.target;
  await focusWindow(target.xid);
  await browser.execute(() => window.__turn.splice(0));
  const speechBefore = (await standin.control("GET", "/realtime_speech/sessions")).sessions.length;
  const aiBefore = (await standin.control("GET", "/ai_ws/sessions")).sessions;
  const seen = new Map(aiBefore.map((s) => [s.id, { frames: s.frames.length, sent: s.sent.length }]));
  await sleep(500);
  const feed = sayLater(SPEECH);
  await sleep(300);
  const tDown0 = now();
  const tPress = await chord.down(letter);
  const fed = feed.go();
  const cpu0 = pid && cpuTicks(`/proc/${pid}/stat`);
  const tCpu0 = now();
  await sleep(holdMs);
  const cpuDuringHoldPct = pid ? round(((cpuTicks(`/proc/${pid}/stat`) - cpu0) / hz) * 100000 / (now() - tCpu0)) : null;
  const tRelease = await chord.up(letter);
  const tail = REPLY.slice(-24);
  let tFirst = null;
  // The target stamps its first change itself (its file is written 10 ms after a change and polled here).
  let tFirstStamped = null;
  target.child.stdout.on("data", (d) => {
    const m = /first-change ([\d.]+)/.exec(String(d));
    if (m && tFirstStamped === null) tFirstStamped = Number(m[1]);
  });
  let tTyped = null;
  if (dictation) {
    await until(
      () => {
        const t = target.typed();
        if (!tFirst && t.length) tFirst = now();
        if (t.trimEnd().endsWith(tail)) tTyped = now();
        return tTyped;
      },
      45000,
      "the dictation to be typed",
      5,
    );
  }
  await until(async () => await browser.execute(() => window.__turn.some((e) => e.name === "processing-end")), 30000, "the end of the turn");
  const errors = await browser.execute(() => window.__turn.filter((e) => e.name === "action-error"));
  const typedText = target.typed();
  await Promise.race([fed, sleep(15000)]);
  if (tFirst && tFirstStamped !== null && tFirstStamped >= tRelease && tFirstStamped <= tFirst) tFirst = tFirstStamped;

  const speech = (await standin.control("GET", "/realtime_speech/sessions")).sessions;
  const session = speech.slice(speechBefore).find((x) => x.route === (dictation ? "dictation" : "assistant")) ?? speech.at(-1);
  const commit = session?.events.filter((e) => e.type === "input_audio_buffer.commit").at(-1);
  const done = commit && session.sent.find((e) => e.type === "response.done" && e.t >= commit.t);
  let finalize = null;
  let complete = null;
  for (const x of (await standin.control("GET", "/ai_ws/sessions")).sessions) {
    const from = seen.get(x.id) ?? { frames: 0, sent: 0 };
    finalize ??= x.frames.slice(from.frames).find((f) => f.kind === "text" && f.message?.type === "voice_finalize");
    complete ??= x.sent.slice(from.sent).find((m) => JSON.parse(m.text).type === "complete");
  }
  const live = lineAfter(tDown0, /\[ai_ws\] hold-rt live/);
  const speechMs = commit && done ? done.t - commit.t : null;
  const finalizeMs = finalize && complete ? complete.t - finalize.t : null;
  const run = {
    run: index + 1,
    route: dictation ? "dictation" : "assistant",
    pressToHoldRtLiveMs: live && index > 0 ? round(live.t - tPress) : null,
    releaseToFirstCharTypedMs: tFirst ? round(tFirst - tRelease) : null,
    releaseToTextTypedMs: tTyped ? round(tTyped - tRelease) : null,
    standinSpeechMs: round(speechMs),
    standinFinalizeMs: round(finalizeMs),
    clientMs: tFirst && speechMs !== null && finalizeMs !== null ? round(tFirst - tRelease - speechMs - finalizeMs) : null,
    releaseToCommitMs: commit ? round(commit.t - tRelease) : null,
    doneToFinalizeMs: done && finalize ? round(finalize.t - done.t) : null,
    completeToFirstCharMs: complete && tFirst ? round(tFirst - complete.t) : null,
    // The client's own stages, from the program's lines (timed on arrival at this process).
    stagesMs: (() => {
      const at = (re, from = tRelease) => lineAfter(from, re)?.t ?? null;
      const clipOk = at(/Clip OK/);
      const holdCommit = at(/\[ai_ws\] hold-rt commit/);
      const answered = at(/\[CLOUD\/WS\] response type/);
      const mode = at(/\[2\/3\] MODE: Dictation/);
      const d = (a, b) => (a !== null && b !== null ? round(b - a) : null);
      return {
        releaseToClipOk: d(tRelease, clipOk),
        clipOkToHoldCommitLine: d(clipOk, holdCommit),
        holdCommitLineToCommitReceived: commit ? d(holdCommit, commit.t) : null,
        completeSentToResponseLine: complete ? d(complete.t, answered) : null,
        responseLineToModeLine: d(answered, mode),
        modeLineToFirstChar: tFirst ? d(mode, tFirst) : null,
      };
    })(),
    appendsBeforeRelease: session ? session.events.filter((e) => e.type === "input_audio_buffer.append" && e.t < tRelease).length : 0,
    cpuDuringHoldPct,
    typedExactly: dictation ? typedText === REPLY : typedText === "",
    actionErrors: errors.length,
  };
  // The client's share once the recording is in hand: the key-up wait and the end of the recording (release
  // -> "Clip OK") taken off.
  run.clientAfterClipOkMs =
    run.clientMs !== null && run.stagesMs.releaseToClipOk !== null ? round(run.clientMs - run.stagesMs.releaseToClipOk) : null;
  target.child.kill("SIGTERM");
  owned.target = null;
  return run;
}

// ---- main -------------------------------------------------------------------------------------------
let status = 0;
try {
  const { browser, pid } = await setUp();
  const results = [];
  for (let i = 0; i < runs; i++) {
    try {
      results.push(await (realtime ? oneRealtimeTurn : oneTurn)(browser, pid, i));
      note(`run ${i + 1}: ${JSON.stringify(results.at(-1))}`);
    } catch (e) {
      note(`run ${i + 1} failed: ${e.message}`);
      if (owned.app) process.stderr.write(`--- the program's output ---\n${owned.app.log().slice(-4000)}\n`);
      owned.target?.child.kill("SIGTERM");
      owned.target = null;
      status = 1;
    }
    await sleep(1500);
  }
  const pick = (k) => median(results.map((r) => r[k]));
  const summary = realtime
    ? {
        runs: results.length,
        holdMs,
        route: "realtime (runs alternate dictation and assistant)",
        medians: {
          pressToHoldRtLiveMs: pick("pressToHoldRtLiveMs"),
          releaseToFirstCharTypedMs: pick("releaseToFirstCharTypedMs"),
          releaseToTextTypedMs: pick("releaseToTextTypedMs"),
          clientMs: pick("clientMs"),
          clientAfterClipOkMs: pick("clientAfterClipOkMs"),
          releaseToClipOkMs: median(results.map((r) => r.stagesMs?.releaseToClipOk)),
          releaseToCommitMs: pick("releaseToCommitMs"),
          doneToFinalizeMs: pick("doneToFinalizeMs"),
          completeToFirstCharMs: pick("completeToFirstCharMs"),
          cpuDuringHoldPct: pick("cpuDuringHoldPct"),
        },
        targets: {
          clientMs: "< 50 beyond the key-up wait (at most 250)",
          pressToHoldRtLiveMs: "< 150 with a pooled key",
          cpuDuringHoldPct: "within 2 of the route off",
        },
        perRun: results,
      }
    : {
    runs: results.length,
    holdMs,
    keys: useXdotool ? "xdotool (press/release = when its call returned)" : "XTest client (press/release = after XSync)",
    medians: {
      pressToHotkeyEventLineMs: pick("pressToHotkeyEventLineMs"),
      pressToRecordingStartMs: pick("pressToRecordingStartMs"),
      releaseToClipOkMs: pick("releaseToClipOkMs"),
      releaseToVoiceStreamEndMs: pick("releaseToVoiceStreamEndMs"),
      completeToLastCharTypedMs: pick("completeToLastCharTypedMs"),
      releaseToTextTypedMs: pick("releaseToTextTypedMs"),
      rssGrowthDuringHoldKb: median(results.map((r) => (r.rssPeakDuringHoldKb ?? NaN) - (r.rssBeforeKb ?? NaN))),
      rssAfterTurnKb: pick("rssAfterTurnKb"),
      cpuDuringHoldPct: pick("cpuDuringHoldPct"),
    },
    targets: {
      pressToRecordingStartMs: "< 10",
      releaseToClipOkMs: "< 300 (the 250 ms key-up wait included)",
      releaseToVoiceStreamEndMs: "< 50 after the key-up wait (which ends as soon as the chord is seen up, at most 250)",
    },
    perRun: results,
  };
  process.stdout.write(`${JSON.stringify(summary, null, 2)}\n`);
  if (results.length < runs) status = 1;
} catch (e) {
  note(`failed: ${e.stack ?? e}`);
  if (owned.app) process.stderr.write(`--- the program's output ---\n${owned.app.log().slice(-4000)}\n`);
  status = 1;
} finally {
  await shutdown();
}
process.exit(status);
