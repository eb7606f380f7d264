// What the benchmarks of the real program under the private desktop share: arguments, clocks and medians,
// the desktop check, clean shutdown with a watchdog, keys through one long-lived XTest client, the speech
// feed, the signed-in program, and the program's process in /proc.
import { spawn } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { root, binary, sleep, startApp, signIn, standinEnv, until, invoke } from "../tests/e2e/harness.mjs";

/** The number after `name` on the command line, or `fallback` when it is missing or not positive. */
export const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 && Number(process.argv[i + 1]) > 0 ? Number(process.argv[i + 1]) : fallback;
};

/** Wall-clock ms with sub-ms steps (the stand-in uses the same clock). */
export const now = () => performance.timeOrigin + performance.now();
export const round = (v) => (v === null || v === undefined || Number.isNaN(v) ? null : Math.round(v * 10) / 10);
export const median = (xs) => {
  const v = xs.filter((x) => typeof x === "number" && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = v.length >> 1;
  return round(v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2);
};

/** A note on stderr under the benchmark's name. */
export const notes = (name) => (s) => process.stderr.write(`[${name}] ${s}\n`);

/** Ends the process unless it runs inside the private test desktop. */
export function requireDesktop(note) {
  if (!process.env.TEST_DESKTOP_DIR || !process.env.PULSE_SERVER) {
    note("run me inside tools/test-desktop.sh run --wm --compositor -- ...");
    process.exit(2);
  }
}

/**
 * What a benchmark starts, and its clean shutdown: speech feeds, the typing target, the key client, the
 * program and the stand-in, each given a bounded time. Ctrl+C and SIGTERM shut down too, and a watchdog
 * after `watchdogMs` ends a run that hangs.
 */
export function ownedResources(note, watchdogMs) {
  const owned = { standin: null, app: null, target: null, keys: null, feeds: new Set() };
  let stopping = null;
  const shutdown = () => {
    stopping ??= (async () => {
      for (const f of owned.feeds) f.kill("SIGTERM");
      owned.target?.child.kill("SIGTERM");
      owned.keys?.child.kill("SIGTERM");
      await Promise.race([owned.app?.stop(), sleep(10000)]);
      await Promise.race([owned.standin?.stop(), sleep(5000)]);
    })();
    return stopping;
  };
  for (const sig of ["SIGINT", "SIGTERM"]) process.once(sig, () => shutdown().finally(() => process.exit(130)));
  const watchdog = setTimeout(() => {
    note("the benchmark took too long; stopping");
    shutdown().finally(() => process.exit(1));
  }, watchdogMs);
  watchdog.unref();
  return { owned, shutdown };
}

// Presses and releases keys through XTest from one long-lived client, so the moment of each event is known
// to well under a millisecond: "down"/"up" lines name keysyms, sent in that order in one XSync, and each is
// answered with the wall-clock ms after the XSync.
const KEYS_PY = `
import ctypes, sys, time
x = ctypes.cdll.LoadLibrary("libX11.so.6"); t = ctypes.cdll.LoadLibrary("libXtst.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p; x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]; x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
d = x.XOpenDisplay(None)
if not d: sys.exit("no display")
print("ready", flush=True)
for line in sys.stdin:
    what, *names = line.split()
    codes = [x.XKeysymToKeycode(d, x.XStringToKeysym(n.encode())) for n in names]
    for k in codes:
        t.XTestFakeKeyEvent(d, k, 1 if what == "down" else 0, 0)
    x.XSync(d, 0)
    print("%.3f" % (time.time_ns() / 1e6), flush=True)
`;
/** The key client: `await keys.ready`, then `await keys.down("Control_L", "r")` gives the ms after XSync. */
export function startKeys() {
  const child = spawn("/usr/bin/python3", ["-c", KEYS_PY], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  let buf = "";
  child.stdout.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      waiting.shift()?.(line);
    }
  });
  const next = (ms) =>
    new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error("the key helper did not answer")), ms);
      waiting.push((line) => {
        clearTimeout(timer);
        ok(line);
      });
    });
  const ready = next(10000);
  const send = async (line) => {
    const answer = next(5000);
    child.stdin.write(`${line}\n`);
    return Number(await answer);
  };
  return {
    child,
    ready,
    down: (...k) => send(`down ${k.join(" ")}`),
    up: (...k) => send(`up ${k.join(" ")}`),
  };
}

/**
 * Starts the speech feed now but lets it speak only when `go()` is called (which resolves with its exit
 * code once it has spoken): spawning a process blocks this event loop for tens of ms on a busy machine,
 * which, right after a press, would delay the timing of the program's log lines.
 */
export function sayLater(text, feeds) {
  const lib = join(root, "tools/test-desktop.sh");
  const child = spawn("bash", ["-c", `read -r _ && source "${lib}" && test_desktop_mic_say --realtime "$1" && test_desktop_mic_wait 40`, "say", text], {
    stdio: ["pipe", "ignore", "inherit"],
  });
  feeds.add(child);
  const done = new Promise((ok) =>
    child.once("exit", (code) => {
      feeds.delete(child);
      ok(code);
    }),
  );
  return {
    go: () => {
      child.stdin.end("go\n");
      return done;
    },
  };
}

/** The program itself: the process running our binary under this run's WebKitWebDriver. */
export function programPid() {
  const want = realpathSync(binary);
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readlinkSync(`/proc/${d}/exe`) !== want) continue;
      const ppid = Number(/PPid:\s+(\d+)/.exec(readFileSync(`/proc/${d}/status`, "utf8"))[1]);
      const gpid = Number(/PPid:\s+(\d+)/.exec(readFileSync(`/proc/${ppid}/status`, "utf8"))[1]);
      if (gpid === process.pid) return Number(d);
    } catch {}
  }
  return null;
}

/**
 * Creates the user `email` in the stand-in (`owned.standin`), starts the program against it (the realtime
 * route on or off) and signs in; returns once the user is active and the AI session is ready, a second later.
 */
export async function signedInProgram(owned, { email, realtimeRoute = false, onOutput }) {
  const { standin } = owned;
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  owned.app = await startApp({ env: standinEnv(standin, { TALVENOR_EPHEMERAL_RT: realtimeRoute ? "on" : "off" }), onOutput });
  const { browser } = owned.app;
  await signIn(browser, { email, password });
  const [user] = (await standin.control("GET", "/users")).users;
  await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user");
  await until(() => owned.app.log().includes("[ai_ws] \u2705 connected & ready"), 20000, "the AI session");
  await sleep(1000);
  return { browser, user };
}

/** The chords start and stop a recording (hold-to-record off), from the test microphone once its stream runs. */
export async function useTestMicrophone(owned, browser, user) {
  await invoke(browser, "set_hold_to_record", { enabled: false, ownerId: user.id, settingsRevision: Date.now() });
  const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
  const mic = devices.find((d) => JSON.stringify(d).includes("Test_Microphone")) ?? devices[0];
  if (!mic) throw new Error("no input device");
  await invoke(browser, "set_selected_input_device", { deviceId: mic.id });
  await until(() => /Input stream active/.test(owned.app.log()), 15000, "the input stream");
}
