// The scratchpad page in the real program against the stand-in: text typed on the page is saved for the
// user and is there again after a quit and a restart, angle brackets, ampersands and quotes as typed; a
// voice turn adds to the open page; a pen drawing is kept and captioned; with indexing on the assistant's
// next turn reads the page, and only its owner's.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { findWindow, focusWindow, goTo, haveDesktop, invoke, logOut, reportOutput, say, signIn, signedInApp, sleep, standinEnv, startApp, typeText, until, xdotool } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";
import { pngSize } from "../standin/functions.mjs";

const skip = !haveDesktop && "needs the test desktop";
const standin = standinForFile({ resetEachTest: false });

const readJson = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null);

test("typed scratchpad text survives a quit and a restart; typing on past the view's edge moves the sheet on in steps", { skip, timeout: 180_000 }, async () => {
  const email = "pad-e2e@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const id = (await standin.control("GET", "/users")).users.find((u) => u.email === email).id;
  const home = mkdtempSync(join(tmpdir(), "talvenor-e2e-pad-"));
  const env = standinEnv(standin);
  let app = await startApp({ env, home });
  try {
    await signIn(app.browser, { email, password });
    await (await app.browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await goTo(app.browser, "#/scratchpad");
    const sheet = await app.browser.$("[aria-label='Scratchpad page']");
    await sheet.waitForExist({ timeout: 15000 });
    await sheet.click();
    await sheet.addValue("Plan the trip");
    await until(async () => (await sheet.getText()).includes("Plan the trip"), 10000, "the typed text on the page");
    const state = join(home, "data", "Talvenor", "users", id, "quor_state.json");
    await until(() => (readJson(state)?.scratchpadText ?? "").includes("Plan the trip"), 15000, "the typed text saved");

    await app.stop();
    app = await startApp({ env, home });
    await (await app.browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await goTo(app.browser, "#/scratchpad");
    const again = await app.browser.$("[aria-label='Scratchpad page']");
    await again.waitForExist({ timeout: 15000 });
    await until(async () => (await again.getText()).includes("Plan the trip"), 15000, "the text after the restart");

    // Typing on past the view's right edge at 150%: the sheet moves on in steps of about a third of the
    // view, not with every key, and the caret stays in view. The caret is placed on the sheet by its share
    // of the sheet's box (WebKit gives boxes inside a zoomed element in that element's own scale).
    await again.click();
    await app.browser.keys(["Control", "End"]);
    for (let i = 0; i < 5; i++) await app.browser.keys(["Control", "="]);
    await app.browser.keys(["Control"]);
    await until(async () => (await app.browser.$("[aria-label='Zoom']").then((z) => z.getText())) === "150%", 5000, "the page at 150%");
    await app.browser.execute(() => {
      const sc = document.querySelector(".scratchpad-sheet-scroll");
      const el = document.querySelector(".scratchpad-sheet");
      window.__typed = [];
      el.addEventListener("input", () =>
        setTimeout(() => {
          const r = getSelection().getRangeAt(0).getClientRects()[0];
          const s = el.getBoundingClientRect();
          const x = r ? ((r.left - s.left) / s.width) * el.offsetWidth * Number(el.style.zoom) - sc.scrollLeft : NaN;
          window.__typed.push({ left: sc.scrollLeft, x, width: sc.clientWidth });
        }, 0),
      );
    });
    await again.addValue(" and the quick brown fox jumps over the lazy dog".repeat(4));
    await until(async () => (await app.browser.execute(() => window.__typed.length)) >= 190, 10000, "the line typed");
    const typed = await app.browser.execute(() => window.__typed);
    const outside = typed.filter((t) => !(t.x >= 0 && t.x <= t.width));
    assert.deepEqual(outside, [], "the caret in view after every key");
    const moves = typed.slice(1).map((t, k) => t.left - typed[k].left).filter((d) => d !== 0);
    assert.ok(moves.length >= 1 && moves.every((d) => d > typed[0].width / 4), `the view moved on in large steps: ${moves.join(", ")}`);
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    await app.stop();
  }
});

// One held-chord voice turn; resolves with the stream's end as the stand-in received it.
async function voiceTurn(app, words) {
  const before = (await standin.control("GET", "/ai_ws/voice")).streams.length;
  const ends = () => (app.log().match(/QUOR INTERACTION END/g) ?? []).length;
  const endsBefore = ends();
  xdotool("keydown", "ctrl+e");
  try {
    const fed = say(words);
    await sleep(4500);
    await fed;
  } finally {
    xdotool("keyup", "ctrl+e");
  }
  await until(() => ends() > endsBefore, 30000, `the end of the turn "${words}"`);
  const streams = (await standin.control("GET", "/ai_ws/voice")).streams;
  assert.ok(streams.length > before, "the turn reached the backend");
  return streams.at(-1).end;
}

async function indexScratchpad(browser, userId) {
  await goTo(browser, "#/settings/intelligence");
  const sw = await browser.$('[role="switch"][aria-label="Index Scratchpad"]');
  await sw.waitForDisplayed({ timeout: 15000 });
  if ((await sw.getAttribute("aria-checked")) !== "true") await sw.click();
  await until(async () => (await invoke(browser, "load_user_settings", { userId })).ok?.indexScratchpad === true, 10000, "indexing to be stored");
}

test("typed angle brackets, ampersands and quotes are saved, reach the assistant's next turn and come back after a restart exactly as typed", { skip, timeout: 240_000 }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  let { app, browser, user } = await signedInApp(standin, "pad-exact@example.com", { chords: { assistant: ["Ctrl", "E"] } });
  const home = app.home;
  const lines = ["Einkauf: <b>Brot</b> & Äpfel, 3 < 5", "<", `"Zitat" und 'so'`];
  const typed = lines.join("\n");
  // The text a stored page shows, line by line.
  const shownLines = (html) =>
    browser.execute((h) => {
      const el = document.createElement("div");
      el.innerHTML = h;
      return Array.from(el.childNodes, (n) => n.textContent).join("\n");
    }, html);
  // The page shows the typed lines (or the assertion shows what it shows instead). The sheet's own
  // rendered text is read (the driver's element text runs its lines together), without the line feed
  // WebKit puts after the last block.
  const sheetText = async () => (await browser.execute(() => document.querySelector("[aria-label='Scratchpad page']")?.innerText ?? "")).replace(/\n+$/, "");
  const showsTyped = async (what) => {
    await until(async () => (await sheetText()) === typed, 15000, what).catch(async () => assert.equal(await sheetText(), typed, what));
  };
  try {
    await goTo(browser, "#/scratchpad");
    const sheet = await browser.$("[aria-label='Scratchpad page']");
    await sheet.waitForExist({ timeout: 15000 });
    await focusWindow(await findWindow("^Talvenor$", { visible: true }));
    await sheet.click();
    for (const [k, line] of lines.entries()) {
      if (k > 0) await browser.keys("Enter");
      await typeText(browser, line);
    }
    await showsTyped("the typed lines on the page");
    assert.equal(await browser.execute(() => document.querySelectorAll("[aria-label='Scratchpad page'] b").length), 0, "no bold made of the typed tag");
    const state = join(home, "data", "Talvenor", "users", user.id, "quor_state.json");
    await until(async () => (await shownLines(readJson(state)?.scratchpadText ?? "")) === typed, 15000, "the typed lines saved");

    // With indexing on, the next assistant turn reads the same characters.
    await indexScratchpad(browser, user.id);
    await standin.control("POST", "/ai_ws/reply", { on: "voice_stream_end", channel: "assistant", complete: { type: "answer", text: "Bread and apples.", transcript: "what is on my scratchpad" } });
    const end = await voiceTurn(app, "What is on my scratchpad right now, tell me please.");
    assert.equal(end?.fields?.client_scratchpad_context, typed);

    // A quit and a restart: the page shows the same characters.
    await app.stop();
    app = await startApp({ env: standinEnv(standin), home });
    browser = app.browser;
    await (await browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await goTo(browser, "#/scratchpad");
    const again = await browser.$("[aria-label='Scratchpad page']");
    await again.waitForExist({ timeout: 15000 });
    await showsTyped("the typed lines after the restart");
    assert.equal(await browser.execute(() => document.querySelectorAll("[aria-label='Scratchpad page'] b").length), 0);
    assert.equal(await shownLines(readJson(state)?.scratchpadText ?? ""), typed, "the saved pad unchanged by the new start");
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    await app.stop();
  }
});

/** Where the page's viewport origin lies on the X screen: found by moving the pointer and reading where the page saw it. */
async function viewportOrigin(browser, xid) {
  const geometry = xdotool("getwindowgeometry", "--shell", xid);
  const sx = Number(/X=(\d+)/.exec(geometry)[1]) + 200;
  const sy = Number(/Y=(\d+)/.exec(geometry)[1]) + 200;
  await browser.execute(() => {
    window.__lastMove = null;
    window.addEventListener("mousemove", (e) => (window.__lastMove = [e.clientX, e.clientY]), { capture: true });
  });
  xdotool("mousemove", "--sync", String(sx - 5), String(sy));
  xdotool("mousemove", "--sync", String(sx), String(sy));
  const [cx, cy] = await until(async () => {
    const m = await browser.execute(() => window.__lastMove);
    return m && m[0] !== null ? m : null;
  }, 5000, "the pointer in the page");
  return [sx - cx, sy - cy];
}

/** A pen stroke dragged with the X pointer through points of the page surface. */
async function penStroke(browser, origin, points) {
  const { left, top, f } = await browser.execute(() => {
    const r = document.querySelector(".sp-ink-layer").getBoundingClientRect();
    return { left: r.left, top: r.top, f: r.width / 4800 };
  });
  const at = ([x, y]) => [String(Math.round(origin[0] + left + x * f)), String(Math.round(origin[1] + top + y * f))];
  xdotool("mousemove", "--sync", ...at(points[0]));
  xdotool("mousedown", "1");
  for (const p of points.slice(1)) {
    await sleep(30);
    xdotool("mousemove", "--sync", ...at(p));
  }
  await sleep(30);
  xdotool("mouseup", "1");
}

const CAPTION_PATH = "/functions/v1/caption-ink-sketch";
const jwtSub = (bearer) => JSON.parse(Buffer.from(String(bearer).replace(/^Bearer /, "").split(".")[1], "base64url").toString()).sub;

test("a voice append lands on the open page while it has the focus; typed text and a drawing survive a restart; the caption and the page reach the next turn, and not another user's", { skip, timeout: 240_000 }, async () => {
  await standin.control("POST", "/ai_ws/reset");
  await standin.control("POST", "/script", { method: "POST", path: CAPTION_PATH, status: 200, body: { caption: "a smiling sun" }, times: null });
  const emailA = "pad-owner@example.com";
  let { app, browser, user } = await signedInApp(standin, emailA, { chords: { assistant: ["Ctrl", "E"] } });
  const home = app.home;
  const cleanups = [() => standin.control("DELETE", "/script")];
  try {
    await goTo(browser, "#/scratchpad");
    const sheet = await browser.$("[aria-label='Scratchpad page']");
    await sheet.waitForExist({ timeout: 15000 });
    const xid = await findWindow("^Talvenor$", { visible: true });
    await focusWindow(xid);
    await sheet.click();
    xdotool("type", "--delay", "40", "Plan the trip");
    await until(async () => (await sheet.getText()).includes("Plan the trip"), 10000, "the typed text on the page");

    // A voice turn whose reply adds to the scratchpad, while the sheet keeps the keyboard focus.
    await standin.control("POST", "/ai_ws/reply", {
      on: "voice_stream_end",
      channel: "assistant",
      complete: { type: "function", name: "add_scratchpad", arguments: { text: "Buy milk" }, transcript: "add buy milk to my scratchpad" },
    });
    await voiceTurn(app, "Add buy milk to my scratchpad please, thank you.");
    await until(async () => (await sheet.getText()).includes("Buy milk"), 15000, "the voice text on the open page");
    assert.ok((await sheet.getText()).includes("Plan the trip"));
    assert.equal(await browser.execute(() => document.activeElement?.getAttribute("aria-label")), "Scratchpad page", "the sheet kept the focus");

    // The pen: a drag with the X pointer.
    await (await browser.$("button[aria-label='Pen']")).click();
    // The pen takes presses from its second frame on.
    await (await browser.$(".sp-ink-layer[data-armed='true']")).waitForExist({ timeout: 10000 });
    const origin = await viewportOrigin(browser, xid);
    await penStroke(browser, origin, [[300, 400], [340, 440], [380, 400], [420, 440], [460, 400]]);
    const drawing = await browser.$(".sp-ink-drawing");
    await drawing.waitForExist({ timeout: 10000 });
    await (await browser.$("button[aria-label='Unequip pen']")).click();

    // The caption request: the user's token and a 1024 × 1024 PNG; the caption shows in the drawing's tip.
    const requests = await until(async () => {
      const r = (await standin.control("GET", `/requests?path=${CAPTION_PATH}`)).requests;
      return r.length ? r : null;
    }, 20000, "the caption request");
    assert.equal(jwtSub(requests[0].headers.authorization), user.id);
    assert.deepEqual(pngSize(requests[0].body.imageBase64), { width: 1024, height: 1024 });
    const state = join(home, "data", "Talvenor", "users", user.id, "quor_state.json");
    await until(() => (readJson(state)?.scratchpadText ?? "").includes("a%20smiling%20sun"), 20000, "the caption saved with the page");
    const [dx, dy] = await browser.execute(() => {
      const r = document.querySelector(".sp-ink-drawing").getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];
    });
    xdotool("mousemove", "--sync", String(Math.round(origin[0] + dx - 3)), String(Math.round(origin[1] + dy)));
    xdotool("mousemove", "--sync", String(Math.round(origin[0] + dx)), String(Math.round(origin[1] + dy)));
    await until(async () => (await browser.execute(() => document.querySelector(".sp-ink-tip")?.textContent)) === "a smiling sun", 10000, "the caption in the tip");

    // Indexing on: the next assistant turn carries the page with the drawing's label.
    await indexScratchpad(browser, user.id);
    await standin.control("POST", "/ai_ws/reply", { on: "voice_stream_end", channel: "assistant", complete: { type: "answer", text: "You plan a trip.", transcript: "what is on my scratchpad" } });
    const end = await voiceTurn(app, "What is on my scratchpad right now, tell me please.");
    const context = end?.fields?.client_scratchpad_context ?? "";
    assert.match(context, /Plan the trip/);
    assert.match(context, /Buy milk/);
    assert.match(context, /\[a smiling sun\]/);

    // A quit and a restart: the text and the drawing are there.
    await until(() => (readJson(state)?.scratchpadText ?? "").includes("Plan the trip"), 15000, "the typed text saved");
    await app.stop();
    app = await startApp({ env: standinEnv(standin), home });
    browser = app.browser;
    await (await browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await goTo(browser, "#/scratchpad");
    const again = await browser.$("[aria-label='Scratchpad page']");
    await again.waitForExist({ timeout: 15000 });
    await until(async () => /Plan the trip/.test(await again.getText()) && /Buy milk/.test(await again.getText()), 15000, "the text after the restart");
    await (await browser.$(".sp-ink-drawing")).waitForExist({ timeout: 10000 });

    // Another user signs in, indexing on too: that user's turn carries none of the first user's pad.
    await logOut(browser);
    const emailB = "pad-other@example.com";
    const password = "a long password 1";
    await standin.control("POST", "/users", { email: emailB, password });
    await signIn(browser, { email: emailB, password });
    const other = (await standin.control("GET", "/users")).users.find((u) => u.email === emailB);
    await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: other.id })), 15000, "the other user active");
    await until(() => app.log().includes("[ai_ws] \u2705 connected & ready"), 20000, "the AI session");
    await sleep(1000);
    assert.deepEqual(await invoke(browser, "set_assistant_hotkey", { firstKey: "Ctrl", secondKey: "E" }), { ok: null });
    await invoke(browser, "set_hold_to_record", { enabled: false, ownerId: other.id, settingsRevision: Date.now() });
    await indexScratchpad(browser, other.id);
    await standin.control("POST", "/ai_ws/reply", { on: "voice_stream_end", channel: "assistant", complete: { type: "answer", text: "Nothing yet.", transcript: "what is on my scratchpad" } });
    const otherEnd = await voiceTurn(app, "What is on my scratchpad right now, tell me please.");
    const leaked = otherEnd?.fields?.client_scratchpad_context ?? "";
    assert.doesNotMatch(leaked, /Plan the trip|Buy milk|smiling sun/);
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    for (const c of cleanups) await c().catch(() => {});
    await app.stop();
  }
});
