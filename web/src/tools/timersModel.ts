// Countdown timers and the stopwatch: records and the pure operations the provider applies.
import { localId } from "./quorModel";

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
export interface TimersState {
  timers: Timer[];
  stopwatch: Stopwatch;
}

export const IDLE_STOPWATCH: Stopwatch = { elapsedMs: 0, startedAt: null, running: false };
export const INITIAL_TIMERS: TimersState = { timers: [], stopwatch: IDLE_STOPWATCH };
/** The longest timer the assistant may set, in seconds. */
export const MAX_TIMER_SECONDS = 86_400;

type Rec = Record<string, unknown>;
const isObj = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown) => typeof v === "number" && Number.isFinite(v);

export const newTimerId = () => `timer-${localId("x").slice(2)}`;

export const timeLeft = (t: Timer, now: number) => (t.status === "running" && t.startedAt != null ? Math.max(0, t.remainingMs - (now - t.startedAt)) : t.remainingMs);

/** A timer as it is written: never running. */
export function storedTimer(t: Timer): Timer {
  return { ...t, startedAt: null, status: t.status === "running" ? "paused" : t.status };
}

/** A timer record from a file or the sync, in the stored form; null (with a console line) when not well formed. */
export function readTimer(raw: unknown): Timer | null {
  if (!isObj(raw) || typeof raw.id !== "string" || !num(raw.totalMs) || !num(raw.remainingMs)) {
    console.warn("[timers] skipped a timer that is not well formed:", raw);
    return null;
  }
  const status: TimerStatus = raw.status === "ringing" ? "ringing" : "paused";
  return { id: raw.id, totalMs: raw.totalMs as number, remainingMs: raw.remainingMs as number, startedAt: null, status };
}

export const readTimers = (list: unknown[]) => list.map(readTimer).filter((t): t is Timer => t !== null);

export function readStopwatch(raw: unknown, keepRunning: boolean): Stopwatch | null {
  if (!isObj(raw)) return null;
  const elapsedMs = num(raw.elapsedMs) ? (raw.elapsedMs as number) : 0;
  if (keepRunning && raw.running === true && num(raw.startedAt)) return { elapsedMs, startedAt: raw.startedAt as number, running: true };
  return { elapsedMs, startedAt: null, running: false };
}

export function storedForm(s: TimersState): TimersState {
  return { timers: s.timers.map(storedTimer), stopwatch: { elapsedMs: s.stopwatch.elapsedMs, startedAt: null, running: false } };
}

const mapTimer = (list: Timer[], id: string, fn: (t: Timer) => Timer): Timer[] => {
  let changed = false;
  const next = list.map((t) => {
    if (t.id !== id) return t;
    const u = fn(t);
    if (u !== t) changed = true;
    return u;
  });
  return changed ? next : list;
};

export const timerOps = {
  add: (list: Timer[], totalMs: number, id = newTimerId()): Timer[] => [...list, { id, totalMs, remainingMs: totalMs, startedAt: null, status: "paused" }],
  remove: (list: Timer[], id: string) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list),
  pause: (list: Timer[], id: string, now: number) =>
    mapTimer(list, id, (t) => {
      if (t.status === "ringing") return { ...t, remainingMs: t.totalMs, startedAt: null, status: "paused" };
      if (t.status === "running") return { ...t, remainingMs: timeLeft(t, now), startedAt: null, status: "paused" };
      return t;
    }),
  resume: (list: Timer[], id: string, now: number) =>
    mapTimer(list, id, (t) => (t.status === "paused" && t.remainingMs > 0 ? { ...t, startedAt: now, status: "running" } : t)),
  reset: (list: Timer[], id: string) => mapTimer(list, id, (t) => ({ ...t, remainingMs: t.totalMs, startedAt: null, status: "paused" })),
  dismiss: (list: Timer[], id: string) =>
    mapTimer(list, id, (t) => (t.status === "ringing" ? { ...t, remainingMs: t.totalMs, startedAt: null, status: "paused" } : t)),
  startFor: (list: Timer[], ms: number, now: number, id = newTimerId()): Timer[] => {
    const i = list.findIndex((t) => t.totalMs === ms);
    if (i < 0) return [...list, { id, totalMs: ms, remainingMs: ms, startedAt: now, status: "running" }];
    const next = list.slice();
    next[i] = { ...list[i], remainingMs: ms, startedAt: now, status: "running" };
    return next;
  },
  /** Running timers whose time is up start ringing; the same list when none is. */
  tick: (list: Timer[], now: number): Timer[] => {
    if (!list.some((t) => t.status === "running" && timeLeft(t, now) <= 0)) return list;
    return list.map((t) => (t.status === "running" && timeLeft(t, now) <= 0 ? { ...t, remainingMs: 0, startedAt: null, status: "ringing" } : t));
  },
};

/** The instant the first running timer runs out, or null. */
export function nextRingAt(list: readonly Timer[]): number | null {
  let at: number | null = null;
  for (const t of list) if (t.status === "running" && t.startedAt != null) {
    const due = t.startedAt + t.remainingMs;
    if (at === null || due < at) at = due;
  }
  return at;
}

export const stopwatchOps = {
  start: (s: Stopwatch, now: number): Stopwatch => ({ elapsedMs: s.elapsedMs, running: true, startedAt: now }),
  pause: (s: Stopwatch, now: number): Stopwatch =>
    s.running ? { elapsedMs: s.elapsedMs + (s.startedAt != null ? now - s.startedAt : 0), running: false, startedAt: null } : s,
  reset: (): Stopwatch => ({ ...IDLE_STOPWATCH }),
  restart: (now: number): Stopwatch => ({ elapsedMs: 0, running: true, startedAt: now }),
};

/** Restoring a state kept by the cloud sync. */
export function hydrateTimers(current: TimersState, given: unknown): TimersState {
  if (!isObj(given)) return current;
  let timers = current.timers;
  if (!current.timers.some((t) => t.status === "running") && Array.isArray(given.timers)) timers = readTimers(given.timers);
  let stopwatch = current.stopwatch;
  if (isObj(given.stopwatch) && !(current.stopwatch.running && current.stopwatch.startedAt != null)) {
    const g = given.stopwatch;
    if (g.running === true && num(g.startedAt)) stopwatch = { elapsedMs: num(g.elapsedMs) ? (g.elapsedMs as number) : 0, startedAt: g.startedAt as number, running: true };
    else stopwatch = { elapsedMs: num(g.elapsedMs) ? (g.elapsedMs as number) : current.stopwatch.elapsedMs, startedAt: null, running: false };
  }
  return timers === current.timers && stopwatch === current.stopwatch ? current : { timers, stopwatch };
}

/** Seconds of "action-set-timer" as a length in ms, or null when out of range. */
export function assistantTimerMs(seconds: unknown): number | null {
  const n = Math.floor(Number(seconds));
  if (!Number.isFinite(n) || n <= 0 || n > MAX_TIMER_SECONDS) return null;
  return n * 1000;
}

export type TimersCommand = { action: string; totalMs?: unknown; id?: unknown };
