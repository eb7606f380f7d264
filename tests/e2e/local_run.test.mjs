// The local run: against the stand-in backend started as the run command starts it (local answers on,
// nothing scripted), a signed-in user holds the dictation chord over a text window while speech goes into
// the test microphone: the local answer is typed. Then the assistant
// chord: the local answer streams into the overlay's toast, and nothing is typed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { until, sleep, xdotool, say, haveDesktop, focusWindow, startTypingTarget, recordEvents, signedInApp, reportOutput, holdChordWithSpeech, overlayWindow } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const standin = standinForFile({ args: ["--local-answers"], resetEachTest: false });

test("the local backend answers a dictation and an assistant turn that no test scripted", {
  skip: !haveDesktop && "needs the test desktop",
  timeout: 120000,
}, async (t) => {
  const { app, browser } = await signedInApp(standin, "local.run@example.com", { chords: { dictation: ["Ctrl", "D"], assistant: ["Ctrl", "E"] } });
  let target;
  try {
    await recordEvents(browser, ["ai-answer-start", "ai-answer-delta", "ai-answer-complete", "processing-end", "action-error"], "__turn");
    target = await startTypingTarget();
    await focusWindow(target.xid);

    // ---- dictation: the answer names the seconds of audio that reached the backend ----
    xdotool("keydown", "ctrl+d");
    const fed = say("This is a dictation for the local test backend.");
    await sleep(3500);
    xdotool("keyup", "ctrl+d");
    const released = Date.now();
    const typed = await until(() => /seconds of speech received\.$/.test(target.typed()) && Date.now(), 30000, "the local answer to be typed", 20);
    await fed;
    const text = target.typed();
    assert.match(text, /^Local test backend: \d+\.\d seconds of speech received\.$/);
    // How fast is for the benchmarks (bench/voice_road.mjs); here only that no wait of the road's (a
    // reconnect, a fallback after a time-out) came between the release and the text.
    t.diagnostic(`the local answer was typed ${typed - released} ms after the release`);
    assert.ok(typed - released < 15000, `typed ${typed - released} ms after the release`);
    // The seconds are those of the audio the stream carried.
    const stream = (await standin.control("GET", "/ai_ws/voice")).streams.at(-1);
    assert.equal(stream.end.route, "dictation");
    assert.equal(text, `Local test backend: ${(stream.samples / stream.sampleRate).toFixed(1)} seconds of speech received.`);

    // ---- assistant: the answer streams into the overlay ----
    const { inOverlay } = await overlayWindow(browser);
    // Every text the answer's toast shows, noted in the overlay page as it changes (reading it from here,
    // one window switch at a time, could miss a step on a busy machine).
    await inOverlay(() => {
      window.__toastTexts = [];
      const note = () => {
        const t = document.querySelector("[data-testid=overlay-toast]")?.textContent ?? null;
        if (t && t !== window.__toastTexts.at(-1)) window.__toastTexts.push(t);
      };
      new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await holdChordWithSpeech("ctrl+e", "What is the weather like today?", 2500);
    const answer = await until(async () => (await inOverlay(() => window.__toastTexts)).find((t) => t.includes("cannot answer questions.")), 15000, "the whole answer");
    // Part of the answer showed before the whole of it.
    const shown = await inOverlay(() => window.__toastTexts);
    assert.ok(
      shown.some((t) => t.includes("This is the local test backend.") && !t.includes("cannot answer questions.")),
      `the answer streamed in (shown: ${JSON.stringify(shown)})`,
    );
    assert.match(answer, /It received (about \d+ seconds?|less than a second) of speech, but it does not recognise speech/);
    await until(async () => {
      const names = await browser.execute(() => window.__turn.map((e) => e.name));
      return names.includes("ai-answer-complete") && names.lastIndexOf("processing-end") > names.indexOf("ai-answer-complete");
    }, 15000, "the end of the turn");
    const turn = await browser.execute(() => window.__turn);
    assert.deepEqual(turn.filter((e) => e.name === "action-error"), []);
    assert.ok(turn.filter((e) => e.name === "ai-answer-delta").length > 5, "the answer came token by token");
    assert.equal(turn.filter((e) => e.name === "ai-answer-complete").length, 1);
    assert.equal(target.typed(), text, "an answer is shown, not typed");
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    try {
      xdotool("keyup", "ctrl+d", "keyup", "ctrl+e");
    } catch {}
    target?.child.kill();
    await app.stop();
  }
});
