// Timers and the stopwatch. In the main window the provider owns the state: it loads and saves it
// per user, rings timers that run out and mirrors the state to the overlay. In the overlay it holds
// the last broadcast copy and sends every user action back as a command.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { emit, invoke, listen } from "../native/bridge";
import { registerPreUpdateFlusher } from "../updates/preUpdateFlush";
import { loadUserRecord, useUserSave } from "./userStore";
import {
  INITIAL_TIMERS,
  assistantTimerMs,
  hydrateTimers,
  nextRingAt,
  readStopwatch,
  readTimers,
  stopwatchOps,
  storedForm,
  timeLeft,
  timerOps,
  type Stopwatch,
  type Timer,
  type TimersCommand,
  type TimersState,
} from "./timersModel";

export type { Stopwatch, Timer, TimersState } from "./timersModel";

export const timerTimings = {
  saveDelayMs: 500,
  ringCheckCapMs: 60_000,
  requestRetriesMs: [350, 1200],
  /** The overlay asks again this often while one of its pills shows 0 left but does not ring yet. */
  dueRequestMs: 250,
};

export interface TimersValue {
  timers: Timer[];
  stopwatch: Stopwatch;
  addTimer: (totalMs: number) => void;
  removeTimer: (id: string) => void;
  pauseTimer: (id: string) => void;
  resumeTimer: (id: string) => void;
  resetTimer: (id: string) => void;
  dismissTimerRing: (id: string) => void;
  stopwatchStart: () => void;
  stopwatchPause: () => void;
  stopwatchReset: () => void;
  hydrateTimersState: (state: unknown) => void;
}

const TimersContext = createContext<TimersValue | null>(null);

export function useTimers(): TimersValue {
  const v = useContext(TimersContext);
  if (!v) throw new Error("useTimers must be used within TimerProvider");
  return v;
}

export function TimerProvider({ mode = "main", userId = null, children }: { mode?: "main" | "overlay"; userId?: string | null; children?: ReactNode }) {
  return mode === "overlay" ? <OverlayTimers>{children}</OverlayTimers> : <MainTimers userId={userId}>{children}</MainTimers>;
}

function MainTimers({ userId, children }: { userId: string | null; children?: ReactNode }) {
  const [state, setState] = useState<TimersState>(INITIAL_TIMERS);
  const ref = useRef<TimersState>(INITIAL_TIMERS);
  // The user the provider belongs to: saves never go under a later one.
  const owner = useRef(userId);

  const commit = useCallback((next: TimersState) => {
    if (next === ref.current) return;
    ref.current = next;
    setState(next);
  }, []);

  const { saveNow, scheduleSave, savePending } = useUserSave({
    owner: () => owner.current,
    write: (user) => invoke("save_timers_state", { userId: user, state: storedForm(ref.current) }),
    failedText: "[timers] save_timers_state failed:",
    delayMs: () => timerTimings.saveDelayMs,
  });

  /** A timer operation: applied to the latest list, then a save 500 ms later. */
  const timerOp = useCallback(
    (fn: (list: Timer[], now: number) => Timer[]) => {
      const s = ref.current;
      const list = fn(s.timers, Date.now());
      if (list !== s.timers) commit({ ...s, timers: list });
      scheduleSave();
    },
    [commit, scheduleSave],
  );
  const stopwatchOp = useCallback(
    (fn: (sw: Stopwatch, now: number) => Stopwatch) => {
      const s = ref.current;
      const sw = fn(s.stopwatch, Date.now());
      if (sw !== s.stopwatch) commit({ ...s, stopwatch: sw });
    },
    [commit],
  );
  const ring = useCallback(() => {
    const s = ref.current;
    const list = timerOps.tick(s.timers, Date.now());
    if (list !== s.timers) commit({ ...s, timers: list });
  }, [commit]);

  // Loading for the provider's user.
  useEffect(() => {
    owner.current = userId;
    if (!userId) return;
    let live = true;
    void loadUserRecord("load_timers_state", userId, "[timers] load_timers_state failed:").then((reply) => {
      if (!live || !reply) return;
      let s = ref.current;
      if (Array.isArray(reply.timers)) s = { ...s, timers: readTimers(reply.timers) };
      const sw = readStopwatch(reply.stopwatch, false);
      if (sw) s = { ...s, stopwatch: sw };
      commit(s);
    });
    return () => {
      live = false;
    };
  }, [userId, commit]);

  // A pending save is written for its user when the provider goes; the pre-update flush saves at once.
  useEffect(() => {
    const stop = registerPreUpdateFlusher(() => saveNow());
    return () => {
      stop();
      if (savePending()) void saveNow();
    };
  }, [saveNow, savePending]);

  // Ringing: one timeout for the earliest due time (frames stop while the window is hidden).
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      const at = nextRingAt(ref.current.timers);
      if (at === null) return;
      timer = setTimeout(() => {
        ring();
        arm();
      }, Math.min(timerTimings.ringCheckCapMs, Math.max(0, at - Date.now())));
    };
    ring();
    arm();
    const onWake = () => {
      ring();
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
  }, [state.timers, ring]);

  // Mirroring to the overlay.
  useEffect(() => {
    emit("timers-state-broadcast", { timers: state.timers, stopwatch: state.stopwatch }).catch(() => {});
  }, [state]);

  const value = useMemo<TimersValue>(
    () => ({
      timers: state.timers,
      stopwatch: state.stopwatch,
      addTimer: (totalMs) => timerOp((l) => timerOps.add(l, totalMs)),
      removeTimer: (id) => timerOp((l) => timerOps.remove(l, id)),
      pauseTimer: (id) => timerOp((l, now) => timerOps.pause(l, id, now)),
      resumeTimer: (id) => timerOp((l, now) => timerOps.resume(l, id, now)),
      resetTimer: (id) => timerOp((l) => timerOps.reset(l, id)),
      dismissTimerRing: (id) => timerOp((l) => timerOps.dismiss(l, id)),
      stopwatchStart: () => stopwatchOp((sw, now) => stopwatchOps.start(sw, now)),
      stopwatchPause: () => stopwatchOp((sw, now) => stopwatchOps.pause(sw, now)),
      stopwatchReset: () => stopwatchOp(() => stopwatchOps.reset()),
      hydrateTimersState: (given) => commit(hydrateTimers(ref.current, given)),
    }),
    [state, timerOp, stopwatchOp, commit],
  );
  const valueRef = useRef(value);
  valueRef.current = value;

  // Commands of the overlay, requests for the state and the assistant's actions.
  useEffect(() => {
    const stops = [
      listen("timers-state-request", () => {
        ring();
        const s = ref.current;
        emit("timers-state-broadcast", { timers: s.timers, stopwatch: s.stopwatch }).catch(() => {});
      }),
      listen<TimersCommand>("timers-command", (e) => {
        const p = e.payload ?? { action: "" };
        const v = valueRef.current;
        const id = typeof p.id === "string" ? p.id : "";
        switch (p.action) {
          case "addTimer": {
            const ms = Number(p.totalMs);
            if (Number.isFinite(ms) && ms > 0) v.addTimer(ms);
            break;
          }
          case "removeTimer":
            return v.removeTimer(id);
          case "pauseTimer":
            return v.pauseTimer(id);
          case "resumeTimer":
            return v.resumeTimer(id);
          case "resetTimer":
            return v.resetTimer(id);
          case "dismissTimerRing":
            return v.dismissTimerRing(id);
          case "stopwatchStart":
            return v.stopwatchStart();
          case "stopwatchPause":
            return v.stopwatchPause();
          case "stopwatchReset":
            return v.stopwatchReset();
        }
      }),
      listen<{ seconds?: unknown }>("action-set-timer", (e) => {
        const ms = assistantTimerMs(e.payload?.seconds);
        if (ms !== null) timerOp((l, now) => timerOps.startFor(l, ms, now));
      }),
      listen("action-start-stopwatch", () => stopwatchOp((_sw, now) => stopwatchOps.restart(now))),
    ];
    return () => stops.forEach((s) => s());
  }, [ring, timerOp, stopwatchOp]);

  return <TimersContext.Provider value={value}>{children}</TimersContext.Provider>;
}

