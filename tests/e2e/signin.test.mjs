// A new user signs up against the stand-in backend through the real pages of the real program, lands
// in the application shell under the first-run walkthrough, and the native side holds the user and the signed-in flag; the session
// survives a restart and signing out brings the sign-in page back and empties the native side.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startApp, invoke, until, typeText, waitText, clickButton, logLines, reportOutput, standinEnv, accountEmail, logOut, fieldXPath, tutorialShown, finishTutorial } from "./harness.mjs";
import { standinForFile } from "../standin/harness.mjs";

const standin = standinForFile({ resetEachTest: false });

async function field(browser, label) {
  const el = await browser.$(fieldXPath(label));
  await el.waitForDisplayed({ timeout: 15000 });
  return el;
}

test("sign up with the mailed code, land in the shell, still signed in after a restart, sign out", async () => {
  const email = "first.user@example.com";
  const env = standinEnv(standin);
  let app = await startApp({ env });
  try {
    const { browser } = app;
    const backend = await until(() => browser.execute(() => window.__TALVENOR_BACKEND__ ?? null), 15000, "the backend address");
    assert.deepEqual(backend, { url: standin.url, anonKey: standin.anonKey });

    await waitText(browser, "Had fun last time? Here's to once more!");
    const signUp = await browser.$("a=Sign up");
    await signUp.waitForClickable({ timeout: 15000 });
    await signUp.click();
    await waitText(browser, "Early to the party, are you?");
    await (await field(browser, "Email")).setValue(email);
    await (await field(browser, "Password")).setValue("a long password 1");
    await (await field(browser, "Confirm Password")).setValue("a long password 1");
    await clickButton(browser, "Create account");
    await waitText(browser, "Check your email");

    const code = await standin.latestCode(email, "signup");
    // The first box has the focus; each digit moves it on and the sixth sends the code by itself.
    await until(() => browser.execute(() => document.activeElement?.getAttribute("aria-label") === "Digit 1"), 15000, "the first box to have the focus");
    await typeText(browser, code);

    // A new user is taken into the first-run walkthrough, signed in beneath it.
    assert.equal(await accountEmail(browser, email, 20000, { tutorial: true }), email);
    assert.equal(await tutorialShown(browser), "cinematic");

    const [user] = (await standin.control("GET", "/users")).users;
    assert.equal(user.email, email);
    // The native side holds the signed-in flag (its one line on standard output) and the user: commands
    // that name the active user as their owner are accepted, others are refused.
    await until(() => logLines(app, "[RUST] Auth Sync: true") === 1, 15000, "the signed-in flag");
    await until(async () => "ok" in (await invoke(browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user");
    assert.deepEqual(await invoke(browser, "get_hold_to_record", { ownerId: "someone-else" }), { err: "Account changed" });
    // Signed in, the front end starts the native features: the AI session authenticates with the handed-over
    // token against the stand-in and becomes ready; the token itself never reaches the log.
    await until(() => app.log().includes("[ai_ws] \u2705 connected & ready"), 20000, "the AI session to be ready");
    // The token the page handed over is the one the stand-in issued for this user.
    const session = await browser.execute(() => {
      const key = Object.keys(localStorage).find((k) => k.startsWith("sb-") && k.endsWith("-auth-token"));
      return key ? JSON.parse(localStorage.getItem(key)) : null;
    });
    assert.ok(session?.access_token, "a stored session");
    const claims = JSON.parse(Buffer.from(session.access_token.split(".")[1], "base64url").toString());
    assert.equal(app.log().includes(session.access_token), false, "the access token is never logged");
    assert.equal(claims.sub, user.id);

    // Quit, with the walkthrough's records finished; start again on the same data: still signed in, on the
    // home page.
    await until(async () => (await standin.control("GET", `/tables/user_data?user_id=eq.${user.id}`)).rows[0]?.bucket?.settings?.tutorialStep === "cinematic", 20000, "the first record in the cloud");
    const home = app.home;
    await app.stop();
    await finishTutorial(app.env, standin, user.id);
    app = await startApp({ env, home });
    assert.equal(await accountEmail(app.browser, email, 20000), email);
    assert.equal(await (await app.browser.$(".tutorial-overlay")).isExisting(), false);
    await until(() => logLines(app, "[RUST] Auth Sync: true") === 1, 15000, "the signed-in flag after the restart");
    await until(async () => "ok" in (await invoke(app.browser, "get_hold_to_record", { ownerId: user.id })), 15000, "the active user after the restart");

    // Sign out: the sign-in page again, the flag cleared, the backend asked for the global sign-out.
    await logOut(app.browser);
    await waitText(app.browser, "Had fun last time? Here's to once more!");
    // The native side no longer has an active user (which also clears its signed-in flag and token).
    await until(
      async () => (await invoke(app.browser, "get_hold_to_record", { ownerId: user.id })).err === "Account changed",
      15000,
      "the native side to forget the user",
    );
    const logout = await standin.requests({ path: "/auth/v1/logout" });
    assert.equal(logout.at(-1)?.query?.scope, "global");
  } catch (e) {
    reportOutput(app, 4000);
    throw e;
  } finally {
    await app.stop();
  }
});
