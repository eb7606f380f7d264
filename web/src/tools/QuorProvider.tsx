// The main window's store of the signed-in user's scratchpad text, reminders, dictionary, today's
// prompts and pending reminder alerts. It loads and saves `quor_state.json` through the native side,
// applies the native events that add to it, fires due reminders and sends the dictionary hint.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { emit, invoke, isOverlayWindow, listen } from "../native/bridge";
import { appendVoiceText, applyOverlayWrite } from "../scratchpad/document";
import { registerPreUpdateFlusher } from "../updates/preUpdateFlush";
import { loadUserRecord, useUserSave } from "./userStore";
import { getActiveUserId, whenActiveUserSynced } from "../auth/session";
import { flushPromptHistoryNow, type PromptEntry } from "../sync/sync";
import { RemindersContext } from "../shell/topbarModel";
import {
  EMPTY_QUOR_STATE,
  HOUR_MS,
  addDictionaryEntryTo,
  addPromptTo,
  appendAlerts,
  dictionaryHint,
  hydratePrompts,
  loadedState,
  localId,
  mergeDictionaryEntries,
  parseTime24h,
  reminderLabel,
  removeDictionaryEntryFrom,
  splitDueReminders,
  wellFormedEntries,
  wellFormedReminders,
  type DictionaryEntry,
  type EmittedEvent,
  type PromptOptions,
  type QuorState,
  type Reminder,
  type StoredPrompt,
} from "./quorModel";
import { nextOccurrence } from "./time";

/** The store's timings; tests shorten nothing but may read them. */
export const quorTimings = { saveDelayMs: 280, reminderCheckCapMs: 60_000, scratchpadPushDelayMs: 150 };

export interface SaveableBucket {
  scratchpadText: string;
  reminders: Reminder[];
  dictionaryEntries: DictionaryEntry[];
  dictionaryDeletedWords: string[];
  todayPrompts: StoredPrompt[];
}

export interface QuorValue {
  todayPrompts: StoredPrompt[];
  dictionaryEntries: DictionaryEntry[];
  reminders: Reminder[];
  scratchpadText: string;
  loaded: boolean;
  setScratchpadText: (next: string | null | undefined | ((current: string) => string | null | undefined)) => void;
  /** The pad's text now, which may be ahead of what this render shows. */
  scratchpadTextNow: () => string;
  addTodayPrompt: (text: unknown, optionsOrDuration?: PromptOptions | number | null) => void;
  addReminder: (label: string, at: number) => void;
  removeReminder: (id: string) => void;
  addDictionaryEntry: (word: string, definition?: string, options?: { fromAi?: boolean }) => boolean;
  removeDictionaryEntry: (id: string) => void;
  hydrateQuorState: (partial: Record<string, unknown>) => void;
  saveableBucket: SaveableBucket;
}

const QuorContext = createContext<QuorValue | null>(null);

export function useQuor(): QuorValue {
  const v = useContext(QuorContext);
  if (!v) throw new Error("useQuor must be used within QuorProvider");
  return v;
}

/** The store for tests and optional readers: null outside the provider. */
export const useOptionalQuor = () => useContext(QuorContext);

const emitAll = (events: EmittedEvent[]) => {
  for (const e of events) emit(e.event, e.payload).catch((err) => console.error(`[store] emit ${e.event} failed:`, err));
};

