// The README's screenshots, taken from the real program: docs/main-window.png (the home page after a
// dictation and a question) and docs/overlay.png (the overlay showing the assistant's answer over a text
// window that the dictation was typed into). The program runs signed in against the stand-in backend, which
// plays the two answers, inside the private test desktop on a 1920 x 1080 screen:
//   tools/test-desktop.sh run --wm --compositor --screen 1920x1080x24 -- node tools/screenshots.mjs [--out DIR]
// TALVENOR_BINARY picks another build (default build/talvenor). The images are reduced to a palette of 256
// colours so that they stay small. Nothing in the tests uses this script.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import {
  findWindow,
  focusWindow,
  haveDesktop,
  holdChordWithSpeech,
  invoke,
  overlayWindow,
  ownProcess,
  reportOutput,
  root,
  signedInApp,
  sleep,
  startTypingTarget,
  until,
  xdotool,
} from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";

const at = process.argv.indexOf("--out");
const out = resolve(at > 0 ? process.argv[at + 1] : join(root, "docs"));

const DICTATION = "Hi Ana, the quarterly report is attached. Could you check the figures on page three before Thursday? Thanks, Sam";
const QUESTION = "When is my meeting with Ana?";
const ANSWER = "Your meeting with Ana is on Thursday at 10:00, in the small meeting room on the second floor.";

