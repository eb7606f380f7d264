// The settings pages in the real program inside the private test desktop, signed in against the
// stand-in backend. A chord is recorded in the hotkey dialog by pressing real keys (xdotool): it is
// registered natively and written to the user's settings.json; a chord another X client holds keeps
// the dialog open with the native refusal. A new user changes the microphone, the chords,
// tap-or-hold and a tone, quits from the tray and starts again: everything is as set, on the page and
// natively, and the stand-in's user_data holds the synced settings.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, root, until, sleep, haveDesktop, signIn, standinEnv, logLines, reportOutput, tutorialShown, finishTutorial, click, recordChordWithKeys, startTrayHost } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const skip = !haveDesktop && "needs the private test desktop (X server, session bus, PulseAudio)";

const standin = standinForFile({ resetEachTest: false });

const env = () => standinEnv(standin);

async function newUser(email) {
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const user = (await standin.control("GET", "/users")).users.find((u) => u.email === email);
  return { email, password, id: user.id };
}

// The user's settings file as the native side wrote it (null while there is none).
function settingsFile(app, userId) {
  const file = join(app.env.XDG_DATA_HOME, "Talvenor", "users", userId.replace(/[^A-Za-z0-9-]/g, ""), "settings.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

async function cloudSettings(userId) {
  const { rows } = await standin.control("GET", `/tables/user_data?user_id=eq.${userId}`);
  return rows[0]?.bucket?.settings ?? null;
}

// The first-run record registers the default chords; the pages are used once it is in place.
async function settled(app, user) {
  await until(() => app.log().includes("[RUST] Auth Sync: true"), 20000, "the signed-in flag");
  await until(() => settingsFile(app, user.id), 20000, "the first settings record");
  await until(() => logLines(app, "✅ Updated Direct Dictation hotkey: Ctrl + Space") > 0, 20000, "the default dictation chord");
}

async function openSettings(browser, page) {
  // No entry to the settings area is on the home page yet: follow its address, as a link would.
  await browser.execute((p) => (window.location.hash = p), `#/settings/${page}`);
  await (await browser.$(`h1=${page === "general" ? "General" : "Intelligence"} Settings`)).waitForDisplayed({ timeout: 15000 });
}

// The text a drop-down's button shows (WebDriver's own text reading skips its clipped value line).
const shownText = (browser, el) => browser.execute((e) => e.innerText, el);
const row = (browser, title) => browser.$(`//section[@aria-label="${title}"]`);

// Opens the slot's recording dialog, records the chord by holding `keys` (xdotool notation, e.g.
// "ctrl+d") and returns the dialog, Confirm not yet pressed.
const recordChord = async (browser, rowTitle, dialogTitle, keys, shown) =>
  recordChordWithKeys(browser, { edit: (await row(browser, rowTitle)).$("button=Edit"), dialogTitle, keys, shown });

async function confirmChord(browser, dialog) {
  await click(await dialog.$("button=Confirm"));
}

// Another X client holds the chord (Control + the key with this keysym) until it is killed.
async function grabChordElsewhere(keysym) {
  const child = spawn("python3", [join(root, "tests/desktop/grab_chord.py"), String(keysym)], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((ok, fail) => {
    child.stdout.once("data", ok);
    child.once("exit", () => fail(new Error("the grabbing client ended")));
  });
  return child;
}

test("record the dictation chord with real keys: registered natively and saved; a chord held elsewhere keeps the dialog open", { skip }, async () => {
  const user = await newUser("chord.keys@example.com");
  const app = await startApp({ env: env() });
  let grabber;
  try {
    const { browser } = app;
    await signIn(browser, user);
    await settled(app, user);
    await openSettings(browser, "general");

    const dialog = await recordChord(browser, "Dictation Hotkey", "Direct Dictation Hotkey", "ctrl+d", ["Ctrl", "D"]);
    await confirmChord(browser, dialog);
    await dialog.waitForExist({ reverse: true, timeout: 5000 });
    await until(() => logLines(app, "✅ Updated Direct Dictation hotkey: Ctrl + D") === 1, 10000, "the native registration of Ctrl + D");
    assert.match(await (await row(browser, "Dictation Hotkey")).getText(), /Directly use Dictation mode\. Ctrl \+ D/);
    await until(() => JSON.stringify(settingsFile(app, user.id)?.dictationHotkey) === '["Ctrl","D"]', 10000, "Ctrl + D in settings.json");
    // The dialog suspended the native chords while it was open and gave them back after.
    assert.ok(app.log().includes("✅ Hotkey capture mode: true") && app.log().includes("✅ Hotkey capture mode: false"));

    // Ctrl + E recorded, then taken by another program before it is confirmed.
    const second = await recordChord(browser, "Dictation Hotkey", "Direct Dictation Hotkey", "ctrl+e", ["Ctrl", "E"]);
    grabber = await grabChordElsewhere(0x65);
    await confirmChord(browser, second);
    const alert = await second.$('[role="alert"]');
    await alert.waitForDisplayed({ timeout: 10000 });
    assert.equal(await alert.getText(), "This shortcut is already in use by another application.");
    assert.ok(await second.isDisplayed(), "the dialog stays open");
    await click(await second.$("button=Cancel"));
    await second.waitForExist({ reverse: true, timeout: 5000 });

    // The working chord and the saved record stay as they were.
    assert.match(await (await row(browser, "Dictation Hotkey")).getText(), /Ctrl \+ D/);
    assert.deepEqual(settingsFile(app, user.id).dictationHotkey, ["Ctrl", "D"]);
    assert.equal(logLines(app, "✅ Updated Direct Dictation hotkey: Ctrl + E"), 0);
  } catch (e) {
    reportOutput(app, 6000);
    throw e;
  } finally {
    grabber?.kill();
    await app.stop();
  }
});

test("a new user's microphone, chords, tap-or-hold and tone survive a quit and a restart, and reach the cloud", { skip }, async () => {
  const user = await newUser("new.settings@example.com");
  const tray = startTrayHost();
  await tray.ready();
  let app = await startApp({ env: env() });
  const home = app.home;
  let mic;
  try {
    await signIn(app.browser, { ...user, firstRun: true });
    await settled(app, user);
    // Nothing existed for this user anywhere: the first-run walkthrough opens and the first-run record
    // itself is synced.
    assert.equal(await tutorialShown(app.browser), "cinematic");
    await until(async () => (await cloudSettings(user.id))?.tutorialStep === "cinematic", 20000, "the first-run record in the stand-in's user_data");
    assert.equal((await cloudSettings(user.id)).tutorialCompleted, false);
    assert.equal(settingsFile(app, user.id).tutorialCompleted, false);
    // Past the walkthrough (its records left as its finale leaves them), the next start opens on the home page.
    await app.stop();
    await finishTutorial(app.env, standin, user.id);
    app = await startApp({ env: env(), home });
    const { browser } = app;
    await (await browser.$("[data-testid=home-dashboard]")).waitForDisplayed({ timeout: 30000 });
    await until(() => settingsFile(app, user.id)?.tutorialCompleted === true, 15000, "the finished walkthrough in settings.json");
    await openSettings(browser, "general");

    // Microphone: the other of the desktop's two sources.
    const micButton = await browser.$('button[aria-label="Microphone"]');
    // The settings scroll inside the window under the top bar: the card is scrolled to, as a person would.
    await micButton.scrollIntoView({ block: "center" });
    await until(async () => (await shownText(browser, micButton)).trim().length > 0, 10000, "the microphone's label");
    const before = (await shownText(browser, micButton)).trim();
    await click(micButton);
    const list = await browser.$('[role="menu"][aria-label="Input devices"]');
    await list.waitForDisplayed({ timeout: 10000 });
    const options = await list.$$('[role="menuitemcheckbox"]');
    const names = [];
    for (const o of options) names.push((await shownText(browser, o)).replace("✓", "").trim());
    const pick = names.findIndex((n) => n && n !== "None" && n !== before);
    assert.ok(pick >= 0, `another microphone among ${JSON.stringify(names)} (now ${before})`);
    mic = names[pick];
    await click(options[pick]);
    await until(async () => (await shownText(browser, micButton)).includes(mic), 10000, `the microphone ${mic}`);
    const devices = (await invoke(browser, "list_input_devices")).ok;
    const micId = devices.find((d) => d.name === mic)?.id;
    assert.ok(micId, `the id of ${mic} in ${JSON.stringify(devices)}`);

    // Chords: dictation and assistant, recorded with real keys.
    const dictation = await recordChord(browser, "Dictation Hotkey", "Direct Dictation Hotkey", "ctrl+d", ["Ctrl", "D"]);
    await confirmChord(browser, dictation);
    await dictation.waitForExist({ reverse: true, timeout: 5000 });
    const assistant = await recordChord(browser, "Assistant Hotkey", "Assistant Hotkey", "alt+j", ["Alt", "J"]);
    await confirmChord(browser, assistant);
    await assistant.waitForExist({ reverse: true, timeout: 5000 });

    // Tap-or-hold: off (hold the chord to record).
    const hold = await browser.$('button[role="switch"][aria-label="Hold to Record"]');
    assert.equal(await hold.getAttribute("aria-checked"), "true");
    await click(hold);
    await until(async () => (await hold.getAttribute("aria-checked")) === "false", 10000, "tap-or-hold off");

    // A tone: the conversational tone, on the intelligence page reached through the side navigation.
    await click(await browser.$('//nav[@aria-label="Settings"]//a[contains(., "Intelligence")]'));
    await (await browser.$("h1=Intelligence Settings")).waitForDisplayed({ timeout: 10000 });
    await click(await browser.$('button[aria-label="Conversational Tone"]'));
    await click(await browser.$('//*[@role="menuitemcheckbox"][.//span[normalize-space(.)="Casual"]]'));
    await until(async () => (await shownText(browser, await browser.$('button[aria-label="Conversational Tone"]'))).includes("Casual"), 10000, "the tone Casual");

    const expected = { micDeviceId: micId, dictationHotkey: ["Ctrl", "D"], assistantHotkey: ["Alt", "J"], holdToRecord: false, conversationalTone: "Casual" };
    const matches = (s) => s && Object.entries(expected).every(([k, v]) => JSON.stringify(s[k]) === JSON.stringify(v));
    await until(() => matches(settingsFile(app, user.id)), 15000, "the settings file to hold every change");
    await until(async () => matches(await cloudSettings(user.id)), 20000, "the stand-in's user_data to hold every change");

    // Quit through the tray menu.
    await until(() => tray.registered(), 15000, "the tray item");
    await until(async () => {
      tray.click("Quit Talvenor");
      await sleep(1500);
      // Once the program has ended its page no longer answers.
      return !(await browser.execute(() => true).catch(() => false));
    }, 20000, "the program to quit");
    await app.stop();

    // Start again on the same data: still signed in, everything as set.
    app = await startApp({ env: env(), home });
    const again = app.browser;
    await (await again.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await until(() => app.log().includes("[RUST] Auth Sync: true"), 20000, "the signed-in flag after the restart");
    // Natively: the chords registered, the microphone selected, tap-or-hold off.
    await until(() => logLines(app, "✅ Updated Direct Dictation hotkey: Ctrl + D") > 0, 20000, "Ctrl + D registered after the restart");
    await until(() => logLines(app, "✅ Updated Direct Assistant hotkey: Alt + J") > 0, 20000, "Alt + J registered after the restart");
    await until(async () => (await invoke(again, "get_selected_input_device")).ok === micId, 15000, `the microphone ${micId} selected natively`);
    await until(async () => (await invoke(again, "get_hold_to_record", { ownerId: user.id })).ok === false, 15000, "tap-or-hold off natively");
    // On the pages.
    await openSettings(again, "general");
    await until(async () => /Directly use Dictation mode\. Ctrl \+ D/.test(await (await row(again, "Dictation Hotkey")).getText()), 10000, "Ctrl + D on the page");
    assert.match(await (await row(again, "Assistant Hotkey")).getText(), /Directly use Assistant mode\. Alt \+ J/);
    assert.equal(await (await again.$('button[role="switch"][aria-label="Hold to Record"]')).getAttribute("aria-checked"), "false");
    const micAgain = await again.$('button[aria-label="Microphone"]');
    await micAgain.scrollIntoView({ block: "center" });
    try {
      await until(async () => (await shownText(again, micAgain)).includes(mic), 10000, `${mic} on the page`);
    } catch (e) {
      const devicesNow = await invoke(again, "list_input_devices");
      throw new Error(`${e.message}; it shows "${await shownText(again, micAgain)}"; devices ${JSON.stringify(devicesNow)}`);
    }
    await click(await again.$('//nav[@aria-label="Settings"]//a[contains(., "Intelligence")]'));
    await until(async () => (await shownText(again, await again.$('button[aria-label="Conversational Tone"]'))).includes("Casual"), 10000, "Casual on the page");
    // The file and the cloud copy are unchanged by the start.
    assert.ok(matches(settingsFile(app, user.id)));
    assert.ok(matches(await cloudSettings(user.id)));

    // Launch on startup (on for a new user) switched off and on again in the desktop's own start-up settings,
    // which mark the entry in the autostart folder, reaches the page while the window keeps the focus.
    await click(await again.$('//nav[@aria-label="Settings"]//a[contains(., "General")]'));
    const launch = await again.$('button[role="switch"][aria-label="Launch on Startup"]');
    await launch.waitForExist({ timeout: 10000 });
    assert.equal(await launch.getAttribute("aria-checked"), "true");
    const entry = join(app.env.XDG_CONFIG_HOME, "autostart", "talvenor.desktop");
    const marked = (on) => readFileSync(entry, "utf8").replace(/^X-GNOME-Autostart-enabled=.*$/m, `X-GNOME-Autostart-enabled=${on}`);
    writeFileSync(entry, marked(false));
    await until(async () => (await launch.getAttribute("aria-checked")) === "false", 10000, "launch on startup off, from the autostart folder");
    await until(() => settingsFile(app, user.id)?.launchOnStartup === false, 10000, "the record follows");
    writeFileSync(entry, marked(true));
    await until(async () => (await launch.getAttribute("aria-checked")) === "true", 10000, "launch on startup on again, from the autostart folder");
  } catch (e) {
    reportOutput(app, 6000);
    throw e;
  } finally {
    tray.stop();
    await app.stop();
  }
});
