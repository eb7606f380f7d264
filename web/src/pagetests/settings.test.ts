// @vitest-environment node
// The settings pages of a signed-in user, with the fake native bridge and the stand-in backend.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageEnvForFile, signedIn as signedInAs } from "./harness";

const env = pageEnvForFile({
  list_input_devices: [
    { id: "mic-1", name: "Desk Mic" },
    { id: "mic-2", name: "Headset" },
  ],
  set_hold_to_record: false,
  set_selected_input_device: "mic-2",
  get_hold_to_record: false,
  get_launch_on_startup: true,
  get_release_info: { version: "1.2.3", notes: "Notes", docLink: "" },
});

async function signedIn(email: string, cloudBucket?: Record<string, unknown>): Promise<Page> {
  const seed = async (id: string) => {
    if (cloudBucket) await env.standin.control("POST", "/tables/user_data", { rows: [{ user_id: id, bucket: cloudBucket, updated_at: new Date(cloudBucket.updatedAt as number).toISOString() }] });
  };
  return (await signedInAs(env, email, { seed })).page;
}

const lastSave = async (page: Page) => (await env.calls(page)).filter((c) => c.cmd === "save_user_settings").at(-1)?.args.settings as Record<string, unknown> | undefined;

describe("settings pages", () => {
  it("a user new to this machine changes tap-or-hold, the microphone, a chord and a tone; saved and synced to the cloud", async () => {
    // The cloud already holds the user's notes, so the session is hydrated and changes are pushed.
    const page = await signedIn("settings@example.com", { scratchpadText: "from another device", reminders: [], dictionaryEntries: [], updatedAt: Date.now() - 60_000 });
    await page.evaluate(() => (window.location.hash = "#/settings/general"));
    await page.getByRole("heading", { name: "General Settings" }).waitFor();
    await page.getByText("1.2.3").waitFor();

    await page.getByRole("switch", { name: "Hold to Record" }).click();
    await expect.poll(async () => (await lastSave(page))?.holdToRecord).toBe(false);

    await page.getByRole("button", { name: "Microphone" }).click();
    await page.getByRole("menuitemcheckbox", { name: "Headset" }).click();
    await expect.poll(async () => (await lastSave(page))?.micDeviceId).toBe("mic-2");

    const dictation = page.getByRole("region", { name: "Dictation Hotkey" });
    // What the dialog does starts here (a finished walkthrough has already made its own calls).
    const before = (await env.calls(page)).length;
    await dictation.getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog", { name: "Direct Dictation Hotkey" });
    await dialog.getByRole("button", { name: "Record hotkey" }).click();
    await page.keyboard.down("Shift");
    await page.keyboard.down("KeyD");
    await expect.poll(() => dialog.getByTestId("second-key").textContent()).toBe("D");
    await page.keyboard.up("KeyD");
    await page.keyboard.up("Shift");
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(async () => (await lastSave(page))?.dictationHotkey).toEqual(["Shift", "D"]);
    expect(await dictation.textContent()).toContain("Directly use Dictation mode. Shift + D");
    const calls = (await env.calls(page)).slice(before);
    expect(calls.filter((c) => c.cmd === "set_hotkey_capture_mode").map((c) => c.args.active)).toEqual([true, false]);
    expect(calls.find((c) => c.cmd === "set_dictation_hotkey" && c.args.firstKey === "Shift")?.args).toEqual({ firstKey: "Shift", secondKey: "D" });

    await page.getByRole("link", { name: "Intelligence" }).click();
    await page.getByRole("heading", { name: "Intelligence Settings" }).waitFor();
    await page.getByRole("button", { name: "Conversational Tone" }).click();
    await page.getByRole("menuitemcheckbox", { name: /Casual/ }).click();
    await expect.poll(async () => (await lastSave(page))?.conversationalTone).toBe("Casual");

    // A settings change is pushed at once: the stand-in's user_data holds the synced settings.
    const users = (await env.standin.control("GET", "/users")).users;
    await expect
      .poll(async () => (await env.standin.control("GET", `/tables/user_data?user_id=eq.${users[0].id}`)).rows[0]?.bucket?.settings?.conversationalTone)
      .toBe("Casual");
    const row = (await env.standin.control("GET", `/tables/user_data?user_id=eq.${users[0].id}`)).rows[0];
    expect(row.bucket.scratchpadText).toBe("from another device");
    expect(row.bucket.settings).toMatchObject({ holdToRecord: false, micDeviceId: "mic-2", dictationHotkey: ["Shift", "D"] });
  });

  it("choosing Enhanced asks first; the language list shows the stored language", async () => {
    const page = await signedIn("enhanced@example.com");
    await page.evaluate(() => (window.location.hash = "#/settings/intelligence"));
    await page.getByRole("heading", { name: "Intelligence Settings" }).waitFor();
    await page.getByRole("button", { name: "Processing Model" }).click();
    await page.getByRole("menuitemcheckbox", { name: /Enhanced/ }).click();
    await page.getByRole("heading", { name: "By opting into Enhanced…" }).waitFor();
    await page.getByRole("button", { name: "Continue with Enhanced" }).click();
    await expect.poll(async () => (await lastSave(page))?.processor).toBe("Enhanced");
    await page.getByRole("button", { name: "Speech Language" }).click();
    await page.getByRole("menuitemcheckbox", { name: "Português" }).click();
    await expect.poll(async () => (await lastSave(page))?.speechLanguage).toBe("pt");
    expect(await page.getByRole("button", { name: "Speech Language" }).textContent()).toContain("Português");
  });
});
