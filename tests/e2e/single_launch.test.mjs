// One Talvenor at a time, in the real program inside the private test desktop, against the stand-in.
// A signed-in copy holding a change (a dictionary word) that waits for its cloud sync is joined by a second
// launch with the same folders: the first copy flushes (the stand-in gets the upload marked as a
// pre-update flush) and ends, and the second owns the coordination file. A second launch carrying a
// link hands it to the running copy and leaves at once; the coordination endpoint acts only for a
// client holding the published token; and Google's backend-driven sign-in comes back through the
// desktop's handler for the scheme (`gio open`), which starts a second launch that hands the link over.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createConnection } from "node:net";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { startApp, binary, invoke, until, sleep, signIn, standinEnv, reportOutput, recordEvents, haveDesktop, waitText, clickButton, xdotool, findWindow, accountEmail, logOut, waitForPage, homeWithFakeBrowser } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const skip = !haveDesktop && "needs the private test desktop (X server, window manager, session bus)";

// The copy the later tests share: the second launch of the first test, signed in.
let running;
let fakeBrowser;
const standin = standinForFile({ resetEachTest: false, beforeStop: () => running?.stop() });

// A home whose desktop sends web addresses to a fake browser: it follows redirects itself and hands
// an address of the program's scheme to `gio open`, as a real browser hands it to the desktop.
const homeWithBrowser = () =>
  homeWithFakeBrowser(
    "talvenor-e2e-single-",
    `for (let hop = 0; hop < 10; hop++) {
  if (url.startsWith("talvenor://")) {
    try {
      execFileSync("gio", ["open", url], { stdio: "ignore" });
      note("handed to gio " + url);
    } catch (e) {
      note("gio failed " + e.message);
    }
    break;
  }
  const res = await fetch(url, { redirect: "manual" }).catch((e) => null);
  if (!res || !res.headers.get("location")) {
    note("landed " + (res ? res.status : "failed") + " " + url);
    break;
  }
  url = new URL(res.headers.get("location"), url).toString();
  note("to " + url);
}
`,
  );

const coordinationFile = (app) => join(app.env.XDG_DATA_HOME, "Talvenor", "instance-coordination.json");
function coordination(app) {
  try {
    const file = coordinationFile(app);
    return { ...JSON.parse(readFileSync(file, "utf8")), mode: statSync(file).mode & 0o777 };
  } catch {
    return null;
  }
}
// The running copy's own record, once its server has published it.
async function ownRecord(app) {
  await until(() => /instance flush server listening on 127\.0\.0\.1:\d+ \(pid \d+\)/.test(app.log()), 30000, "the coordination server");
  const pid = Number(/instance flush server listening on 127\.0\.0\.1:\d+ \(pid (\d+)\)/.exec(app.log())[1]);
  return until(() => coordination(app)?.pid === pid && coordination(app), 10000, "the coordination record");
}
const ended = (pid) => {
  try {
    return /^\d+ \(.*\) [ZX]/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return true;
  }
};

async function syncUploads(userId) {
  const { requests } = await standin.control("GET", "/requests?path=/functions/v1/quor-user-sync&method=POST");
  return requests.map((r) => {
    let body = r.body;
    try {
      body = typeof body === "string" ? JSON.parse(body) : body;
    } catch {}
    return { headers: r.headers, body };
  });
}

/** Sends raw bytes to the coordination port (parts with a pause between) and gives the whole answer. */
function rawRequest(port, parts, pause = 0) {
  return new Promise((ok, fail) => {
    const sock = createConnection({ host: "127.0.0.1", port });
    let answer = "";
    sock.on("data", (d) => (answer += d));
    sock.on("end", () => ok(answer));
    sock.on("error", fail);
    sock.on("connect", async () => {
      for (let i = 0; i < parts.length; i++) {
        if (i > 0) await sleep(pause);
        sock.write(parts[i]);
      }
    });
  });
}

const TOKEN_HEADER = "x-talvenor-instance-token";

