// Breaking things as the world does, for the end-to-end tests: the desktop's audio server crashes and comes
// back, and the user presses keys while the program types. Runs inside the private test desktop (see
// tools/test-desktop.sh); harness.mjs re-exports it.
import { execFileSync, spawn } from "node:child_process";
import { join, resolve } from "node:path";

const desktopLib = join(resolve(import.meta.dirname, "../.."), "tools/test-desktop.sh");
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Kills the test desktop's PulseAudio server as a crash does and starts it again with the same microphones
 * (the test microphone is the default source again); resolves once the new server answers. Programs that
 * use it see their streams fail and must connect again.
 */
export function restartAudioServer() {
  return new Promise((ok, fail) => {
    const child = spawn("bash", ["-c", `source "$1"; test_desktop_pulse_restart`, "restart", desktopLib], {
      stdio: ["ignore", "inherit", "inherit"],
    });
    child.once("error", fail);
    child.once("exit", (code) => (code === 0 ? ok() : fail(new Error(`the audio server did not come back (status ${code})`))));
  });
}

/**
 * Presses `key` (xdotool notation, e.g. "ctrl") once `typed()` has at least `afterChars` characters, holds
 * it `holdMs` and lets it go, as a user does while the program is typing. Returns how much had been typed
 * at the press, `settleMs` after it (what was already on its way when the key went down has arrived by
 * then) and at the release. Throws when the text has not grown that far within `withinMs`.
 */
export async function holdKeyWhileTyping(typed, { key = "ctrl", afterChars, holdMs = 1500, settleMs = 300, withinMs = 60000 }) {
  const end = Date.now() + withinMs;
  while (typed().length < afterChars) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${afterChars} typed characters (${typed().length} so far)`);
    await pause(5);
  }
  execFileSync("xdotool", ["keydown", key]);
  const atPress = typed().length;
  try {
    await pause(settleMs);
    const settled = typed().length;
    await pause(Math.max(0, holdMs - settleMs));
    return { atPress, settled, atRelease: typed().length };
  } finally {
    execFileSync("xdotool", ["keyup", key]);
  }
}
