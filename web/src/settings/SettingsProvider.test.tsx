import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";

vi.mock("../sync/sync", () => ({ flush: vi.fn(async () => {}) }));

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { resetSessionModuleForTests, setActiveUser } from "../auth/session";
import { RECORDING_MODE_NOT_APPLIED, SettingsProvider, pushVoiceSettings, resetSettingsModuleForTests, useSettings } from "./SettingsProvider";
import { flush } from "../sync/sync";
import { freshDefaults } from "./model";

const U = "user-1";
let fake: FakeBridge;
let stored: Record<string, unknown> | null;

function mount(user: string | null = U) {
  setActiveUser(user);
  const wrapper = ({ children }: { children: ReactNode }) => <SettingsProvider userId={user}>{children}</SettingsProvider>;
  return renderHook(() => useSettings(), { wrapper });
}

beforeEach(() => {
  resetSessionModuleForTests();
  resetSettingsModuleForTests();
  vi.mocked(flush).mockClear();
  stored = { conversationalTone: "Formal", launchOnStartup: false };
  fake = installFakeBridge({
    load_user_settings: () => stored,
    get_launch_on_startup: () => false,
    set_launch_on_startup: () => null,
    list_input_devices: () => [{ id: "mic-1", name: "Mic 1" }, { id: "mic-2", name: "Mic 2" }],
    set_selected_input_device: (a) => a.deviceId ?? null,
    get_hold_to_record: () => true,
    set_hold_to_record: (a) => a.enabled,
  });
});
afterEach(() => {
  removeFakeBridge();
});

const saves = () => fake.named("save_user_settings") as { settings: Record<string, unknown>; userId: string }[];

describe("load", () => {
  it("a new user gets the first-run record; a failing launch-at-log-on gives false", async () => {
    stored = null;
    fake.handlers.set_launch_on_startup = () => {
      throw "not allowed";
    };
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.settings).toMatchObject({ launchOnStartup: false, minimizeToTray: true, micDeviceId: "mic-1", tutorialCompleted: false, tutorialStep: "cinematic" });
    await waitFor(() => expect(saves().at(-1)).toMatchObject({ userId: U, settings: { micDeviceId: "mic-1", launchOnStartup: false } }));
    expect(fake.named("set_minimize_to_tray")[0]).toEqual({ enabled: true });
  });

  it("the system's launch-at-log-on state wins and is saved; hotkeys registered with a refresh", async () => {
    fake.handlers.get_launch_on_startup = () => true;
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.settings.launchOnStartup).toBe(true);
    await waitFor(() => expect(saves().at(-1)?.settings.launchOnStartup).toBe(true));
    await waitFor(() => expect(fake.calls.map((c) => c.cmd)).toContain("refresh_voice_hotkeys"));
    const order = fake.calls.map((c) => c.cmd).filter((c) => /hotkey/.test(c));
    expect(order).toEqual(["clear_all_voice_hotkeys", "set_assistant_hotkey", "set_dictation_hotkey", "set_repaste_hotkey", "refresh_voice_hotkeys"]);
  });

  it("a restored session's user, made active only after the provider mounted, still gets the stored record", async () => {
    setActiveUser(null);
    const wrapper = ({ children }: { children: ReactNode }) => <SettingsProvider userId={U}>{children}</SettingsProvider>;
    const { result } = renderHook(() => useSettings(), { wrapper });
    await new Promise((r) => setTimeout(r, 120));
    expect(result.current.loaded).toBe(false);
    setActiveUser(U);
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(fake.named("load_user_settings")).toEqual([{ userId: U }]);
    expect(result.current.settings.conversationalTone).toBe("Formal");
    act(() => result.current.updateConversationalTone("Casual"));
    await waitFor(() => expect(saves().at(-1)).toMatchObject({ userId: U, settings: { conversationalTone: "Casual" } }));
  });

  it("hydration after a stored record was loaded changes nothing", async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    act(() => result.current.hydrateSettings({ conversationalTone: "Casual" }));
    expect(result.current.settings.conversationalTone).toBe("Formal");
  });

  it("no user: defaults, native hotkeys cleared, nothing saved", async () => {
    const { result } = mount(null);
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.settings).toEqual(freshDefaults());
    expect(fake.named("clear_all_voice_hotkeys")).toHaveLength(1);
    act(() => result.current.updateConversationalTone("Casual"));
    await new Promise((r) => setTimeout(r, 10));
    expect(saves()).toHaveLength(0);
  });
});

describe("saving", () => {
  it("five quick changes write only the last record", async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    const before = saves().length;
    act(() => {
      for (const t of ["Informal", "Casual", "Formal", "Casual", "Informal"]) result.current.updateConversationalTone(t);
    });
    await waitFor(() => expect(saves().length).toBe(before + 1));
    await new Promise((r) => setTimeout(r, 10));
    expect(saves().length).toBe(before + 1);
    expect(saves().at(-1)?.settings.conversationalTone).toBe("Informal");
    expect(flush).toHaveBeenCalled();
  });

  it("a forced save can be awaited", async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    await act(() => result.current.updateProcessor("Enhanced"));
    expect(saves().at(-1)?.settings).toMatchObject({ processor: "Enhanced", voiceProcessing: "Enhanced", centralProcessing: "Enhanced" });
  });

  it("a change after the user changed is not saved under the new user", async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    const before = saves().length;
    setActiveUser("user-2");
    act(() => result.current.updateConversationalTone("Casual"));
    await new Promise((r) => setTimeout(r, 10));
    expect(saves().length).toBe(before);
  });
});

