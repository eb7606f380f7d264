// The plain full-screen window that overlay tests put under the overlay, and reading the screen over it.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { findWindow, ownProcess, root } from "./harness.mjs";

export const sh = (cmd, ...args) => execFileSync(cmd, args, { encoding: "utf8" }).trim();

// A screenshot, of the whole screen or of one window, kept as `dir`/`name`; returns its path.
export function screenshot(dir, name, window = "root") {
  const file = join(dir, name);
  sh("import", "-window", window, file);
  return file;
}

// What a failed check leaves to read: the end of the program's output on stderr and a screenshot.
export function reportFailure(app, dir) {
  process.stderr.write(`--- the program's output ---\n${app.log().slice(-5000)}\n`);
  try {
    screenshot(dir, "failure.png");
  } catch {}
}

export const BLUE = "51,102,204"; // the window below
// Close to the window below's colour: a shadow's faint edge passes, an old picture left behind does not.
export const nearBlue = (rgb) => rgb.split(",").map(Number).every((v, i) => Math.abs(v - [51, 102, 204][i]) <= 16);

// Starts the window below; every button press on it is logged as "x y" in `log`.
export async function startBelowWindow(log) {
  const child = ownProcess(spawn("/usr/bin/python3", [join(root, "tests/desktop/overlay/below_window.py"), log], {
    env: { ...process.env, NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "pipe", "inherit"],
  }));
  await new Promise((ok, fail) => {
    child.stdout.on("data", (d) => String(d).includes("ready") && ok());
    child.once("exit", () => fail(new Error("the window below ended")));
  });
  const clicks = () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).length : 0);
  return { child, clicks };
}

// Raises the window below (it takes the keyboard) and gives the overlay window's id and screen origin.
export async function raiseBelowWindow() {
  const below = await findWindow("^below-window$");
  sh("xdotool", "windowraise", below);
  try {
    sh("xdotool", "windowactivate", "--sync", below);
  } catch {}
  const wid = await findWindow("^overlay$");
  const geo = Object.fromEntries(sh("xdotool", "getwindowgeometry", "--shell", wid).split("\n").map((l) => l.split("=")));
  return { wid, ox: Number(geo.X), oy: Number(geo.Y) };
}

// "r,g,b" of one pixel of a screenshot.
export const pixel = (file, x, y) => {
  const [px, py] = [Math.round(x), Math.round(y)];
  return sh("convert", file, "-format", `%[fx:int(255*p{${px},${py}}.r)],%[fx:int(255*p{${px},${py}}.g)],%[fx:int(255*p{${px},${py}}.b)]`, "info:");
};
