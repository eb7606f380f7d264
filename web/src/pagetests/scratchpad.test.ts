// @vitest-environment node
// The Scratchpad page in Chromium with the fake native bridge and the stand-in: typing, a voice append
// while the editor has the focus, paste, and the pushes to the voice cache; lists, the type menus and
// what the toolbar reads back, the context menu, pages and zoom; and (with TALVENOR_BENCH=1) the time a
// keystroke takes on a full pad.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build, preview, type PreviewServer } from "vite";
import { pageEnvForFile, signedIn } from "./harness";

/** The shipped (production) build of the front end, served locally: built once, for the timing runs. */
let shipped: { server: PreviewServer; url: string; dir: string } | null = null;
async function shippedBuild(): Promise<string> {
  if (shipped) return shipped.url;
  const root = resolve(__dirname, "../..");
  const dir = mkdtempSync(join(tmpdir(), "talvenor-shipped-"));
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "error", build: { outDir: dir, emptyOutDir: true } });
  const server = await preview({ root, configFile: join(root, "vite.config.ts"), logLevel: "error", build: { outDir: dir }, preview: { host: "127.0.0.1", port: 0 } });
  shipped = { server, url: server.resolvedUrls!.local[0], dir };
  return shipped.url;
}

const env = pageEnvForFile(
  { get_hold_to_record: false },
  {
    afterClose: async () => {
      if (!shipped) return;
      await shipped.server.close();
      rmSync(shipped.dir, { recursive: true, force: true });
    },
    // The timing runs draw each frame as soon as it is ready: a key's time to its frame then holds no
    // wait for the display's next frame tick (a key that fits in one frame is shown at the next tick).
    browserArgs: process.env.TALVENOR_BENCH ? ["--disable-frame-rate-limit", "--disable-gpu-vsync"] : [],
  },
);

// The Scratchpad page of a signed-in page, once its sheet is there.
async function openPad(page: Page) {
  await page.evaluate(() => (window.location.hash = "#/scratchpad"));
  const sheet = page.getByRole("textbox", { name: "Scratchpad page" });
  await sheet.waitFor();
  return sheet;
}

const fire = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emitNative: (e: string, p: unknown) => void }).__emitNative(e as string, p), [event, payload] as const);

