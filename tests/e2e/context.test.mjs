// What the assistant sees: a signed-in user with the "Enhanced" processor selects text in a GTK window and
// holds the assistant chord; the press reads the selection through the accessibility bus, stores it for the
// turn (it reaches the backend with the stream's end) and logs where it came from. A password field gives
// nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { invoke, root, until, haveDesktop, focusWindow, signedInApp, reportOutput, ownProcess, holdChordWithSpeech } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

let standin;
before(async () => {
  if (haveDesktop) standin = await startStandin();
});
after(async () => {
  await standin?.stop();
});

// The GTK window with an entry, a password entry and a text view, on the accessibility bus; driven through
// its standard input ("set WIDGET CARET SEL_START SEL_END TEXT" answers "ok").
async function startTarget() {
  const child = ownProcess(spawn("/usr/bin/python3", [join(root, "tests/desktop/voice_turn/context_target.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  }));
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

// The user picks the processor on the Intelligence settings page ("Enhanced" asks for a confirmation); the
// page stores it with the user's settings.
async function chooseEnhanced(browser, userId) {
  await browser.execute(() => {
    window.location.hash = "#/settings/intelligence";
  });
  const dropdown = await browser.$('button[aria-label="Processing Model"]');
  await dropdown.waitForDisplayed({ timeout: 15000 });
  await dropdown.click();
  const option = await browser.$('//*[@role="menuitemcheckbox"][.//span[normalize-space(.)="Enhanced"]]');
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
  await holdChordWithSpeech("ctrl+e", "What does this say, in a few words please?", 4000);
  await until(async () => (await browser.execute(() => window.__turn.includes("processing-end"))), 30000, "the end of the turn");
  const streams = (await standin.control("GET", "/ai_ws/voice")).streams;
  assert.ok(streams.length > before, "the turn streamed to the backend");
  return streams.at(-1).end;
}

const contextLines = (log) => log.split("\n").filter((l) => l.includes("[CTX] Assistant context via"));

test("with Enhanced, the press stores the selected text and a password field gives nothing", { skip: !haveDesktop && "needs the test desktop" }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  await standin.control("POST", "/ai_ws/reply", {
    on: "voice_stream_end",
    times: null,
    tokens: ["A request ", "to summarise."],
    channel: "assistant",
    complete: { type: "answer", text: "A request to summarise.", transcript: "what does this say" },
  });
  const { app, browser, user } = await signedInApp(standin, "context@example.com");
  let target;
  try {
    await chooseEnhanced(browser, user.id);
    assert.deepEqual(await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" }), { ok: null });
    target = await startTarget();
    const text = "Please summarise this paragraph for me, and ünïcödé too";
    const selected = "summarise this paragraph for me, and ünïcödé";
    await target.set("entry", 0, 7, 7 + [...selected].length, text);
    await focusWindow(target.xid);

    const end = await assistantTurn(browser);
    const lines = contextLines(app.log());
    assert.deepEqual(lines.map((l) => l.trim()), [`[CTX] Assistant context via uia-selection (${Buffer.byteLength(selected)} chars)`]);
    assert.equal(end?.fields?.selected_text, selected);

    // The password field: nothing is read, nothing is stored, no context line.
    await target.set("password", 0, 0, 7, "hunter2");
    await focusWindow(target.xid);
    const end2 = await assistantTurn(browser);
    assert.equal(contextLines(app.log()).length, 1, contextLines(app.log()).join("\n"));
    assert.equal(end2?.fields?.selected_text, undefined);
    assert.ok(!JSON.stringify(end2 ?? {}).includes("hunter2"), "the password never reaches the backend");
    assert.ok(!app.log().includes("hunter2"), "the password is never logged");
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    target?.child.kill();
    await app.stop();
  }
});
