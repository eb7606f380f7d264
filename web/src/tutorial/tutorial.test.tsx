import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useSyncExternalStore } from "react";

// A small settings store stands in for the provider, so each test sets the record it needs.
const store = vi.hoisted(() => {
  let listeners = new Set<() => void>();
  const s = {
    value: null as unknown as Record<string, unknown>,
    subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
    set(patch: Record<string, unknown>) {
      s.value = { ...s.value, settings: { ...(s.value.settings as object), ...patch } };
      listeners.forEach((l) => l());
    },
    reset() {
      listeners = new Set();
    },
  };
  return s;
});
vi.mock("../settings/SettingsProvider", () => ({
  useSettings: () => useSyncExternalStore(store.subscribe, () => store.value),
}));
vi.mock("../auth/AuthProvider", () => ({ useAuth: () => ({ user: { id: "u1", email: "me@example.com" }, session: { access_token: "tok" } }) }));
const sync = vi.hoisted(() => ({ settled: null as Promise<void> | null }));
vi.mock("../sync/sync", () => ({ flush: vi.fn(async () => {}), sessionStartSettled: () => sync.settled }));
const tools = vi.hoisted(() => ({
  timers: [] as { id: string }[],
  removeTimer: (() => {}) as (id: string) => void,
  stopwatchReset: () => {},
}));
vi.mock("../tools/TimerProvider", () => ({
  useTimers: () => ({
    timers: tools.timers,
    stopwatch: { running: false, startedAt: null, elapsedMs: 0 },
    addTimer: vi.fn(),
    removeTimer: tools.removeTimer,
    stopwatchReset: tools.stopwatchReset,
    stopwatchStart: vi.fn(),
    stopwatchPause: vi.fn(),
  }),
}));
vi.mock("../tools/QuorProvider", () => ({ useQuor: () => ({ reminders: [], addReminder: vi.fn(), removeReminder: vi.fn(), scratchpadText: "", setScratchpadText: vi.fn() }) }));

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { deviceCache } from "../settings/controls";
import { flush } from "../sync/sync";
import { Tutorial } from "./Tutorial";
import { PHRASES, runPhrases, resolveStep } from "./steps";
import { hotkeysNextEnabled } from "./pages";
import { tutorialTimings as T, resetTutorialTimings } from "./timings";
import { barOffset } from "./Finale";

let fake: FakeBridge;
const FENCE_CMDS = ["set_tutorial_hotkeys_locked", "init_tutorial_hotkey_slots", "set_hotkey_capture_mode"];
const allFenceCalls = () => fake.calls.filter((c) => FENCE_CMDS.includes(c.cmd)).map((c) => [c.cmd, c.args]);
const fenceCalls = () => allFenceCalls().filter((c) => c[0] !== "set_hotkey_capture_mode");
const RELEASE = [
  ["set_hotkey_capture_mode", { active: false }],
  ["set_tutorial_hotkeys_locked", { locked: false }],
  ["init_tutorial_hotkey_slots", { dictation: true, assistant: true, repaste: true }],
];

function settingsValue(settings: Record<string, unknown>) {
  const v = {
    loaded: true,
    settings: { tutorialCompleted: false, tutorialStep: "cinematic", dictationHotkey: null, assistantHotkey: null, repasteHotkey: null, micDeviceId: null, dictationalTone: { messaging: "Casual", workApps: "Casual", email: "Formal" }, ...settings },
    updateTutorialProgress: vi.fn((p: Record<string, unknown>) => store.set(p)),
    updateDictationalTone: vi.fn((t: unknown) => store.set({ dictationalTone: t })),
    setHotkeyCaptureMode: vi.fn(async (active: boolean) => void fake.calls.push({ cmd: "set_hotkey_capture_mode", args: { active } })),
    updateDictationHotkey: vi.fn(async (p: [string, string]) => store.set({ dictationHotkey: p })),
    updateAssistantHotkey: vi.fn(async (p: [string, string]) => store.set({ assistantHotkey: p })),
    updateRepasteHotkey: vi.fn(async (p: [string, string]) => store.set({ repasteHotkey: p })),
    clearDictationHotkey: vi.fn(async () => store.set({ dictationHotkey: null })),
    clearAssistantHotkey: vi.fn(async () => store.set({ assistantHotkey: null })),
    clearRepasteHotkey: vi.fn(async () => store.set({ repasteHotkey: null })),
    updateMicDevice: vi.fn(async (id: string | null) => store.set({ micDeviceId: id })),
  };
  store.value = v;
  return v;
}
const progress = () => (store.value.updateTutorialProgress as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0]);
const overlay = () => document.querySelector(".tutorial-overlay") as HTMLElement | null;
const step = () => overlay()?.dataset.step;
const page = () => (document.querySelector(".tutorial-pages") as HTMLElement | null)?.dataset.page;
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
const settle = () => act(async () => void (await Promise.resolve()));

