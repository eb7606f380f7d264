import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { resetSessionModuleForTests, setActiveUser } from "../auth/session";
import { runPreUpdateFlush } from "../updates/preUpdateFlush";
import { QuorProvider, useQuor, type QuorValue } from "./QuorProvider";

process.env.TZ = "Europe/Berlin";
const NOW = new Date(2026, 11, 17, 9, 0).getTime();

let bridge: FakeBridge;
let store: QuorValue;
function Probe() {
  store = useQuor();
  return null;
}
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const saves = () => bridge.named("save_quor_state");
const emitted = (event: string) => bridge.named(`emit:${event}`);

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  bridge = installFakeBridge({ load_quor_state: () => null });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFakeBridge();
  resetSessionModuleForTests();
});

const mount = (userId: string | null) => render(<QuorProvider userId={userId}><Probe /></QuorProvider>);

describe("the store's loading and saving", () => {
  it("drops a load reply that arrives after the user changed again", async () => {
    const slow = deferred<unknown>();
    bridge.handlers.load_quor_state = (a) => (a.userId === "A" ? slow.promise : { reminders: [{ id: "b1", label: "B's", at: NOW + 60_000 }] });
    const view = mount("A");
    view.rerender(<QuorProvider userId="B"><Probe /></QuorProvider>);
    await flush();
    slow.resolve({ reminders: [{ id: "a1", label: "A's", at: NOW + 60_000 }] });
    await flush();
    expect(store.reminders.map((r) => r.id)).toEqual(["b1"]);
  });

  it("five quick changes make one save 280 ms after the last; hiding saves at once", async () => {
    mount("A");
    await flush();
    await advance(300);
    const before = saves().length;
    for (let i = 0; i < 5; i++) {
      act(() => store.addReminder(`r${i}`, NOW + 3_600_000));
      await advance(100);
    }
    expect(saves().length).toBe(before);
    await advance(180);
    expect(saves().length).toBe(before + 1);
    expect(saves().at(-1)).toMatchObject({ userId: "A" });
    expect((saves().at(-1)!.state as { reminders: unknown[] }).reminders).toHaveLength(5);
    act(() => store.addReminder("again", NOW + 3_600_000));
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    expect(saves().length).toBe(before + 2);
    await advance(500);
    expect(saves().length).toBe(before + 2);
  });

  it("a switch from A to B saves A's lists under A, empties them (scratchpad too) and loads B", async () => {
    const view = mount("A");
    await flush();
    act(() => {
      store.addReminder("call", NOW + 3_600_000);
      store.setScratchpadText("notes of A");
      store.addDictionaryEntry("Foo");
    });
    const before = saves().length;
    const loadB = deferred<unknown>();
    bridge.handlers.load_quor_state = () => loadB.promise;
    view.rerender(<QuorProvider userId="B"><Probe /></QuorProvider>);
    const s = saves().slice(before);
    expect(s).toHaveLength(1);
    expect(s[0].userId).toBe("A");
    expect(s[0].state).toMatchObject({ scratchpadText: "notes of A", reminders: [{ label: "Call" }], dictionaryEntries: [{ text: "Foo" }] });
    expect(store.reminders).toEqual([]);
    expect(store.scratchpadText).toBe("");
    expect(bridge.named("load_quor_state").at(-1)).toEqual({ userId: "B" });
    // Nothing is saved while B's state is on its way.
    await advance(1000);
    expect(saves().length).toBe(before + 1);
    loadB.resolve(null);
    await flush();
    await advance(300);
    expect(saves().at(-1)!.userId).toBe("B");
  });

  it("the pre-update flusher saves only the data of the active user", async () => {
    mount("A");
    await flush();
    await advance(300);
    const before = saves().length;
    setActiveUser("B");
    await runPreUpdateFlush();
    expect(saves().length).toBe(before);
    setActiveUser("A");
    await runPreUpdateFlush();
    expect(saves().length).toBe(before + 1);
    expect(saves().at(-1)!.userId).toBe("A");
  });

  it("a load fires due reminders and announces stored alerts again; overlay-ready repeats them", async () => {
    bridge.handlers.load_quor_state = () => ({
      scratchpadText: "s",
      reminders: [
        { id: "due", label: "Due", at: NOW - 10_000 },
        { id: "open", label: "Open", at: NOW + 10_000 },
        { label: "broken" },
      ],
      pendingReminderAlerts: [{ id: "old", label: "Old", scheduledAt: NOW - 99_000, overdueMs: 5 }],
      dictionaryEntries: "not a list",
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    mount("A");
    await flush();
    expect(store.reminders.map((r) => r.id)).toEqual(["open"]);
    expect(store.dictionaryEntries).toEqual([]);
    expect(emitted("reminder-fired")).toEqual([
      { id: "old", label: "Old", scheduledAt: NOW - 99_000, overdueMs: 5 },
      { id: "due", label: "Due", scheduledAt: NOW - 10_000, overdueMs: 10_000 },
    ]);
    // The open one rings on time, with no frame or interval running.
    await advance(10_000);
    expect(emitted("reminder-fired").map((a) => a.id)).toEqual(["old", "due", "open"]);
    expect(store.reminders).toEqual([]);
    act(() => bridge.fire("reminder-alert-dismissed", { id: "due" }));
    act(() => bridge.fire("overlay-ready", {}));
    expect(emitted("reminder-fired").slice(3).map((a) => a.id)).toEqual(["old", "open"]);
    await advance(300);
    expect((saves().at(-1)!.state as { pendingReminderAlerts: { id: string }[] }).pendingReminderAlerts.map((a) => a.id)).toEqual(["old", "open"]);
  });

  it("hydration keeps a longer reminder list and adopts deleted words only into an empty list", async () => {
    mount("A");
    await flush();
    act(() => {
      store.addReminder("one", NOW + 60_000);
      store.addReminder("two", NOW + 60_000);
      store.addDictionaryEntry("Foo");
    });
    act(() =>
      store.hydrateQuorState({
        scratchpadText: null,
        reminders: [{ id: "x", label: "X", at: NOW + 60_000 }],
        dictionaryDeletedWords: ["foo"],
        dictionaryEntries: [{ id: "f", text: "Foo" }],
      }),
    );
    expect(store.reminders.map((r) => r.label)).toEqual(["One", "Two"]);
    expect(store.scratchpadText).toBe("");
    expect(store.saveableBucket.dictionaryDeletedWords).toEqual(["foo"]);
    expect(store.dictionaryEntries).toEqual([]);
    act(() => store.hydrateQuorState({ reminders: [{ id: "a", label: "A", at: NOW - 1 }, { id: "b", label: "B", at: NOW + 5 }, { id: "c", label: "C", at: NOW + 5 }] }));
    expect(store.reminders.map((r) => r.id)).toEqual(["b", "c"]);
    expect(emitted("reminder-fired").map((a) => a.id)).toEqual(["a"]);
  });

  it("takes the native events: prompts, reminders, dictionary words", async () => {
    mount("A");
    await flush();
    act(() => bridge.fire("new-prompt-entry", { id: "p1", text: "Hi", aiOutput: "Hello", mode: "assistant", createdAt: NOW - 5 }));
    act(() => bridge.fire("new-prompt-entry", "plain text"));
    expect(store.todayPrompts.map((p) => p.text)).toEqual(["plain text", "Hi"]);
    act(() => bridge.fire("action-set-reminder", { text: "stretch", time_24h: "7:30" }));
    act(() => bridge.fire("action-set-reminder", { text: "tea", time_24h: "24:00" }));
    expect(store.reminders.map((r) => [r.label, r.at])).toEqual([
      ["Stretch", new Date(2026, 11, 18, 7, 30).getTime()],
      ["Tea", NOW + 3_600_000],
    ]);
    act(() => bridge.fire("action-add-dictionary", { word: "Kubernetes", definition: "", source: "ai" }));
    act(() => bridge.fire("action-add-dictionary", { word: "kubernetes", definition: "k8s", source: "ai" }));
    expect(store.dictionaryEntries.map((d) => d.text)).toEqual(["Kubernetes → k8s"]);
    expect(emitted("dictionary-entry-added").at(-1)).toEqual({ word: "kubernetes", definition: "k8s", updated: true });
  });

  it("sends the dictionary hint only after the hand-off of the active user, and only for its own user", async () => {
    mount("A");
    await flush();
    setActiveUser("A");
    await flush();
    act(() => void store.addDictionaryEntry("Foo", "bar"));
    await flush();
    expect(bridge.named("update_dictionary").at(-1)).toEqual({ hint: "Foo → bar" });
    const n = bridge.named("update_dictionary").length;
    // A hand-off to another user is under way: the store's hint waits for it, then stays home.
    let release!: () => void;
    bridge.handlers.update_active_user = () => new Promise<void>((r) => (release = r));
    setActiveUser("B");
    act(() => void store.addDictionaryEntry("Baz"));
    await flush();
    expect(bridge.named("update_dictionary").length).toBe(n);
    release();
    await flush();
    expect(bridge.named("update_dictionary").length).toBe(n);
  });
});

describe("the scratchpad in the main window's store", () => {
  it("voice appends, the overlay writes, and one sync and cache push follow a pause", async () => {
    bridge.handlers.load_quor_state = () => ({ scratchpadText: "<div>a</div>" });
    mount("A");
    await flush();
    await advance(150);
    expect(emitted("quor-overlay-sync")).toEqual([{ scratchpadText: "<div>a</div>", reminders: [], rev: 1 }]);
    expect(bridge.named("update_scratchpad_voice_cache")).toEqual([{ text: "<div>a</div>" }]);

    act(() => bridge.fire("action-add-scratchpad", { text: "Buy **milk**" }));
    act(() => bridge.fire("action-add-scratchpad", { text: 5 }));
    act(() => bridge.fire("overlay-scratchpad-write", { text: ["not text"] }));
    expect(store.scratchpadText).toBe("<div>a</div><div>Buy <b>milk</b></div>");
    await advance(100);
    act(() => store.addReminder("r", NOW + 3_600_000));
    await advance(100);
    expect(emitted("quor-overlay-sync")).toHaveLength(1);
    await advance(50);
    expect(emitted("quor-overlay-sync").map((e) => e.rev)).toEqual([1, 2]);
    expect(bridge.named("update_scratchpad_voice_cache").at(-1)).toEqual({ text: "<div>a</div><div>Buy <b>milk</b></div>" });

    act(() => bridge.fire("quor-overlay-request", {}));
    expect(emitted("quor-overlay-sync").at(-1)!.rev).toBe(2);
    act(() => bridge.fire("overlay-scratchpad-write", { text: "<div>z</div>" }));
    expect(store.scratchpadText).toBe("<div>z</div>");
  });

  it("a voice addition that arrives while the user's state is loading goes onto the loaded pad", async () => {
    const slow = deferred<unknown>();
    bridge.handlers.load_quor_state = () => slow.promise;
    mount("A");
    await flush();
    act(() => bridge.fire("action-add-scratchpad", { text: "Call Sam" }));
    act(() => bridge.fire("action-add-scratchpad", { text: "Buy **milk**" }));
    slow.resolve({ scratchpadText: "<div>Notes</div>" });
    await flush();
    expect(store.loaded).toBe(true);
    expect(store.scratchpadText).toBe("<div>Notes</div><div>Call Sam</div><div>Buy <b>milk</b></div>");
    await advance(300);
    expect((saves().at(-1)!.state as { scratchpadText: string }).scratchpadText).toBe(store.scratchpadText);
  });
});

describe("hydrating the scratchpad", () => {
  it("a blank incoming pad does not wipe one with text; text replaces it", async () => {
    bridge.handlers.load_quor_state = () => ({ scratchpadText: "<div>mine</div>" });
    mount("A");
    await flush();
    act(() => store.hydrateQuorState({ scratchpadText: "" }));
    expect(store.scratchpadText).toBe("<div>mine</div>");
    act(() => store.hydrateQuorState({ scratchpadText: "<div>newer</div>" }));
    expect(store.scratchpadText).toBe("<div>newer</div>");
  });
});
