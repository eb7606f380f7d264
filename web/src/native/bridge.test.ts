import { afterEach, describe, expect, it, vi } from "vitest";
import { currentWindowLabel, emit, invoke, isOverlayWindow, listen } from "./bridge";

afterEach(() => {
  delete window.__TALVENOR__;
});

describe("native bridge", () => {
  it("outside the desktop program rejects commands and reports the main window", async () => {
    await expect(invoke("get_app_version")).rejects.toBe("the native bridge is not available");
    expect(currentWindowLabel()).toBe("main");
    expect(isOverlayWindow()).toBe(false);
    expect(listen("x", () => {})).toBeTypeOf("function");
    await expect(emit("x")).resolves.toBeUndefined();
  });

  it("passes commands, events and the window label through to the native side", async () => {
    const calls: unknown[] = [];
    const stop = vi.fn();
    window.__TALVENOR__ = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        if (cmd === "bad") throw "invalid args `x` for command `bad`: missing";
        return "1.0.0";
      },
      listen: () => stop,
      emit: async () => null,
      emitTo: async () => null,
      windowLabel: "overlay",
    };
    await expect(invoke("get_app_version")).resolves.toBe("1.0.0");
    await expect(invoke("bad", { y: 1 })).rejects.toBe("invalid args `x` for command `bad`: missing");
    expect(calls).toEqual([["get_app_version", {}], ["bad", { y: 1 }]]);
    expect(isOverlayWindow()).toBe(true);
    listen("processing-start", () => {})();
    expect(stop).toHaveBeenCalledOnce();
  });
});
