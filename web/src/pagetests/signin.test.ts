// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageEnvForFile, signedIn } from "./harness";

const env = pageEnvForFile();

// The code page focuses its first box and sends the code by itself once the sixth digit is in.
async function typeCode(page: Page, code: string) {
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Digit 1");
  await page.keyboard.type(code);
}

const order = (calls: { cmd: string }[], names: string[]) => calls.map((c) => c.cmd).filter((c) => names.includes(c));

describe("sign-in pages against the stand-in", () => {
  it("sign up, code from the stand-in, verify, signed in, sign out", async () => {
    const page = await env.open();
    await page.getByRole("link", { name: "Sign up" }).click();
    await page.getByText("Early to the party, are you?").waitFor();
    await page.getByLabel("Email").fill("newbie@example.com");
    await page.getByLabel("Password", { exact: true }).fill("short");
    await page.getByLabel("Confirm Password").fill("short");
    await page.getByRole("button", { name: "Create account" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe("Password must be at least 8 characters.");
    await page.getByLabel("Password", { exact: true }).fill("long enough 1");
    await page.getByLabel("Confirm Password").fill("long enough 1");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByText("Check your email").waitFor();
    const code = await env.standin.latestCode("newbie@example.com", "signup");
    await typeCode(page, code);
    await page.getByTestId("home-dashboard").waitFor();
    // The account is shown on the general settings page.
    await page.evaluate(() => (location.hash = "#/settings/general"));
    await page.getByText("newbie@example.com").waitFor();

    const users = (await env.standin.control("GET", "/users")).users;
    const id = users[0].id;
    const calls = await env.calls(page);
    const active = calls.filter((c) => c.cmd === "update_active_user").map((c) => c.args.userId);
    expect(active).toContain(id);
    const sequence = order(calls, ["update_active_user", "update_jwt", "update_auth_status", "ai_ws_reauth", "set_hotkey_enabled", "ai_ws_connect", "refresh_voice_hotkeys"]);
    const after = sequence.slice(sequence.lastIndexOf("update_active_user"));
    expect(after.slice(0, 4)).toEqual(["update_active_user", "update_jwt", "update_auth_status", "ai_ws_reauth"]);
    expect(after).toEqual(expect.arrayContaining(["set_hotkey_enabled", "ai_ws_connect", "refresh_voice_hotkeys"]));
    const signedIn = calls.filter((c) => c.cmd === "update_auth_status").at(-1);
    expect(signedIn?.args).toEqual({ status: true });

    // Restart: a new page with the same storage is still signed in.
    const again = await env.open();
    await again.getByTestId("home-dashboard").waitFor();
    await again.close();

    await page.getByRole("button", { name: "Log out", exact: true }).click();
    await page.getByRole("button", { name: "Yes, log out" }).click();
    await page.getByText("Had fun last time? Here's to once more!").waitFor();
    const logout = await env.standin.requests({ path: "/auth/v1/logout" });
    expect(logout.at(-1).query.scope).toBe("global");
    const after2 = await env.calls(page);
    expect(after2.filter((c) => c.cmd === "update_auth_status").at(-1)?.args).toEqual({ status: false });
    expect(after2.some((c) => c.cmd === "clear_all_voice_hotkeys")).toBe(true);
    expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("sb-")))).toEqual([]);
  });

  it("a global sign-out the backend refuses signs out here and says other devices may still be signed in", async () => {
    const { page } = await signedIn(env, "leaving@example.com", { password: "password1x" });
    await env.standin.control("POST", "/script", { method: "POST", path: "/auth/v1/logout", status: 500, body: { message: "boom" } });
    await page.evaluate(() => (location.hash = "#/settings/general"));
    await page.getByRole("button", { name: "Log out", exact: true }).click();
    await page.getByRole("button", { name: "Yes, log out" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toContain("other devices may still be signed in");
    const calls = await env.calls(page);
    expect(calls.filter((c) => c.cmd === "update_auth_status").at(-1)?.args).toEqual({ status: false });
    expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("sb-")))).toEqual([]);
  });

  it("a taken address on sign-up and a wrong password on sign-in show their messages", async () => {
    await env.standin.control("POST", "/users", { email: "taken@example.com", password: "password1" });
    const page = await env.open();
    await page.getByLabel("Email").fill("taken@example.com");
    await page.getByLabel("Password").fill("wrong-one");
    await page.getByRole("button", { name: "Sign in" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe("Invalid login credentials");
    await page.getByRole("link", { name: "Sign up" }).click();
    await page.getByLabel("Email").fill("taken@example.com");
    await page.getByLabel("Password", { exact: true }).fill("password2x");
    await page.getByLabel("Confirm Password").fill("password2x");
    await page.getByRole("button", { name: "Create account" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe("An account with this email already exists. Please sign in instead.");
  });

  it("forgot password, code, new password, then signed in", async () => {
    await env.standin.control("POST", "/users", { email: "forgetful@example.com", password: "old-password" });
    const page = await env.open();
    await page.getByRole("link", { name: "Forgot password?" }).click();
    await page.getByLabel("Email").fill("nobody@example.com");
    await page.getByRole("button", { name: "Send reset code" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe("No Talvenor account exists for this email. Please check what you entered.");
    await page.getByLabel("Email").fill("forgetful@example.com");
    await page.getByRole("button", { name: "Send reset code" }).click();
    await page.getByText("Check your email").waitFor();
    await typeCode(page, await env.standin.latestCode("forgetful@example.com", "recovery"));
    await page.getByRole("heading", { name: "Set a new password" }).waitFor();
    await page.waitForTimeout(600); // the sign-in layer stays while the new password is pending
    await page.getByLabel("New Password").fill("new-password");
    await page.getByLabel("Confirm Password").fill("other-password");
    await page.getByRole("button", { name: "Update password" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe("Passwords do not match.");
    await page.getByLabel("Confirm Password").fill("new-password");
    await page.getByRole("button", { name: "Update password" }).click();
    await page.getByTestId("home-dashboard").waitFor();
    const res = await fetch(`${env.standin.url}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { apikey: env.standin.anonKey, "content-type": "application/json" },
      body: JSON.stringify({ email: "forgetful@example.com", password: "new-password" }),
    });
    expect(res.status).toBe(200);
  });

  it("server down and mandatory update replies reach the native side", async () => {
    await env.standin.control("POST", "/users", { email: "x@example.com", password: "password1" });
    const page = await env.open();
    await page.getByText("Had fun last time? Here's to once more!").waitFor();
    await env.standin.control("POST", "/faults", { mandatoryUpdate: true });
    // The native side has a newer build on offer, so the flow goes on to run it; it finds nothing to
    // install in the end, so the blocking screen goes away again.
    await page.evaluate(() => {
      (window as unknown as { __replyOverrides: Record<string, unknown> }).__replyOverrides = {
        check_for_update_silent: { status: "available", version: "1.0.1" },
        run_scheduled_update: { status: "none" },
      };
    });
    await page.getByLabel("Email").fill("x@example.com");
    await page.getByLabel("Password").fill("password1");
    await page.getByRole("button", { name: "Sign in" }).click();
    await expect.poll(async () => (await env.calls(page)).some((c) => c.cmd === "run_scheduled_update")).toBe(true);
    // The server-down switch reaches the page through its status watcher; the maintenance notice then
    // covers the form, so nothing is clicked.
    await env.standin.control("POST", "/faults", { mandatoryUpdate: false, serverDown: true });
    await expect
      .poll(async () => (await env.calls(page)).filter((c) => c.cmd === "set_server_down_flag").at(-1)?.args)
      .toEqual({ down: true });
    const versions = (await env.standin.requests({ path: "/auth/v1/token" })).map((r) => r.headers["x-talvenor-app-version"]);
    expect(versions[0]).toBe("1.0.0");
  });
});
