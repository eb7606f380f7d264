// The realtime route end to end (the product's default voice road): a signed-in user holds the dictation
// chord and speaks; the hold's audio streams to the realtime speech stand-in while the chord is held, the
// turn is answered there and finalised by the AI stand-in, and the dictation is typed once. A second
// dictation reuses the kept session, an assistant turn streams into the overlay, every turn reports its
// cost and latency once, a realtime fault falls back to the backend's processing of the hold's audio,
// and no short-lived key ever shows in the program's output. One app start for the whole file.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { invoke, until, sleep, xdotool, say, haveDesktop, focusWindow, startTypingTarget, recordEvents, signedInApp, reportOutput } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

const skip = !haveDesktop && "needs the test desktop";
let standin, app, browser, target;

before(async () => {
  if (skip) return;
  standin = await startStandin();
  ({ app, browser } = await signedInApp(standin, "realtime@example.com", { realtime: true, chords: { dictation: ["Ctrl", "D"] } }));
  assert.deepEqual(await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" }), { ok: null });
  target = await startTypingTarget();
});
after(async () => {
  try {
    xdotool("keyup", "ctrl+d+e");
  } catch {}
  target?.child.kill();
  await app?.stop();
  await standin?.stop();
});

const speech = async () => (await standin.control("GET", "/realtime_speech/sessions")).sessions;
const rtLog = async () => standin.control("GET", "/ai_ws/realtime");
const count = (text, what) => text.split(what).length - 1;
const turnEnded = () => until(async () => (await browser.execute(() => window.__turn.some((e) => e.name === "processing-end"))), 40000, "the end of the turn");

// Holds the chord while the sentence is spoken; returns the wall-clock time of the release.
async function holdAndSay(keys, sentence) {
  await focusWindow(target.xid);
  xdotool("keydown", keys);
  const fed = say(sentence);
  await sleep(4500);
  const released = Date.now();
  xdotool("keyup", keys);
  await fed;
  return released;
}

async function guarded(fn) {
  try {
    await fn();
  } catch (e) {
    reportOutput(app, 8000);
    throw e;
  }
}

test("a held dictation streams to the speech API during the hold; its dictate text is typed once after voice_finalize", { skip }, () =>
  guarded(async () => {
    await standin.control("POST", "/realtime_speech/script", {
      route: "dictation",
      transcript: "realtime dictation works",
      toolCalls: [{ name: "dictate", arguments: { text: "Realtime dictation works." } }],
    });
    await recordEvents(browser, ["processing-end", "action-error"], "__turn");
    const released = await holdAndSay("ctrl+d", "Realtime dictation works. This is a short sentence to fill the hold.");
    await turnEnded();
    await until(() => target.typed().includes("Realtime dictation works."), 15000, "the dictation to be typed");
    await sleep(800);
    assert.equal(target.typed(), "Realtime dictation works.");
    const sessions = await speech();
    const dict = sessions.filter((s) => s.route === "dictation");
    assert.equal(dict.length, 1, "one speech session");
    const appends = dict[0].events.filter((e) => e.type === "input_audio_buffer.append");
    assert.ok(appends.some((e) => e.at < released), "audio reached the speech API before the release");
    const { finalizes } = await rtLog();
    assert.equal(finalizes.length, 1);
    assert.equal(finalizes[0].message.live_result.text, "Realtime dictation works.");
    assert.ok(app.log().includes("[ai_ws] ephemeral turn done \u2014 awaiting voice_finalize"));
    assert.deepEqual((await browser.execute(() => window.__turn)).filter((e) => e.name === "action-error"), []);
  }),
);

test("a second dictation reuses the kept session", { skip }, () =>
  guarded(async () => {
    await standin.control("POST", "/realtime_speech/script", {
      route: "dictation",
      toolCalls: [{ name: "dictate", arguments: { text: " And again." } }],
    });
    await recordEvents(browser, ["processing-end", "action-error"], "__turn");
    const before = target.typed();
    await holdAndSay("ctrl+d", "And again, a second dictation right after the first one.");
    await turnEnded();
    await until(() => target.typed().length > before.length, 15000, "the second dictation");
    await sleep(800);
    assert.ok(app.log().includes("[ai_ws] hold-rt reuse \u2014 keeping OpenAI socket"));
    assert.equal((await speech()).filter((s) => s.route === "dictation").length, 1, "one socket for both turns");
    assert.equal(count(target.typed(), "And again."), 1);
  }),
);

test("an assistant turn streams into the overlay and types nothing", { skip }, () =>
  guarded(async () => {
    await standin.control("POST", "/realtime_speech/script", {
      route: "assistant",
      transcript: "what is the weather like",
      toolCalls: [{ name: "reply", arguments: { message: "It is sunny where you are today." } }],
    });
    await recordEvents(browser, ["ai-answer-start", "ai-answer-delta", "ai-answer-complete", "processing-end", "action-error"], "__turn");
    const before = target.typed();
    await holdAndSay("ctrl+e", "What is the weather like today where I am right now?");
    await turnEnded();
    await until(async () => (await browser.execute(() => window.__turn.some((e) => e.name === "ai-answer-complete"))), 15000, "the answer");
    const names = (await browser.execute(() => window.__turn)).map((e) => e.name);
    assert.ok(names.includes("ai-answer-start") && names.includes("ai-answer-delta"), `events: ${names}`);
    assert.ok(!names.includes("action-error"), `events: ${names}`);
    assert.equal(target.typed(), before, "an answer is shown, not typed");
  }),
);

test("every turn printed one COST box and one LATENCY box", { skip }, () =>
  guarded(async () => {
    const log = app.log();
    assert.equal(count(log, "\u250c\u2500 COST"), 3, "three turns so far");
    assert.equal(count(log, "\u250c\u2500 LATENCY"), 3);
  }),
);

test("a realtime fault falls back to the backend's processing of the hold's audio", { skip }, () =>
  guarded(async () => {
    await standin.control("POST", "/realtime_speech/faults", { errorOn: { type: "input_audio_buffer.commit", message: "Scripted commit failure" } });
    await standin.control("POST", "/ai_ws/reply", {
      on: "voice_stream_end",
      complete: { type: "dictation", text: " Fallback text.", transcript: "fallback text" },
    });
    await recordEvents(browser, ["processing-end", "action-error"], "__turn");
    const before = target.typed();
    await holdAndSay("ctrl+d", "This dictation meets a realtime failure and falls back to the backend.");
    await turnEnded();
    await until(() => target.typed().length > before.length, 15000, "the fallback reply");
    await sleep(800);
    assert.match(app.log(), /\[ai_ws\] ephemeral path failed \(OpenAI Realtime error: Scripted commit failure\) \u2014 falling back to Edge Realtime/);
    const stream = (await standin.control("GET", "/ai_ws/voice")).streams.at(-1);
    assert.ok(stream?.ended, "voice_stream_end reached the AI stand-in");
    assert.ok(stream.samples > 16000, "the hold's audio reached the AI stand-in");
    assert.equal(count(target.typed(), "Fallback text."), 1);
    await standin.control("POST", "/realtime_speech/faults", { errorOn: null });
  }),
);

test("no short-lived key appears in the program's output", { skip }, () =>
  guarded(async () => {
    const { keys } = await standin.control("GET", "/realtime_speech/keys");
    assert.ok(keys.length > 0);
    const log = app.log();
    for (const k of keys) assert.ok(!log.includes(k), "a key in the output");
  }),
);