test("a newer launch has the running copy flush its data, ends it and takes over", { skip }, async () => {
  fakeBrowser = homeWithBrowser();
  const email = "single.launch@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const user = (await standin.control("GET", "/users")).users.find((u) => u.email === email);
  const env = standinEnv(standin);
  const first = await startApp({ env, home: fakeBrowser.home });
  let second;
  try {
    await signIn(first.browser, { email, password });
    const old = await ownRecord(first);
    // The first upload of the session has gone; then a change that the sync holds for 10 s: a word
    // added to the dictionary (as the assistant's action adds one).
    await until(async () => (await syncUploads(user.id)).length > 0, 20000, "the session's first upload");
    const word = "Zyxelonic";
    await first.browser.execute((w) => window.__TALVENOR__.emit("action-add-dictionary", { word: w, source: "voice" }), word);
    const carries = (u) => JSON.stringify(u.body ?? "").includes(word);
    await sleep(1000);
    assert.equal((await syncUploads(user.id)).filter(carries).length, 0, "the change still waits for its sync");

    second = await startApp({ env, home: fakeBrowser.home });
    // The first copy's flush pushes the word at once, marked as a pre-update flush (its own timer would
    // have sent it unmarked 10 s after the change).
    const flushed = (u) => carries(u) && u.headers["x-talvenor-pre-update-flush"] === "1";
    await until(async () => (await syncUploads(user.id)).some(flushed), 20000, "the flushed upload");
    await until(() => ended(old.pid), 20000, "the first copy to end");
    const mine = await ownRecord(second);
    assert.notEqual(mine.pid, old.pid);
    assert.match(mine.token, /^[0-9a-f]{64}$/);
    assert.notEqual(mine.token, old.token);
    assert.equal(mine.mode, 0o600);
    assert.match(second.log(), new RegExp(`\\[Talvenor\\] single-launch: flushing pid ${old.pid} via 127\\.0\\.0\\.1:${old.flush_port}`));
    assert.match(second.log(), new RegExp(`\\[Talvenor\\] single-launch: flush completed for pid ${old.pid}`));
    assert.match(second.log(), new RegExp(`\\[Talvenor\\] single-launch: killed pid ${old.pid}`));
    assert.ok(!second.log().includes(mine.token) && !second.log().includes(old.token), "the token is never logged");
    running = second;
    second = null;
  } catch (e) {
    reportOutput(first, 3000);
    reportOutput(second ?? running, 3000);
    throw e;
  } finally {
    await first.stop();
    await second?.stop();
  }
});