export function QuorProvider({ userId, sessionLoading = false, children }: { userId: string | null; sessionLoading?: boolean; children?: ReactNode }) {
  const [state, setState] = useState<QuorState>(EMPTY_QUOR_STATE);
  const [loaded, setLoaded] = useState(false);
  const [loadedUser, setLoadedUserState] = useState<string | null>(null);
  // The refs hold the latest values, so operations that arrive together all apply.
  const stateRef = useRef<QuorState>(EMPTY_QUOR_STATE);
  const loadedRef = useRef(false);
  const loadedUserRef = useRef<string | null>(null);
  const generation = useRef(0);
  // Voice additions to the scratchpad that arrive while the user's state is still loading: the load would
  // replace them, so they wait and go onto the loaded pad.
  const pendingVoiceAppends = useRef<string[]>([]);

  const commit = useCallback((next: QuorState) => {
    if (next === stateRef.current) return;
    stateRef.current = next;
    setState(next);
  }, []);
  const setLoadedFlag = (v: boolean) => {
    loadedRef.current = v;
    setLoaded(v);
  };
  const setLoadedUser = (u: string | null) => {
    loadedUserRef.current = u;
    setLoadedUserState(u);
  };

  /** Saves the state under the user whose data it is; nothing while nothing is loaded. */
  const { saveNow, cancelSave, scheduleSave } = useUserSave({
    owner: () => loadedUserRef.current,
    write: (user) => {
      const s = stateRef.current;
      const body: QuorState = {
        scratchpadText: s.scratchpadText,
        reminders: s.reminders,
        dictionaryEntries: s.dictionaryEntries,
        dictionaryDeletedWords: s.dictionaryDeletedWords,
        todayPrompts: s.todayPrompts,
        pendingReminderAlerts: s.pendingReminderAlerts,
      };
      return invoke("save_quor_state", { state: body, userId: user });
    },
    failedText: "Failed to save local state:",
    delayMs: () => quorTimings.saveDelayMs,
  });

  /** Fires the due reminders of a list and gives the state with them turned into pending alerts. */
  const withDueFired = (s: QuorState, list: Reminder[], now: number): QuorState => {
    const { open, alerts } = splitDueReminders(list, now);
    if (alerts.length === 0) return list === s.reminders ? s : { ...s, reminders: list };
    emitAll(alerts.map((a) => ({ event: "reminder-fired", payload: a })));
    return { ...s, reminders: open, pendingReminderAlerts: appendAlerts(s.pendingReminderAlerts, alerts) };
  };

  const fireDue = useCallback(() => {
    const s = stateRef.current;
    commit(withDueFired(s, s.reminders, Date.now()));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [commit]);

  // ---- loading whenever the signed-in user changes ----
  useEffect(() => {
    if (!userId) {
      if (loadedRef.current) void saveNow();
      pendingVoiceAppends.current = [];
      setLoadedFlag(false);
      return;
    }
    if (userId === loadedUserRef.current) {
      setLoadedFlag(true);
      return;
    }
    if (loadedUserRef.current) {
      void saveNow();
      // A new user starts from nothing of the earlier one, scratchpad included.
      commit({ ...EMPTY_QUOR_STATE });
    }
    setLoadedUser(null);
    const mine = ++generation.current;
    setLoadedFlag(false);
    void loadUserRecord("load_quor_state", userId, "Failed to load local state:").then((reply) => {
      if (mine !== generation.current) return;
      if (reply) {
        const next = loadedState(reply);
        emitAll(next.pendingReminderAlerts.map((a) => ({ event: "reminder-fired", payload: a })));
        commit(withDueFired({ ...next, reminders: [] }, next.reminders, Date.now()));
      }
      const appends = pendingVoiceAppends.current;
      pendingVoiceAppends.current = [];
      if (appends.length > 0) {
        const s = stateRef.current;
        commit({ ...s, scratchpadText: appends.reduce((text, add) => appendVoiceText(text, add), s.scratchpadText) });
      }
      setLoadedUser(userId);
      setLoadedFlag(true);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);

  // ---- saving: 280 ms after the last change while loaded; at once when the page may go ----
  useEffect(() => {
    if (!loaded || !userId) return;
    scheduleSave();
  }, [state, loaded, userId, scheduleSave]);

  useEffect(() => {
    const now = () => {
      if (loadedRef.current) void saveNow();
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") now();
    };
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("pagehide", now);
    window.addEventListener("beforeunload", now);
    // Before an update: only the data of the user the native side holds as active.
    const stopFlusher = registerPreUpdateFlusher(() => {
      const user = loadedUserRef.current;
      if (user && user === getActiveUserId()) return saveNow();
      return undefined;
    });
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("pagehide", now);
      window.removeEventListener("beforeunload", now);
      stopFlusher();
      now();
      cancelSave();
    };
  }, [saveNow]);

  // ---- reminder clock: one timeout for the earliest due time, so it rings while hidden too ----
  useEffect(() => {
    if (!loaded) return;
    fireDue();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      const list = stateRef.current.reminders;
      if (list.length === 0) return;
      const earliest = Math.min(...list.map((r) => r.at));
      const wait = Math.min(quorTimings.reminderCheckCapMs, Math.max(0, earliest - Date.now()));
      timer = setTimeout(() => {
        fireDue();
        arm();
      }, wait);
    };
    arm();
    const onWake = () => {
      fireDue();
      arm();
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") onWake();
    };
    window.addEventListener("focus", onWake);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      if (timer !== null) clearTimeout(timer);
      window.removeEventListener("focus", onWake);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [loaded, state.reminders, fireDue]);

  // ---- operations ----
  const setScratchpadText = useCallback<QuorValue["setScratchpadText"]>(
    (next) => {
      const s = stateRef.current;
      const v = typeof next === "function" ? next(s.scratchpadText) : next;
      const text = v ?? "";
      if (text === s.scratchpadText) return;
      commit({ ...s, scratchpadText: text });
    },
    [commit],
  );

  const scratchpadTextNow = useCallback(() => stateRef.current.scratchpadText, []);

  const addTodayPrompt = useCallback<QuorValue["addTodayPrompt"]>(
    (text, optionsOrDuration) => {
      const s = stateRef.current;
      const list = addPromptTo(s.todayPrompts, text, optionsOrDuration ?? undefined, Date.now());
      if (list === s.todayPrompts) return;
      commit({ ...s, todayPrompts: list });
      flushPromptHistoryNow(list as unknown as PromptEntry[]);
    },
    [commit],
  );

  const addReminder = useCallback(
    (label: string, at: number) => {
      const l = reminderLabel(label);
      if (!l) return;
      const s = stateRef.current;
      commit({ ...s, reminders: [...s.reminders, { id: localId("rm"), label: l, at }] });
    },
    [commit],
  );

  const removeReminder = useCallback(
    (id: string) => {
      const s = stateRef.current;
      const reminders = s.reminders.filter((r) => r.id !== id);
      const pending = s.pendingReminderAlerts.filter((a) => a.id !== id);
      if (reminders.length === s.reminders.length && pending.length === s.pendingReminderAlerts.length) return;
      commit({ ...s, reminders, pendingReminderAlerts: pending });
    },
    [commit],
  );

  const addDictionaryEntry = useCallback(
    (word: string, definition = "", options?: { fromAi?: boolean }) => {
      const s = stateRef.current;
      const change = addDictionaryEntryTo(s.dictionaryEntries, s.dictionaryDeletedWords, word, definition, options?.fromAi === true);
      if (change.stored) commit({ ...s, dictionaryEntries: change.entries, dictionaryDeletedWords: change.deletedWords });
      emitAll(change.events);
      return change.stored;
    },
    [commit],
  );

  const removeDictionaryEntry = useCallback(
    (id: string) => {
      const s = stateRef.current;
      const change = removeDictionaryEntryFrom(s.dictionaryEntries, s.dictionaryDeletedWords, id);
      if (!change.stored) return;
      commit({ ...s, dictionaryEntries: change.entries, dictionaryDeletedWords: change.deletedWords });
      emitAll(change.events);
    },
    [commit],
  );

  const hydrateQuorState = useCallback(
    (partial: Record<string, unknown>) => {
      if (!partial || typeof partial !== "object") return;
      let s = stateRef.current;
      if ("scratchpadText" in partial) {
        const v = partial.scratchpadText;
        const incoming = typeof v === "string" ? v : v == null ? "" : String(v);
        // A blank copy (a cloud record written before this pad existed) never wipes a pad that has text.
        if (incoming.trim() !== "" || s.scratchpadText.trim() === "") s = { ...s, scratchpadText: incoming };
      }
      if (Array.isArray(partial.dictionaryDeletedWords) && s.dictionaryDeletedWords.length === 0) {
        const words = partial.dictionaryDeletedWords.filter((w): w is string => typeof w === "string");
        if (words.length > 0) s = { ...s, dictionaryDeletedWords: words };
      }
      if (Array.isArray(partial.reminders)) {
        const incoming = wellFormedReminders(partial.reminders);
        if (s.reminders.length <= incoming.length) s = withDueFired(s, incoming, Date.now());
      }
      if (Array.isArray(partial.dictionaryEntries)) {
        const merged = mergeDictionaryEntries(s.dictionaryEntries, wellFormedEntries(partial.dictionaryEntries), s.dictionaryDeletedWords);
        if (merged !== s.dictionaryEntries) s = { ...s, dictionaryEntries: merged };
      }
      if (Array.isArray(partial.todayPrompts)) {
        s = { ...s, todayPrompts: hydratePrompts(s.todayPrompts, partial.todayPrompts, Date.now()) };
      }
      commit(s);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [commit],
  );

  // ---- native and overlay events ----
  const ops = useRef({ addTodayPrompt, addReminder, addDictionaryEntry, setScratchpadText });
  ops.current = { addTodayPrompt, addReminder, addDictionaryEntry, setScratchpadText };

  // ---- the scratchpad and reminders for the overlay and the voice turn's cache ----
  // Both carry the whole text, so they go after a short pause in the changes (never inside a
  // keystroke's handler), and at once when the page hides or the store goes away.
  const overlayRev = useRef(0);
  const pushTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pushPending = useRef(false);
  const canPush = () => loadedRef.current && loadedUserRef.current !== null && !isOverlayWindow();
  const sendOverlaySync = (raise: boolean) => {
    if (raise) overlayRev.current += 1;
    const s = stateRef.current;
    emit("quor-overlay-sync", { scratchpadText: s.scratchpadText, reminders: s.reminders, rev: overlayRev.current }).catch((err) =>
      console.error("[store] emit quor-overlay-sync failed:", err),
    );
  };
  const answerOverlay = useRef(() => {});
  answerOverlay.current = () => {
    if (canPush()) sendOverlaySync(false);
  };
  const pushScratchpadNow = useRef(() => {});
  pushScratchpadNow.current = () => {
    if (!pushPending.current) return;
    pushPending.current = false;
    if (pushTimer.current !== null) clearTimeout(pushTimer.current);
    pushTimer.current = null;
    if (!canPush()) return;
    sendOverlaySync(true);
    invoke("update_scratchpad_voice_cache", { text: stateRef.current.scratchpadText }).catch(() => {});
  };
  useEffect(() => {
    if (!loaded || !loadedUser || isOverlayWindow()) return;
    if (pushTimer.current !== null) clearTimeout(pushTimer.current);
    pushPending.current = true;
    pushTimer.current = setTimeout(() => pushScratchpadNow.current(), quorTimings.scratchpadPushDelayMs);
  }, [state.scratchpadText, state.reminders, loaded, loadedUser]);
  useEffect(() => {
    const onHide = () => {
      if (document.visibilityState === "hidden") pushScratchpadNow.current();
    };
    const onPageHide = () => pushScratchpadNow.current();
    document.addEventListener("visibilitychange", onHide);
    window.addEventListener("pagehide", onPageHide);
    return () => {
      document.removeEventListener("visibilitychange", onHide);
      window.removeEventListener("pagehide", onPageHide);
      pushScratchpadNow.current();
    };
  }, []);
  useEffect(() => {
    const stops = [
      listen<unknown>("new-prompt-entry", (e) => {
        const p = e.payload;
        if (typeof p === "string") ops.current.addTodayPrompt(p, null);
        else if (p && typeof p === "object") {
          const o = p as Record<string, unknown>;
          ops.current.addTodayPrompt(o.text, { id: o.id, audioDurationSecs: o.audioDurationSecs, aiOutput: o.aiOutput, mode: o.mode, createdAt: o.createdAt });
        }
      }),
      listen<{ text?: unknown; time_24h?: unknown }>("action-set-reminder", (e) => {
        const p = e.payload ?? {};
        const t = parseTime24h(p.time_24h);
        const at = t ? nextOccurrence(t.hour, t.minute) : Date.now() + HOUR_MS;
        ops.current.addReminder(String(p.text ?? ""), at);
      }),
      listen<{ word?: unknown; definition?: unknown; source?: unknown }>("action-add-dictionary", (e) => {
        const p = e.payload ?? {};
        ops.current.addDictionaryEntry(String(p.word ?? ""), String(p.definition ?? ""), { fromAi: p.source === "ai" });
      }),
      listen<{ id?: unknown }>("reminder-alert-dismissed", (e) => {
        const id = e.payload?.id;
        const s = stateRef.current;
        if (typeof id !== "string" || !s.pendingReminderAlerts.some((a) => a.id === id)) return;
        commit({ ...s, pendingReminderAlerts: s.pendingReminderAlerts.filter((a) => a.id !== id) });
      }),
      listen("overlay-ready", () => {
        emitAll(stateRef.current.pendingReminderAlerts.map((a) => ({ event: "reminder-fired", payload: a })));
        answerOverlay.current();
      }),
      listen("quor-overlay-request", () => answerOverlay.current()),
    ];
    // The scratchpad's writers live in the main window only.
    if (!isOverlayWindow()) {
      stops.push(
        listen<{ text?: unknown }>("action-add-scratchpad", (e) => {
          const text = e.payload?.text;
          if (typeof text !== "string") return;
          if (!loadedRef.current) {
            pendingVoiceAppends.current.push(text);
            return;
          }
          ops.current.setScratchpadText((current) => appendVoiceText(current, text));
        }),
        listen<{ text?: unknown }>("overlay-scratchpad-write", (e) => {
          const text = e.payload?.text;
          if (typeof text !== "string") return;
          ops.current.setScratchpadText((current) => applyOverlayWrite(current, text));
        }),
      );
    }
    return () => stops.forEach((s) => s());
  }, [commit]);

  // ---- the dictionary hint, once the native side holds this store's user ----
  useEffect(() => {
    if (!loaded || !userId || sessionLoading || loadedUser !== userId) return;
    const hint = dictionaryHint(state.dictionaryEntries);
    const owner = loadedUser;
    let live = true;
    void whenActiveUserSynced().then(() => {
      if (!live || getActiveUserId() !== owner || loadedUserRef.current !== owner) return;
      invoke("update_dictionary", { hint }).catch((e) => console.error("[store] update_dictionary failed:", e));
    });
    return () => {
      live = false;
    };
  }, [state.dictionaryEntries, loaded, userId, sessionLoading, loadedUser]);

  const saveableBucket = useMemo<SaveableBucket>(
    () => ({
      scratchpadText: state.scratchpadText,
      reminders: state.reminders,
      dictionaryEntries: state.dictionaryEntries,
      dictionaryDeletedWords: state.dictionaryDeletedWords,
      todayPrompts: state.todayPrompts,
    }),
    [state.scratchpadText, state.reminders, state.dictionaryEntries, state.dictionaryDeletedWords, state.todayPrompts],
  );

  const value = useMemo<QuorValue>(
    () => ({
      todayPrompts: state.todayPrompts,
      dictionaryEntries: state.dictionaryEntries,
      reminders: state.reminders,
      scratchpadText: state.scratchpadText,
      loaded,
      setScratchpadText,
      scratchpadTextNow,
      addTodayPrompt,
      addReminder,
      removeReminder,
      addDictionaryEntry,
      removeDictionaryEntry,
      hydrateQuorState,
      saveableBucket,
    }),
    [state, loaded, setScratchpadText, scratchpadTextNow, addTodayPrompt, addReminder, removeReminder, addDictionaryEntry, removeDictionaryEntry, hydrateQuorState, saveableBucket],
  );

  return (
    <QuorContext.Provider value={value}>
      <RemindersContext.Provider value={state.reminders}>{children}</RemindersContext.Provider>
    </QuorContext.Provider>
  );
}
