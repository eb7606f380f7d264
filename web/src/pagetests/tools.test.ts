// @vitest-environment node
// The main window's tool pages of a signed-in user, with the fake native bridge and the stand-in.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageEnvForFile, signedIn as signedInAs } from "./harness";

const env = pageEnvForFile({ get_hold_to_record: false });

function signedIn(email: string, metrics?: Record<string, unknown>): Promise<{ page: Page; userId: string }> {
  return signedInAs(env, email, {
    seed: async (userId) => {
      if (!metrics) return;
      const now = new Date().toISOString();
      await env.standin.control("POST", "/tables/user_data", { rows: [{ user_id: userId, bucket: { scratchpadText: "seeded", reminders: [], dictionaryEntries: [], todayPrompts: [] }, updated_at: now }] });
      await env.standin.control("POST", "/tables/user_metrics", { rows: [{ user_id: userId, metrics, updated_at: now }] });
    },
  });
}

const fire = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emitNative: (e: string, p: unknown) => void }).__emitNative(e as string, p), [event, payload] as const);
const go = (page: Page, hash: string) => page.evaluate((h) => (window.location.hash = h), hash);
const lastState = async (page: Page) => (await env.calls(page)).filter((c) => c.cmd === "save_quor_state").at(-1)?.args as { userId: string; state: Record<string, unknown[]> } | undefined;

/** Where the keyboard focus is: inside the open dialog (true), elsewhere (its label or text), or nowhere. */
const focusInDialog = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return "nowhere";
    return el.closest('[role="dialog"]') ? true : el.getAttribute("aria-label") || el.textContent?.trim() || el.tagName;
  });

/** Tab and Shift+Tab walk the open dialog only; Escape closes it and gives the focus back to `opener`. */
async function focusStaysInside(page: Page, openerName: string) {
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    expect(await focusInDialog(page), `after ${i + 1} Tab`).toBe(true);
  }
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Shift+Tab");
    expect(await focusInDialog(page), `after ${i + 1} Shift+Tab`).toBe(true);
  }
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await expect.poll(() => focusInDialog(page)).toBe(openerName);
}

