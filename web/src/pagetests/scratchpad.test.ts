// @vitest-environment node
// The Scratchpad page in Chromium with the fake native bridge and the stand-in: typing, a voice append
// while the editor has the focus, paste, and the pushes to the voice cache.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startPageEnv, type PageEnv } from "./harness";

let env: PageEnv;
beforeAll(async () => {
  env = await startPageEnv({ get_hold_to_record: false });
}, 120_000);
afterAll(async () => {
  await env?.close();
});

async function signedIn(email: string): Promise<Page> {
  await env.standin.control("POST", "/reset");
  await env.standin.control("POST", "/users", { email, password: "password1" });
  const page = await env.open();
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill("password1");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByTestId("home-dashboard").waitFor({ timeout: 15_000 });
  return page;
}

const fire = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emitNative: (e: string, p: unknown) => void }).__emitNative(e as string, p), [event, payload] as const);

describe("scratchpad page", () => {
  it("typing, a voice append while focused, a sanitised paste and the voice-cache push", async () => {
    const page = await signedIn("pad@example.com");
    await page.evaluate(() => (window.location.hash = "#/scratchpad"));
    const sheet = page.getByRole("textbox", { name: "Scratchpad page" });
    await sheet.waitFor();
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
      .poll(async () => ((await env.calls(page)).filter((c) => c.cmd === "update_scratchpad_voice_cache").at(-1)?.args as { text?: string } | undefined)?.text ?? "", { timeout: 5000 })
      .toMatch(/Plan the trip!<b>bold<\/b>.*Buy <b>milk<\/b>/s);
  }, 60_000);
});