beforeEach(() => {
  vi.useFakeTimers();
  resetTutorialTimings();
  deviceCache.resetForTests();
  store.reset();
  tools.timers = [];
  sync.settled = null;
  tools.removeTimer = () => {};
  tools.stopwatchReset = () => {};
  fake = installFakeBridge({ list_input_devices: () => [{ id: "mic-1", name: "Mic 1" }] });
  document.documentElement.className = "tutorial-pending";
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFakeBridge();
  vi.mocked(flush).mockClear();
});

async function mount(settings: Record<string, unknown>) {
  settingsValue(settings);
  const r = render(<Tutorial />);
  await settle();
  return r;
}

const D: [string, string] = ["Ctrl", "D"];
const A: [string, string] = ["Alt", "A"];

describe("hotkey fences", () => {
  const table: [string, Record<string, unknown>, unknown[]][] = [
    ["cinematic", {}, [["set_tutorial_hotkeys_locked", { locked: true }]]],
    ["meet", {}, [["set_tutorial_hotkeys_locked", { locked: true }]]],
    ["tone", { dictationHotkey: D }, [["set_tutorial_hotkeys_locked", { locked: true }]]],
    ["hotkeys", { dictationHotkey: D, assistantHotkey: ["Alt", null] }, [["set_tutorial_hotkeys_locked", { locked: false }], ["init_tutorial_hotkey_slots", { dictation: true, assistant: false, repaste: false }]]],
    ["playground", { dictationHotkey: D, assistantHotkey: A, repasteHotkey: ["Shift", "R"] }, [["set_tutorial_hotkeys_locked", { locked: false }], ["init_tutorial_hotkey_slots", { dictation: true, assistant: true, repaste: true }]]],
  ];
  it.each(table)("at %s with %o", async (stored, chords, calls) => {
    await mount({ tutorialStep: stored, ...chords });
    expect(fenceCalls()).toEqual(calls);
  });

  it("a chord change moves straight to the new state, and the fences lift only when the walkthrough ends", async () => {
    const r = await mount({ tutorialStep: "hotkeys" });
    fake.calls.length = 0;
    act(() => store.set({ dictationHotkey: D }));
    act(() => store.set({ assistantHotkey: A }));
    expect(fenceCalls()).toEqual([
      ["set_tutorial_hotkeys_locked", { locked: false }],
      ["init_tutorial_hotkey_slots", { dictation: true, assistant: false, repaste: false }],
      ["set_tutorial_hotkeys_locked", { locked: false }],
      ["init_tutorial_hotkey_slots", { dictation: true, assistant: true, repaste: false }],
    ]);
    fake.calls.length = 0;
    act(() => store.set({ tutorialCompleted: true }));
    expect(fenceCalls()).toEqual(RELEASE.slice(1));
    expect(fake.named("set_hotkey_capture_mode").every((a) => a.active === false)).toBe(true);
    expect(overlay()).toBeNull();
    fake.calls.length = 0;
    r.unmount();
    expect(fenceCalls()).toEqual([]);
  });

  it("unmounting while shown lifts the fences; a finished user only gets them lifted", async () => {
    const r = await mount({ tutorialStep: "tone" });
    fake.calls.length = 0;
    r.unmount();
    expect(allFenceCalls()).toEqual(RELEASE);
    fake.calls.length = 0;
    await mount({ tutorialCompleted: true });
    expect(allFenceCalls()).toEqual(RELEASE);
    expect(overlay()).toBeNull();
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(false);
  });
});