test("a second launch with a link hands it to the running copy and leaves", { skip }, async () => {
  assert.ok(running, "the copy of the first test");
  const { browser } = running;
  const rec = await ownRecord(running);
  await recordEvents(browser, ["talvenor-deep-link"]);
  // The page reloads itself soon after the link (its made-up code fails): keep what it got across that.
  await browser.execute(() => {
    sessionStorage.removeItem("test-deep-links");
    window.__TALVENOR__.listen("talvenor-deep-link", (e) => {
      const got = JSON.parse(sessionStorage.getItem("test-deep-links") || "[]");
      got.push({ name: "talvenor-deep-link", payload: e.payload });
      sessionStorage.setItem("test-deep-links", JSON.stringify(got));
    });
  });
  // The main window is minimized; the link brings it back.
  const xid = await findWindow("^Talvenor$", { visible: true });
  await until(async () => {
    xdotool("windowminimize", xid);
    await sleep(200);
    return (await invoke(browser, "plugin:window|is_minimized")).ok === true;
  }, 10000, "the window to be minimized", 300);

  const link = "talvenor://auth/callback?code=x";
  const t0 = Date.now();
  const child = spawn(binary, [link], { env: running.env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const code = await new Promise((ok) => child.once("exit", ok));
  const took = Date.now() - t0;
  assert.equal(code, 0, err);
  // Its speed is the benchmark's (bench/deep_link_handoff.mjs); here only that it hands over and leaves
  // without the rounds that end an older copy (seconds each).
  assert.ok(took < 10000, `the second launch took ${took} ms`);
  assert.match(err, new RegExp(`deep-link handoff: delivered to pid ${rec.pid}`));
  assert.match(err, new RegExp(`deep-link: existing instance running \\(pids \\[${rec.pid}\\]\\), yielding`));
  const got = await until(async () => {
    const r = await browser
      .execute(() => JSON.parse(sessionStorage.getItem("test-deep-links") || "[]"))
      .catch(() => []); // the page may be reloading
    return r.length > 0 && r;
  }, 10000, "the link in the page");
  assert.deepEqual(got[0], { name: "talvenor-deep-link", payload: { urls: [link] } });
  await until(async () => (await invoke(browser, "plugin:window|is_minimized").catch(() => ({}))).ok === false, 10000, "the main window shown again");
  assert.deepEqual(coordination(running).pid, rec.pid, "the running copy is still the one");
  // The page tries the code of the link, fails (it is made up) and reloads itself: let it settle.
  await until(async () => (await browser.execute(() => window.__recorded === undefined).catch(() => false)), 15000, "the page to reload");
  await waitForPage(browser);
});

test("the endpoint acts only with its token and never for a web page", { skip }, async () => {
  assert.ok(running, "the copy of the first test");
  const { browser } = running;
  const rec = await ownRecord(running);
  await recordEvents(browser, ["talvenor-deep-link", "pre-update-flush-required"]);
  const link = "talvenor://open";
  const post = (headers) =>
    `POST /deeplink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: ${link.length}\r\n${headers}Connection: close\r\n\r\n`;
  const forbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  assert.equal(await rawRequest(rec.flush_port, [post("") + link]), forbidden);
  assert.equal(await rawRequest(rec.flush_port, [post(`${TOKEN_HEADER}: ${"0".repeat(64)}\r\n`) + link]), forbidden);
  assert.equal(await rawRequest(rec.flush_port, [post(`${TOKEN_HEADER}: ${rec.token}\r\nOrigin: http://example.com\r\n`) + link]), forbidden);
  assert.equal(await rawRequest(rec.flush_port, ["GET /flush HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"]), forbidden);
  // What a web page can send: a simple cross-origin POST.
  const page = await fetch(`http://127.0.0.1:${rec.flush_port}/deeplink`, { method: "POST", body: link, headers: { Origin: "http://evil.example" } }).catch(() => null);
  assert.equal(page?.status, 403);
  await sleep(500);
  assert.deepEqual(await browser.execute(() => window.__recorded), []);

  // The head and the body in two writes, 300 ms apart: delivered.
  const answer = await rawRequest(rec.flush_port, [post(`${TOKEN_HEADER}: ${rec.token}\r\n`), link], 300);
  assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/);
  const got = await until(async () => {
    const r = await browser.execute(() => window.__recorded);
    return r.length > 0 && r;
  }, 10000, "the link in the page");
  assert.deepEqual(got[0], { name: "talvenor-deep-link", payload: { urls: [link] } });
});

test("Google sign-in through the backend comes back through the desktop's link handler", { skip }, async () => {
  assert.ok(running, "the copy of the first test");
  const { browser } = running;
  const googleEmail = (await standin.control("GET", "/google")).account.email;
  await standin.control("POST", "/users", { email: googleEmail, password: "a long password 2" });
  await logOut(browser);
  await waitText(browser, "Had fun last time? Here's to once more!");
  try {
    await clickButton(browser, "Continue with Google");
    // The account is new to the program: signed in beneath the first-run walkthrough.
    assert.equal(await accountEmail(browser, googleEmail, 30000, { tutorial: true }), googleEmail);
    assert.match(fakeBrowser.visits(), /handed to gio talvenor:\/\/auth\/callback\?code=/);
    assert.match(running.log(), /\[Talvenor\] instance flush server listening/);
  } catch (e) {
    reportOutput(running, 4000);
    process.stderr.write(`--- the fake browser ---\n${fakeBrowser.visits()}\n`);
    throw e;
  }
});
