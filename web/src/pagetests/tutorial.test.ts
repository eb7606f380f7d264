// @vitest-environment node
// The first-run walkthrough in Chromium: the real front end with the fake native bridge against the
// stand-in backend, its durations shortened through the page's own timing record.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { pageEnvForFile, signIn, signedIn } from "./harness";

const env = pageEnvForFile({
  list_input_devices: [{ id: "mic-1", name: "Desk Mic" }],
  set_selected_input_device: "mic-1",
  get_hold_to_record: false,
});

// Short enough for a quick walk, long enough that each locked state can be seen first.
const SHORT = {
  pageExitMs: 60,
  pageEnterMs: 60,
  introToMeetMs: 60,
  meetExitMs: 40,
  introSplashMs: 10,
  introOrbitMs: 20,
  introParticlesMs: 30,
  introParticlesFadeMs: 60,
  introPhraseEnterAtMs: 40,
  introPhraseShownMs: 40,
  introSequenceAtMs: 60,
  phraseMinMs: [120, 120, 120, 120],
  connectingExtraMs: 120,
  phraseRecheckMs: 40,
  phraseExitMs: 30,
  phraseEnterMs: 30,
  phraseRestMs: 10,
  sweeetMatteMs: 100,
  toolsResetAgainMs: 50,
  cardsEnterMs: 10,
  unlockMs: 1500,
  greetingMs: 100,
  wordStaggerMs: 5,
  finaleCoveredMs: 300,
  finaleDoneMs: 600,
  flushAfterMs: 50,
};

type Call = { cmd: string; args: Record<string, unknown> };

/** Opens the app, makes this a user with nothing stored on this machine, shortens the walkthrough and signs in. */
function signInNew(email: string, cloud?: Record<string, unknown>): Promise<{ page: Page; userId: string }> {
  return signIn(env, email, {
    seed: async (userId) => {
      if (cloud) await env.standin.control("POST", "/tables/user_data", { rows: [{ user_id: userId, bucket: cloud, updated_at: new Date(cloud.updatedAt as number).toISOString() }] });
    },
    // The page's own module (the dev server serves one instance of it), changed from inside the page.
    prepare: (page) =>
      page.evaluate(`(async () => {
        window.__replyOverrides = { load_user_settings: null };
        const m = await import("/src/tutorial/timings.ts");
        Object.assign(m.tutorialTimings, ${JSON.stringify(SHORT)});
        window.__phrases = [];
        new MutationObserver(() => {
          const p = document.querySelector(".tutorial-phrase");
          const text = p ? p.firstChild && p.firstChild.textContent : null;
          if (text && window.__phrases.at(-1) !== text) window.__phrases.push(text);
        }).observe(document.body, { childList: true, subtree: true, characterData: true });
      })()`),
  });
}

const rootClasses = (page: Page) => page.evaluate(() => [...document.documentElement.classList].filter((c) => c.startsWith("tutorial-")).sort());
const step = (page: Page) => page.locator(".tutorial-overlay").getAttribute("data-step");
const saves = async (page: Page) => (await env.calls(page)).filter((c) => c.cmd === "save_user_settings").map((c) => c.args.settings as Record<string, unknown>);
const cloudSettings = async (userId: string) => (await env.standin.control("GET", `/tables/user_data?user_id=eq.${userId}`)).rows[0]?.bucket?.settings as Record<string, unknown> | undefined;
/**
 * Records, for each page of the walkthrough, whether its button was locked in the render that showed it. A
 * step's lock lasts a few seconds; on a busy machine it may be over before the test looks.
 */
