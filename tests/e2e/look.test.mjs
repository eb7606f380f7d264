// The real program on a 1920 x 1080 screen inside the private test desktop: the main window opens at the
// size a desktop's display scaling would give it, so the settings' body text is at least 12 px on screen;
// and on a desktop without a tray host, closing the window with "Minimize to System Tray" on minimises it
// to the taskbar while the program goes on running; a desktop that scales its text (the Xft.dpi resource
// here) gets a window as much larger as its work area allows; and the pages a new user meets, with their
// dialogs and busy states, as pictures of the screen under <build>/artifacts/look/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  startApp,
  invoke,
  until,
  haveDesktop,
  signIn,
  standinEnv,
  reportOutput,
  findWindow,
  focusWindow,
  activeWindow,
  xdotool,
  waitText,
  binary,
  goTo,
  click,
} from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

// scripts/test runs this file in a private desktop of its own with a 1920 x 1080 screen.
const screenSize = () => {
  try {
    return /dimensions:\s+(\d+x\d+)/.exec(execFileSync("xdpyinfo", { encoding: "utf8" }))?.[1] ?? "";
  } catch {
    return "";
  }
};
const skip = !haveDesktop ? "needs the private test desktop (X server, session bus, PulseAudio)" : screenSize() !== "1920x1080" && "needs a 1920 x 1080 screen";

let standin;
let app;