const sh = (cmd, ...args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();
// A window's place and size on the screen, its frame left out.
function geometry(wid) {
  const info = sh("xwininfo", "-id", wid);
  const get = (what) => Number(new RegExp(`${what}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: get("Absolute upper-left X"), y: get("Absolute upper-left Y"), w: get("Width"), h: get("Height") };
}

// A plain desktop behind every window (the window manager keeps a desktop window at the bottom).
const BACKDROP = `
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
w = Gtk.Window(title="backdrop")
w.set_type_hint(Gdk.WindowTypeHint.DESKTOP)
w.set_decorated(False)
w.move(0, 0)
w.resize(1920, 1080)
css = Gtk.CssProvider()
css.load_from_data(b"window { background: #34425a; }")
Gtk.StyleContext.add_provider_for_screen(w.get_screen(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
w.connect("map-event", lambda *a: print("ready", flush=True))
w.show_all()
Gtk.main()
`;

// Writes `from` (a screenshot, optionally cropped to x, y, w, h) to `name` in the output folder as a
// 256-colour PNG; returns its size in KB.
function keep(from, name, crop) {
  const to = join(out, name);
  const args = [from];
  if (crop) args.push("-crop", `${crop.w}x${crop.h}+${crop.x}+${crop.y}`, "+repage");
  sh("convert", ...args, "+dither", "-colors", "256", "-strip", "-define", "png:compression-level=9", `PNG8:${to}`);
  return Math.round(statSync(to).size / 1024);
}

if (!haveDesktop) {
  console.error("tools/screenshots.mjs runs inside the private test desktop (see its first lines)");
  process.exit(2);
}
const screen = /dimensions:\s+(\d+)x(\d+)/.exec(sh("xdpyinfo"));
assert.deepEqual([screen?.[1], screen?.[2]], ["1920", "1080"], "a 1920 x 1080 screen (--screen 1920x1080x24)");
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "talvenor-screenshots-"));

const standin = await startStandin();
let app;
let target;
const backdrop = ownProcess(spawn("/usr/bin/python3", ["-c", BACKDROP], { env: { ...process.env, NO_AT_BRIDGE: "1" }, stdio: ["ignore", "pipe", "inherit"] }));
try {
  await new Promise((ok, fail) => {
    backdrop.stdout.on("data", (d) => String(d).includes("ready") && ok());
    backdrop.once("exit", () => fail(new Error("the backdrop window ended")));
  });
  // The stand-in's answers, in the order of the turns: the dictation, then the assistant's streamed answer.
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: 1,
    complete: { type: "dictation", text: DICTATION, transcript: DICTATION },
  });
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: 1,
    channel: "assistant",
    tokens: ANSWER.match(/\S+\s*/g),
    tokenDelayMs: 80,
    complete: { type: "answer", text: ANSWER, transcript: QUESTION },
  });
  // The product's own chords: Ctrl+Space dictates, Alt+V asks.
  ({ app } = await signedInApp(standin, "sam@example.com", { chords: { dictation: ["Ctrl", "Space"], assistant: ["Alt", "V"] } }));
  const { browser } = app;
  const { inOverlay } = await overlayWindow(browser);
  const overlay = geometry(await findWindow("^overlay$"));
  const dock = await until(() => inOverlay(() => {
    const r = document.querySelector("[data-testid=overlay-dock-pill]")?.getBoundingClientRect();
    return r && { x: r.left, y: r.top, w: r.width, h: r.height };
  }), 30000, "the overlay's dock");
  const dockX = overlay.x + dock.x + dock.w / 2;
  const dockY = overlay.y + dock.y;

  // The main window out of the way (it comes back for its own picture), a text window above the dock
  // takes the dictation; the answer will show over its lower edge.
  const main = await findWindow("^Talvenor$", { visible: true });
  xdotool("windowminimize", "--sync", main);
  target = await startTypingTarget();
  xdotool("set_window", "--name", "Message to Ana", target.xid);
  const extents = await until(() => /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(sh("xprop", "-id", target.xid, "_NET_FRAME_EXTENTS")), 10000, "the text window's frame");
  const [left, right, top, bottom] = extents.slice(1).map(Number);
  const frame = { x: Math.round(dockX - 500), y: Math.round(dockY - 400), w: 1000, h: 290 };
  xdotool("windowsize", target.xid, String(frame.w - left - right), String(frame.h - top - bottom));
  xdotool("windowmove", target.xid, String(frame.x), String(frame.y));
  await focusWindow(target.xid);
  await holdChordWithSpeech("ctrl+space", "Hi Ana, the quarterly report is attached.", 4000);
  await until(() => target.typed() === DICTATION, 30000, "the dictation in the text window");

  // The question: the answer streams into the overlay, above the dock.
  await holdChordWithSpeech("alt+v", QUESTION, 2500);
  await until(async () => (await inOverlay(() => document.querySelector("[data-testid=overlay-toast]")?.textContent ?? "")).includes(ANSWER), 30000, "the whole answer in the overlay");
  xdotool("mousemove", "5", "5");
  await sleep(800);
  const toast = await inOverlay(() => {
    const r = document.querySelector("[data-testid=overlay-toast]").getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });
  sh("import", "-window", "root", join(work, "screen.png"));
  // The text window with its frame and a margin of the desktop, down to below the dock.
  const client = geometry(target.xid);
  const shot = { x: client.x - left - 40, y: client.y - top - 30, w: client.w + left + right + 80 };
  shot.h = Math.max(overlay.y + toast.y + toast.h, dockY + dock.h) + 30 - shot.y;
  const overlayKb = keep(join(work, "screen.png"), "overlay.png", shot);

  // The main window on its home page: today's two prompts.
  await invoke(browser, "focus_main_window");
  await browser.execute(() => (location.hash = "#/"));
  await until(async () => (await browser.$$("[data-testid=prompt-row]")).length === 2, 30000, "today's two prompts on the home page");
  await focusWindow(main);
  xdotool("mousemove", "5", "5");
  await sleep(1000);
  sh("import", "-window", main, join(work, "main.png"));
  const mainKb = keep(join(work, "main.png"), "main-window.png");
  console.log(`${join(out, "main-window.png")} (${mainKb} KB), ${join(out, "overlay.png")} (${overlayKb} KB)`);
} catch (e) {
  reportOutput(app);
  process.exitCode = 1;
  console.error(e);
} finally {
  target?.child.kill();
  backdrop.kill();
  await app?.stop();
  await standin.stop();
  rmSync(work, { recursive: true, force: true });
  if (app) rmSync(app.home, { recursive: true, force: true });
}