describe("scratchpad page", () => {
  it("typing, a voice append while focused, a sanitised paste and the voice-cache push", async () => {
    const { page } = await signedIn(env, "pad@example.com");
    const sheet = await openPad(page);
    await sheet.click();
    await page.keyboard.type("Plan the trip");
    await fire(page, "action-add-scratchpad", { text: "Buy **milk**" });
    await page.keyboard.type("!");
    await expect.poll(() => sheet.innerText()).toContain("Buy milk");
    const text = await sheet.innerText();
    expect(text).toContain("Plan the trip!");
    expect(await sheet.locator("b").textContent()).toBe("milk");

    // The caret stayed after "trip!" through the append, so the paste lands on the first line.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/html", '<b>bold</b><img src=x onerror="window.__pwned=1">');
      document.querySelector('[aria-label="Scratchpad page"]')!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => sheet.locator("b", { hasText: "bold" }).count()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await sheet.locator("img").count()).toBe(0);

    await expect
      .poll(async () => ((await env.calls(page)).filter((c) => c.cmd === "update_scratchpad_voice_cache").at(-1)?.args as { text?: string } | undefined)?.text ?? "")
      .toMatch(/Plan the trip!<b>bold<\/b>.*Buy <b>milk<\/b>/s);
  });

  it("typed angle brackets, ampersands and quotes stay exactly as typed: saved, in the cloud, to the overlay and the voice cache, through undo and a reload", async () => {
    const { page, userId } = await signedIn(env, "exact@example.com");
    const sheet = await openPad(page);
    await sheet.click();
    const lines = ["Einkauf: <b>Brot</b> & Äpfel, 3 < 5", "<", `"Zitat" und 'so' &lt;i&gt;`];
    for (const [k, line] of lines.entries()) {
      if (k > 0) await page.keyboard.press("Enter");
      await page.keyboard.type(line);
    }
    const typed = lines.join("\n");
    await expect.poll(() => sheet.innerText()).toBe(typed);
    expect(await sheet.locator("b, i").count()).toBe(0);

    // Every path the pad takes out of the page carries the same stored text, and that text shows the lines.
    const last = async (cmd: string) => (await env.calls(page)).filter((c) => c.cmd === cmd).at(-1)?.args as Record<string, any> | undefined;
    const paths = async () => ({
      saved: (await last("save_quor_state"))?.state?.scratchpadText,
      backup: (await last("save_local_backup"))?.bucket?.bucket?.scratchpadText,
      cloud: (await env.standin.control("GET", `/tables/user_data?user_id=eq.${userId}`)).rows[0]?.bucket?.scratchpadText,
      overlay: (await last("emit:quor-overlay-sync"))?.scratchpadText,
      voiceCache: (await last("update_scratchpad_voice_cache"))?.text,
    });
    const linesOf = (html: string) =>
      page.evaluate((h) => {
        const el = document.createElement("div");
        el.innerHTML = h;
        return Array.from(el.childNodes, (n) => n.textContent).join("\n");
      }, html);
    await expect.poll(async () => linesOf((await paths()).saved ?? "")).toBe(typed);
    const stored = (await paths()).saved as string;
    await fire(page, "quor-sync-flush-now", null);
    await expect.poll(paths).toEqual({ saved: stored, backup: stored, cloud: stored, overlay: stored, voiceCache: stored });

    // Undo takes the page back, redo brings every character again.
    await page.keyboard.press("Control+z");
    await expect.poll(() => sheet.innerText()).not.toBe(typed);
    await page.keyboard.press("Control+y");
    await expect.poll(() => sheet.innerText()).toBe(typed);
    expect(await sheet.locator("b, i").count()).toBe(0);

    // A new start on what was saved: the same lines, and nothing written back differs.
    const state = (await last("save_quor_state"))!.state;
    await page.addInitScript((s) => void ((window as unknown as { __replyOverrides: unknown }).__replyOverrides = { load_quor_state: s }), state);
    await page.reload();
    const again = await openPad(page);
    await expect.poll(() => again.innerText()).toBe(typed);
    expect(await again.locator("b, i").count()).toBe(0);
    await expect.poll(async () => (await last("update_scratchpad_voice_cache"))?.text).toBe(stored);
    expect((await last("save_quor_state"))?.state?.scratchpadText ?? stored).toBe(stored);
  });

  it("a key typed after a voice append, before the append has rendered, never leaves the page, nor does the next", async () => {
    const { page } = await signedIn(env, "race@example.com");
    const sheet = await openPad(page);
    await sheet.click();
    await page.keyboard.type("Plan the trip");
    // In one task: the append reaches the store, then "!" is typed before the page has rendered either.
    // Whenever the sheet then shows a text without the "!", a "?" is typed at once at the caret, as a user
    // typing on would.
    const shown = await page.evaluate(
      () =>
        new Promise<string[]>((done) => {
          const el = document.querySelector<HTMLElement>('[aria-label="Scratchpad page"]')!;
          const texts: string[] = [];
          let typedOn = false;
          new MutationObserver(() => {
            const t = el.innerText;
            texts.push(t);
            if (!typedOn && !t.includes("!")) {
              typedOn = true;
              document.execCommand("insertText", false, "?");
            }
          }).observe(el, { childList: true, subtree: true, characterData: true });
          (window as unknown as { __emitNative: (e: string, p: unknown) => void }).__emitNative("action-add-scratchpad", { text: "Buy **milk**" });
          document.execCommand("insertText", false, "!");
          setTimeout(() => done(texts), 1000);
        }),
    );
    expect(shown.filter((t) => !t.includes("!"))).toEqual([]);
    const text = await sheet.innerText();
    expect(text).toContain("Plan the trip!");
    expect(text).toContain("Buy milk");
  });

  it("lists, type menus read back at the caret, the context menu, pages, zoom and a toolbar that fits", async () => {
    const { page } = await signedIn(env, "lists@example.com");
    const sheet = await openPad(page);
    // The empty page types its hint.
    await expect.poll(() => page.locator(".scratchpad-placeholder").textContent()).not.toBe("");
    await sheet.click();

    // "- " starts a bulleted list; Enter on the empty item leaves it; "1. " starts a numbered one.
    await page.keyboard.type("- ");
    await expect.poll(() => sheet.locator("ul > li").count()).toBe(1);
    await page.keyboard.type("one");
    await page.keyboard.press("Enter");
    await page.keyboard.type("two");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.keyboard.type("1. ");
    await page.keyboard.type("first");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.keyboard.type("after");
    expect(await sheet.locator("ul > li").allTextContents()).toEqual(["one", "two"]);
    expect(await sheet.locator("ol > li").allTextContents()).toEqual(["first"]);
    // Backspace at the start of "two" joins it to "one".
    await sheet.locator("ul > li").nth(1).click();
    await page.keyboard.press("Home");
    await page.keyboard.press("Backspace");
    expect(await sheet.locator("ul > li").allTextContents()).toEqual(["onetwo"]);

    // The plain text "<b>bold</b>" pasted is bold text.
    await sheet.getByText("after").click();
    await page.keyboard.press("End");
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", " <b>bold</b>");
      document.querySelector('[aria-label="Scratchpad page"]')!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => sheet.locator("b").textContent()).toBe("bold");

    // Type menus: a font, a size and a colour on the selected word, read back when the caret is in it.
    await page.evaluate(() => {
      const root = document.querySelector('[aria-label="Scratchpad page"]')!;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.textContent!.indexOf("after");
        if (at < 0) continue;
        const r = document.createRange();
        r.setStart(n, at);
        r.setEnd(n, at + 5);
        window.getSelection()!.removeAllRanges();
        window.getSelection()!.addRange(r);
        return;
      }
    });    await page.getByRole("button", { name: "Font" }).click();
    await page.getByRole("menuitemcheckbox", { name: "Lora" }).click();
    await page.getByRole("button", { name: "Size" }).click();
    await page.getByRole("menuitemcheckbox", { name: "32", exact: true }).click();
    await page.getByRole("button", { name: "Text color" }).click();
    await page.getByRole("menuitemcheckbox", { name: /Forest/ }).click();
    const styled = sheet.locator("span", { hasText: "after" }).last();
    const look = await styled.evaluate((el) => {
      const cs = getComputedStyle(el);
      return { family: cs.fontFamily, size: cs.fontSize, colour: cs.color };
    });
    expect(look.family).toMatch(/^"?Lora"?, serif/);
    expect(look.size).toBe("32px");
    expect(look.colour).toBe("rgb(44, 95, 74)");
    // Elsewhere the defaults show; back in the word, its own formatting.
    await sheet.locator("ol > li").click();
    await expect.poll(() => page.getByRole("button", { name: "Font" }).textContent()).toContain("Preahvihear");
    expect(await page.getByRole("button", { name: "Size" }).textContent()).toBe("20");
    await styled.click();
    await expect.poll(() => page.getByRole("button", { name: "Font" }).textContent()).toContain("Lora");
    expect(await page.getByRole("button", { name: "Size" }).textContent()).toBe("32");
    // The stored page carries the inline CSS the menus applied, and the font was loaded from the bundle.
    await expect.poll(() => page.evaluate(() => document.fonts.check('16px "Lora"'))).toBe(true);

    // The context menu: Paste and Select all with a bare caret; Cut, Copy, Select all with a selection.
    await styled.click({ button: "right" });
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const labels = async () => (await menu.getByRole("menuitem").allTextContents()).map((t) => t.trim());
    expect(await labels()).toEqual(["Undo", "Paste", "Select all"]);
    await menu.getByRole("menuitem", { name: "Select all" }).click();
    await expect.poll(() => page.evaluate(() => window.getSelection()!.toString())).toContain("onetwo");
    await styled.click({ button: "right" });
    await menu.waitFor();
    expect(await labels()).toEqual(["Undo", "Cut", "Copy", "Select all"]);
    await page.keyboard.press("Escape");
    // No menu while the pen is equipped.
    await page.getByRole("button", { name: "Pen", exact: true }).click();
    await styled.click({ button: "right", force: true });
    await page.waitForTimeout(300);
    expect(await page.getByRole("menu").count()).toBe(0);
    // (A right press with the pen may put the pen down; either way it is off before typing on.)
    const unequip = page.getByRole("button", { name: "Unequip pen" });
    if (await unequip.count()) await unequip.click();

    // Zoom keys.
    await sheet.click();
    await page.keyboard.press("Control+Equal");
    await expect.poll(() => page.getByLabel("Zoom", { exact: true }).textContent()).toBe("110%");
    await page.keyboard.press("Control+0");
    await expect.poll(() => page.getByLabel("Zoom", { exact: true }).textContent()).toBe("100%");
    // Ctrl with the wheel zooms (down is out); the wheel alone scrolls, Shift sideways; Home goes back.
    await sheet.hover();
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, 120);
    await page.keyboard.up("Control");
    await expect.poll(() => page.getByLabel("Zoom", { exact: true }).textContent()).toBe("90%");
    await page.keyboard.press("Control+0");
    await page.evaluate(() => document.querySelector(".scratchpad-sheet-scroll")!.scrollTo(0, 0));
    await page.mouse.wheel(0, 600);
    await page.keyboard.down("Shift");
    await page.mouse.wheel(0, 400);
    await page.keyboard.up("Shift");
    const scrolled = () => page.evaluate(() => { const sc = document.querySelector(".scratchpad-sheet-scroll")!; return [sc.scrollLeft, sc.scrollTop]; });
    await expect.poll(scrolled).toEqual([400, 600]);
    // The arrow points up and to the left, towards the origin.
    // The arrow follows the scroll on its own frame: its angle is read once it has caught up.
    const arrowAngle = () => page.getByRole("img", { name: "Direction to the top-left origin" }).getAttribute("data-angle");
    await expect.poll(arrowAngle).toBe(String(Math.round((Math.atan2(-600, -400) * 180) / Math.PI)));
    await page.getByRole("button", { name: "Scroll to origin" }).click();
    await expect.poll(scrolled).toEqual([0, 0]);
    await expect.poll(arrowAngle).toBe("-135");

    // Pages: a second page, back and forth, then Clear page empties it after its fade.
    await page.getByRole("button", { name: "Add page" }).click();
    await expect.poll(() => page.getByLabel("Page", { exact: true }).textContent()).toBe("2/2");
    expect((await sheet.innerText()).trim()).toBe("");
    await sheet.click();
    await page.keyboard.type("second page");
    await page.getByRole("button", { name: "Previous page" }).click();
    await expect.poll(() => sheet.innerText()).toContain("onetwo");
    await page.getByRole("button", { name: "Next page" }).click();
    await expect.poll(() => sheet.innerText()).toContain("second page");
    await page.getByRole("button", { name: "Clear page" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Page is already empty" }).isDisabled()).toBe(true);
    expect((await sheet.innerText()).trim()).toBe("");
    await expect
      .poll(async () => ((await env.calls(page)).filter((c) => c.cmd === "update_scratchpad_voice_cache").at(-1)?.args as { text?: string } | undefined)?.text ?? "")
      .toMatch(/"i":1/);

    // A narrow window: the toolbar is scaled down to fit, never beyond its place.
    await page.setViewportSize({ width: 760, height: 700 });
    await expect
      .poll(() =>
        page.evaluate(() => {
          const frame = document.querySelector(".scratchpad-toolbar-frame")!.getBoundingClientRect();
          const bar = document.querySelector(".scratchpad-toolbar")!.getBoundingClientRect();
          return bar.right <= frame.right + 1 && bar.width > 0;
        }),
      )
      .toBe(true);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("typing near an edge of the view moves the sheet on by a third of the view at once, with the caret always in view", async () => {
    const { page } = await signedIn(env, "edges@example.com");
    const sheet = await openPad(page);
    await sheet.click();
    // After each key: the view's scroll and size, and whether the caret's box lies inside the view.
    const look = () =>
      page.evaluate(() => {
        const sc = document.querySelector(".scratchpad-sheet-scroll")!;
        const b = sc.getBoundingClientRect();
        const range = getSelection()!.getRangeAt(0);
        const n = range.startContainer;
        const r = range.getClientRects()[0] ?? (n instanceof Element ? (n.childNodes[range.startOffset] as Element | undefined) ?? n : n.parentElement!).getBoundingClientRect();
        const inView = r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
        return { left: sc.scrollLeft, top: sc.scrollTop, width: sc.clientWidth, height: sc.clientHeight, inView };
      });
    const line = "the quick brown fox jumps over the lazy dog ".repeat(5).split("");
    const steps = [
      { what: "a line typed past the right edge", keys: line, axis: "left" as const, way: 1 },
      { what: "words deleted back past the left edge", keys: Array.from({ length: 45 }, () => "Control+Backspace"), axis: "left" as const, way: -1 },
      { what: "new lines past the bottom", keys: Array.from({ length: 36 }, () => "Enter"), axis: "top" as const, way: 1 },
    ];
    for (const { what, keys, axis, way } of steps) {
      const seen = [await look()];
      for (const key of keys) {
        await (key.length === 1 ? page.keyboard.type(key) : page.keyboard.press(key));
        seen.push(await look());
      }
      const size = axis === "left" ? seen[0].width : seen[0].height;
      const at = seen.map((v) => v[axis]);
      expect(seen.flatMap((v, k) => (v.inView || k === 0 ? [] : [k])), `${what}: keys with the caret out of view`).toEqual([]);
      // The view moves the typing's way, by a good part of the view each time (unless it stops at the
      // sheet's start), not with every key.
      const moves = at.slice(1).flatMap((v, k) => (v !== at[k] ? [{ by: v - at[k], to: v }] : []));
      expect(moves.length, `${what}: the view moved`).toBeGreaterThan(0);
      for (const { by, to } of moves) {
        expect(Math.sign(by), `${what}: moves ${JSON.stringify(moves)}`).toBe(way);
        if (to !== 0) expect(Math.abs(by), `${what}: moves ${JSON.stringify(moves)}`).toBeGreaterThan(size / 4);
      }
    }
  });

  it.skipIf(!process.env.TALVENOR_BENCH).each([
    { name: "a one-line pad", pageCount: 1, chars: 20, drawingsPerPage: 0, shippedBuild: false, bare: false },
    { name: "a 40-page pad of about 2,000 characters and ten drawings a page", pageCount: 40, chars: 2000, drawingsPerPage: 10, shippedBuild: false, bare: false },
    { name: "a one-line pad, shipped build", pageCount: 1, chars: 20, drawingsPerPage: 0, shippedBuild: true, bare: false },
    { name: "a 40-page pad of about 2,000 characters and ten drawings a page, shipped build", pageCount: 40, chars: 2000, drawingsPerPage: 10, shippedBuild: true, bare: false },
    // The browser alone: a bare editable sheet of the same size, dot grid and type, holding the same
    // page's text, with no script of ours. What the pad costs above this is ours.
    { name: "a bare editable sheet holding the same page's text, no app", pageCount: 1, chars: 2000, drawingsPerPage: 0, shippedBuild: false, bare: true },
  ])("keystroke time on $name", async ({ pageCount, chars, drawingsPerPage, shippedBuild: useShipped, bare }) => {
    const line = "Notes on the plan with a few words more &amp; a little <b>bold</b> text.";
    const pages = Array.from({ length: pageCount }, (_, k) => {
      let html = "";
      while (html.replace(/<[^>]*>/g, "").length < chars) html += `<div>${line}</div>`;
      for (let d = 0; d < drawingsPerPage; d++) {
        const rec = `2|ink_${k}_${d}|4800|${100 + d * 300}|${200 + d * 120}|240|160|sketch%20${d}|#5c5c5c,3,0 0 250 400 500 800 750 400 1000 0;#2c5f4a,6,0 1000 1000 0`;
        html += `<div class="sp-ink-slot" data-sp-ink="${rec}"></div>`;
      }
      return { id: `p_bench${k}`, html, zoom: 1 };
    });
    let page: Page;
    let sheet: ReturnType<Page["locator"]>;
    if (bare) {
      for (const old of env.context.pages()) await old.close();
      page = await env.context.newPage();
      await page.setContent(
        `<!doctype html><style>html, body { margin: 0; height: 100%; } .scroll { position: absolute; inset: 120px 24px 24px 24px; overflow: auto; background: #fff; }
        .sheet { box-sizing: border-box; width: 4800px; min-height: 7200px; padding: 8px 16px; outline: none; font: 20px/31px sans-serif; color: #5c5c5c;
        white-space: pre-wrap; word-break: break-word; background-image: radial-gradient(circle, rgba(0, 0, 0, 0.18) 1.05px, transparent 1.05px); background-size: 22px 22px; }</style>
        <div class="scroll"><div class="sheet" contenteditable spellcheck="false">${pages[0].html}</div></div>`,
      );
      sheet = page.locator(".sheet");
    } else {
      ({ page } = await signedIn(env, "speed@example.com", { url: useShipped ? await shippedBuild() : undefined }));
      sheet = await openPad(page);
      await fire(page, "overlay-scratchpad-write", { text: JSON.stringify({ v: 1, i: pageCount - 1, pages }) });
      await expect.poll(() => page.getByLabel("Page", { exact: true }).textContent()).toBe(`${pageCount}/${pageCount}`);
    }
    await sheet.click();
    await page.keyboard.press("Control+End");
    // In the page: from the key's own time stamp (when the browser took the key, so the wait before the
    // page handles it counts) to the end of the frame that paints the change: a callback of the next
    // animation frame posts a task, which runs once that frame's style, layout, paint and commit are done.
    await page.evaluate(() => {
      const w = window as unknown as { __keyTimes: number[]; __t0: number | null };
      w.__keyTimes = [];
      w.__t0 = null;
      window.addEventListener("keydown", (e) => (w.__t0 = e.timeStamp), true);
      window.addEventListener("input", () => {
        const t0 = w.__t0;
        if (t0 === null) return;
        w.__t0 = null;
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => w.__keyTimes.push(performance.now() - t0);
          ch.port2.postMessage(0);
        });
      });
    });
    const text = "the quick brown fox jumps over the lazy dog ".repeat(5);
    const cdp = process.env.TALVENOR_PROFILE ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.start");
    }
    // The browser's own account of each key: Chromium's input latency record runs from the moment the
    // browser created the key event to the moment the frame showing its effect was presented (drawn by
    // the compositor). It is always taken; TALVENOR_TRACE=1 adds timelines of the page's threads.
    const tracing = await page.context().newCDPSession(page);
    const events: { name: string; ph: string; ts: number; dur?: number; tdur?: number; tid: number; id?: string; id2?: { local?: string }; args?: Record<string, unknown> }[] = [];
    tracing.on("Tracing.dataCollected", (e) => void events.push(...(e.value as unknown as typeof events)));
    const categories = ["input", "benchmark", "latencyInfo", "toplevel", ...(process.env.TALVENOR_TRACE ? ["devtools.timeline", "blink", "v8"] : []), ...(process.env.TALVENOR_TRACE_CATEGORIES?.split(",") ?? [])];
    await tracing.send("Tracing.start", { categories: categories.join(","), transferMode: "ReportEvents" });
    await page.keyboard.type(text, { delay: 40 });
    const done = new Promise((r) => tracing.once("Tracing.tracingComplete", r));
    await tracing.send("Tracing.end");
    await done;
    // TALVENOR_TRACE_OUT=dir keeps the trace's events (and the keys' records) as JSON, for a closer look.
    if (process.env.TALVENOR_TRACE_OUT) {
      const { writeFileSync, mkdirSync } = await import("node:fs");
      mkdirSync(process.env.TALVENOR_TRACE_OUT, { recursive: true });
      const file = `${bare ? "bare" : `${pageCount}p-${useShipped ? "shipped" : "dev"}`}.json`;
      writeFileSync(join(process.env.TALVENOR_TRACE_OUT, file), JSON.stringify(events));
    }
    // One key-press record per typed key, from the browser taking the key to its frame presented.
    const presses: { start: number; end: number }[] = [];
    const opened = new Map<string, { ts: number; press: boolean }>();
    for (const e of events) {
      if (e.name !== "EventLatency") continue;
      const id = String(e.id ?? e.id2?.local);
      if (e.ph === "b") opened.set(id, { ts: e.ts, press: JSON.stringify(e.args ?? {}).includes("KEY_PRESSED") });
      else if (e.ph === "e" && opened.get(id)?.press) presses.push({ start: opened.get(id)!.ts, end: e.ts });
    }
    presses.sort((x, y) => x.start - y.start);
    const latencies = presses.map((k) => (k.end - k.start) / 1000);
    if (process.env.TALVENOR_TRACE) {
      // Time by event name on the page's main thread (complete events), for the keys typed.
      const main = events.find((e) => e.name === "thread_name" && (e.args as { name?: string })?.name === "CrRendererMain")?.tid;
      const sums = new Map<string, number>();
      for (const e of events) if (e.tid === main && e.ph === "X" && e.dur) sums.set(e.name, (sums.get(e.name) ?? 0) + e.dur / 1000);
      console.log([...sums].sort((a, b) => b[1] - a[1]).slice(0, 40).map(([k, v]) => `${(v / text.length).toFixed(3)} ms/key\t${k}`).join("\n"));
      for (const thread of ["Compositor", "VizCompositorThread", "ThreadPoolForegroundWorker"]) {
        const tids = new Set(events.filter((e) => e.name === "thread_name" && ((e.args as { name?: string })?.name ?? "").startsWith(thread)).map((e) => e.tid));
        const by = new Map<string, number>();
        for (const e of events) if (tids.has(e.tid) && e.ph === "X" && e.dur) by.set(e.name, (by.get(e.name) ?? 0) + e.dur / 1000);
        console.log(`${thread}:\n` + [...by].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `${(v / text.length).toFixed(3)} ms/key\t${k}`).join("\n"));
      }
      // A timeline of a few keys (all threads, slices of 0.1 ms and more), from the key's arrival.
      const names = new Map(events.filter((e) => e.name === "thread_name").map((e) => [e.tid, (e.args as { name?: string })?.name ?? "?"]));
      for (const at of [100, 160]) {
        const t0 = presses[at]?.start;
        if (t0 === undefined) continue;
        const lines = events.filter((e) => e.ph === "X" && e.ts >= t0 && e.ts < t0 + 30_000 && (e.dur ?? 0) >= 100).sort((x, y) => x.ts - y.ts);
        console.log(`--- key ${at}, ${latencies[at].toFixed(2)} ms to its frame\n` + lines.map((e) => `${((e.ts - t0) / 1000).toFixed(2).padStart(7)} +${((e.dur ?? 0) / 1000).toFixed(2).padStart(6)} ${names.get(e.tid) ?? e.tid} ${e.name}`).join("\n"));
      }
      // Where the time between a key and its frame goes, by the stages of the latency record.
      const stages = new Map<string, number[]>();
      const stageOpen = new Map<string, number>();
      const keyIds = new Set<string>();
      for (const e of events) if (e.name === "EventLatency" && e.ph === "b" && JSON.stringify(e.args ?? {}).includes("KEY_PRESSED")) keyIds.add(String(e.id ?? e.id2?.local));
      for (const e of events) {
        const id = String(e.id ?? e.id2?.local);
        if (!keyIds.has(id) || e.name === "EventLatency") continue;
        if (e.ph === "b") stageOpen.set(id + e.name, e.ts);
        else if (e.ph === "e" && stageOpen.has(id + e.name)) stages.set(e.name, [...(stages.get(e.name) ?? []), (e.ts - stageOpen.get(id + e.name)!) / 1000]);
      }
      for (const [k, v] of stages) console.log(`stage ${k}: ${v.length} times, mean ${(v.reduce((x, y) => x + y, 0) / v.length).toFixed(2)} ms`);
    }
    if (cdp) {
      type Node = { id: number; hitCount: number; children?: number[]; callFrame: { functionName: string; url: string; lineNumber: number } };
      const { profile } = (await cdp.send("Profiler.stop")) as { profile: { nodes: Node[] } };
      const key = (n: Node) => `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").slice(-1)[0]}:${n.callFrame.lineNumber}`;
      // Self samples, and total samples (the function and what it called; a recursive call counted once).
      const self = new Map<string, number>();
      const total = new Map<string, number>();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const subtree = new Map<number, number>();
      const sum = (n: Node): number => {
        let t = n.hitCount;
        for (const c of n.children ?? []) t += sum(byId.get(c)!);
        subtree.set(n.id, t);
        return t;
      };
      const root = profile.nodes[0];
      sum(root);
      const walk = (n: Node, open: Set<string>) => {
        const k = key(n);
        self.set(k, (self.get(k) ?? 0) + n.hitCount);
        const fresh = !open.has(k);
        if (fresh) {
          total.set(k, (total.get(k) ?? 0) + subtree.get(n.id)!);
          open.add(k);
        }
        for (const c of n.children ?? []) walk(byId.get(c)!, open);
        if (fresh) open.delete(k);
      };
      walk(root, new Set());
      const ours = new Set(profile.nodes.filter((n) => n.callFrame.url.includes("/src/")).map(key));
      const top = (m: Map<string, number>, only?: Set<string>) =>
        [...m].filter(([k]) => !only || only.has(k)).sort((a, b) => b[1] - a[1]).slice(0, 150).map(([k, v]) => `${v}\t${k}`).join("\n");
      // Components that rendered: what React called to render, by its total samples.
      const rendered = new Map<string, number>();
      for (const n of profile.nodes) {
        if (n.callFrame.functionName !== "renderWithHooks") continue;
        for (const c of n.children ?? []) {
          const k = key(byId.get(c)!);
          rendered.set(k, (rendered.get(k) ?? 0) + subtree.get(c)!);
        }
      }
      console.log(`rendered components:\n${top(rendered)}`);
      console.log(`self samples:\n${top(self)}\n\ntotal samples:\n${top(total)}\n\ntotal samples, own code:\n${top(total, ours)}`);
    }
    // Processor time per key by thread (the tasks' own thread time: less sensitive to the machine's load
    // than the wall-clock figures), for comparing changes.
    const threadNames = new Map(events.filter((e) => e.name === "thread_name").map((e) => [e.tid, (e.args as { name?: string })?.name ?? "?"]));
    const cpu = new Map<string, number>();
    for (const e of events) {
      if (e.ph !== "X" || e.tdur === undefined || !/RunTask|ThreadPool_RunTask/.test(e.name)) continue;
      const n = (threadNames.get(e.tid) ?? "?").replace(/\d+$/, "");
      cpu.set(n, (cpu.get(n) ?? 0) + e.tdur / 1000);
    }
    const inPage = await page.evaluate(() => (window as unknown as { __keyTimes: number[] }).__keyTimes.slice());
    const figures = (v: number[]) => {
      const t = v.slice().sort((x, y) => x - y);
      const q = (f: number) => t[Math.min(t.length - 1, Math.floor(f * t.length))].toFixed(2);
      return `${t.length} keys, median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${t.at(-1)!.toFixed(2)} ms`;
    };
    const what = bare ? "bare editable sheet, no app" : `${pageCount} page(s), ${useShipped ? "shipped" : "development"} build`;
    console.log(`scratchpad keystroke to presented frame (browser's record), ${what}: ${figures(latencies)}`);
    console.log(`scratchpad keystroke to painted frame (in the page), ${what}: ${figures(inPage)}`);
    console.log(`scratchpad keystroke processor time per key, ${what}: ${[...cpu].filter(([, v]) => v / text.length >= 0.05).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${(v / text.length).toFixed(2)} ms`).join(", ")}`);
    expect(inPage.length).toBe(text.length);
    expect(latencies.length).toBeGreaterThanOrEqual(text.length);
    await expect.poll(() => sheet.innerText()).toContain(text.trim());
  });
});
