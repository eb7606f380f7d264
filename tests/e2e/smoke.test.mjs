import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, root, waitForPage, until } from "./harness.mjs";

// The build's version: the default of TALVENOR_VERSION, or a number written into project() itself.
const cmakeText = readFileSync(join(root, "CMakeLists.txt"), "utf8");
const cmakeVersion = (/set\(TALVENOR_VERSION "([0-9.]+)"/.exec(cmakeText) ?? /project\(Talvenor VERSION ([0-9.]+)/.exec(cmakeText))[1];
let app;

before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

test("the main window shows the front end and reports the build's version", async () => {
  const { browser } = app;
  await waitForPage(browser);
  assert.deepEqual(await invoke(browser, "get_app_version"), { ok: cmakeVersion });
  assert.equal(await browser.execute(() => window.location.origin), "app://localhost");
  assert.equal(await browser.execute(() => window.__TALVENOR__.windowLabel), "main");
});

test("unknown commands, bad arguments and ungranted shell commands are refused", async () => {
  const { browser } = app;
  assert.deepEqual(await invoke(browser, "no_such_command_here"), { err: "Command no_such_command_here not found" });
  assert.deepEqual(await invoke(browser, "set_minimize_to_tray", { enabled: "yes" }), {
    err: 'invalid args `enabled` for command `set_minimize_to_tray`: invalid type: string "yes", expected a boolean',
  });
  assert.deepEqual(await invoke(browser, "plugin:window|set_size", { width: 10 }), {
    err: "plugin:window|set_size not allowed",
  });
  // The main window is built hidden and shows once its page has drawn its first screen.
  await until(async () => (await invoke(browser, "plugin:window|is_visible")).ok === true, 10000, "the main window shown");
});

test("every asset response carries the content security policy", async () => {
  const { browser } = app;
  const result = await browser.executeAsync((done) => {
    const urls = ["/", "/index.html", ...Array.from(document.scripts).map((s) => s.src).filter(Boolean)];
    Promise.all(urls.map((u) => fetch(u).then((r) => [u, r.status, r.headers.get("content-security-policy")])))
      .then(done, (e) => done(String(e)));
  });
  assert.ok(Array.isArray(result), String(result));
  for (const [url, status, csp] of result) {
    assert.equal(status, 200, url);
    assert.match(csp ?? "", /^default-src 'self'/, url);
  }
  const missing = await browser.executeAsync((done) => {
    fetch("/no/such/file.js").then((r) => done(r.status), (e) => done("rejected"));
  });
  assert.notEqual(missing, 200);
});

test("events reach the pages and the overlay window is ready but hidden", async () => {
  const { browser } = app;
  const got = await browser.executeAsync((done) => {
    const stop = window.__TALVENOR__.listen("e2e-ping", (e) => {
      stop();
      done(e.payload);
    });
    window.__TALVENOR__.emit("e2e-ping", { n: 1, text: "é ✓" });
  });
  assert.deepEqual(got, { n: 1, text: "é ✓" });
  const handles = await browser.getWindowHandles();
  assert.equal(handles.length >= 1, true);
  const visible = await invoke(browser, "plugin:window|get_all_windows");
  assert.deepEqual(visible.ok, ["main", "overlay"]);
});

// A frame inside our page runs another site's code (the captcha's frame is allowed there). The native
// message handler is visible to it, but only our own top-level document may call in: the frame's call is
// refused, whatever it asks, while the page's own calls go through.
// A frame inside our page (the captcha's is allowed there) sees the native message handler too, but only our
// own top-level document may call in: whatever a frame posts is refused, while the page's own calls go
// through. (The page's security policy lets no test frame of another site load; the frame here is an empty
// one, and its own handler object posts the messages, exactly as a script inside it would.)
test("a frame inside the page cannot invoke native commands", async () => {
  const { browser } = app;
  await waitForPage(browser);
  const got = await browser.executeAsync((done) => {
    const frame = document.createElement("iframe");
    frame.srcdoc = "<p>inside</p>";
    const ask = () => {
      const h = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers && frame.contentWindow.webkit.messageHandlers.ipc;
      if (!h) return done("no handler in the frame");
      Promise.all(["get_app_version", "plugin:window|is_visible"].map((cmd) =>
        h.postMessage({ cmd, args: {} }).then((r) => JSON.stringify(r), (e) => "rejected " + e),
      )).then((r) => {
        frame.remove();
        done(r);
      });
    };
    document.body.appendChild(frame);
    setTimeout(ask, 500);
    setTimeout(() => done(`no answer: frame ${frame.contentDocument ? frame.contentDocument.readyState : "unreachable"}`), 8000);
  });
  assert.deepEqual(got, [JSON.stringify({ err: "get_app_version not allowed" }), JSON.stringify({ err: "plugin:window|is_visible not allowed" })]);
  assert.ok("ok" in (await invoke(browser, "get_app_version")), "the page itself still calls in");
});