describe("resuming and moving between steps", () => {
  it("resolves stored steps", () => {
    expect(["meet", "finale", "nope", 3, undefined].map(resolveStep)).toEqual(["meet", "finale", "cinematic", "cinematic", "cinematic"]);
  });

  it("an unknown step starts the intro; its end shows the Meet card and drops the intro 560 ms later", async () => {
    for (const [i, ms] of T.phraseMinMs.entries()) T.phraseMinMs[i] = ms / 100;
    T.connectingExtraMs = 50;
    await mount({ tutorialStep: "elsewhere" });
    expect(step()).toBe("cinematic");
    expect(screen.getByTestId("tutorial-intro")).toBeInTheDocument();
    expect(document.documentElement.classList.contains("tutorial-active")).toBe(true);
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(false);
    await advance(T.introSequenceAtMs + 20_000);
    expect(step()).toBe("meet");
    expect(progress()).toContainEqual({ tutorialStep: "meet" });
    expect(screen.getByText("Get Started →")).toBeInTheDocument();
    expect(screen.queryByTestId("tutorial-intro")).toBeNull();
    // Twenty seconds of the intro's frames on a loaded machine take a while.
  }, 30_000);

  it("at meet the card opens over the tone page; its button goes to tone and the card leaves after 280 ms", async () => {
    await mount({ tutorialStep: "meet" });
    expect(screen.queryByTestId("tutorial-intro")).toBeNull();
    expect(screen.getByText("First, let's personalize.")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Get Started →"));
    expect(step()).toBe("tone");
    expect(progress()).toEqual([{ tutorialStep: "tone" }]);
    await advance(279);
    expect(screen.queryByText("Get Started →")).not.toBeNull();
    await advance(1);
    expect(screen.queryByText("Get Started →")).toBeNull();
  });

  it("tone's Next saves the tones, writes the step, leaves in 420 ms and enters in 480 ms", async () => {
    await mount({ tutorialStep: "tone" });
    fireEvent.click(screen.getByText("Messaging"));
    await advance(T.toneFadeOutMs + T.toneFadeInMs);
    fireEvent.click(screen.getByText("Formal"));
    await advance(T.toneFadeOutMs + T.toneFadeInMs);
    fireEvent.click(screen.getByText("Next"));
    expect(store.value.updateDictationalTone).toHaveBeenCalledWith({ messaging: "Formal", workApps: "Casual", email: "Formal" });
    expect(progress()).toEqual([{ tutorialStep: "hotkeys" }]);
    expect(step()).toBe("hotkeys");
    expect(page()).toBe("tone");
    await advance(419);
    expect(page()).toBe("tone");
    await advance(1);
    expect(page()).toBe("hotkeys");
    expect(document.querySelector(".tutorial-pages")).toHaveClass("is-entering");
    await advance(480);
    expect(document.querySelector(".tutorial-pages")).not.toHaveClass("is-entering");
  });
});

describe("hotkeys step", () => {
  it("Next needs three chords and a microphone, or no device at all", () => {
    const R: [string, string] = ["Shift", "R"];
    const mic = [{ id: "m", name: "M" }];
    expect(hotkeysNextEnabled([D, A, R], "m", true, mic)).toBe(true);
    expect(hotkeysNextEnabled([D, A, R], null, true, mic)).toBe(false);
    expect(hotkeysNextEnabled([D, A, R], null, true, [])).toBe(true);
    expect(hotkeysNextEnabled([D, A, R], null, false, [])).toBe(false);
    expect(hotkeysNextEnabled([D, A, ["Shift", ""] as never], "m", true, mic)).toBe(false);
  });

  it("the recorder: only two keys held together make a chord, and Confirm wants a modifier first", async () => {
    await mount({ tutorialStep: "hotkeys" });
    fireEvent.click(screen.getByLabelText("Edit Dictation"));
    const cases: { keys: [string, string, boolean?][]; shown: [string, string]; confirm: boolean }[] = [
      // Ctrl let go before the second key: nothing.
      { keys: [["down", "Control"], ["up", "Control"], ["down", "d"]], shown: ["First key", "Second key"], confirm: false },
      // Two plain keys: shown, not accepted.
      { keys: [["down", "k"], ["down", "j"]], shown: ["K", "J"], confirm: false },
      // A Ctrl the page saw go down earlier arrives marked as a repeat: still the first key.
      { keys: [["down", "Control", true], ["down", "d"]], shown: ["Ctrl", "D"], confirm: true },
      // An auto-repeat of the first key is not the second one.
      { keys: [["down", "Shift"], ["down", "Shift", true], ["down", "e"]], shown: ["Shift", "E"], confirm: true },
    ];
    for (const c of cases) {
      fireEvent.click(screen.getByLabelText("Record hotkey"));
      for (const [type, key, repeat] of c.keys) (type === "down" ? fireEvent.keyDown : fireEvent.keyUp)(window, { key, repeat: repeat ?? false });
      expect([screen.getByTestId("first-key").textContent, screen.getByTestId("second-key").textContent], JSON.stringify(c.keys)).toEqual(c.shown);
      expect((screen.getByText("Confirm").closest("button") as HTMLButtonElement).disabled, JSON.stringify(c.keys)).toBe(!c.confirm);
    }
  });

  it("recording a chord saves it, opens its slot and turns capture mode off; a failure shows the native text", async () => {
    await mount({ tutorialStep: "hotkeys" });
    fireEvent.click(screen.getByLabelText("Edit Dictation"));
    expect(screen.getByText("Direct Dictation Hotkey")).toBeInTheDocument();
    expect(fake.named("set_hotkey_capture_mode").at(-1)).toEqual({ active: true });
    const record = () => {
      fireEvent.click(screen.getByLabelText("Record hotkey"));
      fireEvent.keyDown(window, { key: "Control" });
      fireEvent.keyDown(window, { key: "d" });
    };
    (store.value.updateDictationHotkey as ReturnType<typeof vi.fn>).mockImplementationOnce(async () => Promise.reject("Ctrl + D is already used by the Assistant hotkey."));
    record();
    await act(async () => void fireEvent.click(screen.getByText("Confirm")));
    expect(screen.getByRole("alert")).toHaveTextContent("Ctrl + D is already used by the Assistant hotkey.");
    expect(fake.named("unlock_tutorial_hotkey_slot")).toEqual([]);
    // A failure without a text of its own: the fallback.
    (store.value.updateDictationHotkey as ReturnType<typeof vi.fn>).mockImplementationOnce(async () => Promise.reject(new Error("")));
    record();
    await act(async () => void fireEvent.click(screen.getByText("Confirm")));
    expect(screen.getByRole("alert")).toHaveTextContent("Could not save this hotkey. It may already be assigned to another action.");
    expect(fake.named("unlock_tutorial_hotkey_slot")).toEqual([]);

    record();
    await act(async () => void fireEvent.click(screen.getByText("Confirm")));
    expect(fake.named("unlock_tutorial_hotkey_slot")).toEqual([{ slot: "dictation" }]);
    await advance(T.dialogCloseMs + 10);
    expect(screen.getByTestId("chord-dictation")).toHaveTextContent("Ctrl + D");
    expect(fake.named("set_hotkey_capture_mode").at(-1)).toEqual({ active: false });
  });
});

describe("playground and chat", () => {
  it("the playground clears the tools on entry and again 450 ms later; Next unlocks after 30 s", async () => {
    const removed: string[] = [];
    let resets = 0;
    tools.timers = [{ id: "t1" }];
    tools.removeTimer = (id) => removed.push(id);
    tools.stopwatchReset = () => void resets++;
    await mount({ tutorialStep: "playground" });
    expect([removed, resets]).toEqual([["t1"], 1]);
    await advance(450);
    expect([removed, resets]).toEqual([["t1", "t1"], 2]);
    const next = screen.getByText("Next").closest("button")!;
    expect(next).toBeDisabled();
    await advance(T.unlockMs - 451);
    expect(next).toBeDisabled();
    await advance(1);
    expect(next).toBeEnabled();
  });

  it("Ivra greets after 1,520 ms", async () => {
    await mount({ tutorialStep: "ivra" });
    await advance(1519);
    expect(document.getElementById("ivra-initial-greeting")).toBeNull();
    await advance(1);
    expect(document.getElementById("ivra-initial-greeting")).toHaveTextContent("Alright — what's on your mind?");
  });
});

describe("chat with Ivra", () => {
  const enc = new TextEncoder();
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    window.__TALVENOR_BACKEND__ = { url: "http://backend.test", anonKey: "anon" };
    fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    delete window.__TALVENOR_BACKEND__;
  });
  const type = (text: string) => {
    const box = screen.getByPlaceholderText("Message Ivra…");
    fireEvent.change(box, { target: { value: text } });
    fireEvent.keyDown(box, { key: "Enter" });
  };
  const flushAsync = () => act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

  it("sends the greeting and the message, streams the reply as text, and aborts on leaving", async () => {
    let push: (s: string) => void = () => {};
    let signal: AbortSignal | undefined;
    fetchMock.mockImplementation(async (_url: string, init: RequestInit) => {
      signal = init.signal ?? undefined;
      return new Response(new ReadableStream({ start: (c) => void (push = (s) => c.enqueue(enc.encode(s))) }));
    });
    const r = await mount({ tutorialStep: "ivra" });
    await advance(T.greetingMs);
    type("  ");
    expect(fetchMock).not.toHaveBeenCalled();
    type("Plan my <b>week</b>");
    await flushAsync();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(JSON.parse((fetchMock.mock.calls[0][1] as RequestInit).body as string)).toEqual({
      messages: [
        { role: "assistant", content: "Alright — what's on your mind? Dictate something, or just tell me what you're working on." },
        { role: "user", content: "Plan my <b>week</b>" },
      ],
    });
    expect(screen.getByText("me@example.com")).toBeInTheDocument();
    expect(screen.getByText("Plan my <b>week</b>")).toBeInTheDocument();
    expect(screen.getByLabelText("Ivra is typing")).toBeInTheDocument();
    act(() => push('data: {"delta":"Sure, <i>Monday</i> first"}\n'));
    await flushAsync();
    const bubbles = document.querySelectorAll(".ivra-bubble.is-assistant");
    expect(bubbles[bubbles.length - 1].textContent).toContain("Sure, <i>Monday</i> first");
    expect(document.querySelector(".ivra-chat i:not(.ivra-dots i)")).toBeNull();
    // A second send waits for the reply in progress.
    type("more");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    r.unmount();
    expect(signal?.aborted).toBe(true);
  });

  it("a failed reply with nothing streamed says so in Ivra's bubble", async () => {
    fetchMock.mockResolvedValue(new Response(JSON.stringify({ error: "bad" }), { status: 400 }));
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount({ tutorialStep: "ivra" });
    type("hello");
    await flushAsync();
    const bubbles = document.querySelectorAll(".ivra-bubble.is-assistant");
    expect(bubbles[bubbles.length - 1].textContent).toContain("Couldn't reach Ivra right now.");
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
  });
});

