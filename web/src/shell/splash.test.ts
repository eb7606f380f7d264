import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hideSplash, revealAppShell, splashWatchdog } from "./splash";

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="boot-splash"></div><div id="root"></div>';
  document.documentElement.className = "main-window tutorial-pending";
});
afterEach(() => {
  vi.useRealTimers();
});

describe("boot splash", () => {
  it("fades out and is removed 580 ms after the fade starts", () => {
    hideSplash();
    const splash = document.getElementById("boot-splash")!;
    expect(splash.classList.contains("is-leaving")).toBe(true);
    expect(splash.dataset.leaving).toBe("1");
    vi.advanceTimersByTime(579);
    expect(document.getElementById("boot-splash")).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.getElementById("boot-splash")).toBeNull();
  });

  it("the watchdog reveals a shell that nothing revealed after 8 s, and only hides the splash during a tutorial", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const stop = splashWatchdog();
    vi.advanceTimersByTime(7999);
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(false);
    expect(warn).toHaveBeenCalledWith("[boot] splash watchdog — revealing app shell");
    stop();

    document.body.innerHTML = '<div id="boot-splash"></div>';
    document.documentElement.className = "tutorial-pending tutorial-active";
    const stop2 = splashWatchdog();
    vi.advanceTimersByTime(8000);
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(true);
    expect(document.getElementById("boot-splash")!.classList.contains("is-leaving")).toBe(true);
    stop2();
    warn.mockRestore();
  });

  it("revealing twice is harmless", () => {
    revealAppShell();
    revealAppShell();
    vi.advanceTimersByTime(600);
    expect(document.getElementById("boot-splash")).toBeNull();
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(false);
  });
});
