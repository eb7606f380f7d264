import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { TimerProvider, useTimers, type TimersValue } from "./TimerProvider";
import { assistantTimerMs, hydrateTimers, storedForm, timerOps, stopwatchOps, type Timer } from "./timersModel";
import { TimerCard } from "./pages/TimerParts";

const NOW = 1_800_000_000_000;
const T = (over: Partial<Timer>): Timer => ({ id: "t", totalMs: 60_000, remainingMs: 60_000, startedAt: null, status: "paused", ...over });

describe("timer transitions", () => {
  it.each<[string, Timer, (l: Timer[]) => Timer[], Partial<Timer> | null]>([
    ["resume a paused timer", T({ remainingMs: 30_000 }), (l) => timerOps.resume(l, "t", NOW), { status: "running", startedAt: NOW, remainingMs: 30_000 }],
    ["resume refuses a finished one", T({ remainingMs: 0 }), (l) => timerOps.resume(l, "t", NOW), { status: "paused", remainingMs: 0 }],
    ["pause a running one keeps the time left", T({ status: "running", startedAt: NOW - 47_700, remainingMs: 60_000 }), (l) => timerOps.pause(l, "t", NOW), { status: "paused", remainingMs: 12_300, startedAt: null }],
    ["pause a ringing one resets it", T({ status: "ringing", remainingMs: 0 }), (l) => timerOps.pause(l, "t", NOW), { status: "paused", remainingMs: 60_000 }],
    ["dismiss a ringing one", T({ status: "ringing", remainingMs: 0 }), (l) => timerOps.dismiss(l, "t"), { status: "paused", remainingMs: 60_000 }],
    ["dismiss leaves a running one", T({ status: "running", startedAt: NOW }), (l) => timerOps.dismiss(l, "t"), { status: "running" }],
    ["reset from any state", T({ status: "running", startedAt: NOW - 5, remainingMs: 10 }), (l) => timerOps.reset(l, "t"), { status: "paused", remainingMs: 60_000, startedAt: null }],
    ["tick rings a timer whose time is up", T({ status: "running", startedAt: NOW - 60_000 }), (l) => timerOps.tick(l, NOW), { status: "ringing", remainingMs: 0, startedAt: null }],
    ["start-for restarts a timer of that length", T({ status: "ringing", remainingMs: 0 }), (l) => timerOps.startFor(l, 60_000, NOW), { status: "running", remainingMs: 60_000, startedAt: NOW }],
    ["remove", T({}), (l) => timerOps.remove(l, "t"), null],
  ])("%s", (_name, timer, op, want) => {
    const out = op([timer]);
    if (want === null) expect(out).toEqual([]);
    else expect(out[0]).toMatchObject(want);
  });

  it("a command naming no timer changes nothing (the same list)", () => {
    const l = [T({})];
    for (const op of [timerOps.pause(l, "x", NOW), timerOps.resume(l, "x", NOW), timerOps.reset(l, "x"), timerOps.dismiss(l, "x"), timerOps.remove(l, "x"), timerOps.tick(l, NOW)]) expect(op).toBe(l);
  });

  it("the stored form, restoring and the assistant's range", () => {
    const s = { timers: [T({ id: "a", status: "running", startedAt: NOW, remainingMs: 600_000, totalMs: 600_000 }), T({ id: "b", status: "ringing", remainingMs: 0 })], stopwatch: { elapsedMs: 5, startedAt: NOW, running: true } };
    expect(storedForm(s)).toEqual({
      timers: [T({ id: "a", status: "paused", startedAt: null, remainingMs: 600_000, totalMs: 600_000 }), T({ id: "b", status: "ringing", remainingMs: 0 })],
      stopwatch: { elapsedMs: 5, startedAt: null, running: false },
    });
    // A running timer keeps the list; a running stopwatch stays.
    expect(hydrateTimers(s, { timers: [], stopwatch: { elapsedMs: 9 } })).toBe(s);
    const idle = { timers: [T({})], stopwatch: { elapsedMs: 0, startedAt: null, running: false } };
    expect(hydrateTimers(idle, { timers: [{ id: "z", totalMs: 5, remainingMs: 5, status: "running", startedAt: 1 }], stopwatch: { elapsedMs: 3, running: true, startedAt: NOW - 10 } })).toEqual({
      timers: [T({ id: "z", totalMs: 5, remainingMs: 5 })],
      stopwatch: { elapsedMs: 3, startedAt: NOW - 10, running: true },
    });
    expect(stopwatchOps.pause(stopwatchOps.start({ elapsedMs: 60_000, startedAt: null, running: false }, NOW), NOW + 90_000).elapsedMs).toBe(150_000);
    expect([86_400, 86_401, 0, "x", 90.9].map(assistantTimerMs)).toEqual([86_400_000, null, null, null, 90_000]);
  });
});

