// @vitest-environment node
// The application chrome of a signed-in user in a real browser: sidebar navigation, the top bar's
// settings drop-down, the scaled stage, F11 and the edit menu.
import { describe, expect, it } from "vitest";
import { pageEnvForFile, signedIn } from "./harness";

const env = pageEnvForFile({ "plugin:window|is_maximized": true, "plugin:window|is_fullscreen": false });

describe("application chrome", () => {
  it("sidebar and top bar move between the pages; the stage scales to the window", async () => {
    const { page } = await signedIn(env, "chrome@example.com", { prepare: (p) => p.setViewportSize({ width: 1000, height: 800 }) });

    // The stage: 1000 × 800 draws a 1180 × 944 canvas at 1000/1180.
    const vars = await page.evaluate(() => {
      const s = document.documentElement.style;
      return [s.getPropertyValue("--stage-scale"), s.getPropertyValue("--stage-design-w"), s.getPropertyValue("--stage-design-h")];
    });
    expect(Number(vars[0])).toBeCloseTo(1000 / 1180, 4);
    expect(vars.slice(1)).toEqual(["1180px", "944px"]);
    // The window reports itself maximized: the expanded layout flag is set.
    await page.waitForFunction(() => document.documentElement.classList.contains("stage-expanded-layout"));

    const nav = page.getByRole("navigation", { name: "Main navigation" });
    for (const [name, path, title] of [
      ["Dictionary", "/dictionary", "Dictionary"],
      ["Reminders", "/reminders", "Reminders"],
      ["Stopwatch", "/stopwatch", "Stopwatch"],
      ["Home", "/", "Home"],
    ]) {
      await nav.getByRole("link", { name, exact: true }).click();
      await page.getByRole("heading", { name: title, exact: true }).waitFor();
      expect(new URL(page.url()).hash).toBe(`#${path}`);
    }
    await page.getByRole("link", { name: "Statistics" }).click();
    await page.getByRole("link", { name: "Statistics (active)" }).waitFor();
    expect(await page.getByText("Nothing up next").isVisible()).toBe(true);

    // Hovering the top bar opens the settings links.
    await page.locator("header.topbar").hover();
    await page.getByRole("link", { name: "General settings" }).click();
    await page.getByRole("heading", { name: "General Settings" }).waitFor();
    expect(new URL(page.url()).hash).toBe("#/settings/general");

    // F11 never leaves the page in full screen and asks the native side for the windowed chrome.
    await page.keyboard.press("F11");
    await page.waitForFunction(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.some((c) => c.cmd === "ensure_windowed_chrome"));
    expect(await page.evaluate(() => document.fullscreenElement === null)).toBe(true);

    // The edit menu: editing items in a text field with a selection; nothing outside a field.
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.setAttribute("aria-label", "Scratch field");
      input.style.cssText = "position:fixed;left:20px;top:200px;z-index:5";
      document.body.append(input);
    });
    const field = page.getByLabel("Scratch field");
    await field.fill("some words");
    await field.selectText();
    await field.click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Edit" });
    await menu.waitFor();
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(expect.arrayContaining(["Cut", "Copy", "Select all"]));
    await page.waitForTimeout(60);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await page.getByRole("heading", { name: "General Settings" }).click({ button: "right" });
    await page.waitForTimeout(100);
    expect(await page.getByRole("menu").count()).toBe(0);
  });
});
