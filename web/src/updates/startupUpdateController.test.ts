import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import * as c from "./startupUpdateController";

let fake: FakeBridge;
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  c.resetStartupUpdateForTests();
});
afterEach(() => {
  c.resetStartupUpdateForTests();
  removeFakeBridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("start-up update controller", () => {
  it("starts offline without asking for an update and without a cooldown", async () => {
    fake = installFakeBridge({ network_online: () => false });
    const done = vi.fn();
    c.subscribeStartupUpdate({ onComplete: done });
    await c.ensureStartupUpdateBootstrap();
    expect(done).toHaveBeenCalledWith("skipped_offline", undefined);
    expect(fake.named("run_startup_update")).toHaveLength(0);
    // A page reloaded under the screen lock gives it back once.
    expect(fake.named("end_update_ui_lock")).toHaveLength(1);
  });

  it("never runs in the overlay", async () => {
    fake = installFakeBridge({ network_online: () => true }, "overlay");
    await c.ensureStartupUpdateBootstrap();
    expect(fake.calls).toHaveLength(0);
  });

  it("shows the screen for a phase that came before sign-in only once the app is ready", async () => {
    fake = installFakeBridge({ network_online: () => true, run_startup_update: () => new Promise(() => {}) });
    const blocking: boolean[] = [];
    c.subscribeStartupUpdate({ onBlocking: (b) => blocking.push(b) });
    void c.ensureStartupUpdateBootstrap();
    await flush();
    fake.fire("startup-update-phase", { phase: "preparing", version: "1.0.1" });
    expect(blocking).toEqual([false]);
    c.markAppReadyForUpdates();
    expect(blocking).toEqual([false, true]);
    fake.fire("startup-update-complete", { status: "error", message: "disk full" });
    expect(blocking).toEqual([false, true, false]);
    expect(fake.named("emit:action-error")).toEqual([{ text: "disk full" }]);
  });

  it("a broadcast takes the screen, a quiet spell of 400 ms sends one request, and 'none' frees the lock", async () => {
    fake = installFakeBridge({ network_online: () => true, check_for_update_silent: () => ({ status: "none" }) });
    c.markAppReadyForUpdates();
    const blocking: boolean[] = [];
    c.subscribeStartupUpdate({ onBlocking: (b) => blocking.push(b) });
    c.onAppUpdatesBroadcast();
    expect(fake.named("begin_update_ui_lock")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300);
    c.onAppUpdatesBroadcast();
    await vi.advanceTimersByTimeAsync(399);
    expect(fake.named("check_for_update_silent")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(fake.named("check_for_update_silent")).toHaveLength(1);
    expect(fake.named("end_update_ui_lock")).toHaveLength(1);
    expect(blocking).toEqual([false, true, false]);
    expect(fake.named("run_scheduled_update")).toHaveLength(0);
  });

  it("keeps the periodic and reconnect checks away for ten minutes after an outcome; a broadcast still goes", async () => {
    fake = installFakeBridge({
      network_online: () => true,
      check_for_update_silent: () => ({ status: "available", version: "1.0.1" }),
      run_scheduled_update: () => ({ status: "none" }),
    });
    c.markAppReadyForUpdates();
    await c.triggerScheduledUpdateFromServer();
    expect(fake.named("run_scheduled_update")).toHaveLength(1);
    c.runUpdateCheckOnReconnect();
    await flush();
    await c.triggerScheduledUpdateFromServer();
    expect(fake.named("check_for_update_silent")).toHaveLength(1);
    c.onAppUpdatesBroadcast();
    await vi.advanceTimersByTimeAsync(400);
    await flush();
    expect(fake.named("run_scheduled_update")).toHaveLength(2);
    vi.setSystemTime(Date.now() + c.UPDATE_COOLDOWN_MS + 1);
    c.runUpdateCheckOnReconnect();
    await flush();
    // The periodic check asks, and so does the scheduled request it starts.
    expect(fake.named("check_for_update_silent")).toHaveLength(4);
  });

  it("a 'busy' reply leaves the screen to the running flow", async () => {
    fake = installFakeBridge({
      network_online: () => true,
      check_for_update_silent: () => ({ status: "available", version: "1.0.1" }),
      run_scheduled_update: () => ({ status: "busy" }),
    });
    c.markAppReadyForUpdates();
    const blocking: boolean[] = [];
    c.subscribeStartupUpdate({ onBlocking: (b) => blocking.push(b) });
    await c.triggerScheduledUpdateFromServer();
    expect(blocking).toEqual([false, true]);
  });
});
