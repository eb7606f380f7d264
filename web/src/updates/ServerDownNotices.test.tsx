import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  isServerDown,
  isServerDownError,
  reportServerDown,
  resetServerStatusForTests,
  responseIndicatesServerDown,
  subscribeServerDown,
  syncServerDownFlag,
} from "../backend/serverStatus";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { FitToViewport, fitScale } from "../ui/FitToViewport";
import { NOTICE_FADE_MS, ServerDownNotices } from "./ServerDownNotices";

const BACK_NOTICE = "Talvenor is out of maintenance. Services and requests should be working now.";
let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  resetServerStatusForTests();
  bridge = installFakeBridge();
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.restoreAllMocks();
  vi.useRealTimers();
  document.body.style.overflow = "";
});

/** Lets the fade timers and animation frames of `ms` run. */
const pass = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const heading = () => screen.queryByRole("heading")?.textContent ?? null;

describe("server-down flag", () => {
  it("tells maintenance from other errors and replies", async () => {
    const errors: [unknown, boolean][] = [
      [{ message: "SERVER_DOWN" }, true],
      [{ code: "SERVER_DOWN" }, true],
      [{ hint: "server_down" }, true],
      [{ message: "P0001", details: "raised: SERVER_DOWN now" }, true],
      [{ message: "Failed to fetch" }, false],
      ["SERVER_DOWN", false],
      [null, false],
    ];
    for (const [e, want] of errors) expect(isServerDownError(e), JSON.stringify(e)).toBe(want);
    const replies: [Response, boolean][] = [
      [new Response(JSON.stringify({ code: "SERVER_DOWN" }), { status: 503 }), true],
      [new Response(JSON.stringify({ code: "OTHER" }), { status: 503 }), false],
      [new Response("not json", { status: 503 }), false],
      [new Response(JSON.stringify({ code: "SERVER_DOWN" }), { status: 500 }), false],
      [new Response("", { status: 200, headers: { "x-talvenor-server-down": "1" } }), true],
    ];
    for (const [r, want] of replies) expect(await responseIndicatesServerDown(r)).toBe(want);
  });

  it("hands every report to the native side; a change learned from the other window is not sent on", async () => {
    const seen: boolean[] = [];
    subscribeServerDown((d) => seen.push(d));
    subscribeServerDown(() => {
      throw new Error("a broken listener");
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await reportServerDown(true);
    await reportServerDown(true);
    expect(bridge.named("set_server_down_flag")).toEqual([{ down: true }, { down: true }]);
    expect(bridge.named("emit:server-down-changed")).toEqual([{ down: true }, { down: true }]);
    expect(seen).toEqual([true]);
    expect(errors).toHaveBeenCalledWith("[serverStatus] listener error:", expect.any(Error));

    await syncServerDownFlag(false, false);
    expect(isServerDown()).toBe(false);
    expect(bridge.named("set_server_down_flag").at(-1)).toEqual({ down: false });
    expect(bridge.named("emit:server-down-changed")).toHaveLength(2);
    expect(bridge.named("emit:action-notice")).toEqual([{ text: BACK_NOTICE }]);
    expect(seen).toEqual([true, false]);
  });

  it("the overlay says nothing when the backend comes back", async () => {
    removeFakeBridge();
    bridge = installFakeBridge({}, "overlay");
    await reportServerDown(true);
    await reportServerDown(false);
    expect(bridge.named("emit:action-notice")).toEqual([]);
  });
});

describe("maintenance notices", () => {
  it("follow the flag: down, back, dismissed; going down again replaces the all-clear after the fade", async () => {
    render(<ServerDownNotices />);
    expect(heading()).toBeNull();

    await act(() => reportServerDown(true));
    await pass(20);
    expect(heading()).toBe("Facing issues");
    expect(screen.getByRole("alertdialog").getAttribute("aria-describedby")).toBe("server-down-body");
    expect(document.getElementById("server-down-body")?.innerHTML).toContain("<br><br>To protect your data");
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Close overlay" })).toBeNull();
    expect(document.body.style.overflow).toBe("hidden");

    await act(() => reportServerDown(false));
    await pass(NOTICE_FADE_MS + 20);
    expect(heading()).toBe("Issues handled");
    expect(screen.getByRole("dialog").getAttribute("aria-labelledby")).toBe("server-recovered-heading");
    expect(bridge.named("emit:action-notice")).toEqual([{ text: BACK_NOTICE }]);

    // Down again: the all-clear fades out, then the down notice opens.
    await act(() => reportServerDown(true));
    await pass(NOTICE_FADE_MS - 40);
    expect(heading()).toBe("Issues handled");
    await pass(60);
    expect(heading()).toBe("Facing issues");

    await act(() => reportServerDown(false));
    await pass(NOTICE_FADE_MS + 20);
    fireEvent.keyDown(window, { key: "Escape" });
    await pass(NOTICE_FADE_MS + 20);
    expect(heading()).toBeNull();
    expect(document.body.style.overflow).toBe("");
    // The backdrop and the "×" dismiss too.
    for (const name of ["Close", "Close overlay"]) {
      await act(() => reportServerDown(true));
      await pass(20);
      await act(() => reportServerDown(false));
      await pass(NOTICE_FADE_MS + 20);
      fireEvent.click(screen.getByRole("button", { name }));
      await pass(NOTICE_FADE_MS + 20);
      expect(heading(), name).toBeNull();
    }
  }, 30_000);

  it("mounted while the backend is down shows the down notice at once, with scrolling locked", async () => {
    await reportServerDown(true);
    render(<ServerDownNotices />);
    await pass(0);
    expect(heading()).toBe("Facing issues");
    expect(document.body.style.overflow).toBe("hidden");
  });
});

describe("fitting the window", () => {
  it("scales down, never up, with 40 px to spare and at least 120 px available", () => {
    const cases: [number, number, number, number, number][] = [
      // box w, box h, window w, window h, scale
      [520, 600, 1600, 500, 0.7],
      [520, 600, 1600, 150, 0.2],
      [400, 300, 1600, 1000, 1],
      [1040, 200, 600, 1000, 0.5],
      [0, 0, 50, 50, 1],
    ];
    for (const [bw, bh, ww, wh, want] of cases) expect(fitScale(bw, bh, ww, wh)).toBeCloseTo(want, 6);
  });

  it("applies the scale to the box as measured at full size", async () => {
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(520);
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(600);
    Object.assign(window, { innerWidth: 1600, innerHeight: 500 });
    render(
      <FitToViewport>
        <p>panel</p>
      </FitToViewport>,
    );
    await pass(60);
    expect(screen.getByTestId("fit-to-viewport").style.transform).toBe("scale(0.7)");
    Object.assign(window, { innerHeight: 150 });
    await act(async () => void window.dispatchEvent(new Event("resize")));
    expect(screen.getByTestId("fit-to-viewport").style.transform).toBe("scale(0.2)");
  });
});
