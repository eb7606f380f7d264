// What the assistant sees: a signed-in user with the "Enhanced" processor selects text in a GTK window and
// holds the assistant chord; the press reads the selection through the accessibility bus, stores it for the
// turn (it reaches the backend with the stream's end) and logs where it came from. A password field gives
// nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { startApp, invoke, root } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

const onDesktop = Boolean(process.env.TEST_DESKTOP_DIR && process.env.PULSE_SERVER);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" });

let standin;
before(async () => {
  if (onDesktop) standin = await startStandin();
});
after(async () => {
  await standin?.stop();
});

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(150);
  }
}

function say(text) {
  const lib = join(root, "tools/test-desktop.sh");
  const child = spawn("bash", ["-c", `source "${lib}"; test_desktop_mic_say --realtime "$1" && test_desktop_mic_wait 30`, "say", text], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  return new Promise((ok) => child.once("exit", ok));
}

// The GTK window with an entry, a password entry and a text view, on the accessibility bus; driven through
// its standard input ("set WIDGET CARET SEL_START SEL_END TEXT" answers "ok").
async function startTarget() {
  const child = spawn("/usr/bin/python3", [join(root, "tests/desktop/voice_turn/context_target.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  let buf = "";
  child.stdout.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      lines.push(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  const next = async () => {
    await until(() => lines.length > 0, 15000, "the target window's answer");
    return lines.shift();
  };
  const first = await next();
  const m = /^window (0x[0-9a-f]+)$/.exec(first);
  assert.ok(m, `the target window started: ${first}`);
  const set = async (widget, caret, start, end, text) => {
    child.stdin.write(`set ${widget} ${caret} ${start} ${end} ${text}\n`);
    assert.equal(await next(), "ok");
  };
  return { child, xid: String(parseInt(m[1], 16)), set };
}

async function focus(xid) {
  await until(
    () => {
      try {
        xdotool("windowactivate", xid);
        xdotool("windowfocus", xid);
      } catch {}
      return xdotool("getwindowfocus").trim() === xid;
    },
    10000,
    "the target window to have the keyboard focus",
  );
}

async function signedInApp(email) {
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const env = { SUPABASE_URL: standin.url, SUPABASE_ANON_KEY: standin.anonKey, TALVENOR_EPHEMERAL_RT: "off" };
  const app = await startApp({ env });
  const { browser } = app;
  const emailField = await browser.$('//label[starts-with(normalize-space(.), "Email")]//input');
  await emailField.waitForDisplayed({ timeout: 30000 });
  await emailField.setValue(email);
  await (await browser.$('//label[starts-with(normalize-space(.), "Password")]//input')).setValue(password);
  await (await browser.$("button=Sign in")).click();
  await (await browser.$("[data-testid=account-email]")).waitForExist({ timeout: 20000 });
  const user = (await standin.control("GET", "/users")).users.find((u) => u.email === email);
  await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user");
  await until(() => app.log().includes("[ai_ws] \u2705 connected & ready"), 20000, "the AI session");
  await sleep(1000);
  await invoke(browser, "set_hold_to_record", { enabled: false, ownerId: user.id, settingsRevision: Date.now() });
  const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
  const mic = devices.find((d) => JSON.stringify(d).includes("Test_Microphone")) ?? devices[0];
  assert.ok(mic, "an input device");
  await invoke(browser, "set_selected_input_device", { deviceId: mic.id });
  await until(() => /Input stream active/.test(app.log()), 15000, "the input stream");
  return { app, browser, user };
}

// The user picks the processor on the Intelligence settings page ("Enhanced" asks for a confirmation); the
// page stores it with the user's settings.
async function chooseEnhanced(browser, userId) {
  await browser.execute(() => {
    window.location.hash = "#/settings/intelligence";
  });
  const dropdown = await browser.$('button[aria-label="Processing Model"]');
  await dropdown.waitForDisplayed({ timeout: 15000 });
  await dropdown.click();
  const option = await browser.$('//button[@role="option"][.//span[normalize-space(.)="Enhanced"]]');
  await option.waitForDisplayed({ timeout: 5000 });
  await option.click();
  const confirm = await browser.$("button=Continue with Enhanced");
  await confirm.waitForDisplayed({ timeout: 5000 });
  await confirm.click();
  await until(async () => (await invoke(browser, "load_user_settings", { userId })).ok?.processor === "Enhanced", 10000, "Enhanced to be stored");
}

// One assistant turn: hold the chord while speaking, release, wait for the turn's end; the stream's end.
async function assistantTurn(browser) {
  await browser.execute(() => {
    window.__turn = [];
    window.__TALVENOR__.listen("processing-end", () => window.__turn.push("processing-end"));
  });
  const before = (await standin.control("GET", "/ai_ws/voice")).streams.length;
  xdotool("keydown", "ctrl+e");
  const fed = say("What does this say, in a few words please?");
  await sleep(4000);
  xdotool("keyup", "ctrl+e");
  await fed;
  await until(async () => (await browser.execute(() => window.__turn.includes("processing-end"))), 30000, "the end of the turn");
  const streams = (await standin.control("GET", "/ai_ws/voice")).streams;
  assert.ok(streams.length > before, "the turn streamed to the backend");
  return streams.at(-1).end;
}

const contextLines = (log) => log.split("\n").filter((l) => l.includes("[CTX] Assistant context via"));

test("with Enhanced, the press stores the selected text and a password field gives nothing", { skip: !onDesktop && "needs the test desktop" }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: null,
    tokens: ["A request ", "to summarise."],
    channel: "assistant",
    complete: { type: "answer", text: "A request to summarise.", transcript: "what does this say" },
  });
  const { app, browser, user } = await signedInApp("context@example.com");
  let target;
  try {
    await chooseEnhanced(browser, user.id);
    assert.deepEqual(await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" }), { ok: null });
    target = await startTarget();
    const text = "Please summarise this paragraph for me, and ünïcödé too";
    const selected = "summarise this paragraph for me, and ünïcödé";
    await target.set("entry", 0, 7, 7 + [...selected].length, text);
    await focus(target.xid);

    const end = await assistantTurn(browser);
    const lines = contextLines(app.log());
    assert.deepEqual(lines.map((l) => l.trim()), [`[CTX] Assistant context via uia-selection (${Buffer.byteLength(selected)} chars)`]);
    assert.equal(end?.fields?.selected_text, selected);

    // The password field: nothing is read, nothing is stored, no context line.
    await target.set("password", 0, 0, 7, "hunter2");
    await focus(target.xid);
    const end2 = await assistantTurn(browser);
    assert.equal(contextLines(app.log()).length, 1, contextLines(app.log()).join("\n"));
    assert.equal(end2?.fields?.selected_text, undefined);
    assert.ok(!JSON.stringify(end2 ?? {}).includes("hunter2"), "the password never reaches the backend");
    assert.ok(!app.log().includes("hunter2"), "the password is never logged");
  } catch (e) {
    process.stderr.write(`--- the program's output ---\n${app.log().slice(-5000)}\n`);
    throw e;
  } finally {
    target?.child.kill();
    await app.stop();
  }
});
