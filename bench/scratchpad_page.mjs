// What the scratchpad benchmarks start from: the real program signed in against the stand-in, its main window
// focused and showing the scratchpad page. Runs `body` with the page and the program's processes, stops the
// program and the stand-in after it, and ends the run.
import { findWindow, focusWindow, goTo, signedInApp } from "../tests/e2e/harness.mjs";
import { startStandin } from "../tests/standin/harness.mjs";
import { programUnderDriver } from "./proc.mjs";

export async function onScratchpad(name, body) {
  const standin = await startStandin();
  const { app, browser } = await signedInApp(standin, `${name}${Date.now()}@example.com`);
  try {
    const { all } = await programUnderDriver();
    await goTo(browser, "#/scratchpad");
    const sheet = await browser.$("[aria-label='Scratchpad page']");
    await sheet.waitForExist({ timeout: 15000 });
    const xid = await findWindow("^Talvenor$", { visible: true });
    await focusWindow(xid);
    await body({ browser, all, sheet, xid });
  } finally {
    await app.stop();
    await standin.stop();
  }
  process.exit(0);
}