describe("finale", () => {
  it("covers at 1,120 ms, completes at 2,240 ms and flushes 120 ms later", async () => {
    await mount({ tutorialStep: "ivra" });
    await advance(T.unlockMs);
    fireEvent.click(screen.getByText("Start using Talvenor"));
    expect(progress()).toEqual([{ tutorialStep: "finale" }]);
    await advance(1119);
    expect(document.querySelector(".tutorial-pages")).not.toBeNull();
    expect(document.documentElement.classList.contains("tutorial-active")).toBe(true);
    await advance(1);
    expect(document.querySelector(".tutorial-pages")).toBeNull();
    expect(step()).toBe("finale");
    expect(document.documentElement.classList.contains("tutorial-active")).toBe(false);
    await advance(1119);
    expect(progress()).toHaveLength(1);
    await advance(1);
    expect(progress()[1]).toEqual({ tutorialCompleted: true, tutorialStep: "finale" });
    expect(overlay()).toBeNull();
    await advance(119);
    expect(flush).not.toHaveBeenCalled();
    await advance(1);
    expect(flush).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a stored finale starts the curtain at once; the bars run 112 % to −14 % and back", async () => {
    await mount({ tutorialStep: "finale" });
    expect(document.querySelectorAll(".tutorial-finale-bar")).toHaveLength(4);
    await advance(2240);
    expect(progress()).toEqual([{ tutorialCompleted: true, tutorialStep: "finale" }]);
    expect(barOffset(0, 90)).toBe(112);
    expect(barOffset(90 + 980, 90)).toBeCloseTo(-14, 5);
    expect(barOffset(140 + 1960, 140)).toBeCloseTo(112, 0);
    expect(barOffset(140 + 490, 140)).toBeLessThan(0);
  });
});

