import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { signIn, standinEnv, startApp, until, waitForPage } from "./harness.mjs";
import { startStandin } from "../standin/harness.mjs";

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

// The record of the coordination file, or null when there is none.
const coordination = (app) => {
  try {
    return JSON.parse(readFileSync(join(app.env.XDG_DATA_HOME, "Talvenor", "instance-coordination.json"), "utf8"));
  } catch {
    return null;
  }
};

// The inodes of the sockets a process holds besides its standard streams (which a new copy shares).
const socketInodes = (pid) => {
  const out = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    if (Number(fd) <= 2) continue;
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) out.push(m[1]);
    } catch {}
  }
  return out;
};

test("ending the process runs the exit event, which removes the coordination file while it is this process's own", async () => {
  for (const newerCopy of [false, true]) {
    const app = await startApp();
    try {
      await waitForPage(app.browser);
      const [pid] = talvenorPids(app);
      assert.ok(pid, "the program's process");
      await until(() => coordination(app)?.pid === pid, 15000, "the program's own record");
      const file = join(app.env.XDG_DATA_HOME, "Talvenor", "instance-coordination.json");
      // A newer copy published its port just before this one ends: its record stays.
      const newer = { pid: pid + 100000, flush_port: 1, token: "newer" };
      if (newerCopy) writeFileSync(file, JSON.stringify(newer));
      process.kill(pid, "SIGTERM");
      await until(() => !existsSync(`/proc/${pid}`) || cmdline(pid) === null, 10000, "the process to end");
      if (newerCopy) assert.deepEqual(coordination(app), newer);
      else assert.equal(existsSync(file), false);
    } finally {
      await app.stop();
    }
  }
});

test("a restart hands none of its sockets to the new copy, and the backend sees the old session close", async () => {
  const standin = await startStandin();
  const email = "restart-sockets@example.com";
  const password = "a long password 1";
  await standin.control("POST", "/users", { email, password });
  const app = await startApp({ env: standinEnv(standin) });
  let fresh;
  try {
    await signIn(app.browser, { email, password });
    await until(() => app.log().includes("[ai_ws] \u2705 connected & ready"), 30000, "the AI session");
    const [old] = talvenorPids(app);
    assert.ok(old);
    await until(() => coordination(app)?.pid === old, 15000, "the coordination listener");
    const oldSockets = socketInodes(old);
    const open = (await standin.control("GET", "/ai_ws/sessions")).sessions.filter((s) => !s.closed).map((s) => s.id);
    assert.ok(open.length > 0, "an open AI session");
    await app.browser
      .execute(() => {
        setTimeout(() => window.__TALVENOR__.invoke("restart_app", {}), 50);
      })
      .catch(() => {});
    fresh = await until(() => talvenorPids(app).find((p) => p !== old), 15000, "the new process");
    await until(() => !existsSync(`/proc/${old}`) || cmdline(old) === null, 15000, "the old process to end");
    // The new copy is up: its own coordination listener is published.
    await until(() => coordination(app)?.pid === fresh, 30000, "the new copy's coordination listener");
    assert.deepEqual(socketInodes(fresh).filter((i) => oldSockets.includes(i)), [], "sockets of the old process in the new one");
    await until(
      async () => (await standin.control("GET", "/ai_ws/sessions")).sessions.filter((s) => open.includes(s.id)).every((s) => s.closed),
      15000,
      "the old AI session to close",
    );
  } finally {
    if (fresh) {
      try {
        process.kill(fresh, "SIGTERM");
      } catch {}
    }
    await app.stop();
    await standin.stop();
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