function OverlayTimers({ children }: { children?: ReactNode }) {
  const [state, setState] = useState<TimersState>(INITIAL_TIMERS);
  useEffect(() => {
    const stop = listen<{ timers?: unknown; stopwatch?: unknown }>("timers-state-broadcast", (e) => {
      const p = e.payload ?? {};
      // A broadcast that changes nothing keeps the copy as it is, so the pills do not redraw.
      setState((s) => {
        const timers = Array.isArray(p.timers) ? (p.timers as Timer[]) : [];
        const stopwatch = p.stopwatch && typeof p.stopwatch === "object" ? (p.stopwatch as Stopwatch) : s.stopwatch;
        const sameTimers = JSON.stringify(timers) === JSON.stringify(s.timers);
        const sameStopwatch = JSON.stringify(stopwatch) === JSON.stringify(s.stopwatch);
        if (sameTimers && sameStopwatch) return s;
        return { timers: sameTimers ? s.timers : timers, stopwatch: sameStopwatch ? s.stopwatch : stopwatch };
      });
    });
    const ask = () => emit("timers-state-request", {}).catch(() => {});
    ask();
    const retries = timerTimings.requestRetriesMs.map((ms) => setTimeout(ask, ms));
    return () => {
      stop();
      retries.forEach(clearTimeout);
    };
  }, []);

  // A pill at 0 whose timer does not ring yet: the main window's clock may run late while it is
  // hidden, so keep asking until the ringing state arrives.
  useEffect(() => {
    const at = nextRingAt(state.timers);
    if (at === null) return;
    let repeat: ReturnType<typeof setInterval> | null = null;
    const first = setTimeout(
      () => {
        const ask = () => {
          if (state.timers.some((t) => t.status === "running" && timeLeft(t, Date.now()) <= 0)) emit("timers-state-request", {}).catch(() => {});
        };
        ask();
        repeat = setInterval(ask, timerTimings.dueRequestMs);
      },
      Math.max(0, at - Date.now()),
    );
    return () => {
      clearTimeout(first);
      if (repeat !== null) clearInterval(repeat);
    };
  }, [state.timers]);

  const command = (action: string, extra: Record<string, unknown> = {}) =>
    emit("timers-command", { action, ...extra }).catch((e) => console.error("[overlay] timers-command failed", e));
  const value = useMemo<TimersValue>(
    () => ({
      timers: state.timers,
      stopwatch: state.stopwatch,
      addTimer: (totalMs) => command("addTimer", { totalMs }),
      removeTimer: (id) => command("removeTimer", { id }),
      pauseTimer: (id) => command("pauseTimer", { id }),
      resumeTimer: (id) => command("resumeTimer", { id }),
      resetTimer: (id) => command("resetTimer", { id }),
      dismissTimerRing: (id) => command("dismissTimerRing", { id }),
      stopwatchStart: () => command("stopwatchStart"),
      stopwatchPause: () => command("stopwatchPause"),
      stopwatchReset: () => command("stopwatchReset"),
      hydrateTimersState: () => {},
    }),
    [state],
  );
  return <TimersContext.Provider value={value}>{children}</TimersContext.Provider>;
}
