// @vitest-environment node
// A resting Scratchpad page in Chromium: what it paints over 2 s with nothing done. The empty page's typing
// hint repaints only its own small layer; a page with text, focused (the caret blinks) or not, repaints at
// most the caret.
import { describe, expect, it } from "vitest";
import type { CDPSession, Page } from "playwright-core";
import { pageEnvForFile, signedIn } from "./harness";

const env = pageEnvForFile({ get_hold_to_record: false });

interface TraceEvent { name: string; args?: { data?: { clip?: number[]; nodeName?: string } } }

/** What Chromium painted over `ms` of rest: one entry per paint, with the painted rect's area in px². */
async function paintsAtRest(page: Page, ms: number) {
  const cdp: CDPSession = await page.context().newCDPSession(page);
  const events: TraceEvent[] = [];
  cdp.on("Tracing.dataCollected", (e) => void events.push(...(e.value as unknown as TraceEvent[])));
  await cdp.send("Tracing.start", { categories: "devtools.timeline", transferMode: "ReportEvents" });
  await page.waitForTimeout(ms);
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  await done;
  await cdp.detach();
  // Each frame also walks the whole document ("#document", mostly from the cache); what counts is what
  // an element under it asked to be painted again.
  return events
    .filter((e) => e.name === "Paint" && e.args?.data?.nodeName !== "#document")
    .map((e) => {
      const c = e.args?.data?.clip ?? [];
      const xs = [c[0], c[2], c[4], c[6]];
      const ys = [c[1], c[3], c[5], c[7]];
      return { node: e.args?.data?.nodeName ?? "", area: (Math.max(...xs) - Math.min(...xs)) * (Math.max(...ys) - Math.min(...ys)) };
    });
}

describe("resting scratchpad", () => {
  it("repaints little: the typing hint its own small layer, a caret its own rect", async () => {
    const { page } = await signedIn(env, "rest@example.com");
    await page.evaluate(() => (window.location.hash = "#/scratchpad"));
    const sheet = page.getByRole("textbox", { name: "Scratchpad page" });
    await sheet.waitFor();
    await expect.poll(() => page.locator(".scratchpad-placeholder").count()).toBe(1);
    // The page's entry has played out.
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    await page.waitForTimeout(1000);
    // The top bar's clock repaints at each new minute: the traces below (about 13 s in all) start after one.
    const toNextMinute = await page.evaluate(() => 60_000 - (Date.now() % 60_000));
    if (toNextMinute < 16_000) await page.waitForTimeout(toNextMinute + 500);
    // Empty: over one whole phrase the hint types and deletes (a paint per character), each time its own box of one line only
    // (the whole sheet, thousands of pixels each way, before it had a box of its own).
    const empty = await paintsAtRest(page, 7000);
    expect(empty.filter((p) => p.node.includes("scratchpad-placeholder")).length).toBeGreaterThan(3);
    for (const p of empty) {
      expect(p.node).toContain("scratchpad-placeholder");
      expect(p.area).toBeLessThan(800 * 40);
    }
    // With text, focused (the caret blinks) and not: at most a caret's rect, and nothing at all unfocused.
    await sheet.click();
    await page.keyboard.type("Rest here");
    await page.waitForTimeout(300);
    for (const p of await paintsAtRest(page, 2000)) expect(p.area, p.node).toBeLessThan(40 * 60);
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.waitForTimeout(300);
    expect(await paintsAtRest(page, 2000)).toEqual([]);
  });
});
