// @vitest-environment node
// What a person sees and does with mouse and keyboard: every sign-in page, settings page and dialog at
// the default window size and maximised (the pictures are kept as build artifacts), wheel scrolling
// inside the stage, Escape on every drop-down and dialog, the code entry's focus and auto-advance, and
// the sidebar's names.
import { mkdirSync } from "node:fs";
import { isAbsolute, join, resolve } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { pageEnvForFile, signedIn } from "./harness";

const repoRoot = resolve(__dirname, "../../..");
const buildDir = process.env.TALVENOR_BUILD_DIR || "build";
const shots = process.env.TALVENOR_SCREENSHOT_DIR || join(isAbsolute(buildDir) ? buildDir : join(repoRoot, buildDir), "artifacts", "pages");
const SIZES = { default: { width: 864, height: 540 }, maximised: { width: 1920, height: 1050 } } as const;
type SizeName = keyof typeof SIZES;

beforeAll(() => {
  mkdirSync(shots, { recursive: true });
});
const env = pageEnvForFile({
  list_input_devices: [
    { id: "mic-1", name: "Desk Mic" },
    { id: "mic-2", name: "USB Headset" },
  ],
  get_release_info: { version: "1.4.0", notes: "Faster dictation start.\nClearer settings pages.", docLink: "https://example.com/docs" },
  tray_host_available: false,
});

async function size(page: Page, name: SizeName) {
  await page.evaluate((max) => ((window as unknown as { __replyOverrides: Record<string, unknown> }).__replyOverrides = { "plugin:window|is_maximized": max }), name === "maximised");
  await page.setViewportSize(SIZES[name]);
  await page.waitForTimeout(120);
}

/** Moves the pointer off the chrome and lets tips and the top bar's drop-down fade. */
async function rest(page: Page) {
  await page.mouse.move(640, 420);
  await page.waitForTimeout(450);
}

async function shoot(page: Page, name: string, sizes: SizeName[] = ["default", "maximised"]) {
  for (const s of sizes) {
    await size(page, s);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `${name}-${s}.png`) });
  }
  await size(page, "default");
}

const focusedLabel = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);

async function escapeCloses(page: Page, popup: Locator) {
  await popup.waitFor();
  await page.keyboard.press("Escape");
  await popup.waitFor({ state: "detached" });
}

