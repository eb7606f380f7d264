// Owner of the signed-in user's settings record in the page: loads it, saves every change through
// one serial queue, pushes the voice values to the native side with revisions, registers the
// hotkeys and keeps microphone, start-up, tray and tap-or-hold in step with the native side. In the
// overlay window it only mirrors the main window's record.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { emit, invoke, isOverlayWindow, listen } from "../native/bridge";
import { getActiveUserId, whenActiveUserSynced } from "../auth/session";
import { registerPreUpdateFlusher } from "../updates/preUpdateFlush";
import { flush as syncFlush } from "../sync/sync";
import {
  firstRunSettings,
  freshDefaults,
  mergeHydration,
  mergeOverlaySync,
  normalizeDictationalTone,
  normalizeSettings,
  voicePayload,
  type DictationalTone,
  type HotkeyPair,
  type Processor,
  type UserSettings,
} from "./model";

export const settingsTimings = { launchGraceMs: 3000 };

export const RECORDING_MODE_NOT_APPLIED = "Recording mode was not applied. Please try again.";

type Rec = Record<string, unknown>;
const isObj = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (isObj(e) && typeof e.message === "string") return e.message;
  return "";
}

// ---- module state shared by every provider of this page ----
let settingsRevisionClock = Date.now();
let saveChain: Promise<void> = Promise.resolve();
const latestQueued = new Map<string, UserSettings>();
let hotkeyChain: Promise<void> = Promise.resolve();

function nextRevision(): number {
  settingsRevisionClock = Math.max(Date.now(), settingsRevisionClock + 1);
  return settingsRevisionClock;
}

export function resetSettingsModuleForTests(): void {
  settingsRevisionClock = Date.now();
  saveChain = Promise.resolve();
  latestQueued.clear();
  hotkeyChain = Promise.resolve();
}

/** Pushes the voice values; a push overtaken by a newer revision before its turn is not sent. */
export function pushVoiceSettings(record: UserSettings): void {
  if (isOverlayWindow()) return;
  const owner = getActiveUserId();
  if (!owner) return;
  const revision = nextRevision();
  const payload = voicePayload(record, owner, revision);
  void whenActiveUserSynced().then(() => {
    if (getActiveUserId() !== owner || settingsRevisionClock !== revision) return;
    return invoke("push_voice_tones", payload).catch(() => {});
  });
}

export async function saveSettingsNow(record: UserSettings, userId: string | null): Promise<void> {
  // A blank id would let the native side pick whichever user is active at that moment.
  if (!userId || !userId.trim()) return;
  try {
    await invoke("save_user_settings", { settings: record, userId });
  } catch (e) {
    console.error("Failed to save settings:", e);
    emit("action-error", { text: errorText(e) || "Failed to save settings." }).catch(() => {});
  }
}

/** Queues a save of the record for the user; of a burst only the latest record is written. */
export function queueSettingsSave(record: UserSettings, userId: string, forced = false): Promise<void> {
  latestQueued.set(userId, record);
  const task = saveChain
    .then(async () => {
      if (getActiveUserId() !== userId) return;
      if (!forced && latestQueued.get(userId) !== record) return;
      if (!forced) await saveSettingsNow(record, userId);
      if (getActiveUserId() !== userId) return;
      if (forced) await saveSettingsNow(record, userId);
      await syncFlush().catch(() => {});
    })
    .catch((e) => console.error("[Settings] save queue failed:", e));
  saveChain = task;
  return task;
}

/**
 * Waits until `userId` is the active user and the native side has it. A restored session shows its
 * user before the session handling has made it the active one, so a user not yet active is waited
 * for; false when another user became active or `alive` says the caller is gone.
 */
export async function untilUserActive(userId: string, alive: () => boolean, pollMs = 50): Promise<boolean> {
  for (;;) {
    await whenActiveUserSynced();
    if (!alive()) return false;
    const active = getActiveUserId();
    if (active === userId) return true;
    if (active !== null) return false;
    await new Promise((r) => setTimeout(r, pollMs));
  }
}

async function clearNativeHotkeys(): Promise<void> {
  try {
    await invoke("clear_all_voice_hotkeys");
  } catch {
    for (const cmd of ["clear_assistant_hotkey", "clear_dictation_hotkey", "clear_repaste_hotkey"]) await invoke(cmd).catch(() => {});
  }
}

