// The overlay's mirror of the main window's timers and stopwatch.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { emit, listen } from "../native/bridge";

export type TimerStatus = "running" | "paused" | "ringing";
export interface Timer {
  id: string;
  totalMs: number;
  remainingMs: number;
  startedAt: number | null;
  status: TimerStatus;
}
export interface Stopwatch {
  elapsedMs: number;
  startedAt: number | null;
  running: boolean;
}

interface TimersValue {
  timers: Timer[];
  stopwatch: Stopwatch;
  pauseTimer: (id: string) => void;
  dismissTimerRing: (id: string) => void;
  stopwatchPause: () => void;
}

const idleStopwatch: Stopwatch = { elapsedMs: 0, startedAt: null, running: false };
const TimersContext = createContext<TimersValue>({
  timers: [],
  stopwatch: idleStopwatch,
  pauseTimer: () => {},
  dismissTimerRing: () => {},
  stopwatchPause: () => {},
});

function command(action: string, id?: string) {
  emit("timers-command", { action, id }).catch((e) => console.error("[overlay] timers-command failed", e));
}

/** Mirrors the main window's timers and stopwatch; commands go back to the main window. */
export function OverlayTimerProvider({ children }: { children: ReactNode }) {
  const [timers, setTimers] = useState<Timer[]>([]);
  const [stopwatch, setStopwatch] = useState<Stopwatch>(idleStopwatch);
  useEffect(() => {
    const stop = listen<{ timers?: Timer[]; stopwatch?: Stopwatch }>("timers-state-broadcast", (e) => {
      const p = e.payload ?? {};
      if (Array.isArray(p.timers)) setTimers(p.timers);
      if (p.stopwatch && typeof p.stopwatch === "object") setStopwatch(p.stopwatch);
    });
    const ask = () => emit("timers-state-request", {}).catch(() => {});
    ask();
    const t1 = setTimeout(ask, 350);
    const t2 = setTimeout(ask, 1200);
    return () => {
      stop();
      clearTimeout(t1);
      clearTimeout(t2);
    };
  }, []);
  const value = useMemo(
    () => ({
      timers,
      stopwatch,
      pauseTimer: (id: string) => command("pause", id),
      dismissTimerRing: (id: string) => command("dismissRing", id),
      stopwatchPause: () => command("stopwatchPause"),
    }),
    [timers, stopwatch],
  );
  return <TimersContext.Provider value={value}>{children}</TimersContext.Provider>;
}

export const useTimers = () => useContext(TimersContext);
