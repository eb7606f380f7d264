// A network cut in the middle of a dictation, as the world does it: the program reaches the stand-in (local
// answers on, nothing scripted) only through a network that the test cuts while the user still speaks. The
// turn ends with the offline message and types nothing; once the network is back, the next dictation is
// typed with only its own seconds of speech (the local answer says how much audio the turn carried),
// nothing of the abandoned one. On the backend route and on the realtime route, each in a program of its
// own; the first cut refuses new connections, the second swallows them.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { until, sleep, xdotool, say, haveDesktop, focusWindow, startTypingTarget, recordEvents, signedInApp, reportOutput, startNetwork, networkEnv } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const standin = standinForFile({ args: ["--local-answers"], resetEachTest: false });
const skip = !haveDesktop && "needs the test desktop";
const OFFLINE = "An active internet connection is required for voice features.";
const ANSWER = /^Local test backend: (\d+\.\d) seconds of speech received\.$/;

const networks = [];
after(async () => {
  for (const n of networks) await n.stop();
});

// The seconds of every clip the program accepted, in order, from its "🎙 Clip OK (N.NNs, …" lines.
const clipSeconds = (app) => [...app.log().matchAll(/🎙 Clip OK \((\d+\.\d+)s,/g)].map((m) => Number(m[1]));

const turnEvents = (browser) => browser.execute(() => window.__turn);
const turnEnded = (browser, what) =>
  until(async () => (await turnEvents(browser)).some((e) => e.name === "processing-end"), 60000, what);

for (const { route, realtime, newConnections } of [
  { route: "backend", realtime: false, newConnections: "refuse" },
  { route: "realtime", realtime: true, newConnections: "blackhole" },
]) {
  test(`${route} route: after the network is cut in the middle of a dictation and restored, the next dictation carries only its own speech`, {
    skip,
    timeout: 300000,
  }, async (t) => {
    const net = await startNetwork(standin);
    networks.push(net);
    const { app, browser } = await signedInApp(standin, `network.cut.${route}@example.com`, {
      realtime,
      chords: { dictation: ["Ctrl", "D"] },
      env: networkEnv(net),
    });
    let target;
    try {
      target = await startTypingTarget();
      await focusWindow(target.xid);

      // ---- the first dictation: the network goes while the user speaks ----
      await recordEvents(browser, ["processing-end", "action-error"], "__turn");
      xdotool("keydown", "ctrl+d");
      const fed = say("This first dictation is cut off in the middle, because the network goes away while the user is still speaking to the program.");
      await sleep(2500);
      net.cut({ newConnections });
      await fed;
      xdotool("keyup", "ctrl+d");
      await turnEnded(browser, "the end of the cut-off turn");
      const errors = (await turnEvents(browser)).filter((e) => e.name === "action-error").map((e) => e.payload.text);
      assert.deepEqual(errors, [OFFLINE]);
      assert.equal(target.typed(), "", "nothing typed for the cut-off dictation");
      const [first] = clipSeconds(app);
      assert.ok(first > 4, `the first clip held ${first} s of speech`);

      // While the network was down the program tried again now and then, not without a pause.
      const dials = app.log().split("\n").filter((l) => l.includes("[ai_ws] connect failed") || l.includes("[ai_ws] connect timed out")).length;
      assert.ok(dials < 20, `${dials} connect attempts failed while the network was down`);

      // ---- the network is back; the user dictates again at once ----
      await net.restore();
      await recordEvents(browser, ["processing-end", "action-error"], "__turn");
      const logBefore = app.log().length;
      await focusWindow(target.xid);
      xdotool("keydown", "ctrl+d");
      await say("A short second dictation, once the network is back.");
      await sleep(300);
      xdotool("keyup", "ctrl+d");
      await until(() => ANSWER.test(target.typed()), 60000, "the second dictation's answer to be typed");
      await turnEnded(browser, "the end of the second turn");
      await sleep(500);

      const typed = target.typed();
      const answered = Number(ANSWER.exec(typed)?.[1]);
      const second = clipSeconds(app).at(-1);
      assert.equal(clipSeconds(app).length, 2, "two clips accepted");
      t.diagnostic(`cut-off clip ${first} s; next clip ${second} s; the next turn carried ${answered} s; ${dials} failed connects while down`);
      assert.ok(Math.abs(answered - second) <= 0.3, `the turn carried ${answered} s of speech; its own clip held ${second} s (the cut-off one ${first} s)`);
      assert.deepEqual((await turnEvents(browser)).filter((e) => e.name === "action-error"), []);
      if (realtime) {
        assert.ok(app.log().slice(logBefore).includes("[ai_ws] live voice finished via ephemeral"), "the second turn went the realtime route");
      } else {
        const stream = (await standin.control("GET", "/ai_ws/voice")).streams.at(-1);
        assert.ok(stream?.ended, "the second turn's live stream ended with voice_stream_end");
        assert.equal((stream.samples / stream.sampleRate).toFixed(1), answered.toFixed(1));
      }
    } catch (e) {
      reportOutput(app, 12000);
      throw e;
    } finally {
      try {
        xdotool("keyup", "ctrl+d");
      } catch {}
      target?.child.kill();
      await app.stop();
      await net.stop();
    }
  });
}
