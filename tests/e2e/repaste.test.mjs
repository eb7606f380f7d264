// The last result once more, in the real program: the re-paste chord types the last dictation again into the
// focused text box (or says there is none), shows the last answer again, and a lone tap of the assistant
// chord's modifier types a shown answer. One signed-in program serves every step, in order.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { until, sleep, xdotool, haveDesktop, focusWindow, startTypingTarget, recordEvents, signedInApp, reportOutput, holdChordWithSpeech } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

let standin;
before(async () => {
  if (haveDesktop) standin = await startStandin();
});
after(async () => {
  await standin?.stop();
});

const DICTATION = "Hello from Talvenor.";
const ANSWER = "It is sunny today.";

const count = (log, line) => log.split("\n").filter((l) => l.includes(line)).length;

// A human tap: key down, about 100 ms, key up (the reply window reads the keys every 16 ms).
async function tap(keys) {
  xdotool("keydown", keys);
  await sleep(100);
  xdotool("keyup", keys);
}

test("re-paste: nothing yet, a dictation typed again, a button refused, an answer typed by a lone Ctrl tap", {
  skip: !haveDesktop && "needs the test desktop",
}, async () => {
  await standin.control("POST", "/ai_ws/reset");
  const { app, browser } = await signedInApp(standin, "repaste@example.com", {
    chords: { dictation: ["Ctrl", "D"], assistant: ["Ctrl", "E"], repaste: ["Ctrl", "R"] },
  });
  const targets = [];
  const errors = async () =>
    (await browser.execute(() => window.__seen)).filter((e) => e.name === "action-error").map((e) => e.payload?.text);
  const answers = async () => (await browser.execute(() => window.__seen)).filter((e) => e.name === "ai-answer");
  try {
    await recordEvents(browser, ["action-error", "ai-answer", "processing-end"], "__seen");

    // 1. Before any turn there is nothing to give back.
    await tap("ctrl+r");
    await until(async () => (await errors()).includes("Nothing to repaste or review."), 10000, "the nothing-to-repaste error");

    // 2. A dictation typed into an accessible text window, then typed again by the chord; two quick presses
    // type it twice more, each copy whole.
    await standin.control("POST", "/ai_ws/reply", {
      on: "voice_stream_end",
      complete: { type: "dictation", text: DICTATION, transcript: DICTATION.toLowerCase() },
    });
    const box = await startTypingTarget({ accessible: true });
    targets.push(box);
    await focusWindow(box.xid);
    await holdChordWithSpeech("ctrl+d", "Hello from Talvenor. This is a short dictation to be typed once more.", 5000);
    await until(() => box.typed() === DICTATION, 30000, "the dictation to be typed");
    await until(async () => (await browser.execute(() => window.__seen.some((e) => e.name === "processing-end"))), 15000, "the end of the turn");
    await sleep(300);

    await tap("ctrl+r");
    await until(() => box.typed() === DICTATION.repeat(2), 10000, "the dictation typed again");
    assert.ok(app.log().includes(`[REPASTE] Re-typing last dictation (${Buffer.byteLength(DICTATION)} chars)`));
    xdotool("key", "--delay", "60", "ctrl+r", "ctrl+r");
    await until(() => box.typed() === DICTATION.repeat(4), 15000, "two more copies");
    await sleep(500);
    assert.equal(box.typed(), DICTATION.repeat(4));

    // 3. The focus on a button: nothing is typed, the windows are told to select a text box.
    const button = await startTypingTarget({ accessible: true, focusButton: true });
    targets.push(button);
    await focusWindow(button.xid);
    await tap("ctrl+r");
    await until(async () => (await errors()).includes("Select a textbox to retype dictation."), 10000, "the select-a-textbox error");
    await sleep(300);
    assert.equal(button.typed(), "");

    // 4. A scripted answer is shown; once the keys are up, a lone Ctrl tap types it, a second tap nothing.
    button.child.kill();
    await focusWindow(box.xid);
    await standin.control("POST", "/ai_ws/reply", {
      on: "voice_stream_end",
      complete: { type: "answer", message: ANSWER, transcript: "what is the weather like" },
    });
    const released = () => count(app.log(), "[TYPE_ASSISTANT] reshow released");
    const before4 = released();
    await holdChordWithSpeech("ctrl+e", "What is the weather like today where I am right now?", 5000);
    await until(() => released() > before4, 30000, "the reply typing window to open");
    await tap("ctrl");
    const withAnswer = DICTATION.repeat(4) + ANSWER;
    await until(() => box.typed() === withAnswer, 10000, "the answer typed by the tap");
    await tap("ctrl");
    await sleep(600);
    assert.equal(box.typed(), withAnswer);
    assert.equal(count(app.log(), "[TYPE_ASSISTANT] typing last reply"), 1);

    // 5. The re-paste chord arms the window again; a press of the assistant chord in it ends the offer, and a
    // Ctrl tap after it types nothing.
    const before5 = released();
    await tap("ctrl+r");
    await until(() => released() > before5, 10000, "the window armed again");
    await tap("ctrl+e");
    await sleep(150);
    await tap("ctrl");
    await sleep(600);
    assert.equal(box.typed(), withAnswer);
    assert.equal(count(app.log(), "[TYPE_ASSISTANT] typing last reply"), 1);

    // 6. The re-paste chord shows the answer again as "ai-answer" with its text and arms the window; a lone
    // Ctrl tap types the answer.
    const shown = (await answers()).length;
    const before6 = released();
    await tap("ctrl+r");
    await until(() => released() > before6, 10000, "the window armed by the re-paste chord");
    await tap("ctrl");
    await until(() => box.typed() === withAnswer + ANSWER, 10000, "the answer typed again");
    const again = (await answers()).slice(shown);
    assert.ok(again.length >= 1, "the answer was shown again");
    assert.equal(again.at(-1).payload, ANSWER);
    assert.ok(app.log().includes("[REPASTE] Re-showing last assistant answer"));
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    try {
      xdotool("keyup", "ctrl+d+e+r");
    } catch {}
    for (const t of targets) t.child.kill();
    await app.stop();
  }
});
