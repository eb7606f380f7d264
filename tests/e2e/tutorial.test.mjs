// The first-run walkthrough in the real program inside the private test desktop, against the stand-in,
// at the product's own timings: a new user signs up with the mailed code and is taken into it; the
// voice chords are fenced until the hotkeys step, where the chords are recorded with real keys and the
// test microphone is picked; the persona chat streams the stand-in's scripted reply; the finale lands on
// the home page, and after a restart no walkthrough is left and every chord works. A screenshot of each
// step is kept under <build>/artifacts/tutorial/.
import { test, before } from "node:test";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import {
  startApp,
  invoke,
  root,
  until,
  sleep,
  xdotool,
  haveDesktop,
  standinEnv,
  waitText,
  typeText,
  clickButton,
  fieldXPath,
  recordEvents,
  reportOutput,
  findWindow,
  focusWindow,
  tutorialShown,
  userSettingsPath,
  click,
  recordChordWithKeys,
  holdChordWithSpeech,
} from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const skip = !haveDesktop && "needs the private test desktop (X server, session bus, PulseAudio)";
const LOCKED = "Let's find your footing first with Talvenor before we try this, yeah?";
const shots = resolve(root, process.env.TALVENOR_BUILD_DIR ?? "build", "artifacts/tutorial");

const standin = standinForFile({ resetEachTest: false });
before(() => {
  mkdirSync(shots, { recursive: true });
});

// Pictures of the main window come from the X server: a WebDriver screenshot waits for the page to draw
// a frame, which a busy machine can hold up for minutes, and the session waits with it.
const shot = async (_browser, name) => {
  try {
    execFileSync("import", ["-window", await mainWindow(), join(shots, `${name}.png`)], { timeout: 30000 });
  } catch (e) {
    process.stderr.write(`screenshot ${name}: ${e.message}\n`);
  }
};
const step = (browser) => browser.execute(() => document.querySelector(".tutorial-overlay")?.dataset.step ?? null);
const untilStep = (browser, name, ms = 30000) => until(async () => (await step(browser)) === name, ms, `the step "${name}"`, 200);
const events = (browser) => browser.execute(() => window.__recorded.splice(0));
const settingsOf = (app, userId) => JSON.parse(readFileSync(userSettingsPath(app.env, userId), "utf8"));

// Holds a chord for a while with speech fed to the test microphone (xdotool notation, e.g. "ctrl+d").
const holdWithSpeech = (keys, ms = 2500) => holdChordWithSpeech(keys, "Remind me to water the plants.", ms);

// The main window: of the program's visible windows, the largest (the overlay, once it has shown a
// message, carries the same name).
async function mainWindow() {
  await findWindow("^Talvenor$", { visible: true });
  const ids = xdotool("search", "--onlyvisible", "--name", "^Talvenor$").split("\n").map((l) => l.trim()).filter(Boolean);
  const area = (id) => {
    try {
      const m = /Geometry: (\d+)x(\d+)/.exec(xdotool("getwindowgeometry", id));
      return m ? Number(m[1]) * Number(m[2]) : 0;
    } catch {
      return 0;
    }
  };
  return ids.sort((a, b) => area(b) - area(a))[0];
}

// Records a chord in the walkthrough's dialog by holding real keys, then confirms it.
async function recordChord(browser, card, dialogTitle, keys, shown) {
  const dialog = await recordChordWithKeys(browser, {
    edit: browser.$(`button[aria-label="Edit ${card}"]`),
    dialogTitle,
    keys,
    shown,
    async focus() {
      await focusWindow(await mainWindow());
      await browser.execute(() => {
        window.__keysSeen = [];
        const t0 = performance.now();
        for (const type of ["keydown", "keyup"]) window.addEventListener(type, (e) => window.__keysSeen.push(`${type}:${e.key}:${e.repeat ? "r" : ""}:${Math.round(performance.now() - t0)}`), true);
      });
    },
    async explain() {
      const wins = xdotool("search", "--name", "Talvenor").split("\n").filter(Boolean).map((id) => `${id} ${xdotool("getwindowname", id).trim()} ${xdotool("getwindowgeometry", id).replace(/\s+/g, " ")}`);
      return `focus ${xdotool("getwindowfocus").trim()}; keys seen ${JSON.stringify(await browser.execute(() => window.__keysSeen ?? []))}; windows ${wins.join(" | ")}`;
    },
  });
  await click(await dialog.$("button=Confirm"));
  await dialog.waitForExist({ reverse: true, timeout: 10000 });
}

