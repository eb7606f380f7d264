// Dictation as a user lives it, in the real program on the private desktop: the settings the user chose on
// the settings page shape the typed text; a key the user holds while a long dictation is typed pauses it
// without scrambling it; the audio server crashing and coming back between two dictations costs the user
// nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import {
  click,
  focusWindow,
  goTo,
  haveDesktop,
  holdChordWithSpeech,
  holdKeyWhileTyping,
  invoke,
  recordEvents,
  reportOutput,
  restartAudioServer,
  signedInApp,
  sleep,
  startTypingTarget,
  until,
  userSettingsPath,
  xdotool,
} from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const standin = standinForFile({ resetEachTest: false });
const skip = !haveDesktop && "needs the test desktop";

const settingsOf = (app, user) => {
  const file = userSettingsPath(app.env, user.id);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
};
const events = (browser, name) => browser.execute((n) => window.__turn.filter((e) => e.name === n), name);

/** One dictation into `target` with the chord Ctrl+D; the stand-in answers with `text`. */
async function dictate(browser, target, text, { words = "This is a dictation for the test window.", holdMs = 4500 } = {}) {
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    complete: { type: "dictation", text, transcript: text.toLowerCase().replace(/\s+/g, " ") },
  });
  await recordEvents(browser, ["hotkey-down", "processing-end", "action-error"], "__turn");
  await focusWindow(target.xid);
  await holdChordWithSpeech("ctrl+d", words, holdMs);
}

const turnEnded = (browser) =>
  until(async () => (await events(browser, "processing-end")).length > 0, 60000, "the end of the turn");

test("the formatting switch turned on in the settings page keeps the reply's paragraphs; a messaging window gets the Informal tone", { skip }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  const { app, browser, user } = await signedInApp(standin, "formatting@example.com", { chords: { dictation: ["Ctrl", "D"] } });
  const targets = [];
  try {
    // The intelligence settings, as a user gets there, and the switch.
    await goTo(browser, "#/settings/intelligence");
    await (await browser.$("h1=Intelligence Settings")).waitForDisplayed({ timeout: 20000 });
    const toggle = await browser.$('button[role="switch"][aria-label="Auto Dictation Formatting"]');
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await click(toggle);
    await until(async () => (await toggle.getAttribute("aria-checked")) === "true", 10000, "the switch on");
    await until(() => settingsOf(app, user)?.autoDictationFormatting === true, 15000, "the switch saved");
    assert.equal(settingsOf(app, user).dictationalTone?.messaging, "Informal", "the user's messaging tone");

    const reply = "Hello team.\n\nThe report is ready for review.";
    const editor = await startTypingTarget();
    targets.push(editor);
    await dictate(browser, editor, reply);
    await until(() => editor.typed() === reply, 30000, `the two paragraphs (typed so far: ${JSON.stringify(editor.typed())})`).catch(() => {});
    await turnEnded(browser);
    assert.equal(editor.typed(), reply);

    // A window of a messaging application: its tone is "Informal", all lower case.
    const chat = await startTypingTarget({ windowClass: "discord" });
    targets.push(chat);
    await dictate(browser, chat, "Hey Sam.\n\nSee you at the Office.");
    await until(() => chat.typed().length >= 30, 30000, "the chat message").catch(() => {});
    await turnEnded(browser);
    assert.equal(chat.typed(), "hey sam.\n\nsee you at the office.");
    assert.deepEqual(await events(browser, "action-error"), []);
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    for (const t of targets) t.child.kill();
    await app.stop();
  }
});

test("Ctrl held for 1.5 s in the middle of a long dictation: typing pauses and the text arrives exactly, once", { skip }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  const { app, browser } = await signedInApp(standin, "held-key@example.com", { chords: { dictation: ["Ctrl", "D"] } });
  let target;
  try {
    // About 500 characters, full of letters that are shortcuts under Ctrl (a, d, v, x, z ...) and of the
    // chord's own D.
    const sentence = [
      "Dear Dana, the dashboard data is ready and I added a draft of the vendor advice.",
      "David zipped the archive, deleted the old drafts and saved everything to the shared drive.",
      "Do add a vivid summary, avoid duplicated values, and double check every date and address.",
      "Adam and Zoe can review the layout, adjust the visuals and add a video of the demo today.",
      "Send it to Dave and Alex by Wednesday, and ask Vanda to validate the data in advance.",
    ];
    const text = `${sentence.join(" ")} Thanks a lot, Dan.`;
    assert.ok(text.length >= 450, `${text.length} characters`);
    target = await startTypingTarget();
    // The user presses Ctrl once 50 characters are in, holds it 1.5 s and lets go.
    const held = holdKeyWhileTyping(target.typed, { key: "ctrl", afterChars: 50, holdMs: 1500, withinMs: 90000 });
    await dictate(browser, target, text, { words: "A long dictation about the dashboard data.", holdMs: 4000 });
    const hold = await held;
    assert.ok(hold.atPress < text.length - 100, `typing was under way at the press (${JSON.stringify(hold)})`);
    assert.equal(hold.atRelease, hold.settled, `nothing typed while Ctrl was down (${JSON.stringify(hold)})`);
    await until(() => target.typed().length >= text.length, 60000, "the rest of the dictation").catch(() => {});
    await turnEnded(browser);
    await sleep(1000);
    assert.equal(target.typed(), text);
    // None of the typed keys fired the chord: one recording, the user's own.
    assert.equal((await events(browser, "hotkey-down")).length, 1);
    assert.deepEqual(await events(browser, "action-error"), []);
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

test("the audio server crashes and comes back between two dictations: the next one records with the user's microphone", { skip }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  const { app, browser, user } = await signedInApp(standin, "audio-restart@example.com", { chords: { dictation: ["Ctrl", "D"] } });
  let target;
  try {
    const mic = (await invoke(browser, "get_selected_input_device")).ok;
    assert.ok(mic, "a microphone is selected");
    await until(() => settingsOf(app, user)?.micDeviceId === mic, 15000, `the saved microphone ${mic}`);
    target = await startTypingTarget();
    await dictate(browser, target, "Before the restart.");
    await until(() => target.typed() === "Before the restart.", 30000, "the first dictation").catch(() => {});
    await turnEnded(browser);
    assert.equal(target.typed(), "Before the restart.");

    const streams = (await standin.control("GET", "/ai_ws/voice")).streams.length;
    const opened = () => app.log().split("\n").filter((l) => l.includes("Input stream active")).length;
    const before = opened();
    await restartAudioServer();
    // The program opens the microphone again by itself once the server is back.
    await until(() => opened() > before, 30000, "the microphone to be opened again");

    target.child.kill();
    target = await startTypingTarget();
    await dictate(browser, target, "After the restart.");
    await until(() => target.typed() === "After the restart.", 30000, "the second dictation").catch(() => {});
    await turnEnded(browser);
    assert.equal(target.typed(), "After the restart.");
    assert.deepEqual(await events(browser, "action-error"), []);
    const after = (await standin.control("GET", "/ai_ws/voice")).streams;
    assert.equal(after.length, streams + 1);
    assert.ok(after.at(-1).samples > 0, "the second dictation's audio reached the backend");
    assert.equal((await invoke(browser, "get_selected_input_device")).ok, mic);
    assert.equal(settingsOf(app, user).micDeviceId, mic, "the saved microphone is unchanged");
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    target?.child.kill();
    await app.stop();
  }
});