it("a push overtaken by a newer one before its turn is not sent", async () => {
  setActiveUser(U);
  fake.calls.length = 0;
  pushVoiceSettings({ ...freshDefaults(), conversationalTone: "Casual" });
  pushVoiceSettings({ ...freshDefaults(), conversationalTone: "Informal" });
  await waitFor(() => expect(fake.named("push_voice_tones")).toHaveLength(1));
  const sent = fake.named("push_voice_tones")[0];
  expect(sent).toMatchObject({ ownerId: U, conversationalTone: "Informal", holdToRecord: true, speechLanguage: "auto" });
  expect(typeof sent.settingsRevision).toBe("number");
});

describe("tap-or-hold", () => {
  it("a second toggle is ignored while the first is pending", async () => {
    let release: (v: unknown) => void = () => {};
    fake.handlers.set_hold_to_record = () => new Promise((r) => (release = r));
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    let first: Promise<void> = Promise.resolve();
    act(() => {
      first = result.current.setBoolSetting("holdToRecord", false);
    });
    await waitFor(() => expect(result.current.holdToRecordPending).toBe(true));
    await act(() => result.current.setBoolSetting("holdToRecord", true));
    await waitFor(() => expect(fake.named("set_hold_to_record")).toHaveLength(1));
    release(false);
    await act(() => first);
    expect(result.current.settings.holdToRecord).toBe(false);
    expect(result.current.holdToRecordPending).toBe(false);
    expect(fake.named("set_hold_to_record")).toHaveLength(1);
  });

  it("a reply other than the request is reported", async () => {
    fake.handlers.set_hold_to_record = () => true;
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    await act(() => result.current.setBoolSetting("holdToRecord", false));
    expect(fake.named("emit:action-error").at(-1)).toEqual({ text: RECORDING_MODE_NOT_APPLIED });
    expect(result.current.settings.holdToRecord).toBe(true);
  });
});

it("tap-or-hold and launch at log-on follow the native side's change events, with no reads in between", async () => {
  const { result } = mount();
  await waitFor(() => expect(result.current.loaded).toBe(true));
  await waitFor(() => expect(fake.named("get_hold_to_record").length).toBeGreaterThan(0));
  const reads = () => fake.named("get_hold_to_record").length + fake.named("get_launch_on_startup").length;
  const before = reads();
  await new Promise((r) => setTimeout(r, 1200));
  expect(reads()).toBe(before);

  fake.handlers.get_hold_to_record = () => false;
  act(() => fake.fire("hold-to-record-changed", false));
  await waitFor(() => expect(result.current.settings.holdToRecord).toBe(false));
  fake.handlers.get_launch_on_startup = () => true;
  act(() => fake.fire("launch-on-startup-changed", null));
  await waitFor(() => expect(result.current.settings.launchOnStartup).toBe(true));
  await waitFor(() => expect(saves().at(-1)?.settings).toMatchObject({ holdToRecord: false, launchOnStartup: true }));
});

it("a failing launch-at-log-on change is reported and put back", async () => {
  fake.handlers.set_launch_on_startup = () => {
    throw "";
  };
  const { result } = mount();
  await waitFor(() => expect(result.current.loaded).toBe(true));
  await act(() => result.current.setBoolSetting("launchOnStartup", true));
  expect(fake.named("emit:action-error").at(-1)).toEqual({ text: "Failed to change launch on startup." });
  expect(result.current.settings.launchOnStartup).toBe(false);
});

describe("a cloud copy for a user new on this machine", () => {
  const cloud = { conversationalTone: "Casual", micDeviceId: "mic-2", launchOnStartup: false };

  it("replacing the first-run record is written to the file", async () => {
    stored = null;
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    act(() => result.current.hydrateSettings(cloud));
    await waitFor(() => expect(saves().at(-1)?.settings).toMatchObject(cloud));
  });

  it("arriving while the first-run record is made: the cloud copy is kept", async () => {
    stored = null;
    let devicesListed: (v: unknown) => void = () => {};
    fake.handlers.list_input_devices = () => new Promise((r) => (devicesListed = r));
    const { result } = mount();
    await waitFor(() => expect(fake.named("list_input_devices")).toHaveLength(1));
    act(() => result.current.hydrateSettings(cloud));
    devicesListed([{ id: "mic-1", name: "Mic 1" }]);
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.settings).toMatchObject(cloud);
    await waitFor(() => expect(saves().at(-1)?.settings).toMatchObject(cloud));
    expect(fake.named("set_selected_input_device").at(-1)).toEqual({ deviceId: "mic-2" });
    expect(fake.named("set_launch_on_startup").at(-1)).toEqual({ enabled: false });
  });
});
