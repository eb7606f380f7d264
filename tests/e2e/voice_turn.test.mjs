// The main road end to end: a signed-in user focuses a text window, holds the dictation chord while
// speech goes into the test microphone and releases it; the live stream reaches the stand-in backend,
// whose scripted reply is typed into the focused window exactly once, and the turn ends.
import { test } from "node:test";
import assert from "node:assert/strict";
import { invoke, until, sleep, xdotool, say, haveDesktop, focusWindow, startTypingTarget, recordEvents, signedInApp, reportOutput, holdChordWithSpeech } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const standin = standinForFile({ resetEachTest: false });

// The user lets go of Ctrl before D: the chord counts as released at Ctrl's release and the reply is ready
// while D, still down, holds the shortcut's grab of the keyboard. The reply must still arrive whole.
test("hold the dictation chord and speak: the backend's reply is typed into the focused window once", {
  skip: !haveDesktop && "needs the test desktop",
}, async () => {
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: null,
    complete: { type: "dictation", text: "Hello from Talvenor.", transcript: "hello from talvenor" },
  });
  const { app, browser } = await signedInApp(standin, "dictation@example.com", { chords: { dictation: ["Ctrl", "D"] } });
  let target;
  try {
    await recordEvents(browser, ["processing-end", "action-error", "new-prompt-entry"], "__turn");

    target = await startTypingTarget();
    await focusWindow(target.xid);
    xdotool("keydown", "ctrl+d");
    // The pipe microphone delivers only what is spoken (no silence between): say enough for a clip.
    const fed = say("Hello from Talvenor. This is a short dictation to check the whole road.");
    await sleep(5000);
    xdotool("keyup", "ctrl");
    await fed;
    await until(() => app.log().includes("typed into the active window"), 30000, "the reply");
    await sleep(300);
    xdotool("keyup", "d");

    await until(() => target.typed().includes("Hello from Talvenor."), 30000, "the reply to be typed");
    await until(async () => (await browser.execute(() => window.__turn.some((e) => e.name === "processing-end"))), 15000, "the end of the turn");
    await sleep(1000);
    assert.equal(target.typed(), "Hello from Talvenor.");
    const turn = await browser.execute(() => window.__turn);
    assert.deepEqual(turn.filter((e) => e.name === "action-error"), []);
    assert.equal(turn.filter((e) => e.name === "new-prompt-entry").length, 1);
    const sent = await standin.control("GET", "/ai_ws/voice");
    const stream = sent.streams.at(-1);
    assert.ok(stream?.ended, "the live stream ended with voice_stream_end");
    assert.ok(stream.samples > 0, "audio reached the backend");
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    try {
      xdotool("keyup", "ctrl+d");
    } catch {}
    target?.child.kill();
    await app.stop();
  }
});

// The user lets go of D before Ctrl, a moment later or a while later: the chord counts as released at D's
// release and the reply is ready while Ctrl is still down. Keys typed then would become Ctrl shortcuts in the
// target; the typing waits for Ctrl to come up and the whole text arrives.
test("the chord's letter let go before its modifier: the dictation is still typed whole", {
  skip: !haveDesktop && "needs the test desktop",
}, async () => {
  await standin.control("POST", "/ai_ws/reset");
  const { app, browser } = await signedInApp(standin, "letter-first@example.com", { chords: { dictation: ["Ctrl", "D"] } });
  let target;
  try {
    for (const [i, gap] of [15, 300].entries()) {
      const text = `Number ${["one", "two"][i]} reply, typed whole after a gap of ${gap} milliseconds.`;
      await standin.control("POST", "/ai_ws/reply", {
        on: "voice_stream_end",
        complete: { type: "dictation", text, transcript: text.toLowerCase() },
      });
      await recordEvents(browser, ["processing-end", "action-error"], "__turn");
      target = await startTypingTarget();
      await focusWindow(target.xid);
      xdotool("keydown", "ctrl+d");
      const fed = say("This is a dictation whose chord is let go letter first, then the control key.");
      await sleep(5000);
      xdotool("keyup", "d");
      await sleep(gap);
      xdotool("keyup", "ctrl");
      await fed;
      await until(async () => (await browser.execute(() => window.__turn.some((e) => e.name === "processing-end"))), 30000, "the end of the turn");
      await until(() => target.typed().length >= text.length, 15000, `the reply after a ${gap} ms gap to be typed`).catch(() => {});
      await sleep(500);
      assert.equal(target.typed(), text, `gap ${gap} ms`);
      assert.deepEqual((await browser.execute(() => window.__turn)).filter((e) => e.name === "action-error"), []);
      target.child.kill();
      target = undefined;
    }
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    try {
      xdotool("keyup", "ctrl+d");
    } catch {}
    target?.child.kill();
    await app.stop();
  }
});

