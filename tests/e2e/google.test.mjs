// Google sign-in in the real program against the stand-in's fake Google service: the page builds the
// request, the native listener on 127.0.0.1:19847 takes the browser's return, the page exchanges the
// code at the fake token endpoint and signs in to the stand-in with the ID token.
// First through the system browser (a fake browser registered as the desktop's handler for web
// addresses, which follows the authorisation page's redirect like a real one), then through the
// program's own sign-in window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, waitText, clickButton, standinEnv, reportOutput, accountEmail, tutorialShown, homeWithFakeBrowser } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

let standin;
let googleEmail = "google.user@example.com";
before(async () => {
  standin = await startStandin();
  googleEmail = (await standin.control("GET", "/google")).account.email;
});
after(async () => {
  await standin?.stop();
});

// A home folder whose desktop settings send web addresses to a fake browser: it loads the address,
// follows redirects (to the loopback listener) and notes what it visited.
const homeWithBrowser = () =>
  homeWithFakeBrowser(
    "talvenor-e2e-google-",
    `const res = await fetch(url, { redirect: "follow" }).catch((e) => ({ url: "failed: " + e.message, status: 0 }));
note("landed " + res.status + " " + res.url);
`,
  );

function googleEnv(extra = {}) {
  return standinEnv(standin, {
    TALVENOR_GOOGLE_CLIENT_ID: standin.config.google.clientId,
    TALVENOR_GOOGLE_CLIENT_SECRET: standin.config.google.clientSecret,
    TALVENOR_GOOGLE_AUTH_URL: standin.config.google.authorizeUrl,
    TALVENOR_GOOGLE_TOKEN_URL: standin.config.google.tokenUrl,
    ...extra,
  });
}

test("Google sign-up through the system browser and the loopback listener", async () => {
  const { home, visits } = homeWithBrowser();
  const app = await startApp({ env: googleEnv(), home });
  try {
    const { browser } = app;
    await waitText(browser, "Had fun last time? Here's to once more!");

    // Signing in with a Google account that has no Talvenor account yet: the page says so.
    await clickButton(browser, "Continue with Google");
    await waitText(browser, "No Talvenor account exists for this email. Please sign up first.");
    assert.match(visits(), /\/__google\/o\/oauth2\/v2\/auth\?/);
    assert.match(visits(), /landed 200 http:\/\/127\.0\.0\.1:19847\/\?code=/);
    assert.match(app.log(), /\[Talvenor\] Opened Google OAuth in system browser \(gen=1\)/);

    // Signing up with it: the account is made and the application opens.
    const signUp = await browser.$("a=Sign up");
    await signUp.waitForClickable({ timeout: 15000 });
    await signUp.click();
    await clickButton(browser, "Sign up with Google");
    // A new user: the first-run walkthrough opens over the application.
    assert.equal(await accountEmail(browser, googleEmail, 30000, { tutorial: true }), googleEmail);
    assert.equal(await tutorialShown(browser), "cinematic");
    const users = (await standin.control("GET", "/users")).users;
    assert.ok(users.some((u) => u.email === googleEmail));
    // The request the page built is Google's authorisation request with PKCE and the loopback address.
    const authUrl = new URL(visits().split("\n").filter((l) => l.includes("/__google/")).at(-1));
    assert.equal(authUrl.searchParams.get("redirect_uri"), "http://127.0.0.1:19847");
    assert.equal(authUrl.searchParams.get("code_challenge_method"), "S256");
    assert.equal(authUrl.searchParams.get("scope"), "openid email profile");

  } catch (e) {
    reportOutput(app, 4000);
    process.stderr.write(`--- the fake browser ---\n${visits()}\n`);
    throw e;
  } finally {
    await app.stop();
  }
});

test("Google sign-in in the program's own window", async () => {
  const { home, visits } = homeWithBrowser();
  // The account exists (the first test made it, or it is made here).
  const users = (await standin.control("GET", "/users")).users;
  if (!users.some((u) => u.email === googleEmail)) await standin.control("POST", "/users", { email: googleEmail, password: "a long password 1" });
  const app = await startApp({ env: googleEnv({ TALVENOR_IN_APP_SIGN_IN: "1" }), home });
  try {
    const { browser } = app;
    await waitText(browser, "Had fun last time? Here's to once more!");
    await clickButton(browser, "Continue with Google");
    // The account has not finished its first-run walkthrough (here or anywhere): it opens.
    assert.equal(await accountEmail(browser, googleEmail, 30000, { tutorial: true }), googleEmail);
    assert.match(app.log(), /\[Talvenor\] Opened Google OAuth in-app webview \(gen=1\)/);
    // The window caught the redirect itself: the system browser was never asked.
    assert.equal(visits(), "");
  } catch (e) {
    reportOutput(app, 4000);
    throw e;
  } finally {
    await app.stop();
  }
});