describe("look and feel", () => {
  it("sign-in pages: two panes, labelled fields, errors in their line, the code entry's focus, paste and auto-advance", async () => {
    await env.standin.control("POST", "/users", { email: "look@example.com", password: "password1" });
    const page = await env.open();
    await size(page, "default");
    await page.getByRole("region", { name: "Showcase" }).locator("img").first().waitFor();
    // The form's text is drawn at a readable size at the default window size.
    const label = await page.getByText("Email", { exact: true }).evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.height;
    });
    expect(label).toBeGreaterThanOrEqual(11);
    await shoot(page, "01-signin");

    // An error takes its reserved line: the button does not move.
    const before = await page.getByRole("button", { name: "Sign in" }).boundingBox();
    await page.getByRole("button", { name: "Sign in" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("Please fill in all fields.");
    expect(await page.getByRole("button", { name: "Sign in" }).boundingBox()).toEqual(before);
    expect(await page.getByRole("alert").evaluate((el) => getComputedStyle(el).color)).toBe("rgb(196, 43, 43)");
    await shoot(page, "02-signin-error", ["default"]);

    await page.getByRole("link", { name: "Sign up" }).click();
    await page.getByText("Early to the party, are you?").waitFor();
    await shoot(page, "03-signup");

    await page.getByRole("link", { name: "Sign in" }).click();
    await page.getByRole("link", { name: "Forgot password?" }).click();
    await page.getByText("Reset your password").waitFor();
    await page.getByLabel("Email").fill("look@example.com");
    await shoot(page, "04-forgot-password");
    await page.getByRole("button", { name: "Send reset code" }).click();

    // The code page: the first box has the focus, typing moves on, a paste fills every box.
    await page.getByText("Check your email").waitFor();
    await expect.poll(() => focusedLabel(page)).toBe("Digit 1");
    await shoot(page, "05-code");
    await page.keyboard.type("12");
    expect(await focusedLabel(page)).toBe("Digit 3");
    // Backspace in an empty box clears the one before and moves there.
    await page.keyboard.press("Backspace");
    expect(await focusedLabel(page)).toBe("Digit 2");
    expect(await page.getByLabel("Digit 2").inputValue()).toBe("");
    const code = await env.standin.latestCode("look@example.com", "recovery");
    // A pasted code fills the six boxes and is sent at once.
    await page.evaluate((text) => {
      const data = new DataTransfer();
      data.setData("text/plain", text);
      document.activeElement?.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, `Your code: ${code}`);
    await page.getByText("Set a new password").waitFor();
    await shoot(page, "06-new-password");
    // The recovery session ends here: the next test starts signed out.
    await page.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    await page.close();
  });

  it("busy screens turn the busy spinner: the loading screen and the update screen", async () => {
    const page = await env.context.newPage();
    // The connection check's answer is held: the window shows its loading screen meanwhile.
    await page.addInitScript(() => ((window as unknown as { __holdCommands: string[] }).__holdCommands = ["network_online"]));
    await size(page, "default");
    await page.goto(env.appUrl);
    const spinnerShown = async (screen: Locator) => {
      const img = screen.locator("img.ui-busy-spinner-image");
      await img.waitFor();
      return img.evaluate(async (el: HTMLImageElement) => {
        await el.decode();
        return { drawn: el.naturalWidth > 0, size: [el.offsetWidth, el.offsetHeight], turning: el.getAnimations().some((a) => a.playState === "running") };
      });
    };
    const loading = page.getByRole("status", { name: "Loading" });
    expect(await spinnerShown(loading)).toEqual({ drawn: true, size: [20, 20], turning: true });
    await shoot(page, "50-busy-loading", ["default"]);
    await page.evaluate(() => (window as unknown as { __releaseCommand: (c: string) => void }).__releaseCommand("network_online"));
    await page.getByRole("button", { name: "Sign in" }).waitFor();

    // The update screen while an update is prepared.
    const native = (event: string, payload: unknown) =>
      page.evaluate(([e, p]) => (window as unknown as { __emitNative: (e: string, p: unknown) => void }).__emitNative(e as string, p), [event, payload] as const);
    await native("update-flow-active", { active: true });
    await native("startup-update-phase", { phase: "preparing", version: "1.5.0" });
    const update = page.locator(".update-blocking");
    await update.getByText("Preparing update to v1.5.0…").waitFor();
    expect(await spinnerShown(update)).toEqual({ drawn: true, size: [20, 20], turning: true });
    await shoot(page, "51-busy-update", ["default"]);
    await native("update-flow-active", { active: false });
    await update.waitFor({ state: "detached" });
    await page.close();
  });

  it("application pages: sidebar names, settings entry, settings scrolling, drop-downs and dialogs with Escape", async () => {
    const { page } = await signedIn(env, "looker@example.com", { prepare: (p) => size(p, "default") });

    // Every sidebar entry is named, the current one is marked, and its tip shows at once on hover.
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    for (const name of ["Home", "Dictionary", "Reminders", "Scratchpad", "Timer", "Stopwatch"]) await nav.getByRole("link", { name, exact: true }).waitFor();
    expect(await nav.getByRole("link", { name: "Home", exact: true }).getAttribute("aria-current")).toBe("page");
    await page.getByRole("link", { name: "Statistics", exact: true }).waitFor();
    await nav.getByRole("link", { name: "Dictionary", exact: true }).hover();
    await expect.poll(() => page.getByRole("tooltip").first().textContent()).toBe("Dictionary");
    await rest(page);
    await shoot(page, "10-home");

    // The settings entry is in the top bar without hovering it.
    await page.mouse.move(500, 400);
    const settingsEntry = page.getByRole("link", { name: "Settings", exact: true });
    expect(await settingsEntry.isVisible()).toBe(true);
    await settingsEntry.click();
    await page.getByRole("heading", { name: "General Settings" }).waitFor();
    await page.getByText("1.4.0").waitFor();
    // Without a tray host the switch says what closing does.
    await page.getByText(/minimizes it to the taskbar instead/).waitFor();
    await rest(page);
    await shoot(page, "20-settings-general");

    // The wheel scrolls the cards inside the stage up to the last one; the top bar stays.
    const topbar = page.locator("header.topbar");
    const barBefore = await topbar.boundingBox();
    const del = page.getByRole("button", { name: "Delete Account" });
    const inView = async () => {
      const b = await del.boundingBox();
      return b !== null && b.y >= 0 && b.y + b.height <= SIZES.default.height;
    };
    expect(await inView()).toBe(false);
    await page.mouse.move(600, 380);
    for (let i = 0; i < 12 && !(await inView()); i++) {
      await page.mouse.wheel(0, 400);
      await page.waitForTimeout(80);
    }
    expect(await inView()).toBe(true);
    expect(await topbar.boundingBox()).toEqual(barBefore);
    await shoot(page, "21-settings-general-bottom", ["default"]);
    // Tabbing to the bottom keeps the top bar in place too.
    await page.getByRole("button", { name: "Log Out", exact: true }).focus();
    expect(await topbar.boundingBox()).toEqual(barBefore);

    // Dialogs of the general page: each a panel with its title and close button; Escape closes it.
    const dialogs: [string, string, string][] = [
      ["Log Out", "Log out of Talvenor?", "30-dialog-logout"],
      ["Delete Account", "Delete your account?", "31-dialog-delete-account"],
      ["Change", "Change your password", "32-dialog-change-password"],
    ];
    for (const [button, title, shot] of dialogs) {
      await page.getByRole("button", { name: button, exact: true }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("heading", { name: title }).waitFor();
      const close = dialog.locator(".ui-dialog-close");
      expect(await close.getAttribute("aria-label")).toBe("Close");
      expect(await close.isVisible()).toBe(true);
      await page.waitForTimeout(250);
      await shoot(page, shot);
      await escapeCloses(page, dialog);
    }
    // The release notes: the bare version as the heading under the product's name, the notes in their
    // card, the close button below the panel, a dimmed backdrop over the whole window; the focus stays
    // inside and goes back to "View".
    await page.getByRole("button", { name: "View", exact: true }).focus();
    await page.keyboard.press("Enter");
    const notes = page.getByRole("dialog", { name: "1.4.0" });
    await notes.getByRole("heading", { name: "1.4.0", exact: true }).waitFor();
    await notes.getByText("Talvenor release notes").waitFor();
    const close = page.getByRole("button", { name: "Close", exact: true });
    expect(await close.isVisible()).toBe(true);
    const panel = (await notes.locator(".release-notes-panel").boundingBox())!;
    const closeBox = (await close.boundingBox())!;
    expect(closeBox.y).toBeGreaterThan(panel.y + panel.height);
    const backdrop = page.getByRole("button", { name: "Close overlay" });
    expect(await backdrop.boundingBox()).toEqual({ x: 0, y: 0, ...SIZES.default });
    expect(await backdrop.evaluate((el) => Number(getComputedStyle(el).backgroundColor.match(/[\d.]+/g)?.[3] ?? 1))).toBeGreaterThan(0.2);
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
    }
    await page.waitForTimeout(250);
    await shoot(page, "33-dialog-release-notes");
    await escapeCloses(page, notes);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("View");

    // The delete dialog offers the safe action first and the destructive one in its own style.
    await page.getByRole("button", { name: "Delete Account", exact: true }).click();
    const actions = await page.getByRole("dialog").locator(".ui-dialog-actions button").allTextContents();
    expect(actions).toEqual(["Cancel", "Yes, delete my account"]);
    await escapeCloses(page, page.getByRole("dialog"));

    // The microphone drop-down.
    await page.getByRole("button", { name: "Microphone" }).click();
    const micMenu = page.getByRole("menu", { name: "Input devices" });
    await micMenu.waitFor();
    await shoot(page, "22-dropdown-microphone", ["default"]);
    await escapeCloses(page, micMenu);
    // The menu gives the focus back to its trigger in a task after it has gone.
    await expect.poll(() => focusedLabel(page)).toBe("Microphone");

    // The hotkey recording dialog: idle, recording, holding the first key, recorded.
    await page.getByRole("region", { name: "Assistant Hotkey" }).getByRole("button", { name: "Edit" }).click();
    const hk = page.getByRole("dialog", { name: "Assistant Hotkey" });
    await hk.waitFor();
    await expect.poll(() => hk.getByTestId("hotkey-status").textContent()).toMatch(/^Click the red button/);
    await page.waitForTimeout(250);
    await shoot(page, "34-hotkey-idle");
    await hk.getByRole("button", { name: "Record hotkey" }).click();
    await expect.poll(() => hk.getByTestId("hotkey-status").textContent()).toMatch(/^Recording/);
    await shoot(page, "35-hotkey-recording", ["default"]);
    await page.keyboard.down("Control");
    await expect.poll(() => hk.getByTestId("first-key").textContent()).toBe("Ctrl");
    await shoot(page, "36-hotkey-holding", ["default"]);
    await page.keyboard.down("KeyK");
    await expect.poll(() => hk.getByTestId("second-key").textContent()).toBe("K");
    expect(await hk.getByTestId("first-key").textContent()).toBe("Ctrl");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Control");
    await shoot(page, "37-hotkey-recorded", ["default"]);
    await escapeCloses(page, hk);

    // The intelligence page and its drop-downs.
    await page.getByRole("link", { name: "Intelligence", exact: true }).click();
    await page.getByRole("heading", { name: "Intelligence Settings" }).waitFor();
    await page.getByText(/automatically substitute in values/).waitFor();
    await page.getByText(/This is an optimization setting/).waitFor();
    await rest(page);
    await shoot(page, "40-settings-intelligence");
    for (const [button, shot] of [
      ["Conversational Tone", "41-dropdown-tone"],
      ["Speech Language", "42-dropdown-language"],
      ["Processing Model", "43-dropdown-model"],
    ]) {
      await page.getByRole("button", { name: button }).click();
      const menu = page.getByRole("menu", { name: button });
      await menu.waitFor();
      await shoot(page, shot, ["default"]);
      await escapeCloses(page, menu);
    }
    await page.getByRole("button", { name: "Processing Model" }).click();
    await page.getByRole("menuitemcheckbox", { name: /Enhanced/ }).click();
    const enhanced = page.getByRole("dialog", { name: "By opting into Enhanced…" });
    await enhanced.waitFor();
    await page.waitForTimeout(250);
    await shoot(page, "44-dialog-enhanced");
    await escapeCloses(page, enhanced);
    await page.getByRole("region", { name: "Dictational Tone" }).getByRole("button", { name: "Edit" }).click();
    const tone = page.getByRole("dialog", { name: "Dictational Tone" });
    await tone.waitFor();
    await page.waitForTimeout(250);
    await shoot(page, "45-dialog-tone");
    await escapeCloses(page, tone);
    await page.close();
  }, 180_000);
});