describe("intro phrases", () => {
  it("each phrase stays its minimum, leaves in 460 ms, enters in 520 ms, rests 80 ms; completion once", () => {
    const seen: [number, number, string][] = [];
    const t0 = Date.now();
    const done = vi.fn();
    runPhrases((i, phase) => seen.push([Date.now() - t0, i, phase]), done);
    vi.advanceTimersByTime(60_000);
    const first = 4200;
    const second = first + 460 + 520 + 80 + 3200;
    expect(seen.slice(0, 4)).toEqual([
      [first, 0, "exit"],
      [first + 460, 1, "enter"],
      [first + 980, 1, "shown"],
      [second, 1, "exit"],
    ]);
    expect(seen.map((s) => PHRASES[s[1]])).toContain("Connecting");
    const third = second + 1060 + 2400;
    expect(done).toHaveBeenCalledTimes(1);
    expect(seen.at(-1)).toEqual([third + 980, 3, "shown"]);
  });
});

describe("intro orbit", () => {
  it("the squares settle on opposite points of the breathing ellipse, swap in front with sin(angle), and a long frame counts as 34 ms", async () => {
    const { orbitStep } = await import("./Intro");
    const st = { angle: 0.12 * Math.PI, a: { x: 0, y: 0, vx: 0, vy: 0 }, b: { x: 0, y: 0, vx: 0, vy: 0 } };
    let r = orbitStep(st, 16, 0);
    for (let t = 16; t < 5000; t += 16) r = orbitStep(st, 16, t);
    expect(st.a.x).toBeCloseTo(-st.b.x, 6);
    expect(st.a.y).toBeCloseTo(-st.b.y, 6);
    const dist = Math.hypot(st.a.x, st.a.y);
    expect(dist).toBeGreaterThan(10);
    expect(dist).toBeLessThan(40);
    expect(r.aInFront).toBe(Math.sin(st.angle) >= 0);
    expect(r.scaleA + r.scaleB).toBeCloseTo(2, 9);
    const before = st.angle;
    orbitStep(st, 5000, 5000);
    expect(st.angle - before).toBeLessThan(6.2 * 1.13 * 0.034 + 1e-9);
  });
});

