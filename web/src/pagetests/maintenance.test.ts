// @vitest-environment node
// The stand-in's maintenance switch as the main window shows it, in a real browser: "Facing issues" from
// the first status check, the native side told of every result, and "Issues handled" once the backend's
// release row says it is back (its realtime update, without waiting for the minute's poll).
import { describe, expect, it } from "vitest";
import { pageEnvForFile } from "./harness";

const env = pageEnvForFile();

const BACK_NOTICE = "Talvenor is out of maintenance. Services and requests should be working now.";

describe("maintenance notices against the stand-in", () => {
  it("a page started during maintenance shows Facing issues from its first status check", async () => {
    await env.standin.control("POST", "/faults", { serverDown: true });
    const page = await env.open();
    await page.getByRole("heading", { name: "Facing issues" }).waitFor();
    expect(await page.getByRole("alertdialog").getAttribute("aria-describedby")).toBe("server-down-body");
    expect(await page.getByRole("button", { name: "Close" }).count()).toBe(0);
    const calls = await env.calls(page);
    expect(calls.filter((c) => c.cmd === "set_server_down_flag").map((c) => c.args.down)).toContain(true);
    expect(calls.some((c) => c.cmd === "emit:server-down-changed" && c.args.down === true)).toBe(true);
    await env.standin.control("POST", "/faults", { serverDown: false });
    await page.close();
  });

  it("maintenance switched on and off while the page runs: Facing issues, then Issues handled", async () => {
    const page = await env.open();
    await page.getByLabel("Email").waitFor();
    // The page follows the release row over realtime (the poll is a minute away).
    await expect
      .poll(async () => (await env.standin.control("GET", "/requests")).requests.some((r: { kind: string; topic?: string; event?: string }) =>
        r.kind === "ws" && r.topic === "realtime:server-status-maintenance" && r.event === "phx_join"))
      .toBe(true);
    await page.waitForTimeout(500);
    await env.standin.control("POST", "/faults", { serverDown: true });
    const down = page.getByRole("heading", { name: "Facing issues" });
    await down.waitFor();
    await env.standin.control("POST", "/faults", { serverDown: false });
    await page.getByRole("heading", { name: "Issues handled" }).waitFor();
    expect(await down.count()).toBe(0);
    const calls = await env.calls(page);
    expect(calls.filter((c) => c.cmd === "set_server_down_flag").map((c) => c.args.down)).toEqual(expect.arrayContaining([true, false]));
    expect(calls.filter((c) => c.cmd === "emit:action-notice")).toEqual([{ cmd: "emit:action-notice", args: { text: BACK_NOTICE } }]);
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await page.getByRole("heading", { name: "Issues handled" }).waitFor({ state: "detached" });
    await page.close();
  });

  it("a status answered as text is not maintenance", async () => {
    await env.standin.control("POST", "/script", {
      path: "/rest/v1/rpc/get_server_status",
      status: 200,
      body: JSON.stringify({ server_down: "true" }),
      headers: { "content-type": "application/json" },
      times: null,
    });
    const page = await env.open();
    await page.getByLabel("Email").waitFor();
    await expect
      .poll(async () => (await env.calls(page)).filter((c) => c.cmd === "set_server_down_flag").map((c) => c.args.down))
      .toEqual([false]);
    expect(await page.getByRole("heading", { name: "Facing issues" }).count()).toBe(0);
    await env.standin.control("DELETE", "/script");
    await page.close();
  });
});