/** The contrast of a button's text against its own background (WCAG ratio, 1 when they are the same). */
const labelContrast = (page: Page, name: string) =>
  page.getByRole("button", { name, exact: true }).evaluate((el) => {
    const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
    const lum = (c: string) => {
      const [r, g, b] = rgb(c).map((v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const style = getComputedStyle(el);
    const [a, b] = [lum(style.color), lum(style.backgroundColor)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });

const dayKey = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

describe("tool pages", () => {
  it("home: the greeting's key chips, a prompt as it arrives, its detail and the share button", async () => {
    const { page } = await signedIn("home@example.com");
    await page.getByText("Nothing here yet today.").waitFor();
    const chips = await page.getByTestId("greeting-small").locator("kbd").allTextContents();
    expect(chips).toEqual(["Alt", "V", "Ctrl", "Space"]);
    await fire(page, "new-prompt-entry", { id: "p-1", text: "Write a haiku", aiOutput: "Leaves fall", mode: "assistant", createdAt: Date.now() });
    await page.getByText("Write a haiku").waitFor();
    expect(await page.getByTestId("pill-prompts").textContent()).toBe("1 prompt");
    expect(await page.getByTestId("pill-words").textContent()).toBe("3 words");
    await page.getByRole("button", { name: "View transcript and output" }).click();
    const dialog = page.getByRole("dialog", { name: "Transcript" });
    await dialog.getByText("Leaves fall").waitFor();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Share my Stats" }).click();
    await page.getByRole("button", { name: "Copied! Share it with the world!" }).waitFor();
    const copy = (await env.calls(page)).filter((c) => c.cmd === "write_clipboard_text").at(-1);
    expect(copy?.args.text).toMatch(/^I saved \S+ today with Talvenor!$/);
    // The entry also reached the store's save and the metrics.
    await expect.poll(async () => ((await lastState(page))?.state.todayPrompts ?? []).length).toBe(1);
  });

  it("timers: the dialog refuses 24 hours, a timer is added, started, paused and removed by mouse and keyboard", async () => {
    const { page } = await signedIn("timer@example.com");
    await go(page, "#/timer");
    await page.getByRole("button", { name: "Add timer" }).click();
    const dialog = page.getByRole("dialog", { name: "New Timer" });
    await dialog.getByRole("button", { name: "Add" }).waitFor();
    expect(await dialog.getByRole("button", { name: "Add" }).isDisabled()).toBe(true);
    await dialog.getByLabel("h", { exact: true }).pressSequentially("24");
    expect(await dialog.getByLabel("h", { exact: true }).inputValue()).toBe("2");
    await dialog.getByLabel("h", { exact: true }).fill("");
    await dialog.getByLabel("m", { exact: true }).pressSequentially("1x");
    await dialog.getByLabel("s", { exact: true }).pressSequentially("05");
    await dialog.getByRole("button", { name: "Add" }).click();
    await dialog.waitFor({ state: "detached" });
    const card = page.getByTestId("timer-card");
    await card.getByText("1:05").waitFor();
    expect(await card.getAttribute("data-status")).toBe("paused");
    await card.getByRole("button", { name: "Start" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => card.getAttribute("data-status")).toBe("running");
    await card.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => card.getAttribute("data-status")).toBe("paused");
    await expect.poll(async () => (await env.calls(page)).filter((c) => c.cmd === "save_timers_state").length).toBeGreaterThan(0);
    await card.getByRole("button", { name: "Remove timer" }).click();
    await card.waitFor({ state: "detached" });
    // The stopwatch runs, pauses and resets.
    await go(page, "#/stopwatch");
    const reading = page.getByTestId("stopwatch-reading");
    await page.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => reading.textContent()).not.toBe("0:00.00");
    await page.getByRole("button", { name: "Pause" }).click();
    const held = await reading.textContent();
    await page.waitForTimeout(150);
    expect(await reading.textContent()).toBe(held);
    await page.getByRole("button", { name: "Reset" }).click();
    await expect.poll(() => reading.textContent()).toBe("0:00.00");
  });

  it("reminders and dictionary: add and remove through the dialogs; the store saves them", async () => {
    const { page, userId } = await signedIn("lists@example.com");
    await go(page, "#/reminders");
    await page.getByRole("button", { name: "Add Reminder" }).click();
    const dialog = page.getByRole("dialog", { name: "Add reminder" });
    expect(await dialog.getByRole("button", { name: "Save reminder" }).isDisabled()).toBe(true);
    await dialog.getByPlaceholder("Reminder for?").fill("  water the plants ");
    await dialog.getByRole("listbox", { name: "Hour" }).getByRole("option", { name: "7", exact: true }).click();
    await dialog.getByRole("listbox", { name: "Minute" }).getByRole("option", { name: "30" }).click();
    await dialog.getByRole("button", { name: "Save reminder" }).focus();
    await page.keyboard.press("Enter");
    const row = page.getByTestId("reminder-row");
    await row.getByText("Water the plants").waitFor();
    expect(await row.locator(".tool-chip").textContent()).toBe("7.30 am");
    await expect.poll(async () => (await lastState(page))?.state.reminders?.length).toBe(1);
    expect((await lastState(page))?.userId).toBe(userId);
    await row.getByRole("button", { name: "Remove reminder" }).click();
    await row.waitFor({ state: "detached" });

    await go(page, "#/dictionary");
    await page.getByText("0 registries").waitFor();
    await page.getByRole("button", { name: "Add Word" }).click();
    const words = page.getByRole("dialog", { name: "Add word to dictionary" });
    await words.getByPlaceholder("Lingo").fill("a:b");
    await words.getByPlaceholder("Definition").fill("c");
    expect(await words.getByText("3/50").count()).toBe(1);
    await words.getByRole("button", { name: "Save entry" }).click();
    await page.getByText("a → b → c").waitFor();
    await page.getByText("1 registries").waitFor();
    await expect.poll(async () => (await env.calls(page)).filter((c) => c.cmd === "update_dictionary").at(-1)?.args.hint).toBe("a → b → c");
    await page.getByRole("button", { name: "Remove registry" }).click();
    await page.getByText("0 registries").waitFor();
    await expect.poll(async () => (await lastState(page))?.state.dictionaryDeletedWords).toEqual(["a"]);
    // Escape and the backdrop close a dialog without saving.
    await page.getByRole("button", { name: "Add Word" }).click();
    await words.getByPlaceholder("Lingo").fill("never");
    await page.getByRole("button", { name: "Close overlay" }).click({ position: { x: 5, y: 5 } });
    await words.waitFor({ state: "detached" });
    expect(await page.getByText("never").count()).toBe(0);
  });

  it("statistics: a seeded user's figures, the tooltip on a hover and the week's share text", async () => {
    const today = dayKey(new Date());
    // A four-day streak is four days of activity in a row, ending today: the page re-derives the streak from them.
    const activityByDay = Object.fromEntries([0, 1, 2, 3].map((back) => [dayKey(new Date(Date.now() - back * 86_400_000)), 1]));
    const hours = new Array(24).fill(0);
    hours[9] = 600;
    const { page } = await signedIn("stats@example.com", {
      heatmap: { [today]: 600 },
      hourlyByDay: { [today]: hours },
      wordsByDay: { [today]: 1234 },
      activityByDay,
      lastActivityDate: today,
      streak: 4,
      bestStreak: 9,
      totalInteractions: 1500,
      weeklyInteractions: 20,
      interactionWeekId: "",
      featureUsage: { dictation: 3, assistant: 1, dictionary: 0 },
    });
    await page.getByTestId("pill-saved").getByText("10m saved").waitFor();
    expect(await page.getByTestId("home-streak").textContent()).toBe("4day streak");
    await go(page, "#/stats");
    await page.getByTestId("stats-page").waitFor();
    expect(await page.getByTestId("stats-best-streak").textContent()).toBe("9");
    expect(await page.getByTestId("stats-interactions").textContent()).toBe("1,500 lifetime · 20 this week");
    await page.getByText("Dictation 75% • 3").waitFor();
    const chart = page.getByRole("img", { name: "Hourly · today vs yesterday" }).first();
    const box = (await chart.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const tip = page.getByTestId("stats-tooltip");
    await tip.waitFor();
    expect(await tip.textContent()).toMatch(/Today · \d+:00 (AM|PM)Today: .*Yesterday: /);
    await page.getByRole("button", { name: "Share My Week" }).click();
    await page.getByRole("button", { name: "Copied — share your week!" }).waitFor();
    const copy = (await env.calls(page)).filter((c) => c.cmd === "write_clipboard_text").at(-1);
    // Weeks start on Sunday: of the four active days, those since Sunday count.
    const daysThisWeek = Math.min(4, new Date().getDay() + 1);
    expect(copy?.args.text).toBe(`I saved 10m this week with Talvenor by using it consistently for ${daysThisWeek} day${daysThisWeek === 1 ? "" : "s"}!`);
  });

  it("feedback: the rating and message reach the stand-in with the token and the key", async () => {
    const { page, userId } = await signedIn("feedback@example.com");
    await go(page, "#/settings/feedback");
    const submit = page.getByRole("button", { name: "Submit", exact: true });
    expect(await submit.isDisabled()).toBe(true);
    await page.getByRole("radio", { name: "Satisfied", exact: true }).click();
    await page.getByPlaceholder("Tell us more (optional)…").fill("  Love it  ");
    // While the request is on its way, the button turns the busy spinner, drawn from its image.
    await env.standin.control("POST", "/script", { method: "POST", path: "/functions/v1/submit-feedback", delayMs: 1500 });
    await submit.click();
    const spinner = page.getByRole("status", { name: "Loading" }).locator("img");
    await spinner.waitFor();
    expect(await spinner.evaluate((img: HTMLImageElement) => img.decode().then(() => [img.naturalWidth > 0, img.offsetWidth]))).toEqual([true, 20]);
    await page.getByText("Submitted!").waitFor().catch(async (e) => {
      throw new Error(`${e.message}\n${await page.locator(".feedback-page").textContent()}`);
    });
    await expect.poll(async () => (await env.standin.control("GET", "/tables/feedback")).rows.length).toBe(1);
    const [row] = (await env.standin.control("GET", "/tables/feedback")).rows;
    expect([row.user_id, row.satisfaction, row.message]).toEqual([userId, 4, "Love it"]);
    const [req] = await env.standin.requests({ path: "/functions/v1/submit-feedback" });
    expect(req.headers.authorization).toMatch(/^Bearer ey/);
    expect(req.headers.apikey).toBe(env.standin.anonKey);
    expect(req.headers["content-type"]).toBe("application/json");
    // After the hold the form is empty again; a refusal shows its text and the failed phase.
    await page.getByRole("button", { name: "Submit", exact: true }).waitFor();
    expect(await page.getByPlaceholder("Tell us more (optional)…").inputValue()).toBe("");
    // The cleared form still says that the feedback went out.
    expect(await page.getByTestId("feedback-sent").textContent()).toBe("Thank you! Your feedback was sent.");
    await env.standin.control("POST", "/script", { method: "POST", path: "/functions/v1/submit-feedback", status: 500, body: { error: "Feedback is closed" } });
    await page.getByRole("radio", { name: "Neutral" }).click();
    await page.getByRole("button", { name: "Submit", exact: true }).click();
    await page.getByText("Feedback is closed").waitFor();
    expect(await page.getByTestId("feedback-sent").textContent()).toBe("");
    await page.getByRole("button", { name: "Submission failed" }).waitFor();
    await page.getByRole("button", { name: "Submit", exact: true }).waitFor();
  });

  it("a new user's empty pages say what they are for and how to add by hand and by voice; no dangling comma in the greeting", async () => {
    const { page } = await signedIn("empty@example.com");
    // No name on the account: the greeting's comma has nothing to lead to.
    const large = page.locator(".home-greeting-large");
    expect(await large.textContent()).not.toMatch(/,\s*$/);
    const cases: [string, string, RegExp][] = [
      ["#/dictionary", "dictionary-empty", /^Names and terms .* Press Add Word, or hold AltV and say “add Talvenor to my dictionary”\.$/],
      ["#/reminders", "reminders-empty", /^A reminder pops up .* Press Add Reminder, or hold AltV and say “remind me at 5 pm to call Sam”\.$/],
      ["#/timer", "timers-empty", /^Timers count down .* Press \+ to set one, or hold AltV and say “set a timer for 10 minutes”\.$/],
    ];
    for (const [hash, id, text] of cases) {
      await go(page, hash);
      const line = page.getByTestId(id);
      await line.waitFor();
      expect(await line.textContent()).toMatch(text);
      expect(await line.locator("kbd").allTextContents()).toEqual(["Alt", "V"]);
    }
    // The first entry takes the place of the line.
    await go(page, "#/dictionary");
    await page.getByRole("button", { name: "Add Word" }).click();
    await page.getByPlaceholder("Lingo").fill("Talvenor");
    await page.getByRole("button", { name: "Save entry" }).click();
    await page.getByText("1 registries").waitFor();
    expect(await page.getByTestId("dictionary-empty").count()).toBe(0);

    // An account with a name (as a Google account brings it) is greeted by its first name.
    const named = await signedInAs(env, "named@example.com", { profile: { full_name: "Ada Lovelace" } });
    expect(await named.page.locator(".home-greeting-large").textContent()).toMatch(/, Ada$/);
  });

  it("dialogs keep the focus inside and give it back; a disabled button shows its label", async () => {
    const { page } = await signedIn("keys@example.com");
    const dialogs: [string, string, string][] = [
      ["#/dictionary", "Add Word", "Add word to dictionary"],
      ["#/timer", "Add timer", "New Timer"],
      ["#/reminders", "Add Reminder", "Add reminder"],
    ];
    for (const [hash, opener, title] of dialogs) {
      await go(page, hash);
      await page.getByRole("button", { name: opener, exact: true }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: title }).waitFor();
      await expect.poll(() => focusInDialog(page)).toBe(true);
      if (title === "New Timer") {
        // "Add" is disabled at 0:00:00 and still reads "Add".
        expect(await page.getByRole("button", { name: "Add", exact: true }).isDisabled()).toBe(true);
        expect(await labelContrast(page, "Add")).toBeGreaterThan(3);
      }
      await focusStaysInside(page, opener);
    }
  });

  it("the reminder dialog shows the chosen hour and minute in its band and states the day and time it will save", async () => {
    const { page } = await signedIn("when@example.com");
    await go(page, "#/reminders");
    await page.getByRole("button", { name: "Add Reminder" }).click();
    const dialog = page.getByRole("dialog", { name: "Add reminder" });
    const field = dialog.getByPlaceholder("Reminder for?");
    await field.waitFor();
    const band = (await dialog.locator(".time-band").boundingBox())!;
    const below = (await field.boundingBox())!;
    for (const column of ["Hour", "Minute"]) {
      const chosen = dialog.getByRole("listbox", { name: column }).locator('[aria-selected="true"]');
      await expect.poll(async () => {
        const b = (await chosen.boundingBox())!;
        return Math.abs(b.y + b.height / 2 - (band.y + band.height / 2)) < 4 && b.y > below.y + below.height;
      }, { message: `the chosen ${column.toLowerCase()} in the band` }).toBe(true);
    }
    // Untouched, the wheel says noon, the next one: today before noon, else tomorrow.
    const due = dialog.getByTestId("reminder-due");
    const beforeNoon = await page.evaluate(() => new Date().getHours() < 12);
    expect(await due.textContent()).toMatch(new RegExp(`^${beforeNoon ? "Today" : "Tomorrow"}, (Sun|Mon|Tue|Wed|Thu|Fri|Sat) \\d{1,2} [A-Z][a-z]{2} at 12\\.00 pm$`));
    // The arrow keys move the wheel: five hours up is 7 in the morning.
    await dialog.getByRole("listbox", { name: "Hour" }).getByRole("option", { name: "12", exact: true }).focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowUp");
    await expect.poll(() => due.textContent()).toMatch(/ at 7\.00 am$/);
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowDown");
    await expect.poll(() => due.textContent()).toMatch(/ at 12\.00 pm$/);
    const stated = await due.textContent();
    await field.fill("Lunch");
    await dialog.getByRole("button", { name: "Save reminder" }).click();
    const row = page.getByTestId("reminder-row");
    await row.getByText("Lunch").waitFor();
    expect(await row.locator(".tool-chip").textContent()).toBe("12.00 pm");
    // What was stored is the time the dialog stated.
    await expect.poll(async () => (await lastState(page))?.state.reminders?.length).toBe(1);
    const at = ((await lastState(page))!.state.reminders[0] as { at: number }).at;
    const shown = await page.evaluate((t) => {
      const d = new Date(t);
      return { hour: d.getHours(), minute: d.getMinutes(), ahead: t > Date.now() && t - Date.now() <= 86_400_000, today: d.toDateString() === new Date().toDateString() };
    }, at);
    expect(shown).toEqual({ hour: 12, minute: 0, ahead: true, today: stated!.startsWith("Today") });
  });
});
