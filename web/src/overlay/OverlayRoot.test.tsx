import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OverlayApp } from "./OverlayApp";
import { resetOverlayPageLife } from "./OverlayRoot";
import { installFakeBridge, type FakeBridge } from "./testBridge";
import { resetServerStatusForTests } from "../backend/serverStatus";

// The backend as the overlay's server-status watcher sees it: a status procedure and a realtime channel.
const backend = vi.hoisted(() => ({ channels: [] as string[], removed: 0, status: { server_down: false } as unknown, refuse: false }));
vi.mock("../backend/client", async () => {
  const { reportServerDown } = await import("../backend/serverStatus");
  const refreshServerStatus = async () => {
    const down = (backend.status as { server_down?: unknown }).server_down === true;
    await reportServerDown(down);
    return down;
  };
  const channel = (name: string) => {
    if (backend.refuse) throw new Error("The operation is insecure.");
    backend.channels.push(name);
    const ch = { on: () => ch, subscribe: () => ch };
    return ch;
  };
  return {
    backendClient: { channel, removeChannel: async () => void backend.removed++ },
    refreshServerStatus,
    whenServerStatusKnown: () => refreshServerStatus().then(() => {}),
  };
});

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  resetOverlayPageLife();
  resetServerStatusForTests();
  backend.channels = [];
  backend.removed = 0;
  backend.status = { server_down: false };
  backend.refuse = false;
  window.localStorage.clear();
  window.__TALVENOR_BACKEND__ = { url: "http://localhost:54321", anonKey: "k" };
  bridge = installFakeBridge({ list_input_devices: [{ id: "a", name: "Desk mic" }] });
  vi.spyOn(window.HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.resolve());
  vi.spyOn(window.HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__TALVENOR__;
  delete window.__TALVENOR_BACKEND__;
});

async function mount() {
  render(<OverlayApp />);
  await act(async () => {});
}
const fire = (event: string, payload?: unknown) => act(() => bridge.fire(event, payload));
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const pill = () => screen.getByTestId("overlay-dock-pill");
const toasts = () => screen.queryAllByTestId("overlay-toast");

