// Recording with the real program inside the private test desktop: a signed-in user with the test
// microphone selected holds the dictation chord (xdotool on the real X server) while espeak-ng speech is
// fed into the microphone, and releases it: the windows hear "recording-released" and
// "processing-start" and the clip is accepted. A tap and a press while signed out get their messages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { startApp, invoke, until, sleep, xdotool, haveDesktop, recordEvents, signIn, signedInApp, standinEnv, reportOutput, root, holdChordWithSpeech } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const standin = standinForFile({ resetEachTest: false });

const recorded = (browser) => browser.execute(() => window.__recorded.splice(0));

const EVENTS = ["hotkey-down", "recording-released", "processing-start", "recording-aborted", "action-error"];

test("hold the dictation chord, speak, release: the clip is accepted; a tap and a signed-out press are refused", { skip: !haveDesktop && "needs the test desktop's microphone" }, async () => {
  const email = "speaker@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const app = await startApp({ env: standinEnv(standin) });
  try {
    const { browser } = app;
    await recordEvents(browser, EVENTS);
    assert.deepEqual(await invoke(browser, "set_dictation_hotkey", { firstKey: "Ctrl", secondKey: "D" }), { ok: null });

    // Signed out: the press is refused with the sign-in message.
    // (The first chord can reach the desktop before the grab has settled: press until it is heard.)
    // (The signed-out page may clear the chords as it settles: set it again before each try.)
    await until(async () => {
      await invoke(browser, "set_dictation_hotkey", { firstKey: "Ctrl", secondKey: "D" });
      xdotool("keydown", "ctrl+d");
      await sleep(150);
      xdotool("keyup", "ctrl+d");
      await sleep(850);
      return (await browser.execute(() => window.__recorded.length)) > 0;
    }, 10000, "the signed-out refusal");
    await sleep(300);
    assert.deepEqual(await recorded(browser), [{ name: "action-error", payload: { text: "Please sign in to use this feature" } }]);

    await signIn(browser, { email, password });
    await until(() => app.log().includes("[RUST] Auth Sync: true"), 15000, "the signed-in flag");
    const [user] = (await standin.control("GET", "/users")).users;
    await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user");
    // The signed-in user's settings may have set the chords again: Ctrl+D for dictation.
    await sleep(1000);
    assert.deepEqual(await invoke(browser, "set_dictation_hotkey", { firstKey: "Ctrl", secondKey: "D" }), { ok: null });
    // Hold to record (push-to-talk), the test microphone.
    assert.deepEqual(await invoke(browser, "set_hold_to_record", { enabled: false, ownerId: user.id, settingsRevision: Date.now() }), { ok: false });
    const devices = await invoke(browser, "list_input_devices");
    assert.ok(devices.ok, `devices: ${JSON.stringify(devices)}`);
    const mic = devices.ok.find((d) => JSON.stringify(d).includes("testmic")) ?? devices.ok[0];
    const id = mic.id ?? mic.deviceId ?? mic.name;
    assert.ok("ok" in (await invoke(browser, "set_selected_input_device", { deviceId: id })));
    await until(() => /Input stream active/.test(app.log()), 15000, "the input stream");
    await recorded(browser);

    // A tap: one xdotool run, so its start-up time never stretches the press past a tap's length.
    xdotool("keydown", "ctrl+d", "sleep", "0.08", "keyup", "ctrl+d");
    await until(async () => (await browser.execute(() => window.__recorded.length)) >= 3, 10000, "the tap's refusal");
    await sleep(400);
    const tap = await recorded(browser);
    assert.deepEqual(tap.map((e) => e.name), ["hotkey-down", "recording-aborted", "action-error"]);
    assert.equal(tap[2].payload.text, "Hold your hotkey shortcut to record instead of tapping it.");

    // A 3 s hold with speech.
    await holdChordWithSpeech("ctrl+d", "Please add milk and bread to my list.", 3500);
    await until(() => /🎙 Clip OK/.test(app.log()), 10000, "the accepted clip");
    // The accepted clip announces the processing again as it goes to the voice interaction.
    await until(async () => (await browser.execute(() => window.__recorded.filter((e) => e.name === "processing-start").length)) >= 2, 10000, "the clip handed to the voice interaction");
    const hold = (await recorded(browser)).map((e) => e.name);
    assert.deepEqual(hold.slice(0, 4), ["hotkey-down", "recording-released", "processing-start", "processing-start"]);
    assert.ok(!hold.includes("action-error"), `events: ${hold}`);
    assert.match(app.log(), /🎤 Recording START \(Dictation, mode=hold-to-record\)/);
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    await app.stop();
  }
});

// The audio server dies and comes back (a crash, a restart by the desktop): the stream on the microphone
// breaks; choosing the same microphone again opens it afresh, and the next hold records.
test("after the audio server restarts, choosing the same microphone again brings recording back", { skip: !haveDesktop && "needs the test desktop's microphone" }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  await standin.control("POST", "/ai_ws/reply", { on: "voice_stream_end", times: null, complete: { type: "dictation", text: "ok", transcript: "ok" } });
  const { app, browser } = await signedInApp(standin, "server-restart@example.com", { chords: { dictation: ["Ctrl", "D"] } });
  const opened = () => (app.log().match(/Input stream active/g) ?? []).length;
  try {
    const devices = (await invoke(browser, "list_input_devices")).ok ?? [];
    const mic = devices.find((d) => JSON.stringify(d).includes("Test_Microphone"));
    assert.ok(mic, `devices: ${JSON.stringify(devices)}`);
    const before = opened();
    execFileSync("bash", ["-c", `source "${join(root, "tools/test-desktop.sh")}" && test_desktop_pulse_restart`], { stdio: "inherit" });
    await until(() => /ended with an error; closed/.test(app.log()), 10000, "the broken stream to be closed");
    // The audio server answers again: the same microphone is chosen again.
    await until(async () => ((await invoke(browser, "list_input_devices")).ok ?? []).some((d) => d.id === mic.id), 10000, "the microphone to be listed again");
    assert.deepEqual(await invoke(browser, "set_selected_input_device", { deviceId: mic.id }), { ok: mic.id });
    await until(() => opened() > before, 10000, "the stream to open again");
    await recordEvents(browser, ["recording-released", "action-error"], "__hold");
    await holdChordWithSpeech("ctrl+d", "Recording works again after the audio server came back.", 3500);
    await until(() => /🎙 Clip OK/.test(app.log()), 15000, "the accepted clip");
    const hold = await browser.execute(() => window.__hold);
    assert.deepEqual(hold.filter((e) => e.name === "action-error"), []);
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    try {
      xdotool("keyup", "ctrl+d");
    } catch {}
    await app.stop();
  }
});