test("hold the assistant chord and ask: the answer streams to the windows and nothing is typed", { skip: !haveDesktop && "needs the test desktop" }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: null,
    tokens: ["It is ", "sunny ", "today."],
    channel: "assistant",
    complete: { type: "answer", text: "It is sunny today.", transcript: "what is the weather like" },
  });
  const { app, browser } = await signedInApp(standin, "assistant@example.com");
  let target;
  try {
    assert.deepEqual(await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" }), { ok: null });
    await recordEvents(browser, ["voice-turn-ready", "ai-answer-start", "ai-answer-delta", "ai-answer-complete", "processing-end", "action-error"], "__turn");
    target = await startTypingTarget();
    await focusWindow(target.xid);
    await holdChordWithSpeech("ctrl+e", "What is the weather like today where I am right now?", 5000);
    await until(async () => (await browser.execute(() => window.__turn.some((e) => e.name === "processing-end"))), 30000, "the end of the turn");
    const turn = await browser.execute(() => window.__turn);
    const names = turn.map((e) => e.name).filter((n) => n !== "action-error");
    assert.deepEqual(turn.filter((e) => e.name === "action-error"), []);
    // The answer streams in order (start, one delta per token, complete) and the turn ends after it.
    const answer = names.filter((n) => n.startsWith("ai-answer"));
    assert.deepEqual(answer, ["ai-answer-start", "ai-answer-delta", "ai-answer-delta", "ai-answer-delta", "ai-answer-complete"]);
    assert.ok(names.lastIndexOf("processing-end") > names.indexOf("ai-answer-complete"), `events: ${names}`);
    // The first token opens the answer: the turn is ready, processing ends and the answer starts, in that
    // order; then each scripted token arrives as one delta under the answer's id, and the same id completes it.
    const ready = names.indexOf("voice-turn-ready");
    assert.deepEqual(names.slice(ready, ready + 3), ["voice-turn-ready", "processing-end", "ai-answer-start"], `events: ${names}`);
    const id = turn.find((e) => e.name === "ai-answer-start").payload.id;
    assert.ok(id, "the answer has an id");
    const deltas = turn.filter((e) => e.name === "ai-answer-delta");
    assert.deepEqual(deltas.map((e) => e.payload.delta), ["It is ", "sunny ", "today."]);
    assert.deepEqual(deltas.map((e) => e.payload.fullSoFar), ["It is ", "It is sunny ", "It is sunny today."]);
    assert.ok(deltas.every((e) => e.payload.id === id), "every delta carries the answer's id");
    assert.equal(turn.find((e) => e.name === "ai-answer-complete").payload.id, id);
    assert.equal(target.typed(), "", "an answer is shown, not typed");
    // The audio went live during the hold, and the release ended the stream with the turn's context.
    const stream = (await standin.control("GET", "/ai_ws/voice")).streams.at(-1);
    assert.ok(stream.samples > 0 && stream.frames.length > 1, "audio streamed during the hold");
    assert.equal(stream.end?.type, "voice_stream_end");
    assert.equal(stream.end.route, "assistant");
    assert.equal(typeof stream.end.fields, "object");
    assert.ok(Object.keys(stream.end.fields).length > 3, `turn context: ${JSON.stringify(stream.end.fields)}`);
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    target?.child.kill();
    await app.stop();
  }
});