// The program's own process (its log names its pid), so that another copy on the machine does not count.
const programPid = (run) => /instance flush server listening on .* \(pid (\d+)\)/.exec(run.log())?.[1];
const programAlive = (run) => {
  const pid = programPid(run);
  try {
    return Boolean(pid) && process.kill(Number(pid), 0);
  } catch {
    return false;
  }
};
const x = (...args) => {
  try {
    return execFileSync(args[0], args.slice(1), { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "?";
  }
};

/**
 * What became of a close that was not reported: whether the program still runs and its page still
 * answers, what the window system shows of the window, and which window the window manager and the X
 * server hold active.
 */
async function closeState(run, id) {
  const answer = await Promise.race([
    invoke(run.browser, "plugin:window|is_minimized").then((r) => `the page answers (minimised: ${JSON.stringify(r)})`, (e) => `the page fails (${e.message})`),
    new Promise((r) => setTimeout(() => r("the page does not answer within 5 s"), 5000)),
  ]);
  const map = /Map State:\s*(\S+)/.exec(x("xwininfo", "-id", id))?.[1] ?? "gone";
  const wmState = /window state:\s*(\S+)/.exec(x("xprop", "-id", id, "WM_STATE"))?.[1] ?? "none";
  return `the program ${programAlive(run) ? "runs" : "is gone"}; ${answer}; window ${id}: ${map}, WM_STATE ${wmState}; ` +
    `the window manager's active window: ${activeWindow() || "none"}; the X focus: ${x("xdotool", "getwindowfocus")}`;
}

before(async () => {
  if (skip) return;
  standin = await startStandin();
});
after(async () => {
  await app?.stop();
  await standin?.stop();
});

test("the main window opens at a readable size for a 1920 x 1080 screen", { skip }, async () => {
  const email = "reader@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  app = await startApp({ env: standinEnv(standin) });
  const { browser } = app;
  try {
    await signIn(browser, { email, password });
    await browser.execute(() => (window.location.hash = "#/settings/general"));
    await waitText(browser, "General Settings");
    const m = await browser.execute(() => {
      const body = document.querySelector(".settings-card-description");
      const scale = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--stage-scale"));
      return { width: window.innerWidth, height: window.innerHeight, scale, font: body ? parseFloat(getComputedStyle(body).fontSize) : 0 };
    });
    // 864 x 540 times 1.5: the minimum stays 864 x 540 and the stage rules are as before.
    assert.ok(Math.abs(m.width - 1296) <= 2 && Math.abs(m.height - 810) <= 2, `initial size ${m.width} x ${m.height}`);
    assert.ok(Math.abs(m.scale - 810 / 908) < 0.01, `stage scale ${m.scale}`);
    assert.ok(m.font * m.scale >= 12, `body text ${m.font} px x ${m.scale} = ${m.font * m.scale} px on screen`);
  } catch (e) {
    reportOutput(app);
    throw e;
  }
});

test("without a tray host, closing the window with minimize-to-tray on minimises it and the program runs on", { skip }, async () => {
  assert.ok(app, "the program of the first test");
  const { browser } = app;
  try {
    assert.deepEqual(await invoke(browser, "tray_host_available"), { ok: false });
    // The user turns the switch on; its description says what closing will do here.
    await waitText(browser, "minimizes it to the taskbar instead");
    const toggle = await browser.$('button[role="switch"][aria-label="Minimize to System Tray"]');
    if ((await toggle.getAttribute("aria-checked")) !== "true") await toggle.click();
    await until(async () => (await toggle.getAttribute("aria-checked")) === "true", 5000, "the switch on");

    // Alt+F4 is the window manager's binding: it closes the window the window manager holds active.
    const id = await findWindow("^Talvenor$", { visible: true });
    await focusWindow(id, { managed: true });
    xdotool("key", "--clearmodifiers", "alt+F4");
    await until(() => app.log().includes("[Tray] No tray host: main window minimized; hotkeys and overlay remain active."), 10000, "the minimise line").catch(
      async (e) => {
        throw new Error(`${e.message}; ${await closeState(app, id)}`);
      },
    );
    await until(async () => (await invoke(browser, "plugin:window|is_minimized")).ok === true, 10000, "the window minimised");
    // Still running: the page answers, the overlay is still there, the process did not exit.
    assert.deepEqual(await invoke(browser, "tray_host_available"), { ok: false });
    assert.ok(programAlive(app), "the program's process");
    // Brought back from the taskbar, it is the same window with the same page.
    await invoke(browser, "focus_main_window");
    await until(async () => (await invoke(browser, "plugin:window|is_minimized")).ok === false, 10000, "the window back");
    await waitText(browser, "General Settings");
  } catch (e) {
    reportOutput(app);
    throw e;
  }
});

test("the desktop's text scaling enlarges the first window, never beyond the work area", { skip }, async () => {
  await app?.stop();
  app = null;
  const saved = execFileSync("xrdb", ["-query"], { encoding: "utf8" });
  const setDpi = (dpi) => execFileSync("xrdb", ["-nocpp", "-merge"], { input: `Xft.dpi: ${dpi}\n` });
  // Text at 175 %: 864 x 540 x 1.75. Text at 300 %: as large as the window and room for a frame fit
  // 1920 x 1080.
  // The web view draws the page at the same scale, so the page itself still sees width / scale.
  const cases = [
    { dpi: 168, width: 1512, height: 945 },
    { dpi: 288, width: Math.round(864 * (1002 / 540)), height: 1002 },
  ];
  try {
    for (const c of cases) {
      setDpi(c.dpi);
      const run = await startApp({ env: standinEnv(standin) });
      try {
        const text = c.dpi / 96;
        let last = null;
        await until(async () => {
          let id;
          try {
            id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Talvenor$"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).split("\n")[0].trim();
          } catch {
            return false; // not shown yet
          }
          const geo = Object.fromEntries(xdotool("getwindowgeometry", "--shell", id).trim().split("\n").map((l) => l.split("=")));
          const [w, h] = await run.browser.execute(() => [window.innerWidth, window.innerHeight]);
          last = { x: Number(geo.X), y: Number(geo.Y), width: Number(geo.WIDTH), height: Number(geo.HEIGHT), page: `${w} x ${h}` };
          return Math.abs(last.width - c.width) <= 2 && Math.abs(last.height - c.height) <= 2 &&
            Math.abs(w * text - c.width) <= 3 && Math.abs(h * text - c.height) <= 3;
        }, 20000, `the window at ${c.width} x ${c.height} with its page drawn at ${text}x for Xft.dpi ${c.dpi}`).catch((e) => {
          throw new Error(`${e.message}: ${JSON.stringify(last)}`);
        });
        assert.ok(last.y + last.height <= 1080 && last.x + last.width <= 1920, `the window stays on the screen (${JSON.stringify(last)})`);
        assert.match(run.log(), new RegExp(`main window ${c.width}x${c.height} .*text scaling ${text}\\)`));
      } catch (e) {
        reportOutput(run);
        throw e;
      } finally {
        await run.stop();
      }
    }
  } finally {
    if (saved.trim()) execFileSync("xrdb", ["-nocpp", "-load"], { input: saved });
    else execFileSync("xrdb", ["-remove"]);
  }
});

/** Waits until nothing on the page moves but what turns for ever (a busy spinner). */
async function atRest(browser) {
  await until(
    () =>
      browser.execute(() =>
        document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
      ),
    15000,
    "the page at rest",
  );
}

const focusInDialog = (browser) => browser.execute(() => !!document.activeElement?.closest('[role="dialog"]'));

test("the pages a new user meets: empty pages, their dialogs, the release notes and sending feedback", { skip }, async () => {
  await app?.stop();
  app = null;
  const artifacts = join(dirname(binary), "artifacts", "look");
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  const email = "newcomer@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const run = await startApp({ env: standinEnv(standin) });
  const { browser } = run;
  const shot = async (name, { rest = true } = {}) => {
    if (rest) await atRest(browser);
    execFileSync("import", ["-window", "root", join(artifacts, `${name}.png`)]);
  };
  /** Opens a dialog with its button; the focus is inside it. */
  const openDialog = async (selector) => {
    await click(await browser.$(selector));
    await (await browser.$('[role="dialog"]')).waitForDisplayed({ timeout: 10000 });
    await until(() => focusInDialog(browser), 5000, "the focus in the dialog");
  };
  const closeDialog = async () => {
    await browser.keys("Escape");
    await (await browser.$('[role="dialog"]')).waitForExist({ timeout: 10000, reverse: true });
  };
  try {
    await signIn(browser, { email, password });
    await focusWindow(await findWindow("^Talvenor$", { visible: true }), { managed: true });
    await waitText(browser, "Nothing here yet today.");
    // No name on the account: the greeting ends without a comma.
    assert.doesNotMatch(await (await browser.$(".home-greeting-large")).getText(), /,$/);
    await shot("13-home");

    await goTo(browser, "#/dictionary");
    await waitText(browser, "Press Add Word, or hold");
    await shot("21-dictionary-empty");
    await openDialog("button=Add Word");
    await shot("21b-dictionary-add-dialog");
    await closeDialog();

    await goTo(browser, "#/reminders");
    await waitText(browser, "Press Add Reminder, or hold");
    await shot("22-reminders-empty");
    await openDialog("button=Add Reminder");
    assert.match(await (await browser.$("[data-testid=reminder-due]")).getText(), /^(Today|Tomorrow), \w{3} \d{1,2} \w{3} at 12\.00 pm$/);
    await shot("22b-reminders-add-dialog");
    await closeDialog();

    await goTo(browser, "#/timer");
    await waitText(browser, "Press + to set one, or hold");
    await shot("24-timer-empty");
    await openDialog('button[aria-label="Add timer"]');
    await shot("24b-timer-new-dialog");
    await closeDialog();

    await goTo(browser, "#/settings/general");
    await openDialog("button=View");
    await (await browser.$(".release-notes-eyebrow")).waitForDisplayed({ timeout: 10000 });
    await shot("27i-release-notes");
    await closeDialog();

    // Sending feedback: the button turns the busy spinner (its image is in the program) while the
    // request is on its way, and the page says that it was sent once the form has cleared.
    await goTo(browser, "#/settings/feedback");
    await click(await browser.$('button[role="radio"][aria-label="Satisfied"]'));
    await (await browser.$("textarea")).setValue("Dictation worked on the first try. The overlay is nice.");
    await standin.control("POST", "/script", { method: "POST", path: "/functions/v1/submit-feedback", delayMs: 6000 });
    await click(await browser.$("button=Submit"));
    const spinner = await browser.$(".feedback-submit img.ui-busy-spinner-image");
    await spinner.waitForExist({ timeout: 5000 });
    await until(() => browser.execute((img) => img.complete && img.naturalWidth > 0, spinner), 5000, "the spinner's image drawn");
    await shot("29c-feedback-busy", { rest: false });
    await waitText(browser, "Thank you! Your feedback was sent.", 30000);
    await (await browser.$("button=Submit")).waitForExist({ timeout: 10000 });
    await shot("29d-feedback-after");
  } catch (e) {
    reportOutput(run);
    throw e;
  } finally {
    await run.stop();
  }
});