test("a new user is walked through the setup and lands on the home page; after a restart every chord works", { skip, timeout: 420_000 }, async () => {
  const email = "walkthrough@example.com";
  const password = "a long password 1";
  const env = standinEnv(standin);
  let app = await startApp({ env });
  try {
    let { browser } = app;
    // Sign up with the mailed code.
    await waitText(browser, "Had fun last time? Here's to once more!");
    await click(await browser.$("a=Sign up"));
    await waitText(browser, "Early to the party, are you?");
    for (const [label, value] of [["Email", email], ["Password", password], ["Confirm Password", password]]) {
      const el = await browser.$(fieldXPath(label));
      await el.waitForDisplayed({ timeout: 15000 });
      await el.setValue(value);
    }
    await clickButton(browser, "Create account");
    await waitText(browser, "Check your email");
    const code = await standin.latestCode(email, "signup");
    await until(() => browser.execute(() => document.activeElement?.getAttribute("aria-label") === "Digit 1"), 15000, "the first box to have the focus");
    await typeText(browser, code);

    // Taken into the walkthrough: the intro, over a hidden application.
    assert.equal(await tutorialShown(browser, 40000), "cinematic");
    const [user] = (await standin.control("GET", "/users")).users;
    await until(() => app.log().includes("[RUST] Auth Sync: true"), 20000, "the signed-in flag");
    await recordEvents(browser, ["action-error"]);
    assert.equal(await browser.execute(() => document.documentElement.classList.contains("tutorial-active")), true);
    await sleep(3000);
    await shot(browser, "1-intro");
    const first = settingsOf(app, user.id);
    assert.equal(first.tutorialCompleted, false);

    // The Meet card after the intro's phrases (about 20 s), then the tone step.
    const start = await browser.$("button=Get Started →");
    await start.waitForDisplayed({ timeout: 60000 });
    await shot(browser, "2-meet");
    await click(start);
    await untilStep(browser, "tone");
    await waitText(browser, "First, let's personalize.");
    await shot(browser, "3-tone");

    // On the tone step the default dictation chord is refused with the walkthrough's text; nothing records.
    await until(() => /Updated Direct Dictation hotkey: Ctrl \+ Space/.test(app.log()), 20000, "the first-run dictation chord registered");
    await holdWithSpeech("ctrl+space", 1500);
    await until(async () => (await browser.execute(() => window.__recorded.length)) > 0, 10000, "the refusal");
    assert.deepEqual(await events(browser), [{ name: "action-error", payload: { text: LOCKED } }]);
    assert.doesNotMatch(app.log(), /Recording START/);

    // The hotkeys step: three chords recorded with real keys and the test microphone picked.
    await click(await browser.$("button=Next"));
    await untilStep(browser, "hotkeys");
    await waitText(browser, "How would you like to use Talvenor?");
    await recordChord(browser, "Dictation", "Direct Dictation Hotkey", "ctrl+d", ["Ctrl", "D"]);
    await recordChord(browser, "Assistant", "Assistant Hotkey", "ctrl+e", ["Ctrl", "E"]);
    await recordChord(browser, "Repaste / Review", "Repaste / Review Last Interaction", "ctrl+b", ["Ctrl", "B"]);
    const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
    const mic = devices.find((d) => /testmic|Test_Microphone/i.test(JSON.stringify(d)));
    assert.ok(mic, `the test microphone among ${JSON.stringify(devices)}`);
    await click(await browser.$('.tutorial-overlay button[aria-label="Microphone"]'));
    const menu = await browser.$('[role="menu"][aria-label="Input devices"]');
    await menu.waitForDisplayed({ timeout: 10000 });
    await click(await menu.$(`//*[@role="menuitemcheckbox"][contains(normalize-space(.), "${mic.name}")]`));
    await until(() => {
      const s = settingsOf(app, user.id);
      return JSON.stringify([s.dictationHotkey, s.assistantHotkey, s.repasteHotkey, s.micDeviceId]) === JSON.stringify([["Ctrl", "D"], ["Ctrl", "E"], ["Ctrl", "B"], mic.id]);
    }, 15000, "the chords and the microphone in settings.json");
    await shot(browser, "4-hotkeys");
    await click(await browser.$("button=Next"));

    // The tools. The dictation chord is open from now on: holding it with speech records.
    await untilStep(browser, "playground");
    await waitText(browser, "Explore your productivity tools");
    const enteredTools = Date.now();
    await until(() => /Input stream active/.test(app.log()), 15000, "the input stream");
    await holdWithSpeech("ctrl+d");
    await until(() => /🎤 Recording START \(Dictation/.test(app.log()), 15000, "a dictation recording");
    assert.ok(!(await events(browser)).some((e) => e.payload?.text === LOCKED), "no refusal once the chord is open");
    await shot(browser, "5-tools");
    const toolsNext = await browser.$("button=Next");
    if (Date.now() - enteredTools < 25000) assert.equal(await toolsNext.isEnabled(), false, "Next still locked");
    await toolsNext.waitForEnabled({ timeout: 45000 });
    await click(toolsNext);

    // The persona chat streams the stand-in's scripted reply into Ivra's bubble.
    await untilStep(browser, "ivra");
    await waitText(browser, "Alright — what's on your mind?");
    await standin.control("POST", "/ivra", {
      chunks: ['data: {"delta":"Lovely — "}\n', 'data: {"delta":"let\'s plan', ' your week."}\n', "data: [DONE]\n"],
      delayMs: 80,
    });
    const box = await browser.$('textarea[aria-label="Message Ivra"]');
    await box.waitForDisplayed({ timeout: 10000 });
    await box.setValue("Planning my week");
    await browser.keys(["Enter"]);
    await waitText(browser, "Lovely — let's plan your week.", 20000);
    // Every word of both of Ivra's bubbles has faded in.
    await until(
      () => browser.execute(() => [...document.querySelectorAll(".ivra-word")].every((w) => getComputedStyle(w).opacity === "1")),
      10000,
      "Ivra's words to be fully shown",
    );
    const received = (await standin.control("GET", "/ivra")).received;
    assert.equal(received.length, 1);
    assert.equal(received[0].userId, user.id);
    assert.deepEqual(received[0].messages.map((m) => m.role), ["assistant", "user"]);
    assert.match(received[0].messages[0].content, /^Alright — what's on your mind\?/);
    assert.equal(received[0].messages[1].content, "Planning my week");
    await shot(browser, "6-ivra");

    // "Start using Talvenor" unlocks after its wait and plays the finale onto the home page.
    const finish = await browser.$("button=Start using Talvenor");
    await finish.waitForEnabled({ timeout: 45000 });
    await click(finish);
    await sleep(1300);
    await shot(browser, "7-finale");
    await (await browser.$(".tutorial-overlay")).waitForExist({ reverse: true, timeout: 15000 });
    await (await browser.$("[data-testid=home-dashboard]")).waitForDisplayed({ timeout: 15000 });
    await until(() => settingsOf(app, user.id).tutorialCompleted === true, 10000, "the finished walkthrough in settings.json");
    await until(async () => (await standin.control("GET", `/tables/user_data?user_id=eq.${user.id}`)).rows[0]?.bucket?.settings?.tutorialCompleted === true, 20000, "the finished walkthrough in the cloud");
    await shot(browser, "8-home");

    // Quit and start again: the home page, no walkthrough, every chord open.
    const home = app.home;
    await app.stop();
    app = await startApp({ env, home });
    browser = app.browser;
    await (await browser.$("[data-testid=home-dashboard]")).waitForDisplayed({ timeout: 30000 });
    assert.equal(await (await browser.$(".tutorial-overlay")).isExisting(), false);
    assert.deepEqual(await browser.execute(() => [...document.documentElement.classList].filter((c) => c.startsWith("tutorial-"))), []);
    await until(() => /Updated Direct Dictation hotkey: Ctrl \+ D/.test(app.log()), 20000, "Ctrl + D registered after the restart");
    await until(() => /Updated Direct Assistant hotkey: Ctrl \+ E/.test(app.log()), 20000, "Ctrl + E registered after the restart");
    await until(() => /Input stream active/.test(app.log()), 15000, "the input stream after the restart");
    await recordEvents(browser, ["action-error"]);
    await holdWithSpeech("ctrl+d");
    await until(() => /🎤 Recording START \(Dictation/.test(app.log()), 15000, "a dictation recording after the restart");
    // The assistant chord passes the walkthrough's fence too (a press meets the fence before it meets a
    // recording in progress): pressed while the dictation records, it is not refused with the
    // walkthrough's text.
    const before = app.log().split("Assistant event").length;
    xdotool("key", "ctrl+e");
    await until(() => app.log().split("Assistant event").length > before, 10000, "the assistant chord's press");
    await sleep(1500);
    assert.ok(!(await events(browser)).some((e) => e.payload?.text === LOCKED), "no chord refused by the walkthrough");
    await shot(browser, "9-restart");
  } catch (e) {
    await shot(app.browser, "failure");
    reportOutput(app, 8000);
    throw e;
  } finally {
    await app.stop();
  }
});
