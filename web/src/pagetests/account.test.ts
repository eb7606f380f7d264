// @vitest-environment node
// The account dialogs of a signed-in user, against the stand-in.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageEnvForFile, signedIn as signedInAs } from "./harness";
import { reversedSkip } from "../auth/accountRules";

const env = pageEnvForFile();

async function signedIn(email: string, password: string): Promise<Page> {
  const { page } = await signedInAs(env, email, { password });
  // The account's buttons are on the general settings page.
  await page.evaluate(() => (location.hash = "#/settings/general"));
  return page;
}

async function typeCode(page: Page, code: string) {
  await page.getByLabel("Digit 1").focus();
  await page.keyboard.type(code);
}

const alert = (page: Page) => page.getByRole("dialog").getByRole("alert").textContent();

async function tokenGrant(email: string, password: string) {
  const res = await fetch(`${env.standin.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: env.standin.anonKey, "content-type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  return res.status;
}

describe("account dialogs", () => {
  it("reversed-skip form of a password", () => {
    expect(reversedSkip("MySecretPass123")).toBe("31sPecSM");
    expect(reversedSkip("")).toBe("");
    expect(reversedSkip("ab")).toBe("b");
  });

  it("change password: code by e-mail, then the new password; Escape closes and reopening starts over", async () => {
    const page = await signedIn("changer@example.com", "old-password");
    await page.getByRole("button", { name: "Change", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Change your password").waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Change", exact: true }).click();
    await dialog.getByRole("button", { name: "Send reset code" }).click();
    await dialog.getByText("Check your inbox for the 6-digit code.").waitFor();
    expect(await dialog.getByRole("button", { name: /Resend in \d+s/ }).isDisabled()).toBe(true);
    await typeCode(page, "000000");
    await dialog.getByRole("button", { name: "Verify code" }).click();
    await expect.poll(() => alert(page)).toBeTruthy();
    await typeCode(page, await env.standin.latestCode("changer@example.com", "recovery"));
    await dialog.getByRole("button", { name: "Verify code" }).click();
    await dialog.getByText("Set a new password").waitFor();
    await dialog.getByLabel("New Password").fill("short");
    await dialog.getByLabel("Confirm Password").fill("short");
    await dialog.getByRole("button", { name: "Update password" }).click();
    expect(await alert(page)).toBe("Password must be at least 8 characters.");
    await dialog.getByLabel("New Password").fill("brand-new-password");
    await dialog.getByLabel("Confirm Password").fill("brand-new-password");
    await dialog.getByRole("button", { name: "Update password" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await tokenGrant("changer@example.com", "brand-new-password")).toBe(200);
    expect(await tokenGrant("changer@example.com", "old-password")).toBe(400);
    await page.getByRole("button", { name: "Delete Account" }).waitFor();
  });

  it("delete account: warning, conscious check, code, last check, then signed out and gone", async () => {
    const email = "leaver@example.com";
    const password = "Secret-pass-42";
    const page = await signedIn(email, password);
    await page.getByRole("button", { name: "Delete Account" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Delete your account?").waitFor();
    await dialog.getByRole("button", { name: "Yes, delete my account" }).click();
    const proceed = dialog.getByRole("button", { name: "I'm conscious of my decision" });
    await proceed.waitFor();
    // A wrong password (with a matching reversed form) is caught by the backend and empties the fields.
    await dialog.getByPlaceholder("Your account password").fill("Wrong-pass-42");
    await dialog.getByLabel(/Password \(reversed, skip every other\)/).fill(reversedSkip("Wrong-pass-42"));
    await dialog.getByLabel(/Current email/).fill(" LEAVER@example.com ");
    expect(await proceed.isEnabled()).toBe(true);
    await proceed.click();
    await expect.poll(() => alert(page)).toBe("Password field is incorrect.");
    expect(await dialog.getByPlaceholder("Your account password").inputValue()).toBe("");
    expect(await dialog.getByLabel(/Current email/).inputValue()).toBe("");
    await dialog.getByPlaceholder("Your account password").fill(password);
    await dialog.getByLabel(/Password \(reversed, skip every other\)/).fill("nope");
    expect(await proceed.isDisabled()).toBe(true);
    await dialog.getByLabel(/Password \(reversed, skip every other\)/).fill(reversedSkip(password));
    await dialog.getByLabel(/Current email/).fill(email);
    await proceed.click();
    await dialog.getByText("Verify with email").waitFor();
    await dialog.getByRole("button", { name: "Send verification code" }).click();
    await dialog.getByText("Check your inbox for the 6-digit code.").waitFor();
    await typeCode(page, await env.standin.latestCode(email, "recovery"));
    await dialog.getByRole("button", { name: "Verify code" }).click();
    await dialog.getByText("Are you sure?").waitFor();
    await dialog.getByRole("button", { name: "I'm sure, delete my account" }).click();
    await page.getByText("Had fun last time? Here's to once more!").waitFor();
    expect((await env.standin.control("GET", "/users")).users).toEqual([]);
    const calls = await env.calls(page);
    expect(calls.filter((c) => c.cmd === "update_auth_status").at(-1)?.args).toEqual({ status: false });
  });

  it("deleting with a refused reply shows the backend's error and keeps the dialog", async () => {
    const page = await signedIn("keeper@example.com", "Keeper-pass-1");
    await env.standin.control("POST", "/script", { path: "/functions/v1/delete-account", status: 500, body: { error: "Deletion is paused" } });
    await page.getByRole("button", { name: "Delete Account" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Yes, delete my account" }).click();
    await dialog.getByPlaceholder("Your account password").fill("Keeper-pass-1");
    await dialog.getByLabel(/Password \(reversed, skip every other\)/).fill(reversedSkip("Keeper-pass-1"));
    await dialog.getByLabel(/Current email/).fill("keeper@example.com");
    await dialog.getByRole("button", { name: "I'm conscious of my decision" }).click();
    await dialog.getByRole("button", { name: "Send verification code" }).click();
    await typeCode(page, await env.standin.latestCode("keeper@example.com", "recovery"));
    await dialog.getByRole("button", { name: "Verify code" }).click();
    await dialog.getByRole("button", { name: "I'm sure, delete my account" }).click();
    await expect.poll(() => alert(page)).toBe("Deletion is paused");
    expect((await env.standin.control("GET", "/users")).users).toHaveLength(1);
  });
});
