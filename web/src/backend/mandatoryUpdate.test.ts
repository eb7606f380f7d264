import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import * as controller from "../updates/startupUpdateController";
import { listenForMandatoryUpdateRequests, markAppReadyForUpdates, resetServerStatusForTests } from "./serverStatus";

let fake: FakeBridge;
const costly = () => fake.calls.map((c) => c.cmd).filter((c) => ["ack_pre_update_flush", "check_for_update_silent", "run_scheduled_update"].includes(c));

// The main window as it runs: its start-up update check ended with `startupStatus` (an outcome starts the
// ten-minute cooldown), the sign-in state known.
async function runningApp(windowLabel = "main", startupStatus = "none") {
  fake = installFakeBridge(
    {
      network_online: () => true,
      run_startup_update: () => {
        fake.fire("startup-update-complete", { status: startupStatus });
        return { status: startupStatus };
      },
      check_for_update_silent: () => ({ status: "available", version: "1.0.1" }),
      run_scheduled_update: () => new Promise(() => {}),
    },
    windowLabel,
  );
  await controller.ensureStartupUpdateBootstrap();
  markAppReadyForUpdates();
  listenForMandatoryUpdateRequests();
  fake.calls.length = 0;
}

beforeEach(() => {
  vi.useFakeTimers();
  controller.resetStartupUpdateForTests();
  resetServerStatusForTests();
});
afterEach(() => {
  resetServerStatusForTests();
  controller.resetStartupUpdateForTests();
  removeFakeBridge();
  vi.useRealTimers();
});

describe("the native side's mandatory-update-required", () => {
  it("flushes and runs the scheduled update in the main window; the overlay only flushes", async () => {
    await runningApp("main", "skipped_offline");
    // The outcome at start-up is more than ten minutes old.
    await vi.advanceTimersByTimeAsync(controller.UPDATE_COOLDOWN_MS);
    fake.fire("mandatory-update-required", null);
    await vi.advanceTimersByTimeAsync(10);
    expect(costly()).toEqual(["ack_pre_update_flush", "check_for_update_silent", "run_scheduled_update"]);
    // Another refusal while the update runs changes nothing.
    fake.fire("mandatory-update-required", null);
    await vi.advanceTimersByTimeAsync(1000);
    expect(costly()).toHaveLength(3);

    resetServerStatusForTests();
    controller.resetStartupUpdateForTests();
    fake = installFakeBridge({ network_online: () => true }, "overlay");
    listenForMandatoryUpdateRequests();
    fake.fire("mandatory-update-required", null);
    await vi.advanceTimersByTimeAsync(10);
    expect(costly()).toEqual(["ack_pre_update_flush"]);
    await vi.advanceTimersByTimeAsync(controller.UPDATE_COOLDOWN_MS);
    expect(costly()).toEqual(["ack_pre_update_flush"]);
  });

  it("a refusal within the cooldown after the start-up check waits for its end, then runs once", async () => {
    await runningApp();
    await vi.advanceTimersByTimeAsync(60_000);
    fake.fire("mandatory-update-required", null);
    await vi.advanceTimersByTimeAsync(10);
    expect(costly()).toEqual(["ack_pre_update_flush"]);
    // More refusals meanwhile neither flush again nor ask before the cooldown is over.
    fake.fire("mandatory-update-required", null);
    await vi.advanceTimersByTimeAsync(controller.UPDATE_COOLDOWN_MS - 60_000 - 110);
    fake.fire("mandatory-update-required", null);
    await vi.advanceTimersByTimeAsync(50);
    expect(costly()).toEqual(["ack_pre_update_flush"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(costly()).toEqual(["ack_pre_update_flush", "ack_pre_update_flush", "check_for_update_silent", "run_scheduled_update"]);
    await vi.advanceTimersByTimeAsync(controller.UPDATE_COOLDOWN_MS);
    expect(costly()).toHaveLength(4);
  });
});
