import { afterEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge";
import {
  listenPreUpdateFlushRequests,
  registerPreUpdateFlusher,
  runPreUpdateFlush,
  setPreUpdateCloudFlush,
  stopPreUpdateFlushRequests,
} from "./preUpdateFlush";

const removers: (() => void)[] = [];
afterEach(() => {
  stopPreUpdateFlushRequests();
  setPreUpdateCloudFlush(null);
  removers.splice(0).forEach((r) => r());
  removeFakeBridge();
  vi.restoreAllMocks();
});

describe("pre-update flush", () => {
  it("runs the flushers together, survives a failing one, pushes to the cloud, then acknowledges", async () => {
    const order: string[] = [];
    const fake = installFakeBridge({ ack_pre_update_flush: () => void order.push("ack") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    let releaseSlow!: () => void;
    const slowStarted = vi.fn();
    removers.push(
      registerPreUpdateFlusher(() => {
        slowStarted();
        return new Promise<void>((r) => (releaseSlow = () => (order.push("slow"), r())));
      }),
      registerPreUpdateFlusher(() => {
        order.push("fast");
        throw new Error("disk full");
      }),
    );
    setPreUpdateCloudFlush(async () => void order.push("cloud"));

    const done = runPreUpdateFlush();
    await Promise.resolve();
    // Both started before either finished; nothing is acknowledged while a flusher still saves.
    expect(slowStarted).toHaveBeenCalled();
    expect(order).toEqual(["fast"]);
    releaseSlow();
    await done;
    expect(order).toEqual(["fast", "slow", "cloud", "ack"]);
    expect(fake.named("ack_pre_update_flush")).toHaveLength(1);
  });

  it("a removed flusher no longer runs; a failed acknowledgement is swallowed", async () => {
    installFakeBridge({
      ack_pre_update_flush: () => {
        throw "gone";
      },
    });
    const flusher = vi.fn();
    registerPreUpdateFlusher(flusher)();
    await expect(runPreUpdateFlush()).resolves.toBeUndefined();
    expect(flusher).not.toHaveBeenCalled();
  });

  it("each request event starts one flush, listening is idempotent and stops cleanly", async () => {
    const fake = installFakeBridge();
    listenPreUpdateFlushRequests();
    listenPreUpdateFlushRequests();
    fake.fire("pre-update-flush-required", null);
    fake.fire("pre-update-flush-required", null);
    await vi.waitFor(() => expect(fake.named("ack_pre_update_flush")).toHaveLength(2));
    stopPreUpdateFlushRequests();
    fake.fire("pre-update-flush-required", null);
    await new Promise((r) => setTimeout(r, 10));
    expect(fake.named("ack_pre_update_flush")).toHaveLength(2);
  });

  it("outside the desktop program it neither listens nor acknowledges", async () => {
    const flusher = vi.fn();
    removers.push(registerPreUpdateFlusher(flusher));
    listenPreUpdateFlushRequests();
    await runPreUpdateFlush();
    expect(flusher).toHaveBeenCalledOnce();
  });
});