const watchLocks = (page: Page) =>
  page.evaluate(() => {
    const seen: Record<string, boolean> = ((window as unknown as { __firstLocks: Record<string, boolean> }).__firstLocks = {});
    const look = () => {
      const shown = document.querySelector(".tutorial-pages");
      const step = shown?.getAttribute("data-page");
      const next = shown?.querySelector<HTMLButtonElement>(".tutorial-next");
      if (step && next && !(step in seen)) seen[step] = next.disabled;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
    look();
  });
const lockedAtFirst = (page: Page, step: string) =>
  page.evaluate((s) => (window as unknown as { __firstLocks: Record<string, boolean> }).__firstLocks[s], step);
const fenceCalls = (calls: Call[]) => calls.filter((c) => c.cmd === "set_tutorial_hotkeys_locked" || c.cmd === "init_tutorial_hotkey_slots");

/** Whether the element is what a person sees (and clicks) at its centre, not hidden under the walkthrough. */
const onTop = (el: Locator) =>
  el.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && e.contains(hit);
  });

async function recordChord(page: Page, card: string, dialogTitle: string, key: string) {
  await page.getByRole("button", { name: `Edit ${card}` }).click();
  const dialog = page.getByRole("dialog", { name: dialogTitle });
  await dialog.waitFor();
  expect(await onTop(dialog)).toBe(true);
  await dialog.getByRole("button", { name: "Record hotkey" }).click();
  await page.keyboard.down("Control");
  await page.keyboard.down(`Key${key}`);
  await expect.poll(() => dialog.getByTestId("second-key").textContent()).toBe(key);
  await page.keyboard.up(`Key${key}`);
  await page.keyboard.up("Control");
  await dialog.getByRole("button", { name: "Confirm" }).click();
  await dialog.waitFor({ state: "detached" });
}

