// The scratchpad page in the real program against the stand-in: text typed on the page is saved for the
// user and is there again after a quit and a restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { goTo, haveDesktop, reportOutput, signIn, standinEnv, startApp, until } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

const skip = !haveDesktop && "needs the test desktop";
let standin;
before(async () => {
  standin = await startStandin();
});
after(async () => {
  await standin?.stop();
});

const readJson = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null);

test("typed scratchpad text survives a quit and a restart", { skip, timeout: 180_000 }, async () => {
  const email = "pad-e2e@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const id = (await standin.control("GET", "/users")).users.find((u) => u.email === email).id;
  const home = mkdtempSync(join(tmpdir(), "talvenor-e2e-pad-"));
  const env = standinEnv(standin);
  let app = await startApp({ env, home });
  try {
    await signIn(app.browser, { email, password });
    await (await app.browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await goTo(app.browser, "#/scratchpad");
    const sheet = await app.browser.$("[aria-label='Scratchpad page']");
    await sheet.waitForExist({ timeout: 15000 });
    await sheet.click();
    await sheet.addValue("Plan the trip");
    await until(async () => (await sheet.getText()).includes("Plan the trip"), 10000, "the typed text on the page");
    const state = join(home, "data", "Talvenor", "users", id, "quor_state.json");
    await until(() => (readJson(state)?.scratchpadText ?? "").includes("Plan the trip"), 15000, "the typed text saved");

    await app.stop();
    app = await startApp({ env, home });
    await (await app.browser.$("[data-testid=home-dashboard]")).waitForExist({ timeout: 30000 });
    await goTo(app.browser, "#/scratchpad");
    const again = await app.browser.$("[aria-label='Scratchpad page']");
    await again.waitForExist({ timeout: 15000 });
    await until(async () => (await again.getText()).includes("Plan the trip"), 15000, "the text after the restart");
  } catch (e) {
    reportOutput(app);
    throw e;
  } finally {
    await app.stop();
  }
});