describe("the main window's timer provider", () => {
  let bridge: FakeBridge;
  let v: TimersValue;
  function Probe() {
    v = useTimers();
    return null;
  }
  const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    bridge = installFakeBridge({ load_timers_state: () => ({ timers: [{ id: "old", totalMs: 600_000, remainingMs: 600_000, startedAt: NOW - 1, status: "running" }], stopwatch: { elapsedMs: 7, startedAt: 3, running: true } }) });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    removeFakeBridge();
  });

  it("loads in the stored form, restarts one timer for two equal requests and saves 500 ms after", async () => {
    render(<TimerProvider userId="A"><Probe /></TimerProvider>);
    await advance(0);
    expect(v.timers).toEqual([{ id: "old", totalMs: 600_000, remainingMs: 600_000, startedAt: null, status: "paused" }]);
    expect(v.stopwatch).toEqual({ elapsedMs: 7, startedAt: null, running: false });
    act(() => bridge.fire("action-set-timer", { seconds: 90 }));
    await advance(1000);
    act(() => bridge.fire("action-set-timer", { seconds: 90 }));
    act(() => bridge.fire("action-set-timer", { seconds: 86_401 }));
    act(() => bridge.fire("action-set-timer", { seconds: "x" }));
    expect(v.timers).toHaveLength(2);
    expect(v.timers[1]).toMatchObject({ totalMs: 90_000, status: "running", startedAt: NOW + 1000 });
    expect(bridge.named("save_timers_state")).toHaveLength(1);
    await advance(499);
    expect(bridge.named("save_timers_state")).toHaveLength(1);
    await advance(1);
    const saved = bridge.named("save_timers_state").at(-1)!;
    expect(saved.userId).toBe("A");
    expect((saved.state as { timers: Timer[] }).timers[1]).toMatchObject({ status: "paused", startedAt: null, remainingMs: 90_000 });
  });

  it("rings on time without animation frames and answers a request after applying the ring rule", async () => {
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    render(<TimerProvider userId="A"><Probe /></TimerProvider>);
    await advance(0);
    act(() => bridge.fire("action-set-timer", { seconds: 5 }));
    await advance(4999);
    expect(v.timers[1].status).toBe("running");
    await advance(1);
    expect(v.timers[1].status).toBe("ringing");
    expect(bridge.named("emit:timers-state-broadcast").at(-1)).toMatchObject({ timers: [{ id: "old" }, { status: "ringing", remainingMs: 0 }] });
    act(() => bridge.fire("timers-command", { action: "dismissTimerRing", id: v.timers[1].id }));
    expect(v.timers[1]).toMatchObject({ status: "paused", remainingMs: 5000 });
    act(() => bridge.fire("timers-command", { action: "bogus", id: v.timers[1].id }));
    act(() => bridge.fire("timers-state-request", {}));
    expect(bridge.named("emit:timers-state-broadcast").at(-1)).toMatchObject({ timers: [{ id: "old" }, { status: "paused" }] });
    expect(raf).not.toHaveBeenCalled();
    raf.mockRestore();
  });

  it("the overlay mirrors broadcasts, asks at 0, 350 and 1200 ms, and sends the overlay's own action names", async () => {
    removeFakeBridge();
    bridge = installFakeBridge({}, "overlay");
    render(<TimerProvider mode="overlay"><Probe /></TimerProvider>);
    await advance(1300);
    expect(bridge.named("emit:timers-state-request")).toHaveLength(3);
    act(() => bridge.fire("timers-state-broadcast", { timers: [T({ id: "r", status: "running", startedAt: NOW + 1300, remainingMs: 1000 })], stopwatch: { elapsedMs: 1, startedAt: null, running: false } }));
    act(() => bridge.fire("timers-state-broadcast", { stopwatch: undefined }));
    expect(v.timers).toEqual([]);
    expect(v.stopwatch.elapsedMs).toBe(1);
    act(() => {
      v.pauseTimer("r");
    });
    act(() => {
      v.dismissTimerRing("r");
    });
    expect(bridge.named("emit:timers-command")).toEqual([{ action: "pauseTimer", id: "r" }, { action: "dismissTimerRing", id: "r" }]);
    // A pill at 0 whose timer has not rung yet keeps asking every 250 ms.
    act(() => bridge.fire("timers-state-broadcast", { timers: [T({ id: "r", status: "running", startedAt: NOW + 1300, remainingMs: 1000 })] }));
    const asked = bridge.named("emit:timers-state-request").length;
    await advance(1000);
    await advance(500);
    expect(bridge.named("emit:timers-state-request").length).toBeGreaterThanOrEqual(asked + 2);
  });

  it("outside a provider the hook says so", () => {
    const Bad = () => {
      useTimers();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Bad />)).toThrow("useTimers must be used within TimerProvider");
  });
});