describe("first-run walkthrough", () => {
  it("a new user walks it whole: fences per step, chords and microphone, the tools, Ivra's stream, the finale and the home page", async () => {
    const { page, userId } = await signInNew("walker@example.com");
    const overlay = page.locator(".tutorial-overlay.tutorial-overlay--staged");
    await overlay.waitFor();
    expect(await step(page)).toBe("cinematic");
    await watchLocks(page);
    // Shown: the application beneath is hidden, the splash is gone, the chords are locked.
    await expect.poll(() => rootClasses(page)).toEqual(["tutorial-active"]);
    await expect.poll(() => page.locator("#boot-splash").count()).toBe(0);
    expect(await page.locator(".app-root-wrapper").evaluate((e) => getComputedStyle(e).visibility)).toBe("hidden");
    expect(await overlay.evaluate((e) => [getComputedStyle(e).zIndex, getComputedStyle(e).backgroundColor])).toEqual(["99999", "rgb(247, 247, 247)"]);
    const early = fenceCalls(await env.calls(page));
    expect(early.length).toBeGreaterThan(0);
    expect(early.every((c) => c.cmd === "set_tutorial_hotkeys_locked" && c.args.locked === true)).toBe(true);

    // The intro runs through its phrases and hands over to the Meet card.
    const meet = page.getByRole("dialog", { name: "Meet Talvenor" });
    await meet.waitFor();
    expect(await page.evaluate(() => (window as unknown as { __phrases: string[] }).__phrases)).toEqual(["Preparing introductory walkthrough", "Launching agents", "Just one more moment", "Connecting"]);
    expect(await step(page)).toBe("meet");
    await meet.getByRole("button", { name: "Get Started →" }).click();
    await expect.poll(() => step(page)).toBe("tone");
    await page.getByText("First, let's personalize.").waitFor();
    await page.getByRole("button", { name: "Next" }).click();

    // Chords: the first-run record's chords are complete, so every slot is open and Next is free; a
    // cleared chord shuts its slot and Next until a new one is recorded.
    await expect.poll(() => step(page)).toBe("hotkeys");
    await page.getByText("How would you like to use Talvenor?").waitFor();
    const next = page.getByRole("button", { name: "Next" });
    await expect.poll(() => next.isEnabled()).toBe(true);
    const lastSlots = async () => fenceCalls(await env.calls(page)).filter((c) => c.cmd === "init_tutorial_hotkey_slots").at(-1)?.args;
    expect(await lastSlots()).toEqual({ dictation: true, assistant: true, repaste: true });
    await page.locator('[data-slot="dictation"]').getByRole("button", { name: "Clear" }).click();
    await expect.poll(() => page.getByTestId("chord-dictation").textContent()).toBe("Not set");
    await expect.poll(() => next.isDisabled()).toBe(true);
    await expect.poll(lastSlots).toEqual({ dictation: false, assistant: true, repaste: true });
    await recordChord(page, "Dictation", "Direct Dictation Hotkey", "D");
    await recordChord(page, "Assistant", "Assistant Hotkey", "E");
    await recordChord(page, "Repaste / Review", "Repaste / Review Last Interaction", "B");
    expect(await page.getByTestId("chord-dictation").textContent()).toBe("Ctrl + D");
    // The microphone menu opens above the walkthrough too.
    await overlay.getByRole("button", { name: "Microphone" }).click();
    const menu = page.getByRole("menu", { name: "Input devices" });
    await menu.waitFor();
    expect(await onTop(menu)).toBe(true);
    await menu.getByRole("menuitemcheckbox", { name: /Desk Mic/ }).click();
    await expect.poll(() => next.isEnabled()).toBe(true);
    const calls = await env.calls(page);
    expect(calls.filter((c) => c.cmd === "unlock_tutorial_hotkey_slot").map((c) => c.args.slot)).toEqual(["dictation", "assistant", "repaste"]);
    expect(await lastSlots()).toEqual({ dictation: true, assistant: true, repaste: true });
    // Past the locked steps the lock was lifted once, and nothing opened every chord in between.
    const locks = fenceCalls(calls).filter((c) => c.cmd === "set_tutorial_hotkeys_locked").map((c) => c.args.locked);
    const firstOpen = locks.indexOf(false);
    expect(firstOpen).toBeGreaterThan(0);
    expect(locks.slice(0, firstOpen).every((l) => l === true) && locks.slice(firstOpen).every((l) => l === false)).toBe(true);
    expect((await saves(page)).at(-1)).toMatchObject({ dictationHotkey: ["Ctrl", "D"], assistantHotkey: ["Ctrl", "E"], repasteHotkey: ["Ctrl", "B"], micDeviceId: "mic-1", tutorialStep: "hotkeys" });
    await next.click();

    // The tools: Next unlocks only after its wait.
    await expect.poll(() => step(page)).toBe("playground");
    await page.getByText("Explore your productivity tools").waitFor();
    const toolsNext = page.getByRole("button", { name: "Next" });
    expect(await lockedAtFirst(page, "playground")).toBe(true);
    // The scratchpad card is the scratchpad's own compact editor on the user's pad.
    const pad = overlay.getByRole("textbox", { name: "Scratchpad page" });
    await pad.click();
    await page.keyboard.type("a note from the walkthrough");
    await expect
      .poll(async () => JSON.stringify((await env.calls(page)).filter((c) => c.cmd === "save_quor_state").at(-1)?.args ?? null))
      .toContain("a note from the walkthrough");
    await expect.poll(() => toolsNext.isEnabled()).toBe(true);
    await toolsNext.click();

    // Ivra: the greeting, then the stand-in's scripted reply streamed into Ivra's bubble.
    await expect.poll(() => step(page)).toBe("ivra");
    const chat = page.getByRole("log", { name: "Chat with Ivra" });
    await chat.getByText("Alright — what's on your mind?", { exact: false }).waitFor();
    await env.standin.control("POST", "/ivra", {
      chunks: ['data: {"delta":"Happy to help — "}\n', 'data: {"del', 'ta":"what are you <b>working</b> on?"}\n', "data: [DONE]\n"],
      delayMs: 30,
    });
    const box = page.getByLabel("Message Ivra");
    await box.fill("Planning my week");
    await box.press("Enter");
    await chat.getByText("walker@example.com").waitFor();
    await expect.poll(() => chat.textContent()).toContain("Happy to help — what are you <b>working</b> on?");
    const received = (await env.standin.control("GET", "/ivra")).received;
    expect(received).toHaveLength(1);
    expect(received[0].userId).toBe(userId);
    expect(received[0].messages).toEqual([
      { role: "assistant", content: "Alright — what's on your mind? Dictate something, or just tell me what you're working on." },
      { role: "user", content: "Planning my week" },
    ]);

    // The finale lands on the home page with the walkthrough finished here and in the cloud.
    const start = page.getByRole("button", { name: "Start using Talvenor" });
    expect(await lockedAtFirst(page, "ivra")).toBe(true);
    await expect.poll(() => start.isEnabled()).toBe(true);
    await start.click();
    await overlay.waitFor({ state: "detached" });
    await page.getByTestId("home-dashboard").waitFor({ state: "visible" });
    expect(await rootClasses(page)).toEqual([]);
    expect((await saves(page)).at(-1)).toMatchObject({ tutorialCompleted: true, tutorialStep: "finale" });
    await expect.poll(() => cloudSettings(userId)).toMatchObject({ tutorialCompleted: true, tutorialStep: "finale" });
    const end = fenceCalls(await env.calls(page)).slice(-2).map((c) => [c.cmd, c.args]);
    expect(end).toEqual([
      ["set_tutorial_hotkeys_locked", { locked: false }],
      ["init_tutorial_hotkey_slots", { dictation: true, assistant: true, repaste: true }],
    ]);
    // Nothing of it stays running: no key of the replay aid is listened to any more.
    expect(await page.evaluate(() => typeof window.replayCinematicIntro)).toBe("undefined");
  });

  it("a returning user new to this machine: the cloud's finished record wins and the walkthrough never shows", async () => {
    const { page } = await signInNew("returning@example.com", {
      scratchpadText: "",
      reminders: [],
      dictionaryEntries: [],
      settings: { tutorialCompleted: true, tutorialStep: "finale", micDeviceId: "mic-1" },
      updatedAt: Date.now() - 60_000,
    });
    // Watch for any sign of the walkthrough from the start.
    await page.evaluate(() => {
      const w = window as unknown as { __sawTutorial: boolean };
      w.__sawTutorial = false;
      new MutationObserver(() => {
        if (document.querySelector(".tutorial-overlay")) w.__sawTutorial = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.getByTestId("home-dashboard").waitFor({ state: "visible" });
    // Past the shell's first check and one of its repeated ones.
    await page.waitForTimeout(2500);
    expect(await page.evaluate(() => (window as unknown as { __sawTutorial: boolean }).__sawTutorial)).toBe(false);
    expect(await rootClasses(page)).toEqual([]);
    expect(await page.locator("#boot-splash").count()).toBe(0);
    // The record on this machine took the cloud's values.
    expect((await saves(page)).at(-1)).toMatchObject({ tutorialCompleted: true });
  });

  it("a user who finished it: the shell shows at once, no walkthrough, and every chord open", async () => {
    const { page } = await signedIn(env, "done@example.com");
    expect(await page.locator(".tutorial-overlay").count()).toBe(0);
    await expect.poll(() => rootClasses(page)).toEqual([]);
    await expect.poll(() => page.locator("#boot-splash").count()).toBe(0);
    // Only lifting calls (a fresh tree for the signed-in user may lift again), never a fence.
    await expect.poll(async () => fenceCalls(await env.calls(page)).length).toBeGreaterThan(0);
    const fences = fenceCalls(await env.calls(page)).map((c) => JSON.stringify([c.cmd, c.args]));
    expect(new Set(fences)).toEqual(
      new Set([
        JSON.stringify(["set_tutorial_hotkeys_locked", { locked: false }]),
        JSON.stringify(["init_tutorial_hotkey_slots", { dictation: true, assistant: true, repaste: true }]),
      ]),
    );
  });
});
