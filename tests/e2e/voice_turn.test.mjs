// The main road end to end: a signed-in user focuses a text window, holds the dictation chord while
// speech goes into the test microphone and releases it; the live stream reaches the stand-in backend,
// whose scripted reply is typed into the focused window exactly once, and the turn ends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startApp, invoke, root } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

const haveMic = Boolean(process.env.TEST_DESKTOP_DIR && process.env.PULSE_SERVER);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" });

let standin;
before(async () => {
  standin = await startStandin();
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

// The small GTK window that writes what it receives to a file.
async function startTarget() {
  const out = join(mkdtempSync(join(tmpdir(), "talvenor-target-")), "typed.txt");
  const child = spawn("/usr/bin/python3", [join(root, "tests/desktop/voice_turn/typing_target.py"), out], {
    env: { ...process.env, NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const xid = await new Promise((ok, fail) => {
    let buf = "";
    child.stdout.on("data", (d) => {
      buf += d;
      const m = /window (0x[0-9a-f]+)/.exec(buf);
      if (m) ok(String(parseInt(m[1], 16)));
    });
    child.once("exit", () => fail(new Error("the target window ended")));
  });
  const typed = () => (existsSync(out) ? readFileSync(out, "utf8") : "");
  return { child, xid, typed };
}

async function focus(xid) {
  await until(
    () => {
      try {
        xdotool("windowactivate", xid);
        xdotool("windowfocus", xid);
      } catch {}
      const focused = xdotool("getwindowfocus").trim();
      return focused === xid;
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

async function recordTurnEvents(browser, names) {
  await browser.execute((names) => {
    window.__turn = [];
    for (const n of names) window.__TALVENOR__.listen(n, (e) => window.__turn.push({ name: n, payload: e.payload }));
  }, names);
}

// The user lets go of Ctrl before D: the chord counts as released at Ctrl's release and the reply is ready
// while D, still down, holds the shortcut's grab of the keyboard. The reply must still arrive whole.
test("hold the dictation chord and speak: the backend's reply is typed into the focused window once", {
  skip: !haveMic && "needs the test desktop",
}, async () => {
  const email = "dictation@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: null,
    complete: { type: "dictation", text: "Hello from Talvenor.", transcript: "hello from talvenor" },
  });
  const env = { SUPABASE_URL: standin.url, SUPABASE_ANON_KEY: standin.anonKey, TALVENOR_EPHEMERAL_RT: "off" };
  const app = await startApp({ env });
  let target;
  try {
    const { browser } = app;
    const emailField = await browser.$('//label[starts-with(normalize-space(.), "Email")]//input');
    await emailField.waitForDisplayed({ timeout: 30000 });
    await emailField.setValue(email);
    await (await browser.$('//label[starts-with(normalize-space(.), "Password")]//input')).setValue(password);
    await (await browser.$("button=Sign in")).click();
    await (await browser.$("[data-testid=account-email]")).waitForExist({ timeout: 20000 });
    const [user] = (await standin.control("GET", "/users")).users;
    await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user");
    await until(() => app.log().includes("[ai_ws] \u2705 connected & ready"), 20000, "the AI session");
    await sleep(1000);
    assert.deepEqual(await invoke(browser, "set_dictation_hotkey", { firstKey: "Ctrl", secondKey: "D" }), { ok: null });
    await invoke(browser, "set_hold_to_record", { enabled: false, ownerId: user.id, settingsRevision: Date.now() });
    const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
    const mic = devices.find((d) => JSON.stringify(d).includes("Test_Microphone")) ?? devices[0];
    assert.ok(mic, "an input device");
    await invoke(browser, "set_selected_input_device", { deviceId: mic.id });
    await until(() => /Input stream active/.test(app.log()), 15000, "the input stream");
    await browser.execute(() => {
      window.__turn = [];
      for (const n of ["processing-end", "action-error", "new-prompt-entry"])
        window.__TALVENOR__.listen(n, (e) => window.__turn.push({ name: n, payload: e.payload }));
    });

    target = await startTarget();
    await focus(target.xid);
    xdotool("keydown", "ctrl+d");
    // The pipe microphone delivers only what is spoken (no silence between): say enough for a clip.
    const fed = say("Hello from Talvenor. This is a short dictation to check the whole road.");
    await sleep(5000);
    xdotool("keyup", "ctrl");
    await fed;
    await until(() => app.log().includes("typed into the active window"), 30000, "the reply");
    await sleep(300);
    xdotool("keyup", "d");

    await until(() => target.typed().includes("Hello from Talvenor."), 30000, "the reply to be typed");
    await until(async () => (await browser.execute(() => window.__turn.some((e) => e.name === "processing-end"))), 15000, "the end of the turn");
    await sleep(1000);
    assert.equal(target.typed(), "Hello from Talvenor.");
    const turn = await browser.execute(() => window.__turn);
    assert.deepEqual(turn.filter((e) => e.name === "action-error"), []);
    assert.equal(turn.filter((e) => e.name === "new-prompt-entry").length, 1);
    const sent = await standin.control("GET", "/ai_ws/voice");
    const stream = sent.streams.at(-1);
    assert.ok(stream?.ended, "the live stream ended with voice_stream_end");
    assert.ok(stream.samples > 0, "audio reached the backend");
  } catch (e) {
    process.stderr.write(`--- the program's output ---\n${app.log().slice(-5000)}\n`);
    throw e;
  } finally {
    try {
      xdotool("keyup", "ctrl+d");
    } catch {}
    target?.child.kill();
    await app.stop();
  }
});

test("hold the assistant chord and ask: the answer streams to the windows and nothing is typed", { skip: !haveMic && "needs the test desktop" }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: null,
    tokens: ["It is ", "sunny ", "today."],
    channel: "assistant",
    complete: { type: "answer", text: "It is sunny today.", transcript: "what is the weather like" },
  });
  const { app, browser } = await signedInApp("assistant@example.com");
  let target;
  try {
    assert.deepEqual(await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" }), { ok: null });
    await recordTurnEvents(browser, ["voice-turn-ready", "ai-answer-start", "ai-answer-delta", "ai-answer-complete", "processing-end", "action-error"]);
    target = await startTarget();
    await focus(target.xid);
    xdotool("keydown", "ctrl+e");
    const fed = say("What is the weather like today where I am right now?");
    await sleep(5000);
    xdotool("keyup", "ctrl+e");
    await fed;
    await until(async () => (await browser.execute(() => window.__turn.some((e) => e.name === "processing-end"))), 30000, "the end of the turn");
    const turn = await browser.execute(() => window.__turn);
    const names = turn.map((e) => e.name).filter((n) => n !== "action-error");
    assert.deepEqual(turn.filter((e) => e.name === "action-error"), []);
    // The answer streams in order (start, one delta per token, complete) and the turn ends after it.
    const answer = names.filter((n) => n.startsWith("ai-answer"));
    assert.deepEqual(answer, ["ai-answer-start", "ai-answer-delta", "ai-answer-delta", "ai-answer-delta", "ai-answer-complete"]);
    assert.ok(names.lastIndexOf("processing-end") > names.indexOf("ai-answer-complete"), `events: ${names}`);
    // The first token opens the answer: the turn is ready, processing ends and the answer starts, in that
    // order; then each scripted token arrives as one delta under the answer's id, and the same id completes it.
    const ready = names.indexOf("voice-turn-ready");
    assert.deepEqual(names.slice(ready, ready + 3), ["voice-turn-ready", "processing-end", "ai-answer-start"], `events: ${names}`);
    const id = turn.find((e) => e.name === "ai-answer-start").payload.id;
    assert.ok(id, "the answer has an id");
    const deltas = turn.filter((e) => e.name === "ai-answer-delta");
    assert.deepEqual(deltas.map((e) => e.payload.delta), ["It is ", "sunny ", "today."]);
    assert.deepEqual(deltas.map((e) => e.payload.fullSoFar), ["It is ", "It is sunny ", "It is sunny today."]);
    assert.ok(deltas.every((e) => e.payload.id === id), "every delta carries the answer's id");
    assert.equal(turn.find((e) => e.name === "ai-answer-complete").payload.id, id);
    assert.equal(target.typed(), "", "an answer is shown, not typed");
    // The audio went live during the hold, and the release ended the stream with the turn's context.
    const stream = (await standin.control("GET", "/ai_ws/voice")).streams.at(-1);
    assert.ok(stream.samples > 0 && stream.frames.length > 1, "audio streamed during the hold");
    assert.equal(stream.end?.type, "voice_stream_end");
    assert.equal(stream.end.route, "assistant");
    assert.equal(typeof stream.end.fields, "object");
    assert.ok(Object.keys(stream.end.fields).length > 3, `turn context: ${JSON.stringify(stream.end.fields)}`);
  } catch (e) {
    process.stderr.write(`--- the program's output ---\n${app.log().slice(-5000)}\n`);
    throw e;
  } finally {
    target?.child.kill();
    await app.stop();
  }
});