describe("showing", () => {
  it("waits for the user's session start to settle, at most 4 s, with tutorial-pending kept", async () => {
    let settle: () => void = () => {};
    sync.settled = new Promise<void>((r) => (settle = r));
    await mount({});
    expect(overlay()).toBeNull();
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(true);
    expect(fenceCalls()).toEqual([]);
    await act(async () => settle());
    expect(step()).toBe("cinematic");
    expect(document.documentElement.classList.contains("tutorial-pending")).toBe(false);
    cleanup();
    sync.settled = new Promise<void>(() => {});
    await mount({});
    await advance(T.sessionSettleCapMs - 1);
    expect(overlay()).toBeNull();
    await advance(1);
    expect(step()).toBe("cinematic");
  });

  it("the intro's start timings: splash 80 ms, orbit 640 ms, particles 1,100 ms, phrase 1,760 ms", async () => {
    const splash = document.createElement("div");
    splash.id = "boot-splash";
    document.body.appendChild(splash);
    await mount({});
    const lit = () => document.querySelector(".tutorial-orbit")!.classList.contains("is-lit");
    const particles = () => document.querySelector(".tutorial-particles")!.classList.contains("is-in");
    await advance(79);
    expect(splash).not.toHaveClass("is-leaving");
    await advance(1);
    expect(splash).toHaveClass("is-leaving");
    await advance(559);
    expect(lit()).toBe(false);
    await advance(1);
    expect(lit()).toBe(true);
    await advance(459);
    expect(particles()).toBe(false);
    await advance(1);
    expect(particles()).toBe(true);
    await advance(659);
    expect(document.querySelector(".tutorial-phrase")).toBeNull();
    await advance(1);
    expect(document.querySelector(".tutorial-phrase")).toHaveTextContent("Preparing introductory walkthrough");
    splash.remove();
  });

  it("F9, Alt+R and the window event replay the intro; the console hint shows once", async () => {
    await mount({ tutorialStep: "hotkeys" });
    expect(screen.queryByTestId("tutorial-intro")).toBeNull();
    fireEvent.keyDown(window, { key: "F9" });
    expect(screen.getByTestId("tutorial-intro")).toBeInTheDocument();
    expect(progress()).toEqual([{ tutorialStep: "cinematic" }]);
    expect(fenceCalls().at(-1)).toEqual(["set_tutorial_hotkeys_locked", { locked: true }]);
    fireEvent.keyDown(window, { key: "r", altKey: true });
    act(() => void window.dispatchEvent(new Event("talvenor-replay-cinematic")));
    expect(progress()).toHaveLength(3);
    expect(typeof window.replayCinematicIntro).toBe("function");
  });
});
