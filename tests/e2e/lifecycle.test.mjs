import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, until, waitForPage } from "./harness.mjs";

// The program's processes started on `app`'s data folder: other copies on the machine (other test
// desktops) are never counted, nor signalled.
function talvenorPids(app) {
  let out = "";
  try {
    out = execFileSync("pgrep", ["-x", "talvenor"], { encoding: "utf8" });
  } catch {}
  const mine = `XDG_DATA_HOME=${app.env.XDG_DATA_HOME}`;
  return out
    .split("\n")
    .filter(Boolean)
    .map(Number)
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(mine);
      } catch {
        return false;
      }
    });
}
const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
  } catch {
    return null;
  }
};

test("ending the process runs the exit event, which removes the coordination file", async () => {
  const app = await startApp();
  try {
    await waitForPage(app.browser);
    const dir = join(app.env.XDG_DATA_HOME, "Talvenor");
    mkdirSync(dir, { recursive: true });
    const file = join(dir, "instance-coordination.json");
    writeFileSync(file, JSON.stringify({ pid: 1, flush_port: 1 }));
    const [pid] = talvenorPids(app);
    assert.ok(pid, "the program's process");
    process.kill(pid, "SIGTERM");
    await until(() => !existsSync(`/proc/${pid}`) || cmdline(pid) === null, 10000, "the process to end");
    assert.equal(existsSync(file), false);
  } finally {
    await app.stop();
  }
});

test("restart_app starts the program again with the same arguments", async () => {
  const app = await startApp({ args: ["--e2e-restart-marker"] });
  let fresh;
  try {
    await waitForPage(app.browser);
    const [old] = talvenorPids(app);
    assert.ok(old);
    const args = cmdline(old);
    // restart_app never answers: fire it without waiting for a reply.
    // The session may lose its browser while the call returns; that is expected here.
    await app.browser
      .execute(() => {
        setTimeout(() => window.__TALVENOR__.invoke("restart_app", {}), 50);
      })
      .catch(() => {});
    fresh = await until(
      () => talvenorPids(app).find((p) => p !== old && cmdline(p)?.includes("--e2e-restart-marker")),
      15000,
      "the new process",
    );
    assert.deepEqual(cmdline(fresh).slice(1), args.slice(1));
    await until(() => !existsSync(`/proc/${old}`) || cmdline(old) === null, 10000, "the old process to end");
  } finally {
    if (fresh) {
      try {
        process.kill(fresh, "SIGTERM");
      } catch {}
    }
    await app.stop();
  }
});