const SLOTS = [
  ["set_assistant_hotkey", "assistantHotkey"],
  ["set_dictation_hotkey", "dictationHotkey"],
  ["set_repaste_hotkey", "repasteHotkey"],
] as const;

export function registerUserHotkeys(record: UserSettings, { forceRefresh = false } = {}): Promise<void> {
  if (isOverlayWindow()) return Promise.resolve();
  const user = getActiveUserId();
  if (!user) return Promise.resolve();
  const still = () => getActiveUserId() === user;
  hotkeyChain = hotkeyChain
    .then(async () => {
      await whenActiveUserSynced();
      if (!still()) return;
      await clearNativeHotkeys();
      for (const [cmd, key] of SLOTS) {
        if (!still()) return;
        const pair = record[key];
        if (Array.isArray(pair) && pair[0] && pair[1]) await invoke(cmd, { firstKey: pair[0], secondKey: pair[1] }).catch(() => {});
      }
      if (forceRefresh && still()) await invoke("refresh_voice_hotkeys").catch(() => {});
    })
    .catch(() => {});
  return hotkeyChain;
}

// ---- context ----
type BoolKey = "holdToRecord" | "launchOnStartup" | "minimizeToTray" | "autoReplaceKeywords" | "autoDictationFormatting" | "indexRecentInteractions" | "indexScratchpad" | "intelligenceEnabled";

export interface SettingsValue {
  settings: UserSettings;
  loaded: boolean;
  holdToRecordPending: boolean;
  setBoolSetting: (key: BoolKey, value: boolean) => Promise<void>;
  updateAssistantHotkey: (pair: HotkeyPair) => Promise<void>;
  updateDictationHotkey: (pair: HotkeyPair) => Promise<void>;
  updateRepasteHotkey: (pair: HotkeyPair) => Promise<void>;
  clearAssistantHotkey: () => Promise<void>;
  clearDictationHotkey: () => Promise<void>;
  clearRepasteHotkey: () => Promise<void>;
  updateDictationalTone: (tones: DictationalTone) => void;
  updateConversationalTone: (tone: string) => void;
  updateProcessor: (p: Processor) => Promise<void>;
  updateContextSummarizationThreshold: (n: number) => void;
  updateMicDevice: (id: string | null) => Promise<void>;
  updateSpeechLanguage: (code: string) => void;
  setHotkeyCaptureMode: (active: boolean) => Promise<void>;
  updateTutorialProgress: (p: { tutorialStep?: string; tutorialCompleted?: boolean }) => void;
  syncLaunchOnStartupFromOs: () => Promise<void>;
  hydrateSettings: (partial: Rec | null | undefined) => void;
}

const SettingsContext = createContext<SettingsValue | null>(null);

export function useSettings(): SettingsValue {
  const v = useContext(SettingsContext);
  if (!v) throw new Error("useSettings must be used within SettingsProvider");
  return v;
}

function revealShell(tutorialPending: boolean) {
  const root = document.documentElement;
  // An unfinished walkthrough decides itself when the window shows (it may wait for the cloud's record).
  if (tutorialPending) return;
  root.classList.remove("tutorial-active", "tutorial-pending");
  document.getElementById("boot-splash")?.remove();
}