describe("overlay page", () => {
  it("sets up the window once and announces itself", async () => {
    await mount();
    const names = bridge.calls.map((c) => c[0]);
    expect(names.filter((n) => n === "setup_overlay_viewport")).toHaveLength(1);
    expect(names).toContain("reaffirm_overlay_topmost_cmd");
    expect(names).toContain("list_input_devices");
    expect(bridge.emitted).toContainEqual(["overlay-ready", {}]);
    expect(document.documentElement).toHaveClass("overlay-window");
    // Shown, it is kept on top by the native side's watch of the window stacking: nothing on a timer. Hidden,
    // it is reaffirmed (which shows it) on the 4 s beat counted from mount.
    const reaffirms = () => bridge.calls.filter((c) => c[0] === "reaffirm_overlay_topmost_cmd").length;
    const before = reaffirms();
    await advance(8000);
    expect(reaffirms()).toBe(before);
    await advance(1000);
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    try {
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      await advance(2999);
      expect(reaffirms()).toBe(before);
      await advance(1);
      expect(reaffirms()).toBe(before + 1);
      await advance(4000);
      expect(reaffirms()).toBe(before + 2);
      visibility.mockReturnValue("visible");
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      await advance(8000);
      expect(reaffirms()).toBe(before + 2);
    } finally {
      visibility.mockRestore();
    }
  });

  it("shows recording, then processing, then idle", async () => {
    await mount();
    expect(pill()).toHaveClass("is-idle-size");
    fire("hotkey-down");
    expect(pill()).toHaveClass("is-recording");
    expect(pill().style.width).toBe("100px");
    fire("recording-released");
    expect(pill()).toHaveClass("is-processing");
    fire("processing-end");
    fire("processing-start"); // late: ignored
    expect(pill()).not.toHaveClass("is-processing");
    expect(pill().style.width).toBe("44px");
  });

  it("gives up on a processing state after 40 s with an error", async () => {
    await mount();
    fire("recording-released");
    await advance(39_999);
    expect(pill()).toHaveClass("is-processing");
    await advance(1);
    expect(pill()).not.toHaveClass("is-processing");
    expect(screen.getByText("Something went wrong on our end. Please try again.")).toBeInTheDocument();
  });

  it("streams an answer into one toast and keeps it for its reading time", async () => {
    await mount();
    fire("ai-answer-start", { id: "s1" });
    await advance(0);
    expect(toasts()).toHaveLength(1);
    expect(toasts()[0]).toHaveTextContent("…");
    fire("ai-answer-delta", { id: "s1", fullSoFar: "Hello there" });
    await advance(0);
    fire("ai-answer-delta", { id: "s1", fullSoFar: "Help" });
    await advance(0);
    expect(toasts()[0]).toHaveTextContent("Hello there");
    fire("ai-answer-start", { id: "s2" }); // reuses the streaming toast
    fire("ai-answer-complete", { id: "s1", message: "" });
    await advance(0);
    expect(toasts()).toHaveLength(1);
    await advance(9_000);
    expect(toasts()).toHaveLength(1);
    await advance(1_300);
    expect(toasts()).toHaveLength(0);
  });

  it("drops an error repeated within 800 ms and reads timer and learned texts", async () => {
    await mount();
    fire("action-error", { text: "Mic busy" });
    await advance(500);
    fire("action-error", { text: "Mic busy" });
    await advance(0);
    expect(screen.getAllByText("Mic busy")).toHaveLength(1);
    await advance(400);
    fire("action-error", { text: "Mic busy" });
    await advance(0);
    expect(screen.getAllByText("Mic busy")).toHaveLength(2);
    fire("action-set-timer", { seconds: 125 });
    fire("dictionary-entry-added", { word: "Talvenor", updated: true });
    await advance(0);
    expect(screen.getByText("Timer started: 2 min 5 sec")).toBeInTheDocument();
    expect(screen.getByText("Learned definition: Talvenor")).toBeInTheDocument();
  });

  it("shows a reminder once per id and tells the main window when it is closed", async () => {
    await mount();
    fire("reminder-fired", { id: "r1", label: "Call Ana", scheduledAt: Date.now() - 120_000 });
    fire("reminder-fired", { id: "r1", label: "Call Ana", scheduledAt: Date.now() });
    await advance(0);
    expect(screen.getAllByTestId("overlay-reminder")).toHaveLength(1);
    expect(screen.getByText("2 min ago")).toBeInTheDocument();
    await act(async () => screen.getByLabelText("Close reminder").click());
    expect(bridge.emitted).toContainEqual(["reminder-alert-dismissed", { id: "r1" }]);
    await advance(300);
    expect(screen.queryAllByTestId("overlay-reminder")).toHaveLength(0);
  });

  it("offers a new microphone once and not again after Stay", async () => {
    await mount();
    const devices = (list: string[]) =>
      fire("audio-devices-changed", { devices: list.map((id) => ({ id, name: id === "b" ? "USB mic" : "" })) });
    devices(["a", "b"]);
    await advance(400);
    expect(screen.getByText("USB mic")).toBeInTheDocument();
    await act(async () => screen.getByText("Stay").click());
    await advance(300);
    expect(screen.queryByText("New microphone connected")).toBeNull();
    devices(["a"]);
    await advance(400);
    devices(["a", "b"]);
    await advance(400);
    expect(screen.getByText("New microphone connected")).toBeInTheDocument();
    await act(async () => screen.getByText("Switch Device").click());
    expect(bridge.calls).toContainEqual(["set_selected_input_device", { deviceId: "b" }]);
    expect(bridge.emitted).toContainEqual(["mic-device-changed", { id: "b" }]);
    devices([]);
    await advance(400);
    expect(screen.getByText("No microphone available")).toBeInTheDocument();
  });

  it("reports an empty hit list while an update runs", async () => {
    await mount();
    bridge.calls.length = 0;
    fire("update-flow-active", { active: true });
    await advance(0);
    const sent = bridge.calls.filter((c) => c[0] === "update_overlay_hit_regions").map((c) => c[1]);
    expect(sent.length).toBeGreaterThan(0);
    expect(sent.every((a) => Array.isArray(a?.regions) && (a!.regions as unknown[]).length === 0)).toBe(true);
    expect(pill()).toHaveTextContent("Updating");
  });

  it("mirrors timers as pills and sends commands to the main window", async () => {
    await mount();
    expect(bridge.emitted.filter((e) => e[0] === "timers-state-request")).toHaveLength(1);
    await advance(1200);
    expect(bridge.emitted.filter((e) => e[0] === "timers-state-request")).toHaveLength(3);
    fire("timers-state-broadcast", {
      timers: [{ id: "t1", totalMs: 90_000, remainingMs: 65_000, startedAt: null, status: "paused" },
               { id: "t2", totalMs: 5_000, remainingMs: 0, startedAt: null, status: "ringing" }],
      stopwatch: { elapsedMs: 65_420, startedAt: null, running: true },
    });
    await advance(0);
    expect(screen.getByText("0:00")).toBeInTheDocument();
    expect(screen.getByText("1:05.42")).toBeInTheDocument();
    expect(screen.queryByText("1:05")).toBeNull(); // the paused timer has no pill
    await act(async () => screen.getByLabelText("Timer").click());
    expect(bridge.emitted).toContainEqual(["timers-command", { action: "dismissTimerRing", id: "t2" }]);
  });

  it("follows the settings of the main window and never writes them", async () => {
    // A session stored by the main window: the overlay reads its user's settings once.
    const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/=+$/, "");
    const claims = { exp: Math.floor(Date.now() / 1000) + 3600, sub: "u1", iss: "https://localhost.supabase.standin/auth/v1" };
    window.localStorage.setItem("sb-localhost-auth-token", JSON.stringify({
      access_token: `${b64({ alg: "HS256" })}.${b64(claims)}.sig`, refresh_token: "r", user: { id: "u1" },
    }));
    bridge = installFakeBridge({ list_input_devices: [], load_user_settings: { dictationHotkey: ["Ctrl", "D"] } });
    await mount();
    expect(bridge.calls).toContainEqual(["load_user_settings", { userId: "u1" }]);
    fire("settings-overlay-sync", { assistantHotkey: ["Alt", "E"] });
    fireEvent.pointerEnter(pill().closest(".overlay-dock-anchor")!);
    await advance(800);
    const face = document.querySelector(".dock-hotkey-face");
    expect(face).toHaveTextContent("CtrlD to dictate, AltE for Assistant");
    const writes = ["save_user_settings", "push_voice_tones", "set_minimize_to_tray", "clear_all_voice_hotkeys", "set_dictation_hotkey"];
    expect(bridge.calls.filter((c) => writes.includes(c[0]))).toEqual([]);
    expect(bridge.emitted.filter((e) => e[0] === "settings-overlay-sync")).toEqual([]);
  });

  it("still shows the dock when the realtime socket is refused", async () => {
    backend.refuse = true;
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await mount();
    expect(pill()).toHaveClass("is-idle-size");
    fire("hotkey-down");
    expect(pill()).toHaveClass("is-recording");
  });

  it("follows the server status and hands a change from the other window on without sending it back", async () => {
    backend.status = { server_down: true };
    await mount();
    expect(backend.channels).toContain("server-status-maintenance");
    expect(bridge.calls).toContainEqual(["set_server_down_flag", { down: true }]);
    expect(bridge.emitted).toContainEqual(["server-down-changed", { down: true }]);
    bridge.emitted.length = 0;
    bridge.calls.length = 0;
    await act(async () => bridge.fire("server-down-changed", { down: false }));
    expect(bridge.calls).toContainEqual(["set_server_down_flag", { down: false }]);
    expect(bridge.emitted.map((e) => e[0])).not.toContain("server-down-changed");
    expect(bridge.emitted.map((e) => e[0])).not.toContain("action-notice"); // the main window says it
    backend.status = { server_down: true };
    await advance(60_000);
    expect(bridge.calls).toContainEqual(["set_server_down_flag", { down: true }]);
  });
});