describe("a running timer's card on the timer page", () => {
  const actions = { pauseTimer: vi.fn(), resumeTimer: vi.fn(), resetTimer: vi.fn(), dismissTimerRing: vi.fn(), removeTimer: vi.fn() };
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  // Without animation frames: the card redraws itself when its time or its ring visibly changes, and
  // not in between (a ten-minute ring moves half a pixel about once a second; a ten-second one every frame).
  it.each([
    { totalMs: 600_000, ringRedrawsIn10s: [8, 12] },
    { totalMs: 10_000, ringRedrawsIn10s: [400, 700] },
  ])("keeps its time and ring current with few redraws ($totalMs ms)", async ({ totalMs, ringRedrawsIn10s }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "requestAnimationFrame"] });
    vi.setSystemTime(NOW);
    const timer: Timer = { id: "t", totalMs, remainingMs: totalMs, startedAt: NOW - 250, status: "running" };
    const { container } = render(<TimerCard timer={timer} actions={actions} />);
    const text = () => container.querySelector(".timer-time")!.textContent;
    const fill = container.querySelector(".timer-ring-fill")!;
    let ringChanges = 0;
    new MutationObserver((m) => (ringChanges += m.length)).observe(fill, { attributes: true, attributeFilter: ["stroke-dashoffset"] });
    // Time passes a frame at a time, each frame's work done before the next.
    const pass = async (ms: number) => {
      for (let t = 0; t < ms; t += 10) await act(async () => void (await vi.advanceTimersByTimeAsync(Math.min(10, ms - t))));
    };
    const first = totalMs === 600_000 ? "9:59" : "0:09";
    expect(text()).toBe(first);
    // The shown second changes right at its boundary (750 ms from now), not a second late.
    await pass(740);
    expect(text()).toBe(first);
    await pass(20);
    expect(text()).toBe(totalMs === 600_000 ? "9:58" : "0:08");
    await pass(9_240);
    expect(text()).toBe(totalMs === 600_000 ? "9:49" : "0:00");
    expect(ringChanges).toBeGreaterThanOrEqual(ringRedrawsIn10s[0]);
    expect(ringChanges).toBeLessThanOrEqual(ringRedrawsIn10s[1]);
    const circ = 2 * Math.PI * 46;
    const offset = Number(fill.getAttribute("stroke-dashoffset"));
    const expected = circ * (1 - Math.max(0, totalMs - 10_250) / totalMs);
    expect(Math.abs(offset - expected)).toBeLessThan(1);
  });
});