export function SettingsProvider({ userId, children }: { userId: string | null; children: ReactNode }) {
  const overlay = isOverlayWindow();
  const [settings, setSettingsState] = useState<UserSettings>(freshDefaults);
  const [loaded, setLoaded] = useState(false);
  const [holdToRecordPending, setHoldPending] = useState(false);
  const settingsRef = useRef(settings);
  const loadedUser = useRef<string | null>(null);
  const settingsHydrated = useRef(false);
  const holdPendingRef = useRef(false);
  const holdToggleCount = useRef(0);
  const lastLaunchToggleAt = useRef(0);
  const mounted = useRef(true);

  const commit = useCallback((next: UserSettings) => {
    settingsRef.current = next;
    setSettingsState(next);
  }, []);
  const change = useCallback((patch: Partial<UserSettings>) => {
    const next = { ...settingsRef.current, ...patch } as UserSettings;
    commit(next);
    return next;
  }, [commit]);

  // Saves go only under the user whose record is loaded, and only while that user is active.
  const queueSave = useCallback((record: UserSettings, forced = false): Promise<void> => {
    if (overlay) return Promise.resolve();
    const user = loadedUser.current;
    if (!user || getActiveUserId() !== user) return Promise.resolve();
    return queueSettingsSave(record, user, forced);
  }, [overlay]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // ---- load ----
  useEffect(() => {
    let live = true;
    const still = () => live && getActiveUserId() === userId;
    settingsHydrated.current = false;
    loadedUser.current = null;
    setLoaded(false);
    commit(freshDefaults());
    if (overlay) {
      if (!userId) {
        setLoaded(true);
        return () => void (live = false);
      }
      invoke("load_user_settings", { userId })
        .then((stored) => {
          if (live && isObj(stored)) commit(normalizeSettings(stored));
        })
        .catch((e) => console.error("Failed to load overlay settings:", e))
        .finally(() => live && setLoaded(true));
      return () => void (live = false);
    }
    if (!userId) {
      setLoaded(true);
      void clearNativeHotkeys();
      return () => void (live = false);
    }
    (async () => {
      try {
        if (!(await untilUserActive(userId, () => live))) return;
        const stored = await invoke("load_user_settings", { userId });
        if (!still()) return;
        if (isObj(stored)) {
          let launch = typeof stored.launchOnStartup === "boolean" ? stored.launchOnStartup : false;
          let differed = false;
          try {
            const os = await invoke("get_launch_on_startup");
            if (typeof os === "boolean" && os !== launch) {
              launch = os;
              differed = true;
            }
          } catch {
            /* the stored value stays */
          }
          if (!still()) return;
          const record = normalizeSettings({ ...stored, launchOnStartup: launch });
          commit(record);
          loadedUser.current = userId;
          settingsHydrated.current = true;
          pushVoiceSettings(record);
          if (differed) void queueSave(record);
          void registerUserHotkeys(record, { forceRefresh: true });
          if (record.micDeviceId) {
            try {
              const got = await invoke<string | null>("set_selected_input_device", { deviceId: record.micDeviceId });
              if (still() && (got ?? null) !== settingsRef.current.micDeviceId) void queueSave(change({ micDeviceId: got ?? null }));
            } catch {
              /* ignored */
            }
          }
        } else {
          let first: string | null = null;
          try {
            const devices = await invoke<{ id: string }[]>("list_input_devices");
            first = Array.isArray(devices) && devices[0] ? devices[0].id : null;
            if (!still()) return;
            await invoke("set_selected_input_device", { deviceId: first });
          } catch {
            /* ignored */
          }
          if (!still()) return;
          const record = firstRunSettings(first);
          try {
            await invoke("set_launch_on_startup", { enabled: true });
          } catch {
            record.launchOnStartup = false;
          }
          if (!still()) return;
          if (settingsHydrated.current) {
            // The cloud copy arrived while this machine's first record was being made: it is the
            // user's record, so it is kept, written here, and its microphone and start-up choice applied.
            const kept = settingsRef.current;
            loadedUser.current = userId;
            void queueSave(kept);
            invoke("set_selected_input_device", { deviceId: kept.micDeviceId ?? null }).catch(() => {});
            invoke("set_launch_on_startup", { enabled: kept.launchOnStartup === true }).catch(() => {});
            return;
          }
          commit(record);
          loadedUser.current = userId;
          pushVoiceSettings(record);
          void queueSave(record);
          invoke("set_minimize_to_tray", { enabled: true }).catch(() => {});
          void registerUserHotkeys(record, { forceRefresh: true });
        }
      } catch (e) {
        console.error("Failed to load settings:", e);
      } finally {
        if (live && getActiveUserId() === userId) {
          loadedUser.current = userId;
          setLoaded(true);
        }
      }
    })();
    return () => void (live = false);
  }, [userId, overlay, commit, change, queueSave]);

  // ---- after every change: push, tray flag, overlay mirror, reveal ----
  useEffect(() => {
    if (overlay || !loaded) return;
    pushVoiceSettings(settings);
    invoke("set_minimize_to_tray", { enabled: settings.minimizeToTray }).catch((e) => console.error("Failed to set minimize to tray:", e));
    emit("settings-overlay-sync", settings).catch(() => {});
  }, [settings, loaded, overlay]);

  useEffect(() => {
    if (overlay || !loaded) return;
    revealShell(settings.tutorialCompleted === false);
  }, [loaded, settings.tutorialCompleted, overlay]);

  // ---- events ----
  useEffect(() => {
    if (overlay) {
      return listen("settings-overlay-sync", (e) => commit(mergeOverlaySync(settingsRef.current, e.payload)));
    }
    const follow = (id: unknown) => {
      const next = typeof id === "string" ? id : null;
      if (next !== settingsRef.current.micDeviceId) void queueSave(change({ micDeviceId: next }));
    };
    const a = listen("overlay-ready", () => void emit("settings-overlay-sync", settingsRef.current).catch(() => {}));
    const b = listen<{ id?: unknown }>("mic-device-changed", (e) => follow(e.payload?.id));
    const c = listen<{ selectedId?: unknown }>("audio-devices-changed", (e) => {
      if (isObj(e.payload) && "selectedId" in e.payload) follow(e.payload.selectedId);
    });
    const save = () => void saveSettingsNow(settingsRef.current, loadedUser.current);
    window.addEventListener("beforeunload", save);
    const d = registerPreUpdateFlusher(() => (loadedUser.current && getActiveUserId() === loadedUser.current ? saveSettingsNow(settingsRef.current, loadedUser.current) : undefined));
    return () => {
      a();
      b();
      c();
      d();
      window.removeEventListener("beforeunload", save);
    };
  }, [overlay, commit, change, queueSave]);

  // ---- operations ----
  const setBoolSetting = useCallback(async (key: BoolKey, value: boolean) => {
    if (key === "holdToRecord") {
      const user = getActiveUserId();
      if (holdPendingRef.current || overlay || !user) return;
      const revision = nextRevision();
      holdToggleCount.current++;
      holdPendingRef.current = true;
      setHoldPending(true);
      try {
        await whenActiveUserSynced();
        if (getActiveUserId() !== user) return;
        const reply = await invoke("set_hold_to_record", { enabled: value, ownerId: user, settingsRevision: revision });
        if (getActiveUserId() !== user) return;
        if (reply !== value) throw new Error(RECORDING_MODE_NOT_APPLIED);
        void queueSave(change({ holdToRecord: reply }));
      } catch (e) {
        if (getActiveUserId() === user) emit("action-error", { text: errorText(e) || String(e) }).catch(() => {});
      } finally {
        holdPendingRef.current = false;
        if (mounted.current) setHoldPending(false);
      }
      return;
    }
    void queueSave(change({ [key]: value }));
    let cmd: string | null = null;
    let what = "";
    if (key === "launchOnStartup") {
      lastLaunchToggleAt.current = Date.now();
      cmd = "set_launch_on_startup";
      what = "launch on startup";
    } else if (key === "minimizeToTray") {
      cmd = "set_minimize_to_tray";
      what = "minimize to tray";
    }
    if (!cmd) return;
    try {
      await invoke(cmd, { enabled: value });
    } catch (e) {
      console.error(`Failed to set ${what}:`, e);
      emit("action-error", { text: errorText(e) || `Failed to change ${what}.` }).catch(() => {});
      if (settingsRef.current[key] !== !value) void queueSave(change({ [key]: !value }));
    }
  }, [overlay, change, queueSave]);

  const hotkeyOps = useMemo(() => {
    const update = (cmd: string, key: string) => async (pair: HotkeyPair) => {
      await invoke(cmd, { firstKey: pair[0], secondKey: pair[1] });
      void queueSave(change({ [key]: [pair[0], pair[1]] }));
    };
    const clear = (cmd: string, key: string) => async () => {
      await invoke(cmd);
      void queueSave(change({ [key]: null }));
    };
    return {
      updateAssistantHotkey: update("set_assistant_hotkey", "assistantHotkey"),
      updateDictationHotkey: update("set_dictation_hotkey", "dictationHotkey"),
      updateRepasteHotkey: update("set_repaste_hotkey", "repasteHotkey"),
      clearAssistantHotkey: clear("clear_assistant_hotkey", "assistantHotkey"),
      clearDictationHotkey: clear("clear_dictation_hotkey", "dictationHotkey"),
      clearRepasteHotkey: clear("clear_repaste_hotkey", "repasteHotkey"),
    };
  }, [change, queueSave]);

  const updateMicDevice = useCallback(async (id: string | null) => {
    void queueSave(change({ micDeviceId: id }));
    try {
      const got = (await invoke<string | null>("set_selected_input_device", { deviceId: id })) ?? null;
      if (got !== id && settingsRef.current.micDeviceId !== got) void queueSave(change({ micDeviceId: got }));
    } catch (e) {
      console.error("Failed to select the microphone:", e);
    }
  }, [change, queueSave]);

  const syncLaunchOnStartupFromOs = useCallback(async () => {
    if (overlay || Date.now() - lastLaunchToggleAt.current < settingsTimings.launchGraceMs) return;
    try {
      const os = await invoke("get_launch_on_startup");
      if (typeof os === "boolean" && os !== settingsRef.current.launchOnStartup && mounted.current) void queueSave(change({ launchOnStartup: os }));
    } catch {
      /* ignored */
    }
  }, [overlay, change, queueSave]);

  const hydrateSettings = useCallback((partial: Rec | null | undefined) => {
    if (!isObj(partial) || Object.keys(partial).length === 0 || settingsHydrated.current) return;
    const next = mergeHydration(settingsRef.current, partial);
    settingsHydrated.current = true;
    commit(next);
    // Replacing a first record made on this machine: the file takes the user's record too, or the
    // next start would load the first record and push it over the cloud copy.
    void queueSave(next);
    pushVoiceSettings(next);
    void registerUserHotkeys(next, { forceRefresh: true });
    if (!overlay) invoke("set_selected_input_device", { deviceId: next.micDeviceId ?? null }).catch(() => {});
  }, [overlay, commit, queueSave]);

  // ---- reads of launch at log-on and tap-or-hold: at load, on focus and when the native side says they changed ----
  useEffect(() => {
    if (overlay || !loaded || !userId) return;
    let polling = false;
    const pollHold = async () => {
      if (polling || holdPendingRef.current) return;
      polling = true;
      const count = holdToggleCount.current;
      try {
        await whenActiveUserSynced();
        const answer = await invoke("get_hold_to_record", { ownerId: userId });
        if (!mounted.current || count !== holdToggleCount.current || getActiveUserId() !== userId) return;
        if (typeof answer !== "boolean" || answer === settingsRef.current.holdToRecord) return;
        void queueSave(change({ holdToRecord: answer }));
      } catch {
        /* ignored */
      } finally {
        polling = false;
      }
    };
    let launchPolling = false;
    const pollLaunch = async () => {
      if (launchPolling) return;
      launchPolling = true;
      await syncLaunchOnStartupFromOs().finally(() => (launchPolling = false));
    };
    const tick = () => {
      void pollLaunch();
      void pollHold();
    };
    tick();
    // The native side says when either value changes (a new tap-or-hold flag; any change in the autostart
    // folder, where the desktop's start-up settings write), so nothing is asked on a timer.
    const offHold = listen("hold-to-record-changed", () => void pollHold());
    const offLaunch = listen("launch-on-startup-changed", () => void pollLaunch());
    window.addEventListener("focus", tick);
    return () => {
      offHold();
      offLaunch();
      window.removeEventListener("focus", tick);
    };
  }, [overlay, loaded, userId, change, queueSave, syncLaunchOnStartupFromOs]);

  const value = useMemo<SettingsValue>(
    () => ({
      settings,
      loaded,
      holdToRecordPending,
      setBoolSetting,
      ...hotkeyOps,
      updateDictationalTone: (tones) => void queueSave(change({ dictationalTone: normalizeDictationalTone(tones) })),
      updateConversationalTone: (tone) => void queueSave(change({ conversationalTone: tone })),
      updateProcessor: (p) => queueSave(change({ processor: p, voiceProcessing: p, centralProcessing: p }), true),
      updateContextSummarizationThreshold: (n) => void queueSave(change({ contextSummarizationThreshold: Math.min(100, Math.max(15, Math.round(n))) })),
      updateMicDevice,
      updateSpeechLanguage: (code) => void queueSave(change({ speechLanguage: code || "auto" })),
      setHotkeyCaptureMode: async (active) => {
        await invoke("set_hotkey_capture_mode", { active }).catch((e) => console.error("Failed to toggle hotkey capture mode:", e));
      },
      updateTutorialProgress: (p) => {
        const patch: Partial<UserSettings> = {};
        if (p.tutorialStep !== undefined) patch.tutorialStep = p.tutorialStep;
        if (p.tutorialCompleted !== undefined) patch.tutorialCompleted = p.tutorialCompleted;
        void queueSave(change(patch));
      },
      syncLaunchOnStartupFromOs,
      hydrateSettings,
    }),
    [settings, loaded, holdToRecordPending, setBoolSetting, hotkeyOps, queueSave, change, updateMicDevice, syncLaunchOnStartupFromOs, hydrateSettings],
  );

  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}
